#include "pst/import/mail/msg_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "pst/format/messaging/properties.h"
#include "pst/import/mail/gsf_support.h"
#include "pst/import/mail/msg_format.h"
#include "pst/import/mail/name_map.h"

namespace pst::mail {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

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
      const std::uint32_t tag = u32_at(*stream, at);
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
        drop_terminator(type, *value);
        property.value = std::move(*value);
      }
      auto place = std::lower_bound(out.properties.begin(), out.properties.end(), id,
                                    [](const LogicalProperty& p, std::uint16_t key) { return p.prop_id < key; });
      if (place != out.properties.end() && place->prop_id == id) continue;  // the first of one ID counts
      out.properties.insert(place, std::move(property));
    }
    return out;
  }

  ImportedMessage message(GsfInfile* dir, std::size_t header, std::size_t depth) {
    ImportedMessage out;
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
      ImportedAttachment attachment{.properties = properties(attach, msg::kChildHeader), .embedded = {}, .object = {}};
      auto inner = child(attach, msg::kEmbeddedStorage);
      // An OLE object's storage (method 6) has the same name, and is no message.
      constexpr std::uint16_t kPidTagAttachMethod = 0x3705;
      const bool ole = i32_of(attachment.properties, kPidTagAttachMethod) == 6;
      if (!ole && is_storage(inner.get()) && depth + 1 < kMaxMsgDepth) {
        attachment.embedded.push_back(message(GSF_INFILE(inner.get()), msg::kEmbeddedHeader, depth + 1));
      }
      out.attachments.push_back(std::move(attachment));
    }
    return out;
  }

 private:
  std::size_t budget_;  // bytes of values still to be read: a file's streams may share sectors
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
  const std::uint64_t at = (std::uint64_t{u32_at(head, 0x30)} + 1) * sector;  // the first directory sector
  if (at + 128 > bytes.size()) return std::nullopt;
  const Bytes links(bytes.begin() + static_cast<std::ptrdiff_t>(at + 0x44),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 0x4C));
  if (u32_at(links, 0) == kNoStream && u32_at(links, 4) == kNoStream) return std::nullopt;
  Bytes copy(bytes.begin(), bytes.end());
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at + 0x44), 8, 0xFF);
  return copy;
}

NameMap read_names(GsfInfile* root) {
  auto storage = child(root, msg::kNameId);
  if (!is_storage(storage.get())) return {};
  GsfInfile* dir = GSF_INFILE(storage.get());
  const Bytes guids = read_child_stream(dir, msg::value_stream(0x0002, kPtypBinary)).value_or(Bytes{});
  const Bytes entries = read_child_stream(dir, msg::value_stream(0x0003, kPtypBinary)).value_or(Bytes{});
  const Bytes strings = read_child_stream(dir, msg::value_stream(0x0004, kPtypBinary)).value_or(Bytes{});
  return parse_name_map(guids, entries, strings);
}

}  // namespace

tl::expected<ImportedMessage, ImportError> read_msg(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return tl::unexpected(ImportError{"PST-E007", "empty file"});
  gsf::ensure_started();
  const std::optional<Bytes> mended = without_root_siblings(bytes);
  if (mended) bytes = *mended;
  gsf::Ptr<GsfInput> input(gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
  GError* error = nullptr;
  gsf::Ptr<GsfInfile> root(gsf_infile_msole_new(input.get(), &error));
  if (!root) {
    std::string reason = error && error->message ? error->message : "not a compound file";
    if (error) g_error_free(error);
    return tl::unexpected(ImportError{"PST-E007", "not an Outlook message: " + reason});
  }
  auto properties = child(root.get(), msg::kProperties);
  if (!properties || is_storage(properties.get())) {
    return tl::unexpected(ImportError{"PST-E007", "not an Outlook message: no property stream"});
  }
  properties.reset();
  Reader reader(bytes.size() * 4);
  ImportedMessage message = reader.message(root.get(), msg::kTopHeader, 0);
  // An attached message has no names of its own: it uses its file's.
  const auto names = read_names(root.get());
  const auto give_names = [&names](auto& self, ImportedMessage& m) -> void {
    m.names = names;
    for (ImportedAttachment& a : m.attachments) {
      for (ImportedMessage& inner : a.embedded) self(self, inner);
    }
  };
  give_names(give_names, message);
  return message;
}

}  // namespace pst::mail
