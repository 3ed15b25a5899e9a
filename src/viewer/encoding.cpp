#include "viewer/encoding.h"

#include <array>
#include <utility>

namespace quellbox::viewer {
namespace {

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 26> kCharsets = {{
    {874, "windows-874"},   {932, "shift_jis"},     {936, "gbk"},           {949, "euc-kr"},
    {950, "big5"},          {1250, "windows-1250"}, {1251, "windows-1251"}, {1252, "windows-1252"},
    {1253, "windows-1253"}, {1254, "windows-1254"}, {1255, "windows-1255"}, {1256, "windows-1256"},
    {1257, "windows-1257"}, {1258, "windows-1258"}, {20127, "us-ascii"},    {20866, "koi8-r"},
    {21866, "koi8-u"},      {28591, "iso-8859-1"},  {28592, "iso-8859-2"},  {28595, "iso-8859-5"},
    {28597, "iso-8859-7"},  {28599, "iso-8859-9"},  {28605, "iso-8859-15"}, {50220, "iso-2022-jp"},
    {51932, "euc-jp"},      {54936, "gb18030"},
}};

}  // namespace

std::string_view charset_for_codepage(std::uint32_t codepage) noexcept {
  for (const auto& [page, label] : kCharsets) {
    if (page == codepage) return label;
  }
  return "utf-8";
}

}  // namespace quellbox::viewer
