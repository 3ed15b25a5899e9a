// The error notes of one check, held in bounded memory. A report keeps the
// first kMaxErrorNotes errors in report order (block errors by BID, then
// node errors by NID, then the folder-tree note) and counts every one. A
// step meets its errors in file order, not in key order, so it keeps only
// the lowest keys that can still win one of the places left: whatever a file
// holds, memory stays at kMaxErrorNotes errors, and the outcome is the one
// that keeping every error and sorting them would give.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "pst/reader/report.h"

namespace pst::check {

// The errors of one step, reported in ascending order of their keys (BIDs or
// NIDs, each key met once).
class KeyedErrors {
 public:
  explicit KeyedErrors(std::size_t room) : room_(room) {}

  void add(std::uint64_t key, PstError error) {
    ++count_;
    if (room_ == 0) return;
    if (kept_.size() == room_) {
      auto last = std::prev(kept_.end());
      if (key >= last->first) return;
      kept_.erase(last);
    }
    kept_.emplace(key, std::move(error));
  }

  // Takes in the errors another part of the same step met.
  void merge(KeyedErrors&& other) {
    const std::uint64_t unkept = other.count_ - other.kept_.size();
    for (auto& [key, error] : other.kept_) add(key, std::move(error));
    count_ += unkept;
  }

  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
  [[nodiscard]] const std::map<std::uint64_t, PstError>& kept() const noexcept { return kept_; }

 private:
  std::size_t room_;
  std::uint64_t count_ = 0;
  std::map<std::uint64_t, PstError> kept_;
};

class ErrorNotes {
 public:
  // One error that comes next in report order.
  void add(Note note) {
    ++total_;
    if (notes_.size() < kMaxErrorNotes) notes_.push_back(std::move(note));
  }
  void add(const PstError& error) { add(note_from_error(error)); }

  // A step's errors, after those added before.
  void add(const KeyedErrors& step) {
    for (const auto& [key, error] : step.kept())
      if (notes_.size() < kMaxErrorNotes) notes_.push_back(note_from_error(error));
    total_ += step.count();
  }

  // The places still free, for a step about to start.
  [[nodiscard]] std::size_t room() const noexcept { return kMaxErrorNotes - notes_.size(); }
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  [[nodiscard]] std::vector<Note> take() && { return std::move(notes_); }

 private:
  std::vector<Note> notes_;
  std::uint64_t total_ = 0;
};

}  // namespace pst::check
