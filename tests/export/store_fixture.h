// Opened stores for the listing and export tests, over a builder file or a
// real file; a store that does not open is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "index_store.h"
#include "pst/file.h"
#include "pstb/store.h"

namespace pst::testing {

inline std::optional<OpenStore> open_store(std::unique_ptr<ReadAt> source) {
  auto store = open_index_store(std::move(source));
  if (!store) {
    ADD_FAILURE() << store.error();
    return std::nullopt;
  }
  return std::move(*store);
}

inline std::optional<OpenStore> open_store(const pstb::BuiltFile& built) {
  return open_store(std::make_unique<MemorySource>(built.bytes));
}

inline std::optional<OpenStore> open_store(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) {
    ADD_FAILURE() << path << ": " << source.error().message();
    return std::nullopt;
  }
  return open_store(std::make_unique<FileSource>(std::move(*source)));
}

}  // namespace pst::testing
