// "Success or one message": every failure in the launcher is one text for the player.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace slv {

template <class T>
using Result = tl::expected<T, std::string>;

// Builds the failure side of a Result: `return fail("Short SA-MP query reply.");`
inline tl::unexpected<std::string> fail(std::string message)
{
    return tl::unexpected<std::string>(std::move(message));
}

} // namespace slv
