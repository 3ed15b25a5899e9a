// What Debian's pffexport (pff-tools) makes of a PST or OST file, read back
// for cross-checks: per top-level item, by its NID, the subject and sender,
// the recipients, the attachments it saved and the bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pst::testing {

struct PffRecipient {
  std::string name;   // "Display name:"
  std::string email;  // "Email address:"
  std::string type;   // "To", "CC", "BCC"
};

struct PffAttachment {
  std::string name;    // the stored file name, or empty when pffexport found none
  std::uint64_t size;  // bytes of the saved file; 0 for an embedded message
  bool embedded_message;
};

struct PffItem {
  std::string kind;  // "email", "appointment", "contact", ...
  std::filesystem::path dir;
  std::map<std::string, std::string> headers;  // the "Message:" section, key without its colon
  std::vector<PffRecipient> recipients;
  std::vector<PffAttachment> attachments;
  std::optional<std::string> body;  // Message.txt
  std::optional<std::string> html;  // Message.html
  bool complete = true;             // false when pffexport gave up on the item
};

// Runs pffexport on `file` with its output under `work` and reads it back.
// `format` is its preferred body: "text" writes the plain body, "html" the
// HTML body (and the plain one only without HTML); with "rtf" or "all" it
// gives up on items whose compressed RTF it cannot read. Items inside
// attachments (embedded messages) are left out. None when pffexport is not
// installed or fails.
[[nodiscard]] std::optional<std::map<std::uint32_t, PffItem>> run_pffexport(const std::filesystem::path& file,
                                                                            const std::filesystem::path& work,
                                                                            const std::string& format);

}  // namespace pst::testing
