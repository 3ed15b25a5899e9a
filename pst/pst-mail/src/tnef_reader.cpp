#include "pst/mail/tnef_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

extern "C" {
#include <ytnef.h>
}
// libytnef's headers define these as macros; our code has names like them.
#undef BYTE
#undef WORD
#undef DWORD
#undef ULONG
#undef DDWORD

#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"

namespace pst::mail {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSignature = 0x223E9F78;
constexpr std::uint16_t kPtInt16 = 0x0002, kPtInt32 = 0x0003, kPtFloat = 0x0004, kPtDouble = 0x0005,
                        kPtCurrency = 0x0006, kPtAppTime = 0x0007, kPtError = 0x000A, kPtBoolean = 0x000B,
                        kPtInt64 = 0x0014, kPtString8 = 0x001E, kPtUnicode = 0x001F, kPtTime = 0x0040, kPtGuid = 0x0048,
                        kPtBinary = 0x0102, kPtObject = 0x000D;

// libytnef reports what it cannot read with printf, on standard output,
// which carries the engine's report: its output goes nowhere while it
// parses. One parse at a time, so that standard output is put back as it was.
std::mutex parse_lock;

class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

struct Parsed {
  TNEFStruct tnef;
  Parsed() { TNEFInitialize(&tnef); }
  ~Parsed() { TNEFFree(&tnef); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

std::span<const std::uint8_t> view(const variableLength& v) {
  if (!v.data || v.size <= 0) return {};
  return {v.data, static_cast<std::size_t>(v.size)};
}

const variableLength* find_property(MAPIProps& props, std::uint16_t type, std::uint16_t id) {
  variableLength* v = MAPIFindProperty(&props, (static_cast<unsigned int>(id) << 16) | type);
  return v == MAPI_UNDEFINED ? nullptr : v;
}

// A text stored 8-bit or UTF-16, to UTF-8: the title of an attachment is 8-bit.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// The value as a PST stores it: fixed types at their own width (TNEF pads
// the short ones to four bytes), texts without their terminating NULs.
std::optional<Bytes> stored_value(std::uint16_t type, std::span<const std::uint8_t> data) {
  auto fixed = [&](std::size_t n) -> std::optional<Bytes> {
    if (data.size() < n) return std::nullopt;
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  };
  switch (type) {
    case kPtInt16: return fixed(2);
    case kPtInt32:
    case kPtFloat:
    case kPtError: return fixed(4);
    case kPtBoolean: {
      if (data.empty()) return std::nullopt;
      return Bytes{static_cast<std::uint8_t>(data[0] != 0)};
    }
    case kPtDouble:
    case kPtCurrency:
    case kPtAppTime:
    case kPtInt64:
    case kPtTime: return fixed(8);
    case kPtGuid: return fixed(16);
    case kPtString8:
    case kPtUnicode: return std::nullopt;  // texts are made UTF-16 by the caller
    case kPtBinary: return Bytes(data.begin(), data.end());
    default: return std::nullopt;
  }
}

// Every property of `props` a PST can take as it stands; `keep` says which IDs.
template <typename Keep>
void copy_properties(MAPIProps& props, logical::Properties& out, Keep keep) {
  PropertyBag bag(out);
  for (unsigned int i = 0; i < props.count; ++i) {
    const MAPIProperty& p = props.properties[i];
    const auto id = static_cast<std::uint16_t>(p.id >> 16);
    const auto type = static_cast<std::uint16_t>(p.id & 0xFFFF);
    if (p.custom || id >= 0x8000 || (type & 0x1000) || type == kPtObject || p.count != 1 || !p.data) continue;
    if (!keep(id)) continue;
    if (type == kPtString8) {
      bag.text(id, latin1_to_utf8(view(p.data[0])));
    } else if (type == kPtUnicode) {
      // libytnef gives Unicode texts as UTF-8.
      const auto data = view(p.data[0]);
      const std::string text(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
      bag.text(id, decode_utf8_lossy(text));
    } else if (auto value = stored_value(type, view(p.data[0]))) {
      bag.set(id, type, std::move(*value));
    }
  }
}

// What only names a message's place in the store it came from, or is made
// again when it is stored.
bool message_property(std::uint16_t id) {
  return !(id >= 0x0E00 && id <= 0x0FFF && id != tag::kMessageFlags) && id != 0x3FF8 && id != 0x3FF9;
}

bool attachment_property(std::uint16_t id) {
  switch (id) {
    case tag::kDisplayName:
    case tag::kAttachFilename:
    case tag::kAttachLongFilename:
    case tag::kAttachMimeTag:
    case tag::kAttachContentId:
    case tag::kAttachExtension:
    case tag::kAttachContentLocation:
    case tag::kAttachFlags:
    case tag::kRenderingPosition:
    case tag::kCreationTime:
    case tag::kLastModificationTime:
    case tag::kAttachmentHidden: return true;
    default: return false;
  }
}

tl::expected<MailMessage, std::string> message_of(std::span<const std::uint8_t> bytes, std::size_t depth);

MailMessage from_parsed(TNEFStruct& tnef, std::size_t depth) {
  MailMessage out;
  copy_properties(tnef.MapiProperties, out.properties, message_property);
  PropertyBag bag(out.properties);
  if (!find(out.properties, tag::kMessageClass)) bag.text(tag::kMessageClass, "IPM.Note");
  // The down-level subject where the MAPI properties have none.
  if (!find(out.properties, tag::kSubject) && tnef.subject.size > 0) {
    bag.text(tag::kSubject, latin1_to_utf8(view(tnef.subject)));
  }
  if (!find(out.properties, tag::kBody) && tnef.body.size > 0) {
    bag.text(tag::kBody, latin1_to_utf8(view(tnef.body)));
  }
  std::int32_t number = 0;
  for (Attachment* a = tnef.starting_attach.next; a; a = a->next) {
    MailAttachment attachment;
    copy_properties(a->MAPI, attachment.properties, attachment_property);
    PropertyBag attach(attachment.properties);
    const variableLength* object = find_property(a->MAPI, kPtObject, tag::kAttachDataBinary);
    const auto method = find_property(a->MAPI, kPtInt32, tag::kAttachMethod);
    const bool embedded = method && method->size >= 4 && method->data[0] == tag::kAttachEmbeddedMessage;
    if (embedded && object && depth + 1 < kMaxTnefDepth) {
      // An IID, then the attached message's own TNEF stream.
      const auto data = view(*object);
      if (data.size() > 16) {
        if (auto inner = message_of(data.subspan(16), depth + 1)) {
          attachment.embedded.push_back(std::move(*inner));
          attach.i32(tag::kAttachMethod, tag::kAttachEmbeddedMessage);
          if (!find(attachment.properties, tag::kDisplayName)) {
            const auto subject = text_of(attachment.embedded.front().properties, tag::kSubject);
            attach.text(tag::kDisplayName, subject && !subject->empty() ? *subject : "attached message");
          }
          attach.i32(tag::kAttachNumber, number++).i32(tag::kObjectType, tag::kObjectTypeAttachment);
          if (!find(attachment.properties, tag::kRenderingPosition)) attach.i32(tag::kRenderingPosition, -1);
          out.attachments.push_back(std::move(attachment));
          continue;
        }
      }
    }
    // By value: the bytes of attAttachData, else of PidTagAttachDataBinary.
    std::span<const std::uint8_t> data = view(a->FileData);
    if (data.empty()) {
      if (const variableLength* bin = find_property(a->MAPI, kPtBinary, tag::kAttachDataBinary))
        data = view(*bin);
      else if (object && object->size > 16)
        data = view(*object).subspan(16);
    }
    if (!find(attachment.properties, tag::kAttachLongFilename)) {
      std::string title = latin1_to_utf8(view(a->Title));
      if (title.empty()) title = "attachment-" + std::to_string(number + 1);
      attach.text(tag::kAttachLongFilename, title);
      if (!find(attachment.properties, tag::kAttachFilename)) attach.text(tag::kAttachFilename, title);
    }
    if (!find(attachment.properties, tag::kDisplayName)) {
      attach.text(tag::kDisplayName, text_of(attachment.properties, tag::kAttachLongFilename).value_or(""));
    }
    attach.i32(tag::kAttachMethod, tag::kAttachByValue).binary(tag::kAttachDataBinary, data);
    attach.i32(tag::kAttachSize, static_cast<std::int32_t>(std::min<std::size_t>(data.size(), INT32_MAX)));
    attach.i32(tag::kAttachNumber, number++).i32(tag::kObjectType, tag::kObjectTypeAttachment);
    if (!find(attachment.properties, tag::kRenderingPosition)) attach.i32(tag::kRenderingPosition, -1);
    out.attachments.push_back(std::move(attachment));
  }
  return out;
}

tl::expected<MailMessage, std::string> message_of(std::span<const std::uint8_t> bytes, std::size_t depth) {
  if (!is_tnef(bytes)) return tl::unexpected(std::string("it does not begin with the TNEF signature"));
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return tl::unexpected(std::string("it is too large"));
  }
  // libytnef reads through a pointer it does not write through, but takes
  // it without const: it is given a copy.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  Parsed parsed;
  parsed.tnef.Debug = 0;
  const int rc = TNEFParseMemory(copy.data(), static_cast<long>(copy.size()), &parsed.tnef);

  if (rc != 0) {
    return tl::unexpected(std::string("its TNEF stream does not decode"));
  }
  return from_parsed(parsed.tnef, depth);
}

}  // namespace

bool is_tnef(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return false;
  const std::uint32_t sig =
      bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
  return sig == kSignature;
}

tl::expected<MailMessage, std::string> read_tnef(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(parse_lock);
  QuietStdout quiet;
  return message_of(bytes, 0);
}

}  // namespace pst::mail
