// The one error type of the format library.
//
// Every fault the reader finds is a `PstError`: a kind with its fields. Each
// kind carries its fixed diagnostic code (`kCode`) and has a fixed message
// template. The kinds stand in the order of the code table, not of the numbers
// of the codes (index 30 is PST-N020, index 31 is PST-N019), but no code hangs
// on a kind's position, so a kind may be inserted anywhere.
//
// An error's text is its code, ": " and its message. `InNode` wraps another
// error with the NID of the node being read; its text is the inner error's
// whole text followed by " (in node 0x{:X})", and its code is the inner one's.
//
// Errors are rare, so the type favours clarity over size: the fields are
// plain structs, labels are static texts and details are owned strings.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace pst {

// Which of the header's two CRCs failed.
enum class CrcKind : std::uint8_t { Partial, Full };

[[nodiscard]] std::string_view to_string(CrcKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, CrcKind kind);

class PstError;

// The kinds, in the order of the code table, each with its code. A `what` is
// a static label chosen by the raising code; a `detail` is text built when the
// error is made.
// A table of one kind a line: kept as laid out by hand.
// clang-format off
namespace err {
struct NotPst {
  static constexpr std::string_view kCode = "PST-H001";
  bool looks_like_mbox = false;  // begins with an MBOX postmark ("From ")
};
struct HeaderTooShort { static constexpr std::string_view kCode = "PST-H002"; std::uint64_t length; };
struct BadClientSignature { static constexpr std::string_view kCode = "PST-H003"; std::uint16_t value; };
struct AnsiUnsupported { static constexpr std::string_view kCode = "PST-H004"; std::uint16_t version; };
struct UnsupportedVersion { static constexpr std::string_view kCode = "PST-H005"; std::uint16_t version; };
struct HeaderCrcMismatch {
  static constexpr std::string_view kCode = "PST-H006";
  CrcKind which; std::uint32_t stored; std::uint32_t computed;
};
struct BadSentinel { static constexpr std::string_view kCode = "PST-H007"; std::uint8_t value; };
struct UnsupportedEncoding { static constexpr std::string_view kCode = "PST-H008"; std::uint8_t method; };
struct FileTruncated {
  static constexpr std::string_view kCode = "PST-H009";
  std::uint64_t declared; std::uint64_t actual;
};
struct OutsideFile {
  static constexpr std::string_view kCode = "PST-H010";
  std::uint64_t offset; std::uint64_t end; std::string_view what;
};
struct NotPageAligned {
  static constexpr std::string_view kCode = "PST-H011";
  std::uint64_t offset; std::string_view what;
};
struct BadAMapStatus { static constexpr std::string_view kCode = "PST-H012"; std::uint8_t value; };
struct ReadOutOfBounds {
  static constexpr std::string_view kCode = "PST-N001";
  std::uint64_t offset; std::uint64_t size; std::uint64_t file_len;
};
struct PageCrcMismatch { static constexpr std::string_view kCode = "PST-N002"; std::uint64_t offset; };
struct PageTypeMismatch {
  static constexpr std::string_view kCode = "PST-N003";
  std::uint8_t expected; std::uint8_t ptype; std::uint8_t ptype_repeat; std::uint64_t offset;
};
struct PageSignatureMismatch { static constexpr std::string_view kCode = "PST-N004"; std::uint64_t offset; };
struct PageBidMismatch {
  static constexpr std::string_view kCode = "PST-N005";
  std::uint64_t offset; std::uint64_t referenced; std::uint64_t found;
};
struct BTreePageInvalid {
  static constexpr std::string_view kCode = "PST-N006";
  std::uint64_t offset; std::string detail;
};
struct BTreeLevelMismatch {
  static constexpr std::string_view kCode = "PST-N007";
  std::uint8_t expected; std::uint8_t level; std::uint64_t offset;
};
struct BTreeKeyOrder {
  static constexpr std::string_view kCode = "PST-N008";
  std::uint64_t offset; std::string detail;
};
struct BTreePageReused { static constexpr std::string_view kCode = "PST-N009"; std::uint64_t offset; };
struct BTreeTooDeep { static constexpr std::string_view kCode = "PST-N010"; std::uint8_t depth; std::uint8_t limit; };
struct TooMany { static constexpr std::string_view kCode = "PST-N011"; std::uint64_t limit; std::string_view what; };
struct BlockNotFound { static constexpr std::string_view kCode = "PST-N012"; std::uint64_t bid; };
struct BlockCrcMismatch { static constexpr std::string_view kCode = "PST-N013"; std::uint64_t bid; };
struct BlockTrailerMismatch {
  static constexpr std::string_view kCode = "PST-N014";
  std::uint64_t bid; std::string detail;
};
struct BlockInvalid { static constexpr std::string_view kCode = "PST-N015"; std::uint64_t bid; std::string detail; };
struct DataTreeInvalid { static constexpr std::string_view kCode = "PST-N016"; std::uint64_t bid; std::string detail; };
struct SubnodeBlockInvalid {
  static constexpr std::string_view kCode = "PST-N017";
  std::uint64_t bid; std::string detail;
};
struct TooLarge {
  static constexpr std::string_view kCode = "PST-N018";
  std::uint64_t size; std::uint64_t limit; std::string_view what;
};
struct CompressedDataDamaged {
  static constexpr std::string_view kCode = "PST-N020";
  std::uint64_t bid; std::string detail;
};
struct AMapPageInvalid {
  static constexpr std::string_view kCode = "PST-N019";
  std::uint64_t offset; std::string detail;
};
struct HeapInvalid { static constexpr std::string_view kCode = "PST-L001"; std::string detail; };
struct HeapIdInvalid { static constexpr std::string_view kCode = "PST-L002"; std::uint32_t hid; std::string detail; };
struct HeapBTreeInvalid { static constexpr std::string_view kCode = "PST-L003"; std::string detail; };
struct PropertyContextInvalid { static constexpr std::string_view kCode = "PST-L004"; std::string detail; };
struct TableContextInvalid { static constexpr std::string_view kCode = "PST-L005"; std::string detail; };
struct ValueRefInvalid {
  static constexpr std::string_view kCode = "PST-L006";
  std::uint32_t hnid; std::string detail;
};
struct NodeNotFound { static constexpr std::string_view kCode = "PST-M001"; std::uint32_t nid; std::string_view what; };
struct MissingProperty {
  static constexpr std::string_view kCode = "PST-M002";
  std::uint16_t prop_id; std::uint32_t nid;
};
struct PropertyInvalid {
  static constexpr std::string_view kCode = "PST-M003";
  std::uint16_t prop_id; std::uint32_t nid; std::string detail;
};
struct EntryIdInvalid {
  static constexpr std::string_view kCode = "PST-M004";
  std::uint16_t prop_id; std::string detail;
};
struct NodeInvalid { static constexpr std::string_view kCode = "PST-M005"; std::uint32_t nid; std::string detail; };
struct FolderRepeated { static constexpr std::string_view kCode = "PST-M006"; std::uint32_t nid; };
struct FolderTooDeep { static constexpr std::string_view kCode = "PST-M007"; std::uint32_t nid; std::uint64_t limit; };
struct PasswordRequired { static constexpr std::string_view kCode = "PST-M008"; };
struct WrongPassword { static constexpr std::string_view kCode = "PST-M009"; };
// The inner error is shared, never changed: copying an `InNode` is as good
// as copying the error it holds.
struct InNode { std::shared_ptr<const PstError> inner; std::uint32_t nid; };
}  // namespace err
// clang-format on

using ErrorKind =
    std::variant<err::NotPst, err::HeaderTooShort, err::BadClientSignature, err::AnsiUnsupported,
                 err::UnsupportedVersion, err::HeaderCrcMismatch, err::BadSentinel, err::UnsupportedEncoding,
                 err::FileTruncated, err::OutsideFile, err::NotPageAligned, err::BadAMapStatus, err::ReadOutOfBounds,
                 err::PageCrcMismatch, err::PageTypeMismatch, err::PageSignatureMismatch, err::PageBidMismatch,
                 err::BTreePageInvalid, err::BTreeLevelMismatch, err::BTreeKeyOrder, err::BTreePageReused,
                 err::BTreeTooDeep, err::TooMany, err::BlockNotFound, err::BlockCrcMismatch, err::BlockTrailerMismatch,
                 err::BlockInvalid, err::DataTreeInvalid, err::SubnodeBlockInvalid, err::TooLarge,
                 err::CompressedDataDamaged, err::AMapPageInvalid, err::HeapInvalid, err::HeapIdInvalid,
                 err::HeapBTreeInvalid, err::PropertyContextInvalid, err::TableContextInvalid, err::ValueRefInvalid,
                 err::NodeNotFound, err::MissingProperty, err::PropertyInvalid, err::EntryIdInvalid, err::NodeInvalid,
                 err::FolderRepeated, err::FolderTooDeep, err::PasswordRequired, err::WrongPassword, err::InNode>;

inline constexpr std::size_t kErrorKindCount = std::variant_size_v<ErrorKind>;  // 47 + InNode

class PstError {
 public:
  template <class Kind>
  requires std::is_constructible_v<ErrorKind, Kind&&> PstError(Kind&& kind)
      : kind_(std::forward<Kind>(kind)) {}  // NOLINT: a kind is an error

  // Wraps `inner` with the NID of the node being read, unless it already
  // names a node: errors gain a NID once, at the node boundary.
  [[nodiscard]] static PstError in_node(PstError inner, std::uint32_t nid);

  [[nodiscard]] const ErrorKind& kind() const noexcept { return kind_; }
  // Position of the kind in the code table (InNode is 47).
  [[nodiscard]] std::size_t index() const noexcept { return kind_.index(); }

  template <class Kind>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<Kind>(kind_);
  }
  template <class Kind>
  [[nodiscard]] const Kind* as() const noexcept {
    return std::get_if<Kind>(&kind_);
  }

  // The innermost error below any number of InNode layers.
  [[nodiscard]] const PstError& root() const noexcept;

  // Code, ": " and message; for InNode the inner text and the node suffix.
  [[nodiscard]] std::string to_string() const;

 private:
  ErrorKind kind_;
};

// "PST-H001" .. "PST-M009"; for InNode the code of the error it wraps.
[[nodiscard]] std::string_view diagnostic_code(const PstError& error) noexcept;

std::ostream& operator<<(std::ostream& out, const PstError& error);

}  // namespace pst
