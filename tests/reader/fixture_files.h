// The real PST and OST files of ../shared/fixtures, for the tests that read them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "pst/format/ndb/pst_file.h"
#include "pst/reader/file.h"

namespace pst {

// QUELLBOX_SHARED_DIR must be defined by the build as a string.
inline const std::filesystem::path kFixtures = std::filesystem::path(QUELLBOX_SHARED_DIR) / "fixtures";

// The system error is reported as a test failure here, because the NotPst returned in its place
// does not carry it.
inline Result<PstFile> open_fixture(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) {
    ADD_FAILURE() << path << ": " << source.error().message();
    return fail(err::NotPst{});
  }
  return PstFile::open(std::make_unique<FileSource>(std::move(*source)), make_open_options());
}

inline std::vector<std::filesystem::path> fixture_files() {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {"pst", "ost"}) {
    std::error_code ignored;
    // With an error code, a missing folder gives an empty iteration instead of an exception, so
    // either folder may be absent.
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / folder, ignored))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// Opens every fixture and runs `check` on it, the file's name in the trace.
inline void for_each_fixture(const std::function<void(const std::filesystem::path&, const PstFile&)>& check) {
  const auto files = fixture_files();
  // The skip returns from this function only, so the caller's code after it still runs.
  if (files.empty()) GTEST_SKIP() << "no fixtures under " << kFixtures;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto file = open_fixture(path);
    ASSERT_TRUE(file) << file.error();
    check(path, *file);
  }
}

// For checks that do not need the path; the file's name is still in the trace.
inline void for_each_fixture(const std::function<void(const PstFile&)>& check) {
  for_each_fixture([&](const std::filesystem::path&, const PstFile& file) { check(file); });
}

}  // namespace pst
