// Outlook message files made for the tests with libgsf alone, not with our
// writer: top-level values as the test gives them; a subject and one
// attachment of method 6 whose object storage holds what the test gives,
// each storage with its class; and a look at a compound file's directory,
// for damage made on purpose.
#pragma once

#include <gsf/gsf.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pst::mail::testing {

using OleBytes = std::vector<std::uint8_t>;
using ClassId = std::array<std::uint8_t, 16>;

// A stream (its bytes) or a storage (its class and what it holds).
struct OleEntry {
  std::string name;
  std::optional<OleBytes> stream;
  ClassId class_id{};
  std::vector<OleEntry> children;
};

namespace detail {

struct Unref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

inline void put_u32(OleBytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void write_stream(GsfOutfile* dir, const std::string& name, const OleBytes& data) {
  Owned<GsfOutput> out(gsf_outfile_new_child(dir, name.c_str(), FALSE));
  if (!data.empty()) gsf_output_write(out.get(), data.size(), data.data());
  gsf_output_close(out.get());
}

inline void write_children(GsfOutfile* dir, const OleEntry& storage) {
  gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(dir), storage.class_id.data());
  for (const OleEntry& e : storage.children) {
    if (e.stream) {
      write_stream(dir, e.name, *e.stream);
      continue;
    }
    Owned<GsfOutfile> sub(GSF_OUTFILE(gsf_outfile_new_child(dir, e.name.c_str(), TRUE)));
    write_children(sub.get(), e);
    gsf_output_close(GSF_OUTPUT(sub.get()));
  }
}

inline OleBytes utf16(const std::string& ascii) {
  OleBytes out;
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

// A property stream entry: a value in place, or the size of its stream.
inline void entry(OleBytes& table, std::uint32_t tag, std::uint32_t value) {
  put_u32(table, tag);
  put_u32(table, 0x06);
  put_u32(table, value);
  put_u32(table, 0);
}

}  // namespace detail

// A tag of a variable-size type, and its stream's bytes.
using OleValue = std::pair<std::uint32_t, OleBytes>;

namespace detail {

// The message's class and its top property stream naming `values`, each
// with its stream; the header counts `attachments` attachments.
inline void write_top(GsfOutfile* root, const std::vector<OleValue>& values, std::uint32_t attachments) {
  const ClassId message_class = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(root), message_class.data());
  OleBytes top(8, 0);
  for (std::uint32_t v : {0u, attachments, 0u, attachments}) put_u32(top, v);
  top.resize(32, 0);
  for (const auto& [tag, value] : values) entry(top, tag, static_cast<std::uint32_t>(value.size()));
  write_stream(root, "__properties_version1.0", top);
  for (const auto& [tag, value] : values) {
    char name[32];
    std::snprintf(name, sizeof name, "__substg1.0_%08X", tag);
    write_stream(root, name, value);
  }
}

inline OleBytes bytes_of(GsfOutput* memory) {
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  return OleBytes(bytes, bytes + gsf_output_size(memory));
}

}  // namespace detail

// A message of `values` alone.
inline OleBytes msg_with_values(const std::vector<OleValue>& values) {
  using namespace detail;
  Owned<GsfOutput> memory(gsf_output_memory_new());
  {
    Owned<GsfOutfile> root(gsf_outfile_msole_new(memory.get()));
    write_top(root.get(), values, 0);
    gsf_output_close(GSF_OUTPUT(root.get()));
  }
  return bytes_of(memory.get());
}

// A message "subject" with one attachment, method 6, display name `name`,
// whose __substg1.0_3701000D is `object` (its own name is not used).
inline OleBytes msg_with_object(const std::string& subject, const std::string& name, const OleEntry& object) {
  using namespace detail;
  Owned<GsfOutput> memory(gsf_output_memory_new());
  {
    Owned<GsfOutfile> root(gsf_outfile_msole_new(memory.get()));
    write_top(root.get(), {{0x0037001F, utf16(subject)}}, 1);

    Owned<GsfOutfile> attach(GSF_OUTFILE(gsf_outfile_new_child(root.get(), "__attach_version1.0_#00000000", TRUE)));
    const OleBytes name_value = utf16(name);
    OleBytes props(8, 0);
    entry(props, 0x3001001F, static_cast<std::uint32_t>(name_value.size() + 2));
    entry(props, 0x3701000D, 0xFFFFFFFF);
    entry(props, 0x37050003, 6);
    write_stream(attach.get(), "__properties_version1.0", props);
    write_stream(attach.get(), "__substg1.0_3001001F", name_value);
    Owned<GsfOutfile> storage(GSF_OUTFILE(gsf_outfile_new_child(attach.get(), "__substg1.0_3701000D", TRUE)));
    write_children(storage.get(), object);
    gsf_output_close(GSF_OUTPUT(storage.get()));
    gsf_output_close(GSF_OUTPUT(attach.get()));
    gsf_output_close(GSF_OUTPUT(root.get()));
  }
  return bytes_of(memory.get());
}

inline OleBytes pattern(std::size_t size, std::uint8_t seed) {
  OleBytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

inline ClassId class_id(std::uint8_t seed) {
  ClassId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// A Package-like object with a storage inside a storage, each of its own
// class, an empty storage, an empty stream and one over the mini stream's
// 4096-byte bound.
inline OleEntry nested_object() {
  OleEntry inner{.name = "Inner", .stream = {}, .class_id = class_id(0x40), .children = {}};
  inner.children.push_back({.name = "Contents", .stream = pattern(700, 1), .class_id = {}, .children = {}});
  inner.children.push_back({.name = "Empty", .stream = {}, .class_id = class_id(0x60), .children = {}});
  OleEntry middle{.name = "Middle", .stream = {}, .class_id = class_id(0x20), .children = {}};
  middle.children.push_back(inner);
  middle.children.push_back({.name = "\x01"
                                     "Big",
                             .stream = pattern(9000, 2),
                             .class_id = {},
                             .children = {}});
  OleEntry object{.name = {}, .stream = {}, .class_id = class_id(0x10), .children = {}};
  object.children.push_back({.name = "\x01"
                                     "CompObj",
                             .stream = pattern(76, 3),
                             .class_id = {},
                             .children = {}});
  object.children.push_back({.name = "\x03"
                                     "ObjInfo",
                             .stream = OleBytes{},
                             .class_id = {},
                             .children = {}});
  object.children.push_back(middle);
  return object;
}

// A directory entry of a compound file of 512-byte sectors: where it lies
// in the file, its name (ASCII), and the links and stream it names.
struct DirectoryEntry {
  std::size_t at = 0;
  std::string name;
  std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
  std::uint32_t left = 0, right = 0, child = 0, start = 0, size = 0;
};

inline std::uint32_t u32_at(const OleBytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline void set_u32(OleBytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every entry in directory order, following the directory's sector chain
// through the FAT sectors the header lists.
inline std::vector<DirectoryEntry> directory(const OleBytes& file) {
  const auto sector_at = [](std::uint32_t s) { return 512 + std::size_t{s} * 512; };
  std::vector<std::uint32_t> fat;
  for (std::size_t i = 0; i < 109; ++i) {
    const std::uint32_t s = u32_at(file, 0x4C + 4 * i);
    if (s >= 0xFFFFFFFA || sector_at(s) + 512 > file.size()) continue;
    for (std::size_t k = 0; k < 128; ++k) fat.push_back(u32_at(file, sector_at(s) + 4 * k));
  }
  std::vector<DirectoryEntry> out;
  for (std::uint32_t s = u32_at(file, 0x30); s < fat.size() && sector_at(s) + 512 <= file.size() && out.size() < 4096;
       s = fat[s]) {
    for (std::size_t e = sector_at(s); e < sector_at(s) + 512; e += 128) {
      DirectoryEntry d;
      d.at = e;
      const std::size_t length = std::min<std::size_t>(file[e + 0x40] | file[e + 0x41] << 8, 64);
      for (std::size_t c = 0; c + 2 < length; c += 2) d.name.push_back(static_cast<char>(file[e + c]));
      d.type = file[e + 0x42];
      d.left = u32_at(file, e + 0x44);
      d.right = u32_at(file, e + 0x48);
      d.child = u32_at(file, e + 0x4C);
      d.start = u32_at(file, e + 0x74);
      d.size = u32_at(file, e + 0x78);
      out.push_back(d);
    }
  }
  return out;
}

}  // namespace pst::mail::testing
