// How the report words a proof, one home for every output's: the name of a
// message whose copy failed ("Inbox: message 0x2224", "(top): …"), and the
// detail of "messages compared" ("91 of 92 equal; 1 differs: …").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pst::engine {

// A folder's path as the report names it, "(top)" for the top.
[[nodiscard]] std::string folder_label(const std::string& path);

// Message `nid` of the folder at `folder_path`, as the report names it.
[[nodiscard]] std::string message_item(const std::string& folder_path, std::uint32_t nid);

// The tally of "messages compared", whose detail names the first few
// messages that differ; the warnings or errors name every one.
class ComparedTally {
 public:
  static constexpr std::size_t kNamed = 3;

  explicit ComparedTally(std::uint64_t total) : total_(total) {}

  void equal(std::uint64_t n = 1) { equal_ += n; }
  // A message whose copy differs, or does not read back, that costs only
  // itself: `what` is "item: how".
  void differs(std::string what);
  // The first message that fails the output, "item how", kept for the detail.
  void fault(std::string what);

  [[nodiscard]] std::uint64_t equal_count() const noexcept { return equal_; }
  [[nodiscard]] std::uint64_t differing() const noexcept { return differs_; }
  // Every message accounted for: equal, or differing at its own cost.
  [[nodiscard]] bool whole() const noexcept { return equal_ + differs_ == total_; }
  // "E of T equal", or with `of_what` "E of T {of_what}", then the
  // differing messages named and the first fault.
  [[nodiscard]] std::string detail(std::string_view of_what = "equal") const;

 private:
  std::uint64_t total_ = 0;
  std::uint64_t equal_ = 0;
  std::uint64_t differs_ = 0;
  std::vector<std::string> named_;
  std::optional<std::string> first_fault_;
};

}  // namespace pst::engine
