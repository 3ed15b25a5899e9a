/*
 * Builds the wording of a report's proof lines: labels for folders and messages, and a tally that
 * a caller feeds message by message and then reads with detail(). The tally counts every
 * difference but keeps only the first few names, so it stays small however many messages differ.
 */
#include "engine/run/proof_text.h"

#include <cstdio>

namespace pst::engine {

std::string folder_label(const std::string& path) { return path.empty() ? std::string("(top)") : path; }

std::string message_item(const std::string& folder_path, std::uint32_t nid) {
  char text[32];
  std::snprintf(text, sizeof text, "message 0x%X", nid);
  return folder_label(folder_path) + ": " + text;
}

void ComparedTally::differs(std::string what) {
  ++differs_;
  if (named_.size() < kNamed) named_.push_back(std::move(what));
}

void ComparedTally::fault(std::string what) {
  if (!first_fault_) first_fault_ = std::move(what);
}

std::string ComparedTally::detail(std::string_view of_what) const {
  std::string text = std::to_string(equal_) + " of " + std::to_string(total_) + " " + std::string(of_what);
  if (differs_) {
    text += "; " + std::to_string(differs_) + (differs_ == 1 ? " differs: " : " differ: ");
    for (std::size_t i = 0; i < named_.size(); ++i) text += (i ? "; " : "") + named_[i];
    // With 4 differing and 3 named, the names end "a; b; c; …".
    if (differs_ > named_.size()) text += "; …";
  }
  if (first_fault_) text += "; first fault: " + *first_fault_;
  return text;
}

}  // namespace pst::engine
