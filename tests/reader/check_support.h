// Running the integrity check over files the builder makes, and what the
// tests look at in its outcome.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/progress.h"
#include "pst/reader/check.h"
#include "pstb/store.h"

namespace pst::testing {

using Bytes = std::vector<std::uint8_t>;

inline Report check_bytes(const Bytes& bytes, const OpenOptions& options = make_open_options(),
                          std::string path = "built.pst") {
  Report report;
  inspect_file(report, std::move(path), std::make_unique<MemorySource>(bytes), bytes.size(), options);
  return report;
}

// The digest as an independent one-shot computation gives it.
inline std::string sha256_of(const Bytes& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

struct ProgressCall {
  std::string step;
  std::uint64_t done;
  std::uint64_t total;
  friend bool operator==(const ProgressCall&, const ProgressCall&) = default;
};

inline void PrintTo(const ProgressCall& c, std::ostream* out) { *out << c.step << " " << c.done << "/" << c.total; }

// Every progress report made on this thread while it lives.
class ProgressRecord {
 public:
  ProgressRecord()
      : scope_([this](std::string_view step, std::uint64_t done, std::uint64_t total) {
          calls.push_back({std::string(step), done, total});
        }) {}
  std::vector<ProgressCall> calls;

 private:
  ScopedProgressSink scope_;
};

// The calls a check of a file of `size` bytes with n blocks and m nodes
// makes, in order.
inline std::vector<ProgressCall> expected_progress(std::uint64_t size, std::uint64_t blocks, std::uint64_t nodes) {
  std::vector<ProgressCall> calls;
  for (std::uint64_t at = 0; at < size; at += 1 << 20) calls.push_back({"hash", std::min(size, at + (1 << 20)), size});
  for (std::uint64_t i = 1; i <= blocks; ++i) calls.push_back({"check blocks", i, blocks});
  for (std::uint64_t i = 1; i <= nodes; ++i) calls.push_back({"check nodes", i, nodes});
  return calls;
}

// A source whose reads from `fail_from` on fail, as a file does that shrank
// after its length was taken.
class ShrunkSource final : public ReadAt {
 public:
  ShrunkSource(Bytes bytes, std::uint64_t fail_from) : bytes_(std::move(bytes)), fail_from_(fail_from) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (offset + buffer.size() > fail_from_) return tl::unexpected(read_out_of_bounds(offset, buffer.size(), len()));
    return bytes_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return bytes_.len(); }

 private:
  MemorySource bytes_;
  std::uint64_t fail_from_;
};

// A small store with a few folders and messages, one with an attachment.
inline pstb::Store small_store() {
  pstb::Store s;
  s.name = "Check fixture";
  pstb::Message hello{.subject = "Hello", .body = "A short body."};
  pstb::Message with_file{.subject = "With a file", .body = "See attached."};
  with_file.attachments.push_back(
      {.filename = "notes.txt", .data = pstb::bytes_of("some notes\n"), .mime = "text/plain"});
  pstb::Folder inbox{.name = "Inbox", .messages = {hello, with_file}};
  inbox.folders.push_back(pstb::Folder{.name = "Archive", .messages = {hello}});
  s.folders = {inbox, pstb::Folder{.name = "Sent Items"}};
  return s;
}

// Messages enough for a file of a few MiB, so that the check runs beside the hash.
inline pstb::Store large_store(std::size_t messages = 120) {
  pstb::Store s;
  s.name = "Large fixture";
  pstb::Folder inbox{.name = "Inbox"};
  for (std::size_t i = 0; i < messages; ++i) {
    pstb::Message m{.subject = "Message " + std::to_string(i), .body = std::string(2000 + 37 * i, 'a' + i % 26)};
    m.attachments.push_back({.filename = "data.bin",
                             .data = pstb::Bytes(40'000, static_cast<std::uint8_t>(i)),
                             .mime = "application/octet-stream"});
    inbox.messages.push_back(std::move(m));
  }
  s.folders = {inbox};
  return s;
}

// A read through `served` gives what the same read of `file` gives: its
// bytes, or its error.
inline void expect_same_read(const ReadAt& served, const ReadAt& file, std::uint64_t offset, std::size_t size) {
  SCOPED_TRACE(offset);
  Bytes got(size), want(size);
  const auto through = served.read_at(offset, got);
  const auto direct = file.read_at(offset, want);
  ASSERT_EQ(through.has_value(), direct.has_value());
  if (through) {
    EXPECT_EQ(got, want);
  } else {
    EXPECT_EQ(through.error().to_string(), direct.error().to_string());
  }
}

}  // namespace pst::testing
