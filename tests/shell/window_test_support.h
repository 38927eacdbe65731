// Helpers shared by the window tests: a check for an X display.
#pragma once

#include <cstdlib>

namespace slv::test {

inline constexpr const char* no_display_message
    = "window tests need an X display: run them under scripts/with-display.sh";

[[nodiscard]] inline bool have_display()
{
    return std::getenv("DISPLAY") != nullptr;
}

} // namespace slv::test
