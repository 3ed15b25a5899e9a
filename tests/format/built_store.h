// Whole stores from the fixture builder, opened and read as the viewer and
// the check read them, for the tests of the message store and the folder walk.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "pst/format/byte_source.h"
#include "pst/format/messaging/store.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/text.h"
#include "pstb/store.h"

namespace pst::testing {

inline Result<PstFile> open_built(const pstb::BuiltFile& built, const OpenOptions& options = make_open_options()) {
  return PstFile::open(std::make_unique<MemorySource>(built.bytes), options);
}

inline Result<MessageStore> read_built(const pstb::BuiltFile& built, const OpenOptions& options = make_open_options()) {
  auto file = open_built(built, options);
  if (!file) {
    ADD_FAILURE() << "the built file does not open: " << file.error();
    return tl::unexpected(std::move(file.error()));
  }
  return read_message_store(*file);
}

inline std::string hex(std::uint32_t v) { return text::cat("0x", text::Hex{v}); }

// The error's whole text, or "opens".
inline std::string outcome(const Result<MessageStore>& store) { return store ? "opens" : store.error().to_string(); }

// The tree as one line: name count/unread, children in braces.
inline std::string shape(const std::vector<StoreFolder>& folders) {
  std::ostringstream out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const StoreFolder& f = folders[i];
    out << (i ? ", " : "") << f.name << " " << f.content_count << "/" << f.unread_count;
    if (!f.children.empty()) out << " {" << shape(f.children) << "}";
  }
  return out.str();
}

// The entry ID a store of `record_key` gives to `nid`.
inline pstb::Bytes entry_id(const std::array<std::uint8_t, 16>& record_key, std::uint32_t nid,
                            std::uint32_t flags = 0) {
  pstb::Bytes id = pstb::le32(flags);
  id.insert(id.end(), record_key.begin(), record_key.end());
  const pstb::Bytes n = pstb::le32(nid);
  id.insert(id.end(), n.begin(), n.end());
  return id;
}

}  // namespace pst::testing
