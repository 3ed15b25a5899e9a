// Writes the seed corpus of fuzz_ndb into the folder named by its argument:
// small sound files of both page layouts and every encoding, with data trees
// of both depths, subnode trees with nested trees and an SIBLOCK, and
// zlib-compressed blocks in the 4 KiB layout.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "format/ndb_image.h"
#include "format/zlib_stream.h"

namespace {

using pst::testing::Bytes;
using pst::testing::NdbImage;

Bytes text(std::size_t n, char seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i % 23);
  return b;
}

void add_trees(NdbImage& image) {
  image.node(0x21, image.data(text(300, 'a')));
  const auto x = image.xblock(1, 120, {image.data(text(100, 'b')), image.data(text(20, 'c'))});
  const auto xx = image.xblock(2, 30, {image.xblock(1, 10, {image.data(text(10, 'd'))}),
                                       image.xblock(1, 20, {image.data(text(20, 'e'))})});
  const auto nested = image.slblock({{0x41, image.data(text(5, 'f'))}});
  const auto sub = image.slblock({{0x21, image.data(text(8, 'g'))}, {0x42, x, nested}});
  const auto si = image.siblock({{0x20, image.slblock({{0x20, xx}})}, {0x80, image.slblock({{0x90, x}})}});
  image.node(0x122, x, sub);
  image.node(0x8022, xx, si);
}

bool save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_ndb_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  bool ok = true;
  for (std::uint16_t version : {23, 36}) {
    for (std::uint8_t crypt : {pst::kCryptNone, pst::kCryptPermute, pst::kCryptCyclic}) {
      NdbImage image(version, crypt);
      add_trees(image);
      ok &= save(folder / ("v" + std::to_string(version) + "-crypt" + std::to_string(crypt)), image.bytes());
    }
  }
  NdbImage compressed(36);
  const Bytes plain(20'000, 'z');
  const std::uint64_t bid = 0x1004;
  compressed.put(bid, pst::testing_zlib::deflate_stream(plain), static_cast<std::uint16_t>(plain.size()));
  compressed.node(0x21, compressed.xblock(1, 20'010, {bid, compressed.data(text(10, 'h'))}));
  ok &= save(folder / "v36-compressed", compressed.bytes());
  return ok ? 0 : 1;
}
