// quellbox-draw-icon OUTPUT.cpp [PNG_FOLDER]
// Draws the application's icon (a white envelope with a green check mark on
// a blue rounded square) at the usual icon sizes, encodes each as PNG, and
// writes them as C++ source for the window icon; with PNG_FOLDER also as
// files, "<size>x<size>.png". Shapes are sampled 4 x 4 per pixel.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr int kSamples = 4;

struct Colour {
  double r, g, b, a;
};

Colour mix(Colour below, Colour above) {
  const double a = above.a + below.a * (1 - above.a);
  if (a <= 0) return {0, 0, 0, 0};
  const auto channel = [&](double x, double y) { return (y * above.a + x * below.a * (1 - above.a)) / a; };
  return {channel(below.r, above.r), channel(below.g, above.g), channel(below.b, above.b), a};
}

Colour rgb(int hex) { return {((hex >> 16) & 255) / 255.0, ((hex >> 8) & 255) / 255.0, (hex & 255) / 255.0, 1}; }

bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double cx = std::clamp(x, x0 + radius, x1 - radius);
  const double cy = std::clamp(y, y0 + radius, y1 - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double px = ax + t * dx - x, py = ay + t * dy - y;
  return std::sqrt(px * px + py * py);
}

bool on_polyline(double x, double y, std::initializer_list<std::array<double, 2>> points, double half_width) {
  const auto* p = points.begin();
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    if (segment_distance(x, y, p[i][0], p[i][1], p[i + 1][0], p[i + 1][1]) <= half_width) return true;
  }
  return false;
}

bool in_circle(double x, double y, double cx, double cy, double radius) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// The icon at one point of the unit square, y downwards.
Colour sample(double x, double y) {
  const Colour top = rgb(0x3F74E6), bottom = rgb(0x1C3C94);
  const Colour ground{top.r + (bottom.r - top.r) * y, top.g + (bottom.g - top.g) * y, top.b + (bottom.b - top.b) * y,
                      1};
  Colour c{0, 0, 0, 0};
  if (in_rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.22)) c = ground;
  if (in_rounded_rect(x, y, 0.18, 0.28, 0.80, 0.72, 0.06)) c = rgb(0xFFFFFF);
  if (in_rounded_rect(x, y, 0.18, 0.28, 0.80, 0.72, 0.06) &&
      on_polyline(x, y, {{0.20, 0.31}, {0.49, 0.52}, {0.78, 0.31}}, 0.028)) {
    c = mix(c, {ground.r, ground.g, ground.b, 0.85});
  }
  if (in_circle(x, y, 0.74, 0.72, 0.205)) c = ground;
  if (in_circle(x, y, 0.74, 0.72, 0.165)) c = rgb(0x23A26D);
  if (in_circle(x, y, 0.74, 0.72, 0.165) && on_polyline(x, y, {{0.665, 0.725}, {0.72, 0.78}, {0.82, 0.665}}, 0.03)) {
    c = rgb(0xFFFFFF);
  }
  return c;
}

std::vector<std::uint8_t> draw(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Colour c = sample((px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      }
      const double n = kSamples * kSamples;
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      out[0] = a > 0 ? byte(r / a) : 0;
      out[1] = a > 0 ? byte(g / a) : 0;
      out[2] = a > 0 ? byte(b / a) : 0;
      out[3] = byte(a / n);
    }
  }
  return rgba;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put_u32(png, static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

std::vector<std::uint8_t> encode_png(int size, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> raw;  // each row: filter type 0, then the pixels
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);
    const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
    raw.insert(raw.end(), row, row + size * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    throw std::runtime_error("zlib failed");
  }
  packed.resize(packed_size);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: quellbox-draw-icon OUTPUT.cpp [PNG_FOLDER]\n";
    return 2;
  }
  try {
    std::ostringstream source;
    source << "// Generated by tools/draw-icon. Do not edit.\n#include \"main/icons.h\"\n\nnamespace quellbox "
              "{\nnamespace {\n\n";
    for (const int size : kSizes) {
      const std::vector<std::uint8_t> png = encode_png(size, draw(size));
      if (argc == 3) {
        std::filesystem::create_directories(argv[2]);
        std::ofstream file(
            std::filesystem::path(argv[2]) / (std::to_string(size) + "x" + std::to_string(size) + ".png"),
            std::ios::binary);
        file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      }
      source << "constexpr std::uint8_t kIcon" << size << "[] = {";
      for (std::size_t i = 0; i < png.size(); ++i) source << (i % 24 == 0 ? "\n  " : "") << unsigned(png[i]) << ',';
      source << "\n};\n";
    }
    source << "\n}  // namespace\n\nstd::vector<std::span<const std::uint8_t>> app_icons() {\n  return {";
    for (const int size : kSizes) source << "kIcon" << size << ", ";
    source << "};\n}\n\n}  // namespace quellbox\n";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source.str();
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "quellbox-draw-icon: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
