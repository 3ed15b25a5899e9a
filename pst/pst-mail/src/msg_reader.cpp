#include "pst/mail/msg_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/gsf_support.h"
#include "pst/mail/msg_format.h"
#include "pst/mail/name_map.h"
#include "support/le.h"

namespace pst::mail {
namespace {

using support::put_u32;
using support::read_u32_le;

using Bytes = std::vector<std::uint8_t>;

// A child of `dir` by name, or null.
gsf::Ptr<GsfInput> child(GsfInfile* dir, const std::string& name) {
  return gsf::Ptr<GsfInput>(gsf_infile_child_by_name(dir, name.c_str()));
}

std::optional<Bytes> read_stream(GsfInput* input) {
  if (!input || (GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0)) return std::nullopt;
  const gsf_off_t size = gsf_input_size(input);
  if (size < 0) return std::nullopt;
  Bytes out(static_cast<std::size_t>(size));
  if (size > 0 && !gsf_input_read(input, out.size(), out.data())) return std::nullopt;
  return out;
}

std::optional<Bytes> read_child_stream(GsfInfile* dir, const std::string& name) {
  auto input = child(dir, name);
  return input ? read_stream(input.get()) : std::nullopt;
}

bool is_storage(GsfInput* input) {
  return input && GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0;
}

// A string value without its terminator, as the PST keeps it.
void drop_terminator(std::uint16_t type, Bytes& value) {
  if (type == kPtypString) {
    std::size_t n = value.size();
    while (n >= 2 && value[n - 1] == 0 && value[n - 2] == 0) n -= 2;
    if (n % 2) --n;
    value.erase(value.begin() + static_cast<std::ptrdiff_t>(n), value.end());
  } else if (type == kPtypString8) {
    while (!value.empty() && value.back() == 0) value.pop_back();
  }
}

// Whether an 8-bit string's value is UTF-16LE text instead: some writers
// put a Unicode body into a PtypString8 stream (__substg1.0_1000001E holding
// "T\0h\0i\0s\0..."), and every reader of 8-bit text stops at its first
// NUL with one letter read. Such a value reads as UTF-16 here only if its
// code units pair up, none of them is NUL before the terminator, and a
// quarter of them at least lie below U+0100 (their high byte the NUL): an
// 8-bit text with a stray NUL inside pairs up as well, but has few.
bool utf16_in_string8(const Bytes& value) {
  std::size_t n = value.size();
  while (n > 0 && value[n - 1] == 0) --n;
  if (std::find(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n), 0) ==
      value.begin() + static_cast<std::ptrdiff_t>(n)) {
    return false;  // 8-bit text as it should be
  }
  n += n % 2;  // a last unit of U+00xx ends in the NUL cut above
  if (value.size() % 2 != 0 || n < 2) return false;
  std::size_t latin = 0;
  for (std::size_t i = 1; i < n; i += 2) latin += value[i] == 0;
  if (latin * 4 < n / 2) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    const unsigned unit = value[i] | value[i + 1] << 8;
    if (unit == 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= n) return false;
      const unsigned low = value[i + 2] | value[i + 3] << 8;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

// Each NUL inside a string value (its terminators dropped) as U+FFFD: a
// text of the store ends at its first NUL, so every reader would cut it
// there. An 8-bit value takes U+FFFD's UTF-8, as its text is read as UTF-8.
// The count of those replaced.
std::size_t mend_nuls(std::uint16_t type, Bytes& value) {
  std::size_t nuls = 0;
  if (type == kPtypString) {
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
      if (value[i] != 0 || value[i + 1] != 0) continue;
      value[i] = 0xFD;
      value[i + 1] = 0xFF;
      ++nuls;
    }
  } else if (type == kPtypString8 && std::find(value.begin(), value.end(), 0) != value.end()) {
    Bytes mended;
    mended.reserve(value.size() + 16);
    for (const std::uint8_t b : value) {
      if (b != 0) {
        mended.push_back(b);
        continue;
      }
      mended.insert(mended.end(), {0xEF, 0xBF, 0xBD});
      ++nuls;
    }
    value = std::move(mended);
  }
  return nuls;
}

// A multi-valued value of variable-size elements in the PST's form: count,
// offsets, then the elements.
std::optional<Bytes> packed_multi_value(GsfInfile* dir, std::uint16_t id, std::uint16_t type) {
  const auto lengths = read_child_stream(dir, msg::value_stream(id, type));
  if (!lengths) return std::nullopt;
  const std::uint16_t element_type = type & ~msg::kMultiValued;
  const std::size_t step = element_type == kPtypBinary ? 8 : 4;
  const std::size_t count = lengths->size() / step;
  std::vector<Bytes> elements;
  for (std::size_t i = 0; i < count; ++i) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%08zX", i);
    auto element = read_child_stream(dir, msg::value_stream(id, type) + suffix);
    if (!element) return std::nullopt;
    drop_terminator(element_type, *element);
    elements.push_back(std::move(*element));
  }
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(count));
  std::uint32_t offset = static_cast<std::uint32_t>(4 + 4 * count);
  for (const Bytes& e : elements) {
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(e.size());
  }
  for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

class Reader {
 public:
  explicit Reader(std::size_t budget) : budget_(budget) {}

  // The properties of `dir` whose property stream has a header of `header` bytes.
  logical::Properties properties(GsfInfile* dir, std::size_t header) {
    logical::Properties out;
    const auto stream = read_child_stream(dir, msg::kProperties);
    if (!stream || stream->size() < header) return out;
    for (std::size_t at = header; at + msg::kEntrySize <= stream->size(); at += msg::kEntrySize) {
      const std::uint32_t tag = read_u32_le(*stream, at);
      const auto id = static_cast<std::uint16_t>(tag >> 16);
      const auto type = static_cast<std::uint16_t>(tag & 0xFFFF);
      if (type == kPtypObject) continue;  // an attached message: its storage is read as one
      LogicalProperty property{.value = {}, .prop_id = id, .prop_type = type};
      if (const std::size_t width = msg::fixed_width(type); width != 0) {
        property.value.assign(stream->begin() + static_cast<std::ptrdiff_t>(at + 8),
                              stream->begin() + static_cast<std::ptrdiff_t>(at + 8 + width));
      } else {
        auto value = (type & msg::kMultiValued) && msg::fixed_width(type & ~msg::kMultiValued) == 0
                         ? packed_multi_value(dir, id, type)
                         : read_child_stream(dir, msg::value_stream(id, type));
        if (!value || value->size() > budget_) continue;
        budget_ -= value->size();
        if (type == kPtypString8 && utf16_in_string8(*value)) property.prop_type = kPtypString;
        drop_terminator(property.prop_type, *value);
        nuls_ += mend_nuls(property.prop_type, *value);
        property.value = std::move(*value);
      }
      auto place = std::lower_bound(out.properties.begin(), out.properties.end(), id,
                                    [](const LogicalProperty& p, std::uint16_t key) { return p.prop_id < key; });
      if (place != out.properties.end() && place->prop_id == id) continue;  // the first of one ID counts
      out.properties.insert(place, std::move(property));
    }
    return out;
  }

  MailMessage message(GsfInfile* dir, std::size_t header, std::size_t depth) {
    MailMessage out;
    out.properties = properties(dir, header);
    for (std::uint32_t i = 0;; ++i) {
      auto storage = child(dir, msg::child_storage(msg::kRecipientPrefix, i));
      if (!storage) break;
      if (is_storage(storage.get())) out.recipients.push_back(properties(GSF_INFILE(storage.get()), msg::kChildHeader));
    }
    for (std::uint32_t i = 0;; ++i) {
      auto storage = child(dir, msg::child_storage(msg::kAttachmentPrefix, i));
      if (!storage) break;
      if (!is_storage(storage.get())) continue;
      GsfInfile* attach = GSF_INFILE(storage.get());
      MailAttachment attachment{.properties = properties(attach, msg::kChildHeader), .embedded = {}, .object = {}};
      auto inner = child(attach, msg::kEmbeddedStorage);
      // An OLE object's storage (method 6) has the same name, and is no message.
      const bool ole = i32_of(attachment.properties, tag::kAttachMethod) == 6;
      if (ole && is_storage(inner.get())) {
        attachment.object = object(GSF_INFILE(inner.get()), attachment.properties, i);
      } else if (!ole && is_storage(inner.get()) && depth + 1 < kMaxMsgDepth) {
        attachment.embedded.push_back(message(GSF_INFILE(inner.get()), msg::kEmbeddedHeader, depth + 1));
      }
      out.attachments.push_back(std::move(attachment));
    }
    return out;
  }

  // What could not be read whole, for the message the file holds.
  std::vector<MailNote> take_notes() {
    if (nuls_ != 0) notes_.push_back(nuls_kept_note(nuls_));
    nuls_ = 0;
    return std::move(notes_);
  }

 private:
  // What a copy of an object's storage left out.
  struct LeftOut {
    std::size_t too_deep = 0;     // storages below kMaxMsgDepth
    std::size_t over_budget = 0;  // streams past the bytes still to be read
    std::size_t unreadable = 0;   // entries libgsf does not open, streams that do not read
  };

  // An OLE object's storage as a store keeps it: a compound file of its
  // own, written in memory, with every stream and storage below it and each
  // storage's class. What lies past the reader's bounds is left out and
  // named in a note; the rest is kept.
  Bytes object(GsfInfile* storage, const logical::Properties& attachment, std::uint32_t index) {
    gsf::Ptr<GsfOutput> memory(gsf_output_memory_new());
    LeftOut left_out;
    {
      gsf::Ptr<GsfOutfile> root(gsf_outfile_msole_new(memory.get()));
      if (!root) return {};
      copy_storage(storage, root.get(), 0, left_out);
      gsf_output_close(GSF_OUTPUT(root.get()));
    }
    if (left_out.too_deep + left_out.over_budget + left_out.unreadable != 0) note_left_out(attachment, index, left_out);
    const gsf_off_t size = gsf_output_size(memory.get());
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory.get()));
    return bytes && size > 0 ? Bytes(bytes, bytes + size) : Bytes{};
  }

  void copy_storage(GsfInfile* from, GsfOutfile* to, std::size_t depth, LeftOut& left_out) {
    guint8 class_id[16];
    if (GSF_IS_INFILE_MSOLE(from) && gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(from), class_id)) {
      gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(to), class_id);
    }
    const int n = gsf_infile_num_children(from);
    for (int i = 0; i < n; ++i) {
      const char* name = gsf_infile_name_by_index(from, i);
      gsf::Ptr<GsfInput> entry(gsf_infile_child_by_index(from, i));
      if (!entry || !name) {
        ++left_out.unreadable;
        continue;
      }
      if (is_storage(entry.get())) {
        if (depth + 1 >= kMaxMsgDepth) {
          ++left_out.too_deep;
          continue;
        }
        gsf::Ptr<GsfOutfile> sub(GSF_OUTFILE(gsf_outfile_new_child(to, name, TRUE)));
        if (!sub) {
          ++left_out.unreadable;
          continue;
        }
        copy_storage(GSF_INFILE(entry.get()), sub.get(), depth + 1, left_out);
        gsf_output_close(GSF_OUTPUT(sub.get()));
        continue;
      }
      const gsf_off_t size = gsf_input_size(entry.get());
      if (size < 0 || static_cast<std::uint64_t>(size) > budget_) {
        ++left_out.over_budget;
        continue;
      }
      const auto data = read_stream(entry.get());
      if (!data) {
        ++left_out.unreadable;
        continue;
      }
      budget_ -= data->size();
      gsf::Ptr<GsfOutput> stream(gsf_outfile_new_child(to, name, FALSE));
      if (!stream) {
        ++left_out.unreadable;
        continue;
      }
      if (!data->empty()) gsf_output_write(stream.get(), data->size(), data->data());
      gsf_output_close(stream.get());
    }
  }

  void note_left_out(const logical::Properties& attachment, std::uint32_t index, const LeftOut& left_out) {
    std::string name = "attachment-" + std::to_string(index + 1);
    for (const std::uint16_t id : {tag::kAttachLongFilename, tag::kAttachFilename, tag::kDisplayName}) {
      if (auto text = text_of(attachment, id); text && !text->empty()) {
        name = std::move(*text);
        break;
      }
    }
    std::vector<std::string> parts;
    const auto count = [](std::size_t n, const char* one, const char* many) {
      return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (left_out.too_deep != 0) {
      parts.push_back(count(left_out.too_deep, "storage", "storages") + " nested deeper than " +
                      std::to_string(kMaxMsgDepth) + " levels");
    }
    if (left_out.over_budget != 0) {
      parts.push_back(count(left_out.over_budget, "stream", "streams") + " past the bytes the file can hold");
    }
    if (left_out.unreadable != 0) {
      parts.push_back(count(left_out.unreadable, "entry that does", "entries that do") + " not read");
    }
    std::string what;
    for (std::size_t i = 0; i < parts.size(); ++i)
      what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    notes_.push_back({"read in part: the OLE object of attachment " + name + " is kept without " + what});
  }

  std::size_t budget_;  // bytes of values still to be read: a file's streams may share sectors
  std::vector<MailNote> notes_;
  std::size_t nuls_ = 0;  // NULs inside string values, kept as U+FFFD
};

// A compound file's root directory entry has no siblings: its left and
// right sibling links must be empty (0xFFFFFFFF). libgsf follows them all the
// same, makes each entry it reaches so a root of its own, and drops those
// without freeing them. No entry reached only that way belongs to the tree,
// so a copy with the two links emptied reads the same and leaks nothing.
// None when the links are empty, or the header does not name the entry.
std::optional<Bytes> without_root_siblings(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHeader = 512;
  constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
  if (bytes.size() < kHeader) return std::nullopt;
  const Bytes head(bytes.begin(), bytes.begin() + kHeader);
  const unsigned shift = static_cast<unsigned>(head[0x1E]) | static_cast<unsigned>(head[0x1F]) << 8;
  if (shift != 9 && shift != 12) return std::nullopt;
  const std::uint64_t sector = std::uint64_t{1} << shift;
  const std::uint64_t at = (std::uint64_t{read_u32_le(head, 0x30)} + 1) * sector;  // the first directory sector
  if (at + 128 > bytes.size()) return std::nullopt;
  const Bytes links(bytes.begin() + static_cast<std::ptrdiff_t>(at + 0x44),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 0x4C));
  if (read_u32_le(links, 0) == kNoStream && read_u32_le(links, 4) == kNoStream) return std::nullopt;
  Bytes copy(bytes.begin(), bytes.end());
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at + 0x44), 8, 0xFF);
  return copy;
}

// The first directory entry that a link of the compound file's directory
// names a second time: a directory that is no tree, which libgsf reads by
// leaving out the second link and all below it. None where every entry is
// reached once, or the header or FAT cannot be followed (libgsf then
// decides alone).
std::optional<std::uint32_t> directory_loop(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  constexpr std::uint32_t kLastSector = 0xFFFFFFFA;  // numbers above it mark chain ends and FAT sectors
  const auto u32 = [&](std::uint64_t at) -> std::uint32_t {
    if (at + 4 > bytes.size()) return kNone;
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  if (bytes.size() < 512) return std::nullopt;
  const unsigned shift = static_cast<unsigned>(bytes[0x1E]) | static_cast<unsigned>(bytes[0x1F]) << 8;
  if (shift != 9 && shift != 12) return std::nullopt;
  const std::uint64_t sector = std::uint64_t{1} << shift;
  const std::uint64_t sectors = bytes.size() / sector;  // an upper bound on every chain
  const std::uint64_t per_sector = sector / 4;
  const auto at = [&](std::uint32_t s) { return (std::uint64_t{s} + 1) * sector; };
  // The FAT sectors, as many as the file's sectors need at most.
  const std::uint64_t fat_needed = std::max<std::uint64_t>(109, sectors / per_sector + 1);
  std::vector<std::uint32_t> fat_sectors;
  for (std::uint64_t i = 0; i < 109; ++i) fat_sectors.push_back(u32(0x4C + 4 * i));
  for (std::uint32_t s = u32(0x44); s <= kLastSector && fat_sectors.size() < fat_needed; s = u32(at(s) + sector - 4)) {
    for (std::uint64_t i = 0; i + 1 < per_sector; ++i) fat_sectors.push_back(u32(at(s) + 4 * i));
  }
  const auto next = [&](std::uint32_t s) {
    const std::uint64_t index = s / per_sector;
    return index < fat_sectors.size() && fat_sectors[index] <= kLastSector
               ? u32(at(fat_sectors[index]) + 4 * (s % per_sector))
               : kNone;
  };
  std::vector<std::uint64_t> entries;  // where each directory entry lies
  for (std::uint32_t s = u32(0x30), n = 0; s <= kLastSector && at(s) + sector <= bytes.size() && n < sectors;
       s = next(s), ++n) {
    for (std::uint64_t e = 0; e < sector; e += 128) entries.push_back(at(s) + e);
  }
  if (entries.empty()) return std::nullopt;
  std::vector<bool> reached(entries.size());
  std::vector<std::uint32_t> pending = {0};
  reached[0] = true;
  while (!pending.empty()) {
    const std::uint64_t entry = entries[pending.back()];
    pending.pop_back();
    for (const std::uint64_t link : {entry + 0x44, entry + 0x48, entry + 0x4C}) {
      const std::uint32_t to = u32(link);
      if (to >= entries.size()) continue;  // no link, or one past the directory: libgsf drops it
      if (reached[to]) return to;
      reached[to] = true;
      pending.push_back(to);
    }
  }
  return std::nullopt;
}

NameMap read_names(GsfInfile* root) {
  auto storage = child(root, msg::kNameId);
  if (!is_storage(storage.get())) return {};
  GsfInfile* dir = GSF_INFILE(storage.get());
  const Bytes guids = read_child_stream(dir, msg::value_stream(tag::kNameidStreamGuid, kPtypBinary)).value_or(Bytes{});
  const Bytes entries =
      read_child_stream(dir, msg::value_stream(tag::kNameidStreamEntry, kPtypBinary)).value_or(Bytes{});
  const Bytes strings =
      read_child_stream(dir, msg::value_stream(tag::kNameidStreamString, kPtypBinary)).value_or(Bytes{});
  return parse_name_map(guids, entries, strings);
}

}  // namespace

tl::expected<MailMessage, MailError> read_msg(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return tl::unexpected(MailError{"PST-E007", "empty file"});
  gsf::ensure_started();
  const std::optional<Bytes> mended = without_root_siblings(bytes);
  if (mended) bytes = *mended;
  gsf::Ptr<GsfInput> input(gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
  GError* error = nullptr;
  gsf::Ptr<GsfInfile> root(gsf_infile_msole_new(input.get(), &error));
  if (!root) {
    std::string reason = error && error->message ? error->message : "not a compound file";
    if (error) g_error_free(error);
    return tl::unexpected(MailError{"PST-E007", "not an Outlook message: " + reason});
  }
  auto properties = child(root.get(), msg::kProperties);
  if (!properties || is_storage(properties.get())) {
    return tl::unexpected(MailError{"PST-E007", "not an Outlook message: no property stream"});
  }
  properties.reset();
  Reader reader(bytes.size() * 4);
  MailMessage message = reader.message(root.get(), msg::kTopHeader, 0);
  message.notes = reader.take_notes();
  if (const auto loop = directory_loop(bytes)) {
    message.notes.push_back({"read in part: its compound file's directory reaches entry " + std::to_string(*loop) +
                             " a second time, and what lies below that link is left out"});
  }
  // An attached message has no names of its own: it uses its file's.
  const auto names = read_names(root.get());
  const auto give_names = [&names](auto& self, MailMessage& m) -> void {
    m.names = names;
    for (MailAttachment& a : m.attachments) {
      for (MailMessage& inner : a.embedded) self(self, inner);
    }
  };
  give_names(give_names, message);
  return message;
}

}  // namespace pst::mail
