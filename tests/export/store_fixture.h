// Opened stores for the listing and export tests: a builder file or a real
// file, opened as the viewer opens it, with every folder of the file in the
// folder map (the folder walk is the viewer's; here the node index serves).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "pst/file.h"
#include "pst/view/open_store.h"
#include "pstb/store.h"

namespace pst::testing {

inline constexpr std::uint32_t kNidTypeFolder = 0x02;
inline constexpr std::uint32_t kNidTypeSearchFolder = 0x03;
inline constexpr std::uint32_t kNidTypeMessage = 0x04;

inline std::optional<OpenStore> open_store(std::unique_ptr<ReadAt> source) {
  const std::uint64_t size = source->len();
  const OpenOptions options = make_open_options();
  auto file = PstFile::open(std::move(source), options);
  if (!file) {
    ADD_FAILURE() << file.error();
    return std::nullopt;
  }
  OpenStore store{.file = std::move(*file), .size = size, .options = options};
  for (const NodeEntry& node : store.file.nodes()) {
    const std::uint32_t type = node.nid & 0x1F;
    if (type == kNidTypeFolder || type == kNidTypeSearchFolder) {
      store.folder_map.emplace(node.nid, type == kNidTypeSearchFolder);
    }
  }
  return store;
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
