/*
 * Turns the property lists of a message and its attachments into an ExportedMessage.
 * convert_message_properties builds the message and settles its string8 code page;
 * convert_attachment then adds one attachment per call and reads its texts with that same code
 * page, so it needs the converted message. What is changed or left out is recorded in the
 * message's notes.
 */
#include "pst/export/message/convert.h"

#include <cstdint>
#include <optional>
#include <string>

#include "pst/export/message/address.h"
#include "pst/format/lzfu.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/text.h"
#include "pst/reader/properties.h"
#include "pst/view/listing.h"

namespace pst {
namespace {

constexpr std::int32_t kAttachByValue = 1;  // afByValue (MS-OXCMSG 2.2.2.9)
constexpr std::uint32_t kUtf8Codepage = 65001;

}  // namespace

ExportedMessage convert_message_properties(std::vector<LogicalProperty> props) {
  ExportedMessage message;
  // Must be set before the first use of the lambda below, which reads the code page from the
  // message at each call.
  message.string8_codepage = string8_codepage(props);
  const auto text = [&](std::uint16_t id) { return read_string_property(props, id, message.string8_codepage); };
  const auto time = [&props](std::uint16_t id) { return find_time_property(props, id); };

  if (auto message_class = text(tag::kMessageClass)) message.message_class = std::move(*message_class);
  message.subject = strip_subject_prefix(text(tag::kSubject).value_or(""));
  message.sent = time(tag::kClientSubmitTime);
  if (!message.sent) message.sent = time(tag::kMessageDeliveryTime);
  if (!message.sent) message.sent = time(tag::kCreationTime);
  // Contacts, tasks and notes that were never sent still have a Date to give.
  if (!message.sent) message.sent = time(tag::kLastModificationTime);
  message.received = time(tag::kMessageDeliveryTime);
  message.message_id = text(tag::kInternetMessageId);
  message.in_reply_to = text(tag::kInReplyToId);
  message.references = text(tag::kInternetReferences);
  message.importance = find_long_property(props, tag::kImportance);
  message.body = text(tag::kBody);
  message.transport_headers = text(tag::kTransportMessageHeaders);
  // Without the flags property, read keeps its default.
  if (const auto flags = find_long_property(props, tag::kMessageFlags)) message.read = (*flags & 0x01) != 0;

  if (!is_note_or_post(message.message_class)) message.notes.push_back(note::plain_message(message.message_class));
  export_sender(text, message);
  export_reply_to(props, message);

  if (auto html = take_binary_property(props, tag::kHtml)) {
    const auto codepage = find_long_property(props, tag::kInternetCodepage);
    message.html = HtmlBody{std::move(*html), codepage ? static_cast<std::uint32_t>(*codepage) : kUtf8Codepage};
  }
  // The RTF is decompressed only when there is neither a plain nor an HTML body, and the note is
  // added only if that succeeds.
  if (!message.body && !message.html) {
    if (const LogicalProperty* compressed = find_property(props, tag::kRtfCompressed, kPtypBinary)) {
      message.rtf = lzfu_decompress(compressed->value);
      if (message.rtf) message.notes.push_back(note::rtf_only());
    }
  }
  return message;
}

void convert_attachment(std::vector<LogicalProperty> props, ExportedMessage& message) {
  const auto text = [&](std::uint16_t id) { return read_string_property(props, id, message.string8_codepage); };
  std::optional<std::string> name = text(tag::kAttachLongFilename);
  if (!name) name = text(tag::kAttachFilename);
  if (!name) name = text(tag::kDisplayName);
  // Numbered by the attachments kept so far: after two kept ones the name is "attachment-3". Those
  // left out below do not advance the number.
  if (!name) name = text::cat("attachment-", message.attachments.size() + 1);

  const std::optional<std::int32_t> method = find_long_property(props, tag::kAttachMethod);
  // An attachment without a method is treated as stored by value.
  if (method && *method != kAttachByValue) {
    message.notes.push_back(note::attachment_left_out(*name, *method));
    return;
  }
  // Missing data gives an empty attachment, not a dropped one.
  message.attachments.push_back(ExportedAttachment{
      .filename = std::move(*name),
      .data = take_binary_property(props, tag::kAttachDataBinary).value_or(std::vector<std::uint8_t>{}),
      .mime = text(tag::kAttachMimeTag),
      .content_id = text(tag::kAttachContentId),
      .embedded = {},
  });
}

}  // namespace pst
