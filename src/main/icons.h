// The window icon: PNG images of one drawing (tools/draw-icon) at 16, 24,
// 32, 48, 64, 128 and 256 pixels square, smallest first. The window system
// picks the size it shows; no system icon resource is involved.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quellbox {

[[nodiscard]] std::vector<std::span<const std::uint8_t>> app_icons();

}  // namespace quellbox
