// Whether the machine's GL can only be a software rasteriser, for the web
// view's choice of drawing: WebKitGTK composites the page with GL, which a
// software GL (Mesa's llvmpipe or swrast) does slowly and has been seen to
// crash in while a long list scrolls; without compositing the page is drawn
// on the CPU, which a software GL does anyway.
#pragma once

#include <filesystem>

namespace quellbox {

// True when `forced` (LIBGL_ALWAYS_SOFTWARE) is set to anything but "" or
// "0", or when `dri` (/dev/dri) holds no GPU render node ("renderD…") this
// process may open for reading and writing: Mesa then has only its software
// drivers.
[[nodiscard]] bool only_software_gl(const char* forced, const std::filesystem::path& dri = "/dev/dri");

}  // namespace quellbox
