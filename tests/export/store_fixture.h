// Opened stores for the listing and export tests, over a builder file or a
// real file; a store that does not open is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "index_store.h"
#include "pst/format/byte_source.h"
#include "pst/reader/file.h"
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

// How a builder file is laid out: the page layout, the block encoding and
// compression, and whether heaps, data trees and tables are cut into many
// small blocks (heaps of several blocks, XBLOCKs, Row Matrices in subnodes).
struct FileVariant {
  const char* name;
  pstb::Layout layout;
  pstb::Crypt crypt = pstb::Crypt::None;
  pstb::Compression compression = pstb::Compression::Default;
  bool small_blocks = false;

  void apply(pstb::Store& store) const {
    store.file.crypt = crypt;
    store.file.compression = compression;
    if (small_blocks) {
      store.file.tree = {.fanout = 20};
      store.pc = {.block_limit = 64};
      store.table = {.block_limit = 300};
    }
  }
};

inline void PrintTo(const FileVariant& v, std::ostream* out) { *out << v.name; }

inline const FileVariant kFileVariants[] = {
    {"v23", pstb::Layout::Unicode512},
    {"v23_permute", pstb::Layout::Unicode512, pstb::Crypt::Permute},
    {"v36_cyclic", pstb::Layout::Unicode4K, pstb::Crypt::Cyclic},
    {"v36_zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, pstb::Compression::Always},
    {"v23_small_blocks", pstb::Layout::Unicode512, pstb::Crypt::Permute, pstb::Compression::Default, true},
};

inline std::string variant_name(const ::testing::TestParamInfo<FileVariant>& info) { return info.param.name; }

}  // namespace pst::testing
