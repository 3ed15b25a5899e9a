// The one error type of the format library.
//
// Every fault the reader finds is a `PstError`: a kind with its fields. The
// kinds stand in a fixed order (the index of the variant), each with a fixed
// diagnostic code and message template. The order follows the code table, not
// the numbers of the codes: index 30 is PST-N020 and index 31 is PST-N019.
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

// The kinds, in the order of the code table. A `what` is a static label
// chosen by the raising code; a `detail` is text built when the error is made.
namespace err {
struct NotPst {};
struct HeaderTooShort { std::uint64_t length; };
struct BadClientSignature { std::uint16_t value; };
struct AnsiUnsupported { std::uint16_t version; };
struct UnsupportedVersion { std::uint16_t version; };
struct HeaderCrcMismatch { CrcKind which; std::uint32_t stored; std::uint32_t computed; };
struct BadSentinel { std::uint8_t value; };
struct UnsupportedEncoding { std::uint8_t method; };
struct FileTruncated { std::uint64_t declared; std::uint64_t actual; };
struct OutsideFile { std::uint64_t offset; std::uint64_t end; std::string_view what; };
struct NotPageAligned { std::uint64_t offset; std::string_view what; };
struct BadAMapStatus { std::uint8_t value; };
struct ReadOutOfBounds { std::uint64_t offset; std::uint64_t size; std::uint64_t file_len; };
struct PageCrcMismatch { std::uint64_t offset; };
struct PageTypeMismatch { std::uint8_t expected; std::uint8_t ptype; std::uint8_t ptype_repeat; std::uint64_t offset; };
struct PageSignatureMismatch { std::uint64_t offset; };
struct PageBidMismatch { std::uint64_t offset; std::uint64_t referenced; std::uint64_t found; };
struct BTreePageInvalid { std::uint64_t offset; std::string detail; };
struct BTreeLevelMismatch { std::uint8_t expected; std::uint8_t level; std::uint64_t offset; };
struct BTreeKeyOrder { std::uint64_t offset; std::string detail; };
struct BTreePageReused { std::uint64_t offset; };
struct BTreeTooDeep { std::uint8_t depth; std::uint8_t limit; };
struct TooMany { std::uint64_t limit; std::string_view what; };
struct BlockNotFound { std::uint64_t bid; };
struct BlockCrcMismatch { std::uint64_t bid; };
struct BlockTrailerMismatch { std::uint64_t bid; std::string detail; };
struct BlockInvalid { std::uint64_t bid; std::string detail; };
struct DataTreeInvalid { std::uint64_t bid; std::string detail; };
struct SubnodeBlockInvalid { std::uint64_t bid; std::string detail; };
struct TooLarge { std::uint64_t size; std::uint64_t limit; std::string_view what; };
struct CompressedDataDamaged { std::uint64_t bid; std::string detail; };
struct AMapPageInvalid { std::uint64_t offset; std::string detail; };
struct HeapInvalid { std::string detail; };
struct HeapIdInvalid { std::uint32_t hid; std::string detail; };
struct HeapBTreeInvalid { std::string detail; };
struct PropertyContextInvalid { std::string detail; };
struct TableContextInvalid { std::string detail; };
struct ValueRefInvalid { std::uint32_t hnid; std::string detail; };
struct NodeNotFound { std::uint32_t nid; std::string_view what; };
struct MissingProperty { std::uint16_t prop_id; std::uint32_t nid; };
struct PropertyInvalid { std::uint16_t prop_id; std::uint32_t nid; std::string detail; };
struct EntryIdInvalid { std::uint16_t prop_id; std::string detail; };
struct NodeInvalid { std::uint32_t nid; std::string detail; };
struct FolderRepeated { std::uint32_t nid; };
struct FolderTooDeep { std::uint32_t nid; std::uint64_t limit; };
struct PasswordRequired {};
struct WrongPassword {};
// The inner error is shared, never changed: copying an `InNode` is as good
// as copying the error it holds.
struct InNode { std::shared_ptr<const PstError> inner; std::uint32_t nid; };
}  // namespace err

using ErrorKind = std::variant<
    err::NotPst, err::HeaderTooShort, err::BadClientSignature, err::AnsiUnsupported,
    err::UnsupportedVersion, err::HeaderCrcMismatch, err::BadSentinel, err::UnsupportedEncoding,
    err::FileTruncated, err::OutsideFile, err::NotPageAligned, err::BadAMapStatus,
    err::ReadOutOfBounds, err::PageCrcMismatch, err::PageTypeMismatch, err::PageSignatureMismatch,
    err::PageBidMismatch, err::BTreePageInvalid, err::BTreeLevelMismatch, err::BTreeKeyOrder,
    err::BTreePageReused, err::BTreeTooDeep, err::TooMany, err::BlockNotFound,
    err::BlockCrcMismatch, err::BlockTrailerMismatch, err::BlockInvalid, err::DataTreeInvalid,
    err::SubnodeBlockInvalid, err::TooLarge, err::CompressedDataDamaged, err::AMapPageInvalid,
    err::HeapInvalid, err::HeapIdInvalid, err::HeapBTreeInvalid, err::PropertyContextInvalid,
    err::TableContextInvalid, err::ValueRefInvalid, err::NodeNotFound, err::MissingProperty,
    err::PropertyInvalid, err::EntryIdInvalid, err::NodeInvalid, err::FolderRepeated,
    err::FolderTooDeep, err::PasswordRequired, err::WrongPassword, err::InNode>;

inline constexpr std::size_t kErrorKindCount = std::variant_size_v<ErrorKind>;  // 47 + InNode

class PstError {
 public:
  template <class Kind>
    requires std::is_constructible_v<ErrorKind, Kind&&>
  PstError(Kind&& kind) : kind_(std::forward<Kind>(kind)) {}  // NOLINT: a kind is an error

  // Wraps `inner` with the NID of the node being read, unless it already
  // names a node: errors gain a NID once, at the node boundary.
  [[nodiscard]] static PstError in_node(PstError inner, std::uint32_t nid);

  [[nodiscard]] const ErrorKind& kind() const noexcept { return kind_; }
  // Position of the kind in the code table (InNode is 47).
  [[nodiscard]] std::size_t index() const noexcept { return kind_.index(); }

  template <class Kind>
  [[nodiscard]] bool is() const noexcept { return std::holds_alternative<Kind>(kind_); }
  template <class Kind>
  [[nodiscard]] const Kind* as() const noexcept { return std::get_if<Kind>(&kind_); }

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
