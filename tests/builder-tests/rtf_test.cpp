// Compressed RTF for message bodies, read back with our decompressor.
#include <gtest/gtest.h>

#include "pst/format/lzfu.h"
#include "pstb/rtf.h"

namespace pstb {
namespace {

// A refusal becomes a visible text, so a failed comparison shows it and an empty optional is never
// dereferenced.
std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<refused>";
}

TEST(Rtf, BothFormsDecompressToTheirText) {
  for (std::string_view rtf : {std::string_view{}, std::string_view{"{\\rtf1}"}, kRtfExample1Text,
                               std::string_view{"{\\rtf1 exactly 16 bytes}"}}) {
    const Bytes lzfu = rtf_compressed(rtf);
    // The first field leaves out its own four bytes. The header takes 16 bytes in all, and the CRC
    // at offset 12 covers what follows it.
    EXPECT_EQ(get_u32(lzfu, 0), lzfu.size() - 4);
    EXPECT_EQ(get_u32(lzfu, 4), rtf.size());
    EXPECT_EQ(get_u32(lzfu, 8), 0x75465A4Cu);
    EXPECT_EQ(get_u32(lzfu, 12), pst_crc(ByteView(lzfu).subspan(16)));
    EXPECT_EQ(text_of(pst::lzfu_decompress(lzfu)), rtf);
    const Bytes mela = rtf_uncompressed(rtf);
    EXPECT_EQ(get_u32(mela, 8), 0x414C454Du);
    EXPECT_EQ(text_of(pst::lzfu_decompress(mela)), rtf);
  }
}

TEST(Rtf, MsOxrtfcpExamplesCarryTheirCrcAndText) {
  for (const auto& [stream, rtf] :
       {std::pair{kRtfExample1, kRtfExample1Text}, std::pair{kRtfExample2, kRtfExample2Text}}) {
    // These streams are fixed examples and do not come from rtf_compressed, so an error shared by
    // our compressor and decompressor would show here.
    EXPECT_EQ(get_u32(stream, 12), pst_crc(ByteView(stream).subspan(16)));
    EXPECT_EQ(text_of(pst::lzfu_decompress(stream)), rtf);
  }
}

}  // namespace
}  // namespace pstb
