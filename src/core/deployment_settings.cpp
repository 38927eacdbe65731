/*
 * Turns masked bytes back into text: XOR undoes itself, so applying the same mask byte again
 * restores the original.
 */
#include "core/deployment_settings.h"

#include "core/text.h"

namespace slv {

std::string unmask_builtin(std::span<const std::uint8_t> masked)
{
    std::string clear;
    clear.reserve(masked.size());
    for (const std::uint8_t b : masked) {
        clear.push_back(static_cast<char>(b ^ builtin_mask_byte));
    }
    if (!is_valid_utf8(clear)) {
        return {};
    }
    return clear;
}

} // namespace slv
