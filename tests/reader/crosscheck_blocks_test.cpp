// Files of both page layouts, every encoding and zlib-compressed blocks, read
// by pffinfo (pff-tools) as well as by us: pffinfo prints two properties of
// the message store, which it can only find after decoding (or inflating)
// the store's block exactly as we do.
#include <gtest/gtest.h>

#include <fstream>

#include "../format/images.h"
#include "../format/zlib_stream.h"
#include "external_tools.h"
#include "pst/format/ndb/data_tree.h"

namespace pst {
namespace {

using testing::Bytes;
using testing::put_u16;
using testing::put_u32;

constexpr std::uint32_t kFolderMask = 0x89;  // Subtree, Wastebasket, Finder
constexpr std::uint32_t kPasswordCrc = 0x12345678;

// The message store's property context on a one-block heap (MS-PST 2.3.1,
// 2.3.2, 2.3.3): PidTagValidFolderMask and PidTagPstPassword, both PT_LONG,
// and a kilobyte of zeros in a third allocation so that zlib has work to do.
Bytes store_property_context() {
  constexpr std::uint16_t kPageMap = 1036;
  Bytes b(kPageMap + 12);
  put_u16(b, 0, kPageMap);  // HNHDR
  b[2] = 0xEC;
  b[3] = 0xBC;
  put_u32(b, 4, 0x20);  // hidUserRoot: the BTH header
  b[12] = 0xB5;         // BTHHEADER: 2-byte keys, 6-byte data, a leaf root at 0x40
  b[13] = 2;
  b[14] = 6;
  put_u32(b, 16, 0x40);
  put_u16(b, 20, 0x35DF);
  put_u16(b, 22, 0x0003);
  put_u32(b, 24, kFolderMask);
  put_u16(b, 28, 0x67FF);
  put_u16(b, 30, 0x0003);
  put_u32(b, 32, kPasswordCrc);
  const std::uint16_t allocations[] = {12, 20, 36, kPageMap};  // HNPAGEMAP
  put_u16(b, kPageMap, 3);
  for (std::size_t i = 0; i < 4; ++i) put_u16(b, kPageMap + 4 + 2 * i, allocations[i]);
  return b;
}

struct Case {
  std::uint16_t version;
  std::uint8_t crypt;
  bool compressed;
};

TEST(CrossCheck, PffinfoReadsTheStoreOfEveryEncodingAndACompressedBlock) {
  if (!run({"pffinfo", "-V"})) GTEST_SKIP() << "pffinfo (pff-tools) is not installed";
  const Case cases[] = {{23, kCryptNone, false}, {23, kCryptPermute, false}, {23, kCryptCyclic, false},
                        {36, kCryptNone, false}, {36, kCryptPermute, false}, {36, kCryptCyclic, false},
                        {36, kCryptNone, true}};
  const Bytes pc = store_property_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << ", crypt " << int(c.crypt)
                                      << (c.compressed ? ", compressed" : ""));
    testing::NdbImage image(c.version, c.crypt);
    std::uint64_t bid = 0;
    if (c.compressed) {
      bid = 0x1004;
      const Bytes stream = testing_zlib::deflate_stream(pc);
      ASSERT_LT(stream.size(), pc.size());
      // The inflated size also goes to the block index entry's bytes 18-19,
      // where libpst looks for it in 4 KiB-page files (libpff and we read
      // the trailer's).
      const auto inflated = static_cast<std::uint16_t>(pc.size());
      image.put(bid, stream, inflated, inflated);
    } else {
      bid = image.data(pc);
    }
    image.node(0x21, bid);
    const Bytes bytes = image.bytes();

    auto file = testing::NdbImage::open(bytes);
    ASSERT_TRUE(file) << file.error();
    auto ours = read_node_data(*file, bid);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(*ours, pc);

    const std::string path = ::testing::TempDir() + "quellbox-crosscheck.pst";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto report = run({"pffinfo", path});
    std::remove(path.c_str());
    ASSERT_TRUE(report) << "pffinfo failed";
    EXPECT_EQ(field(*report, "File type"), c.version == 36 ? "64-bit with 4k page" : "64-bit");
    const char* encodings[] = {"none", "compressible", "high"};
    EXPECT_EQ(field(*report, "Encryption type"), encodings[c.crypt]);
    EXPECT_EQ(field(*report, "Folders"), "Subtree, Wastbox, Finder");
    EXPECT_EQ(field(*report, "Password checksum"), "0x12345678");
  }
}

}  // namespace
}  // namespace pst
