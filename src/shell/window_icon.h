// The window's icon: the launcher's artwork as 32 x 32 RGBA pixels, compiled into the program.
#pragma once

#include <cstdint>
#include <span>

namespace slv {

inline constexpr int window_icon_size = 32;

// window_icon_size * window_icon_size * 4 bytes, row by row.
[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();

} // namespace slv
