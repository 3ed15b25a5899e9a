/*
 * Turns a PstError into a diagnostic code and a readable message. std::visit hands the stored kind
 * to Code for the code and to Message for the wording, and to_string joins the two. An error can
 * be wrapped in InNode to name the node being read; both visitors then go on into the wrapped
 * error, so the code stays that of the original cause and the node becomes a suffix. Message has
 * no generic overload, so a new kind needs its wording here before this compiles, while Code takes
 * a kind that has its own kCode as it is.
 */
#include "pst/format/error.h"

#include <ostream>

#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

// InNode has no code of its own: it answers the code of the error it wraps.
struct Code {
  // Kind is deduced as the exact alternative held, so the code is picked at compile time, and a
  // kind with neither a kCode nor an overload of its own fails to build.
  template <class Kind>
  std::string_view operator()(const Kind&) const noexcept {
    return Kind::kCode;
  }
  // A non-template overload wins over the template for InNode. It calls diagnostic_code, which
  // visits with Code again, so the recursion ends at the first error that is not a wrapper.
  std::string_view operator()(const err::InNode& e) const noexcept { return diagnostic_code(*e.inner); }
};

// The helpers pad to two digits per byte of their parameter type: hex2(0x0A) writes 0A and
// hex8(0x1F) writes 0000001F. They do not write the 0x prefix, so each message has to put it in
// front.
Hex hex2(std::uint8_t v) { return Hex{v, 2}; }
Hex hex4(std::uint16_t v) { return Hex{v, 4}; }
Hex hex8(std::uint32_t v) { return Hex{v, 8}; }
// Identifiers are written without padding, so 0x21 comes out as 21 rather than 00000021.
Hex hex(std::uint64_t v) { return Hex{v}; }

// Offset 0 holds the file's header, never a page: a page looked for there
// means a root or a reference that points at the header.
std::string_view at_header(std::uint64_t offset) {
  // Both results are string literals, so the returned view cannot dangle. With offset 0 a page CRC
  // error ends in "CRC mismatch (offset 0 is the file's header, not a page)".
  return offset == 0 ? " (offset 0 is the file's header, not a page)" : "";
}

// The message without the code in front.
struct Message {
  std::string operator()(const err::NotPst& e) const {
    std::string text = "not a PST file (signature !BDN missing)";
    // The flag only adds a hint to the text; the kind, and with it the code, stays NotPst.
    if (e.looks_like_mbox) text += "; it looks like an MBOX file, which Import reads";
    return text;
  }
  std::string operator()(const err::HeaderTooShort& e) const {
    return cat("file too short for a PST header (", e.length, " bytes)");
  }
  std::string operator()(const err::BadClientSignature& e) const {
    return cat("bad client signature 0x", hex4(e.value), ", expected 0x4D53");
  }
  std::string operator()(const err::AnsiUnsupported& e) const {
    return cat("ANSI PST (version ", e.version, ") is not supported");
  }
  std::string operator()(const err::UnsupportedVersion& e) const {
    return cat("unsupported format version ", e.version);
  }
  std::string operator()(const err::HeaderCrcMismatch& e) const {
    // The kind is spelled by to_string(CrcKind) below, giving "header Partial CRC mismatch". Both
    // values are padded to eight digits so that they can be compared digit by digit.
    return cat("header ", to_string(e.which), " CRC mismatch: stored 0x", hex8(e.stored), ", computed 0x",
               hex8(e.computed));
  }
  std::string operator()(const err::BadSentinel& e) const {
    return cat("header sentinel 0x", hex2(e.value), ", expected 0x80");
  }
  std::string operator()(const err::UnsupportedEncoding& e) const {
    return cat("unsupported encoding method 0x", hex2(e.method));
  }
  std::string operator()(const err::FileTruncated& e) const {
    return cat("file truncated: header declares ", e.declared, " bytes, file has ", e.actual);
  }
  std::string operator()(const err::OutsideFile& e) const {
    // Header parsing passes the end that the header declares, which can lie before the physical
    // end of the file. ReadOutOfBounds below reports the length given to the range check instead.
    return cat(e.what, " at offset ", e.offset, " is outside the file (end ", e.end, ")");
  }
  std::string operator()(const err::NotPageAligned& e) const {
    return cat(e.what, " at offset ", e.offset, " is not page-aligned");
  }
  std::string operator()(const err::BadAMapStatus& e) const {
    return cat("invalid allocation-map status 0x", hex2(e.value));
  }
  std::string operator()(const err::ReadOutOfBounds& e) const {
    return cat("read of ", e.size, " bytes at offset ", e.offset, " is outside the file (", e.file_len, " bytes)");
  }
  std::string operator()(const err::PageCrcMismatch& e) const {
    return cat("page at ", e.offset, ": CRC mismatch", at_header(e.offset));
  }
  std::string operator()(const err::PageTypeMismatch& e) const {
    // Both type bytes are printed beside the single expected value, so the reader can tell which
    // of them differs.
    return cat("page at ", e.offset, ": type 0x", hex2(e.ptype), "/0x", hex2(e.ptype_repeat), ", expected 0x",
               hex2(e.expected), at_header(e.offset));
  }
  std::string operator()(const err::PageSignatureMismatch& e) const {
    return cat("page at ", e.offset, ": signature mismatch", at_header(e.offset));
  }
  std::string operator()(const err::PageBidMismatch& e) const {
    return cat("page at ", e.offset, ": BID 0x", hex(e.found), ", referenced as 0x", hex(e.referenced),
               at_header(e.offset));
  }
  std::string operator()(const err::BTreePageInvalid& e) const {
    return cat("B-tree page at ", e.offset, ": ", e.detail, at_header(e.offset));
  }
  std::string operator()(const err::BTreeLevelMismatch& e) const {
    return cat("B-tree page at ", e.offset, ": level ", e.level, ", expected ", e.expected, at_header(e.offset));
  }
  std::string operator()(const err::BTreeKeyOrder& e) const {
    return cat("B-tree page at ", e.offset, ": key order violated: ", e.detail, at_header(e.offset));
  }
  std::string operator()(const err::BTreePageReused& e) const {
    return cat("B-tree page at ", e.offset, " is referenced more than once", at_header(e.offset));
  }
  std::string operator()(const err::BTreeTooDeep& e) const {
    return cat("B-tree depth ", e.depth, " exceeds limit ", e.limit);
  }
  // The text in what follows the number and must be a plural noun: the heap B-tree walk passes
  // "heap B-tree records", which with a limit of 1000 reads "more than 1000 heap B-tree records".
  std::string operator()(const err::TooMany& e) const { return cat("more than ", e.limit, " ", e.what); }
  std::string operator()(const err::BlockNotFound& e) const {
    return cat("block 0x", hex(e.bid), " not in block B-tree");
  }
  std::string operator()(const err::BlockCrcMismatch& e) const { return cat("block 0x", hex(e.bid), ": CRC mismatch"); }
  std::string operator()(const err::BlockTrailerMismatch& e) const {
    return cat("block 0x", hex(e.bid), ": trailer mismatch: ", e.detail);
  }
  std::string operator()(const err::BlockInvalid& e) const { return cat("block 0x", hex(e.bid), ": ", e.detail); }
  std::string operator()(const err::DataTreeInvalid& e) const {
    return cat("data tree block 0x", hex(e.bid), ": ", e.detail);
  }
  std::string operator()(const err::SubnodeBlockInvalid& e) const {
    return cat("subnode block 0x", hex(e.bid), ": ", e.detail);
  }
  std::string operator()(const err::TooLarge& e) const {
    return cat(e.what, " of ", e.size, " bytes exceeds limit ", e.limit);
  }
  std::string operator()(const err::CompressedDataDamaged& e) const {
    return cat("block 0x", hex(e.bid), ": compressed data is damaged: ", e.detail);
  }
  std::string operator()(const err::AMapPageInvalid& e) const {
    return cat("allocation map page at ", e.offset, ": ", e.detail, at_header(e.offset));
  }
  std::string operator()(const err::HeapInvalid& e) const { return cat("invalid heap: ", e.detail); }
  std::string operator()(const err::HeapIdInvalid& e) const { return cat("heap ID 0x", hex(e.hid), ": ", e.detail); }
  std::string operator()(const err::HeapBTreeInvalid& e) const { return cat("invalid heap B-tree: ", e.detail); }
  std::string operator()(const err::PropertyContextInvalid& e) const {
    return cat("invalid property context: ", e.detail);
  }
  std::string operator()(const err::TableContextInvalid& e) const { return cat("invalid table context: ", e.detail); }
  std::string operator()(const err::ValueRefInvalid& e) const {
    return cat("value reference 0x", hex(e.hnid), ": ", e.detail);
  }
  std::string operator()(const err::NodeNotFound& e) const { return cat(e.what, " node 0x", hex(e.nid), " not found"); }
  std::string operator()(const err::MissingProperty& e) const {
    return cat("node 0x", hex(e.nid), ": required property 0x", hex4(e.prop_id), " missing");
  }
  std::string operator()(const err::PropertyInvalid& e) const {
    return cat("node 0x", hex(e.nid), ": property 0x", hex4(e.prop_id), ": ", e.detail);
  }
  std::string operator()(const err::EntryIdInvalid& e) const {
    return cat("entry ID in property 0x", hex4(e.prop_id), ": ", e.detail);
  }
  std::string operator()(const err::NodeInvalid& e) const { return cat("node 0x", hex(e.nid), ": ", e.detail); }
  std::string operator()(const err::FolderRepeated& e) const {
    return cat("folder 0x", hex(e.nid), " appears twice in the tree");
  }
  std::string operator()(const err::FolderTooDeep& e) const {
    return cat("folder 0x", hex(e.nid), " is nested deeper than ", e.limit);
  }
  std::string operator()(const err::PasswordRequired&) const {
    return "the PST is password-protected: give its password to open it";
  }
  std::string operator()(const err::WrongPassword&) const { return "the password does not match this PST"; }
  std::string operator()(const err::InNode& e) const {
    // The inner to_string already starts with the inner code, so only the node is added here, at
    // the end.
    return cat(e.inner->to_string(), " (in node 0x", hex(e.nid), ")");
  }
};

}  // namespace

// Every value other than Partial reads as "Full", so a further enumerator would need its own case
// here.
std::string_view to_string(CrcKind kind) noexcept { return kind == CrcKind::Partial ? "Partial" : "Full"; }

std::ostream& operator<<(std::ostream& out, CrcKind kind) { return out << to_string(kind); }

// Wraps an error with the node in which it occurred. The inner error moves into shared, constant
// storage, so copies of the wrapper share one inner error.
PstError PstError::in_node(PstError inner, std::uint32_t nid) {
  // The first wrap wins: an error already tied to node 0x21 that passes through a caller working
  // on node 0x122 still names 0x21. This also keeps the message to a single node suffix.
  if (inner.is<err::InNode>()) return inner;
  return err::InNode{std::make_shared<const PstError>(std::move(inner)), nid};
}

// Follows the wrappers down to the error that stopped the read, so that callers can test its kind
// whether or not a node was added.
const PstError& PstError::root() const noexcept {
  const PstError* at = this;
  while (const auto* wrapper = at->as<err::InNode>()) at = wrapper->inner.get();
  // The reference points at this object or into storage that its wrapper shares, so it must not
  // outlive the error it was asked from.
  return *at;
}

std::string PstError::to_string() const {
  // A wrapper gets no code in front, because its message begins with the inner error's full text
  // and the code would appear twice. Block 0x1A4 missing in node 0x21 gives the code, then ":
  // block 0x1A4 not in block B-tree (in node 0x21)".
  if (is<err::InNode>()) return std::visit(Message{}, kind_);
  return cat(std::visit(Code{}, kind_), ": ", std::visit(Message{}, kind_));
}

// Code calls back into this function for InNode, so a wrapped error and its root give the same
// code.
std::string_view diagnostic_code(const PstError& error) noexcept { return std::visit(Code{}, error.kind()); }

std::ostream& operator<<(std::ostream& out, const PstError& error) { return out << error.to_string(); }

}  // namespace pst
