// A TNEF stream (winmail.dat, application/ms-tnef: what Outlook sends in
// place of MIME) read into the message it carries, with libytnef.
//
// What is read: the message's own MAPI properties of the plain types (not
// named, not multi-valued, no objects), among them the plain, HTML and
// compressed RTF bodies; each attachment by value with its name (the long
// file name, else its title), MIME type, Content-ID and bytes; an attached
// message (its PidTagAttachDataObject holds an IID and a TNEF stream of its
// own) as an embedded message, read the same way up to `kMaxTnefDepth`
// levels. The recipient table is not read: the mail file's headers give
// the recipients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "pst/mail/message.h"

namespace pst::mail {

inline constexpr std::size_t kMaxTnefDepth = 8;

// Whether `bytes` begin with the TNEF signature.
[[nodiscard]] bool is_tnef(std::span<const std::uint8_t> bytes) noexcept;

// The message a TNEF stream carries; why not, in words, where the stream
// cannot be decoded.
[[nodiscard]] tl::expected<MailMessage, std::string> read_tnef(std::span<const std::uint8_t> bytes);

}  // namespace pst::mail
