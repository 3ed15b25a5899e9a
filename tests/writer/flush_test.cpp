// The output's last flush to disk, left running while the caller reads the
// file back: its failure must still reach whoever waits for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../builder-tests/external.h"
#include "pst/writer/file_flush.h"
#include "pst/writer/store_writer.h"

namespace pst::writer {
namespace {

TEST(FileFlush, AFailedFlushIsReportedToEveryWait) {
  // A pipe cannot be flushed to disk: fsync refuses it, as a failing disk would.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto flush = FileFlush::start(fds[0], "out.pst.partial");
  for (int i = 0; i < 2; ++i) {
    auto waited = flush->wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code(), "PST-X007");
    EXPECT_NE(waited.error().to_string().find("cannot flush out.pst.partial"), std::string::npos) << waited.error();
  }
  // The flush took the descriptor and closed it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(FileFlush, ABackgroundFinishHandsOverTheFlush) {
  pstb::testing::TempDir dir;
  for (Flush mode : {Flush::now, Flush::background}) {
    const auto path = dir / (mode == Flush::now ? "now.pst" : "background.pst");
    auto writer = StoreWriter::create(path, {});
    ASSERT_TRUE(writer) << writer.error();
    auto written = writer->finish(mode);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->flush != nullptr, mode == Flush::background);
    if (written->flush) {
      EXPECT_TRUE(written->flush->wait());
    }
    EXPECT_EQ(std::filesystem::file_size(path), written->size_bytes);
  }
}

}  // namespace
}  // namespace pst::writer
