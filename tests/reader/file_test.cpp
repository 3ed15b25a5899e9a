/*
 * Exercises FileSource on real files: exact ranges, bounds, files resized while open, refused
 * paths, open flags, retried reads and moves. The reading tests open a ScratchFile, whose bytes
 * follow a known pattern, and compare what read_at delivers with that pattern or pass its error to
 * expect_out_of_bounds. The retry test swaps pread for a hook that plays back steps from two
 * globals, so these must be set before the read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numeric>

#include "pst/reader/file.h"

namespace pst {
namespace {

// A scratch file of `size` bytes counting 0, 1, 2, ... (mod 256), removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(std::size_t size) {
    std::string name = testing::TempDir() + "quellbox-file-XXXXXX";
    // mkstemp replaces the X's in place, so the name needs a writable buffer, and path_ can be set
    // only after this call.
    int fd = ::mkstemp(name.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    bytes_.resize(size);
    // The counter is a byte and wraps after 255, so offset 700 holds 700 - 2 * 256 = 188.
    std::iota(bytes_.begin(), bytes_.end(), std::uint8_t{0});
    // The stream is a temporary that closes at the end of this statement, so the contents are
    // written out before a test opens the file.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), size);
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
};

// Checks that a read failed with ReadOutOfBounds carrying the request as made and the length seen
// at opening. A failed ASSERT here leaves this helper only; the calling test goes on.
void expect_out_of_bounds(const Result<void>& r, std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  ASSERT_FALSE(r);
  const auto* e = r.error().as<err::ReadOutOfBounds>();
  ASSERT_NE(e, nullptr) << r.error();
  EXPECT_EQ(e->offset, offset);
  EXPECT_EQ(e->size, size);
  EXPECT_EQ(e->file_len, len);
}

TEST(FileSource, ReadsExactRangesOfTheFile) {
  ScratchFile file(1000);
  auto source = FileSource::open(file.path());
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(source->len(), 1000u);

  std::vector<std::uint8_t> buffer(300);
  ASSERT_TRUE(source->read_at(700, buffer));  // ends exactly at len
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file.bytes().begin() + 700));

  // An empty read exactly at the end is allowed, as 1000 + 0 does not pass the length; one byte
  // further it is refused even though it asks for nothing.
  EXPECT_TRUE(source->read_at(1000, {}));
  expect_out_of_bounds(source->read_at(1001, {}), 1001, 0, 1000);
  expect_out_of_bounds(source->read_at(701, buffer), 701, 300, 1000);
  std::vector<std::uint8_t> sixteen(16);
  // The offset is 2^64 - 8, so adding 16 wraps round to 8. A bounds check on the plain sum would
  // let this read through.
  expect_out_of_bounds(source->read_at(std::numeric_limits<std::uint64_t>::max() - 7, sixteen),
                       std::numeric_limits<std::uint64_t>::max() - 7, 16, 1000);
}

TEST(FileSource, AFileThatShrinksWhileOpenFailsWithItsRecordedLength) {
  ScratchFile file(4096);
  auto source = FileSource::open(file.path());
  ASSERT_TRUE(source);
  std::filesystem::resize_file(file.path(), 1000);

  std::vector<std::uint8_t> buffer(512);
  // By the recorded length this range is valid (2048 + 512 = 2560, below 4096), so the failure
  // shows only when the file itself has no bytes there. The error still names 4096, not the new
  // 1000.
  expect_out_of_bounds(source->read_at(2048, buffer), 2048, 512, 4096);
  // Straddling the new end: the first bytes arrive, then end of file.
  expect_out_of_bounds(source->read_at(900, buffer), 900, 512, 4096);
  // Failed reads leave the source usable: the first 512 bytes are still within the shortened file.
  ASSERT_TRUE(source->read_at(0, buffer));
}

TEST(FileSource, AFileThatGrowsIsReadOnlyToItsRecordedLength) {
  ScratchFile file(100);
  auto source = FileSource::open(file.path());
  ASSERT_TRUE(source);
  std::filesystem::resize_file(file.path(), 200);
  std::uint8_t one[1];
  // Offset 100 now exists on disk but is the end of the file as recorded at opening, so even one
  // byte is refused.
  expect_out_of_bounds(source->read_at(100, one), 100, 1, 100);
}

TEST(FileSource, OpenFailuresCarryTheSystemError) {
  auto missing = FileSource::open(testing::TempDir() + "quellbox-no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // Linux lets a directory be opened read-only, so a source that relied on open alone would not
  // report this error.
  auto directory = FileSource::open(testing::TempDir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

// A FIFO with no writer would hold a blocking open for ever; it and a device
// are refused at once, before anything is read.
TEST(FileSource, OnlyARegularFileIsTaken) {
  // The process id keeps test processes running at the same time apart, since mkfifo fails if the
  // name exists.
  const std::string fifo = testing::TempDir() + "quellbox-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto refused = FileSource::open(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not a regular file");
  }
  ::unlink(fifo.c_str());
}

// The descriptor of this process that names `path`, from /proc/self/fd.
std::string descriptor_of(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // The error code overload lets the scan pass over entries whose link cannot be read instead of
    // throwing.
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) return entry.path().filename();
  }
  return {};
}

// The kernel's record of how the source opened its descriptor.
TEST(FileSource, OpensReadOnlyAndCloseOnExec) {
  ScratchFile file(10);
  auto source = FileSource::open(file.path());
  ASSERT_TRUE(source);
  // The links in /proc hold resolved paths, so the scratch path must be made canonical first or a
  // symbolic link in the temporary directory would prevent a match.
  std::string fd = descriptor_of(std::filesystem::canonical(file.path()));
  ASSERT_FALSE(fd.empty());

  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string key;
  std::string flags;
  // Reads the file as pairs of key and value and stops with the value of "flags:" still in
  // `flags`.
  while (info >> key >> flags && key != "flags:") {
  }
  ASSERT_EQ(key, "flags:");
  // The kernel prints the flags in octal.
  auto value = std::stoul(flags, nullptr, 8);
  // O_RDONLY is zero and cannot be tested as a bit, so the access mode is masked out and compared.
  EXPECT_EQ(value & O_ACCMODE, static_cast<unsigned long>(O_RDONLY));
  EXPECT_NE(value & O_CLOEXEC, 0u);
}

// A scripted positioned read: each call takes the next step. The steps live in
// a global because the hook is a plain function pointer, as pread is.
struct Step {
  ssize_t result;  // bytes to deliver, or -1
  int error;       // errno when result is -1
};
// g_calls is the index of the next step in g_steps; both are set afresh for each case.
std::vector<Step> g_steps;
std::size_t g_calls = 0;

ssize_t scripted_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  // Once the script has run out, reads go to the real pread, so a case lists only its
  // disturbances.
  if (g_calls >= g_steps.size()) return ::pread(fd, buffer, count, offset);
  Step step = g_steps[g_calls++];
  if (step.result < 0) {
    errno = step.error;
    return -1;
  }
  // A step only caps the count, so the bytes delivered are the file's own and can be compared. A
  // result of 0 reads nothing, which looks like end of file.
  return ::pread(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(step.result)), offset);
}

struct ScriptCase {
  const char* name;
  std::vector<Step> steps;
  bool ok;
};

// In the second case the steps deliver 3 and then 5 bytes of the 100 wanted at offset 50, which
// leaves 92 to fetch from offset 58. A loop that failed to advance the buffer or the offset would
// show up in the comparison.
TEST(FileSource, RetriesInterruptedAndShortReadsAndFailsOnTheRest) {
  ScratchFile file(256);
  const ScriptCase cases[] = {
      {"interrupted, then whole", {{-1, EINTR}}, true},
      {"short reads and interruptions", {{3, 0}, {-1, EINTR}, {-1, EINTR}, {5, 0}, {-1, EINTR}}, true},
      {"device error in the middle", {{10, 0}, {-1, EIO}}, false},
      {"end of file in the middle", {{10, 0}, {0, 0}}, false},
      {"access error at once", {{-1, EACCES}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_steps = c.steps;
    g_calls = 0;
    auto source = FileSource::open(file.path(), &scripted_pread);
    ASSERT_TRUE(source);
    std::vector<std::uint8_t> buffer(100);
    auto r = source->read_at(50, buffer);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file.bytes().begin() + 50));
    } else {
      // The whole request is reported, not the remainder.
      expect_out_of_bounds(r, 50, 100, 256);
    }
  }
}

// The read goes through the new owner while the moved-from source still exists; byte 4 of the
// pattern is 4.
TEST(FileSource, MovesOwnershipOfTheHandle) {
  ScratchFile file(16);
  auto opened = FileSource::open(file.path());
  ASSERT_TRUE(opened);
  FileSource moved = std::move(*opened);
  std::uint8_t four[4];
  ASSERT_TRUE(moved.read_at(4, four));
  EXPECT_EQ(four[0], 4);
}

}  // namespace
}  // namespace pst
