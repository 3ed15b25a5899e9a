/*
 * Turns a converted message into the record the page shows, and that record into JSON; it also
 * hands out one attachment by index. make_view_message and take_attachment share a numbering: the
 * message's attachments in order, then its RTF, if there is any, as one extra entry. Change one
 * and the other must follow, or the page's index picks the wrong item. The record carries
 * attachment sizes but not their bytes, which are fetched by a later call.
 */
#include "viewer/message.h"

#include <utility>

#include "pst/format/filetime.h"
#include "pst/mail/rtf_html.h"
#include "viewer/encoding.h"

namespace quellbox::viewer {
namespace {

using commands::Answer;

// A missing text becomes null while an empty one stays "", so the page can tell them apart and the
// key is present either way.
Answer optional_text(const std::optional<std::string>& text) { return text ? Answer(*text) : Answer(nullptr); }

Answer address_json(const MailAddress& address) {
  Answer out = Answer::object();
  out["name"] = address.name;
  out["email"] = optional_text(address.email);
  return out;
}

Answer address_list_json(const std::vector<MailAddress>& addresses) {
  Answer out = Answer::array();
  for (const auto& address : addresses) out.push_back(address_json(address));
  return out;
}

}  // namespace

void serialize_date_field(Answer& object, std::optional<std::int64_t> date) {
  object["date"] = date ? Answer(*date) : Answer(nullptr);
}

ViewMessage make_view_message(std::uint32_t nid, const pst::ExportedMessage& message) {
  ViewMessage view;
  view.nid = nid;
  // The extra place is for the RTF entry that may follow.
  view.attachments.reserve(message.attachments.size() + 1);
  for (const auto& attachment : message.attachments) {
    // The index is the list's size before the entry is added, so three attachments get 0, 1 and 2,
    // and the RTF below gets 3.
    view.attachments.push_back(
        {view.attachments.size(), attachment.filename, attachment.mime, attachment.content_id, attachment.data.size()});
  }
  if (message.rtf) {
    view.attachments.push_back(
        {view.attachments.size(), std::string(kRtfName), std::string(kRtfMime), std::nullopt, message.rtf->size()});
  }
  view.message_class = message.message_class;
  view.subject = message.subject;
  view.body = message.body;
  view.to = message.to;
  view.cc = message.cc;
  view.bcc = message.bcc;
  view.from = message.from;
  if (message.sent) view.date = pst::unix_seconds_from_filetime(*message.sent);
  if (message.html) {
    // The bytes are still in the code page they were stored in and need not be valid UTF-8, so
    // they travel as base64 with a label for decoding them.
    view.html_base64 = base64_encode(message.html->bytes);
    view.html_charset = std::string(charset_for_codepage(message.html->codepage));
  }
  view.rtf_only = message.rtf.has_value();
  // A message whose only text is RTF shows what that RTF holds, as its
  // export does; message.rtf stays among the attachments.
  if (message.rtf && !message.body && !message.html) {
    // When the conversion fails or yields no text, the body fields stay empty and the RTF can
    // still be reached as an attachment.
    if (auto shown = pst::mail::rtf_body_text(*message.rtf); shown && !shown->text.empty()) {
      if (shown->html) {
        // The encoder takes bytes, so the characters are viewed as such without a copy; `shown`
        // stays alive for the whole call.
        view.html_base64 =
            base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(shown->text.data()), shown->text.size()));
        // This text comes from the conversion, not from a stored HTML body, so there is no code
        // page to look up.
        view.html_charset = "utf-8";
      } else {
        // `shown` is local to this block, so its text can be moved into the record.
        view.body = std::move(shown->text);
      }
    }
  }
  // Stored as a plain number, which is what the JSON carries; a message without an importance
  // leaves the field unset and gives null.
  if (message.importance) view.importance = static_cast<std::uint32_t>(*message.importance);
  view.notes = message.notes;
  return view;
}

// The keys written here are what the page reads. Optional fields are written as null rather than
// left out, and empty lists as empty arrays, so the object has the same keys for every message.
Answer view_message_json(const ViewMessage& message) {
  Answer out = Answer::object();
  out["nid"] = message.nid;
  out["class"] = message.message_class;
  out["subject"] = message.subject;
  out["from"] = message.from ? address_json(*message.from) : Answer(nullptr);
  out["to"] = address_list_json(message.to);
  out["cc"] = address_list_json(message.cc);
  out["bcc"] = address_list_json(message.bcc);
  serialize_date_field(out, message.date);
  out["importance"] = message.importance ? Answer(*message.importance) : Answer(nullptr);
  out["body"] = optional_text(message.body);
  out["html_base64"] = optional_text(message.html_base64);
  out["html_charset"] = optional_text(message.html_charset);
  out["rtf_only"] = message.rtf_only;
  Answer attachments = Answer::array();
  for (const auto& a : message.attachments) {
    Answer entry = Answer::object();
    entry["index"] = a.index;
    entry["filename"] = a.filename;
    entry["mime"] = optional_text(a.mime);
    entry["content_id"] = optional_text(a.content_id);
    entry["size"] = a.size;
    attachments.push_back(std::move(entry));
  }
  out["attachments"] = std::move(attachments);
  Answer notes = Answer::array();
  for (const auto& note : message.notes) {
    Answer entry = Answer::object();
    entry["code"] = note.code;
    entry["message"] = note.message;
    notes.push_back(std::move(entry));
  }
  out["notes"] = std::move(notes);
  return out;
}

// Consumes the message: the chosen name and bytes are moved out, so the caller must not use it
// afterwards. With two attachments, index 0 or 1 picks from the list, 2 picks the RTF if there is
// one, and anything higher is an error.
pst::ViewResult<AttachmentPick> take_attachment(std::uint32_t nid, std::uint64_t index,
                                                pst::ExportedMessage&& message) {
  const std::uint64_t count = message.attachments.size();
  // Compared at 64 bits before the cast, so a huge index cannot be cut down to a valid one where
  // std::size_t is narrower.
  if (index < count) {
    auto& attachment = message.attachments[static_cast<std::size_t>(index)];
    return AttachmentPick{std::move(attachment.filename), std::move(attachment.data)};
  }
  if (index == count && message.rtf) return AttachmentPick{std::string(kRtfName), std::move(*message.rtf)};
  // The error names both the message and the index asked for; index 2 of a message with two
  // attachments and no RTF ends here.
  return tl::unexpected(pst::ViewerError(pst::ViewerError::NoAttachment{nid, index}));
}

}  // namespace quellbox::viewer
