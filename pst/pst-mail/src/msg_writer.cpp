/*
 * Serialises a mail message into the bytes of a compound file in the .msg layout. write_msg first
 * renumbers the message's named properties, then has one Writer emit the name storage and the
 * message tree into an in-memory output. Each message, recipient and attachment becomes a storage
 * with a property table; values that do not fit in the table go to streams beside it. Embedded
 * messages recurse through the same code and share the one set of renumbered names. A storage is
 * closed only after its children are written, and the root is closed last, before the memory is
 * read.
 */
#include "pst/mail/msg_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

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

constexpr std::uint32_t kReadableWritable = 0x06;

// The CRC-32 (IEEE, reflected) names are hashed with.
std::uint32_t crc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Holds no output state of its own: each method writes below the directory it is given. Only the
// renumbered names are shared, and they must be the ones built from the map passed to
// name_storage.
class Writer {
 public:
  explicit Writer(const NameStreams& names) : names_(names) {}

  void stream(GsfOutfile* dir, const std::string& name, const Bytes& data) {
    gsf::Ptr<GsfOutput> out(gsf_outfile_new_child(dir, name.c_str(), FALSE));
    if (!out) return;
    // Empty data skips the write, but the stream is still created with zero length.
    if (!data.empty()) gsf_output_write(out.get(), data.size(), data.data());
    gsf_output_close(out.get());
  }

  gsf::Ptr<GsfOutfile> storage(GsfOutfile* dir, const std::string& name) {
    // A failed creation yields null, which passes through the cast, so callers test the result
    // before writing into it. They also close the storage themselves once its contents are done.
    return gsf::Ptr<GsfOutfile>(GSF_OUTFILE(gsf_outfile_new_child(dir, name.c_str(), TRUE)));
  }

  // Writes the property stream after `header` and every value stream.
  void properties(GsfOutfile* dir, const logical::Properties& props, Bytes header, bool with_object = false) {
    Bytes table = std::move(header);
    for (const LogicalProperty& p : props.properties) {
      std::uint16_t id = p.prop_id;
      if (id >= 0x8000) {
        auto at = names_.index_of.find(id);
        if (at == names_.index_of.end()) continue;  // a named property without a name cannot be told apart
        // The table and the value streams must both use the renumbered id, since that is what the
        // name storage describes. If 0x8010 is the second name in the map, it is written as
        // 0x8001.
        id = at->second;
      }
      const std::uint16_t type = p.prop_type;
      // Each entry is 16 bytes: the tag with the id in its high half, the flags, then eight bytes
      // of value or size. Id 0x0037 with type 0x001F gives 0x0037001F.
      put_u32(table, static_cast<std::uint32_t>(id) << 16 | type);
      put_u32(table, kReadableWritable);
      if (const std::size_t width = msg::fixed_width(type); width != 0) {
        Bytes value(8, 0);
        // The smaller of the two lengths is copied, so a short value is zero-filled instead of
        // being read past its end. A two-byte value becomes its two bytes and six zeros.
        std::memcpy(value.data(), p.value.data(), std::min(width, p.value.size()));
        table.insert(table.end(), value.begin(), value.end());
        continue;
      }
      std::uint32_t size = static_cast<std::uint32_t>(p.value.size());
      // Only multi-valued types with variable-size elements need a stream for each element. Those
      // with fixed-size elements that get here are written whole as a single stream.
      if ((type & msg::kMultiValued) && msg::fixed_width(type & ~msg::kMultiValued) == 0) {
        multi_value(dir, id, type, p.value);
      } else {
        // The size in the table counts a terminating null that is not added to the stream: 10
        // bytes of UTF-16 are entered as 12, and 5 bytes of 8-bit text as 6.
        if (type == kPtypString) {
          size += 2;
        } else if (type == kPtypString8) {
          size += 1;
        }
        stream(dir, msg::value_stream(id, type), p.value);
      }
      put_u32(table, size);
      put_u32(table, 0);
    }
    if (with_object) {
      put_u32(table, std::uint32_t{tag::kAttachDataBinary} << 16 | kPtypObject);
      put_u32(table, kReadableWritable);
      // The data is a storage and not a stream, so this entry carries 0xFFFFFFFF where others hold
      // a byte count.
      put_u32(table, 0xFFFFFFFF);
      put_u32(table, 0);
    }
    stream(dir, msg::kProperties, table);
  }

  void message(GsfOutfile* dir, const MailMessage& m, bool top) {
    Bytes header(8, 0);
    // The first pair gives the next free recipient and attachment numbers, the second pair the
    // counts. They are equal because children are numbered from 0: three recipients take 0 to 2,
    // and the next is 3.
    put_u32(header, static_cast<std::uint32_t>(m.recipients.size()));
    put_u32(header, static_cast<std::uint32_t>(m.attachments.size()));
    put_u32(header, static_cast<std::uint32_t>(m.recipients.size()));
    put_u32(header, static_cast<std::uint32_t>(m.attachments.size()));
    // An embedded message keeps the 24 bytes built so far; the top one is padded with zeros to its
    // longer header.
    if (top) header.resize(msg::kTopHeader, 0);
    properties(dir, m.properties, std::move(header));
    for (std::size_t i = 0; i < m.recipients.size(); ++i) {
      auto child = storage(dir, msg::child_storage(msg::kRecipientPrefix, static_cast<std::uint32_t>(i)));
      if (!child) continue;
      properties(child.get(), m.recipients[i], Bytes(msg::kChildHeader, 0));
      gsf_output_close(GSF_OUTPUT(child.get()));
    }
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      const MailAttachment& a = m.attachments[i];
      auto child = storage(dir, msg::child_storage(msg::kAttachmentPrefix, static_cast<std::uint32_t>(i)));
      if (!child) continue;
      if (!a.object.empty()) {
        object_attachment(child.get(), a);
      } else {
        properties(child.get(), a.properties, Bytes(msg::kChildHeader, 0), !a.embedded.empty());
      }
      if (!a.embedded.empty()) {
        auto inner = storage(child.get(), msg::kEmbeddedStorage);
        if (inner) {
          message(inner.get(), a.embedded.front(), false);
          gsf_output_close(GSF_OUTPUT(inner.get()));
        }
      }
      gsf_output_close(GSF_OUTPUT(child.get()));
    }
  }

  // An OLE object's attachment: the object's storage, which the store holds
  // as a compound file, as the storage __substg1.0_3701000D with its
  // streams, storages and class. Data that is no compound file goes as the
  // bytes of PidTagAttachDataObject, so that nothing is lost.
  void object_attachment(GsfOutfile* dir, const MailAttachment& a) {
    // FALSE leaves the buffer owned by the attachment, which must outlive the input reading from
    // it.
    gsf::Ptr<GsfInput> input(gsf_input_memory_new(a.object.data(), static_cast<gsf_off_t>(a.object.size()), FALSE));
    GError* error = nullptr;
    gsf::Ptr<GsfInfile> object(input ? gsf_infile_msole_new(input.get(), &error) : nullptr);
    if (error) g_error_free(error);
    if (!object) {
      logical::Properties with_bytes = a.properties;
      with_bytes.properties.push_back({.value = a.object, .prop_id = tag::kAttachDataBinary, .prop_type = kPtypBinary});
      // The appended entry is moved to its place by property id. The work is done on a copy
      // because the attachment is const.
      std::sort(with_bytes.properties.begin(), with_bytes.properties.end(),
                [](const LogicalProperty& x, const LogicalProperty& y) { return x.prop_id < y.prop_id; });
      properties(dir, with_bytes, Bytes(msg::kChildHeader, 0));
      return;
    }
    properties(dir, a.properties, Bytes(msg::kChildHeader, 0), true);
    auto storage_out = storage(dir, kObjectStorage);
    if (!storage_out) return;
    copy_storage(object.get(), storage_out.get(), 0);
    gsf_output_close(GSF_OUTPUT(storage_out.get()));
  }

  // Recreates one storage level, class id first, then its children in index order. The depth
  // starts at 0 for the object itself.
  void copy_storage(GsfInfile* from, GsfOutfile* to, int depth) {
    guint8 clsid[16];
    if (GSF_IS_INFILE_MSOLE(from) && gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(from), clsid) &&
        GSF_IS_OUTFILE_MSOLE(to)) {
      gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(to), clsid);
    }
    const int n = gsf_infile_num_children(from);
    for (int i = 0; i < n; ++i) {
      const char* name = gsf_infile_name_by_index(from, i);
      gsf::Ptr<GsfInput> child(gsf_infile_child_by_index(from, i));
      if (!child || !name) continue;
      // A child count of zero or more marks a storage, so an empty storage is kept as one and not
      // turned into a stream.
      if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
        // A compound file's storages nest as deep as its directory allows;
        // ours stop where a reader's would.
        if (depth >= kMaxObjectDepth) continue;
        auto sub = storage(to, name);
        if (!sub) continue;
        copy_storage(GSF_INFILE(child.get()), sub.get(), depth + 1);
        gsf_output_close(GSF_OUTPUT(sub.get()));
      } else {
        Bytes data(static_cast<std::size_t>(gsf_input_size(child.get())));
        // A failed read leaves an empty stream under the child's name, and the copy goes on with
        // the next child.
        if (!data.empty() && !gsf_input_read(child.get(), data.size(), data.data())) data.clear();
        stream(to, name, data);
      }
    }
  }

  static constexpr const char* kObjectStorage = "__substg1.0_3701000D";
  static constexpr int kMaxObjectDepth = 32;

  void name_storage(GsfOutfile* root, const NameMap& names) {
    auto dir = storage(root, msg::kNameId);
    if (!dir) return;
    stream(dir.get(), msg::value_stream(tag::kNameidStreamGuid, kPtypBinary), names_.guids);
    stream(dir.get(), msg::value_stream(tag::kNameidStreamEntry, kPtypBinary), names_.entries);
    stream(dir.get(), msg::value_stream(tag::kNameidStreamString, kPtypBinary), names_.strings);
    // The lookup streams: each entry again in the stream its hash picks.
    std::map<std::uint32_t, Bytes> buckets;
    std::size_t k = 0;
    for (const auto& [id, name] : names) {
      // Entry k belongs to the k-th name because build_name_streams walked the same ordered map
      // and wrote eight bytes for each name. The second word of the entry holds the GUID index and
      // the string bit.
      const std::uint32_t kind_index = read_u32_le(names_.entries, k * 8 + 4);
      const std::uint32_t guid_index = (kind_index & 0xFFFF) >> 1;
      std::uint32_t key = 0;
      std::uint32_t hash = 0;
      if (name.lid) {
        key = *name.lid;
        hash = key ^ (guid_index << 1);
      } else {
        key = crc32(utf16le(name.name));
        hash = key ^ (guid_index << 1 | 1);
      }
      // A numeric name 0x8501 with GUID index 3 hashes to 0x8501 ^ 6 = 0x8507, and 0x8507 % 0x1F
      // is 17, so it goes to the base id plus 17. Names that share a stream are appended in map
      // order.
      const std::uint32_t stream_id = tag::kNameidBucketBase + hash % 0x1F;
      Bytes& bucket = buckets[stream_id];
      put_u32(bucket, key);
      put_u32(bucket, kind_index);
      ++k;
    }
    for (const auto& [stream_id, bucket] : buckets) {
      stream(dir.get(), msg::value_stream(static_cast<std::uint16_t>(stream_id), kPtypBinary), bucket);
    }
    gsf_output_close(GSF_OUTPUT(dir.get()));
  }

 private:
  // A PST-packed multi-valued value (count, offsets, elements) as a lengths
  // stream and one stream an element.
  void multi_value(GsfOutfile* dir, std::uint16_t id, std::uint16_t type, const Bytes& packed) {
    const std::uint16_t element_type = type & ~msg::kMultiValued;
    Bytes lengths;
    std::vector<Bytes> elements;
    if (packed.size() >= 4) {
      const std::uint32_t count = read_u32_le(packed, 0);
      // Dividing the bytes left, instead of multiplying the count, keeps a huge count from
      // overflowing the check. A count that fails gives no elements and an empty lengths stream.
      if (count <= (packed.size() - 4) / 4) {
        for (std::uint32_t i = 0; i < count; ++i) {
          // Offsets run from the start of the packed value, and the last element ends where the
          // value does. With count 2, offsets 12 and 16 and 20 bytes in all, the elements are
          // bytes 12–15 and 16–19. A bad offset ends the list but keeps the elements before it.
          const std::uint32_t begin = read_u32_le(packed, 4 + 4 * i);
          const std::uint32_t end =
              i + 1 < count ? read_u32_le(packed, 4 + 4 * (i + 1)) : static_cast<std::uint32_t>(packed.size());
          if (begin > end || end > packed.size()) break;
          elements.emplace_back(packed.begin() + begin, packed.begin() + end);
        }
      }
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Bytes element = elements[i];
      std::uint32_t size = static_cast<std::uint32_t>(element.size());
      if (element_type == kPtypString) {
        element.insert(element.end(), {0, 0});
        size += 2;
      } else if (element_type == kPtypString8) {
        element.push_back(0);
        size += 1;
      }
      put_u32(lengths, size);
      // Binary elements take eight bytes each in the lengths stream, the others four.
      if (element_type == kPtypBinary) put_u32(lengths, 0);
      char suffix[24];
      // The index is in upper-case hex from zero, so the eleventh element's stream ends in
      // -0000000A.
      std::snprintf(suffix, sizeof suffix, "-%08zX", i);
      stream(dir, msg::value_stream(id, type) + suffix, element);
    }
    stream(dir, msg::value_stream(id, type), lengths);
  }

  // A reference, so the streams must outlive the writer.
  const NameStreams& names_;
};

}  // namespace

std::vector<std::uint8_t> write_msg(const MailMessage& message) {
  gsf::ensure_started();
  const NameStreams names = build_name_streams(message.names);
  gsf::Ptr<GsfOutput> memory(gsf_output_memory_new());
  {
    gsf::Ptr<GsfOutfile> root(gsf_outfile_msole_new(memory.get()));
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(root.get()), msg::kMessageClassId.data());
    Writer writer(names);
    writer.name_storage(root.get(), message.names);
    writer.message(root.get(), message, true);
    gsf_output_close(GSF_OUTPUT(root.get()));
  }
  const gsf_off_t size = gsf_output_size(memory.get());
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory.get()));
  // The bytes belong to the memory output, so they are copied out before it is released.
  return bytes ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>{};
}

}  // namespace pst::mail
