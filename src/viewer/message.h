// The reading pane's view of one message: `view_message` converts the
// message, copies what the pane shows into a `ViewMessage` while it holds
// `Open`, and writes the JSON after the lock is released. The attachment
// commands take one attachment, or the RTF body, out of the same conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "pst/export/message/exported_message.h"
#include "pst/view/viewer_error.h"

namespace quellbox::viewer {

using pst::MailAddress;

// One entry of the pane's attachment list; `index` is what
// `view_attachment` takes.
struct ViewAttachment {
  std::uint64_t index = 0;
  std::string filename;
  std::optional<std::string> mime;
  std::optional<std::string> content_id;
  std::uint64_t size = 0;
};

// Fields in the order of the answer's keys.
struct ViewMessage {
  std::uint32_t nid = 0;
  std::string message_class;
  std::string subject;
  std::optional<MailAddress> from;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> bcc;
  std::optional<std::int64_t> date;  // Unix seconds of `sent`
  std::optional<std::uint32_t> importance;
  std::optional<std::string> body;
  std::optional<std::string> html_base64;
  std::optional<std::string> html_charset;
  bool rtf_only = false;
  std::vector<ViewAttachment> attachments;  // then the "message.rtf" entry, when there is RTF
  std::vector<pst::ExportNote> notes;
};

// The name under which an RTF-only body is offered, after the attachments.
inline constexpr std::string_view kRtfName = "message.rtf";
inline constexpr std::string_view kRtfMime = "application/rtf";

[[nodiscard]] ViewMessage make_view_message(std::uint32_t nid, const pst::ExportedMessage& message);

[[nodiscard]] commands::Answer view_message_json(const ViewMessage& message);

// One attachment taken out of a converted message: position index of its
// attachments, or, just past them, its RTF body as "message.rtf".
struct AttachmentPick {
  std::string filename;
  std::vector<std::uint8_t> data;
};

[[nodiscard]] pst::ViewResult<AttachmentPick> take_attachment(std::uint32_t nid, std::uint64_t index,
                                                              pst::ExportedMessage&& message);

// The `date` member: signed Unix seconds, or null.
void serialize_date_field(commands::Answer& object, std::optional<std::int64_t> date);

}  // namespace quellbox::viewer
