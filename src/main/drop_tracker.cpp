/*
 * Keeps one drag's state and turns each signal into at most one page event. The first motion asks
 * for the paths, received stores them, and later motions report "over" once files are known. A
 * drop or a settled leave resets everything for the next drag.
 */
#include "main/drop_tracker.h"

namespace quellbox {

DropTracker::Event DropTracker::event(std::string_view type, bool with_paths) const {
  Event out{.type = type, .paths = std::nullopt, .x = state_.x, .y = state_.y};
  if (with_paths) out.paths = state_.paths;
  return out;
}

DropTracker::Motion DropTracker::motion(double x, double y) {
  state_.x = x;
  state_.y = y;
  state_.leave_pending = false;
  Motion out;
  if (!state_.entered) {
    state_.entered = true;
    out.fetch_paths = true;
  } else if (showing_files()) {
    out.event = event("over", false);
  }
  // Accepts until the paths are known; only an announced drag without local files is refused.
  out.accept = !(state_.announced && state_.paths.empty());
  return out;
}

void DropTracker::leave() {
  if (state_.entered) state_.leave_pending = true;
}

std::optional<DropTracker::Event> DropTracker::settle_leave() {
  if (!state_.leave_pending || state_.dropping) return std::nullopt;
  std::optional<Event> out;
  if (showing_files()) out = event("leave", false);
  state_ = State{};
  return out;
}

void DropTracker::drop(double x, double y) {
  state_.dropping = true;
  state_.leave_pending = false;
  state_.x = x;
  state_.y = y;
}

DropTracker::Received DropTracker::received(std::vector<std::string> paths) {
  Received out;
  if (state_.dropping) {
    // Read before the paths are replaced, so a page that saw "enter" still gets a "leave" when the
    // drop brings no files.
    const bool was_showing = showing_files();
    state_.paths = std::move(paths);
    const bool files = !state_.paths.empty();
    if (files) {
      out.event = event("drop", true);
    } else if (was_showing) {
      out.event = event("leave", false);
    }
    out.finished = files;
    state_ = State{};
  } else if (state_.entered && !state_.announced) {
    state_.announced = true;
    state_.paths = std::move(paths);
    if (!state_.paths.empty()) out.event = event("enter", true);
  }
  return out;
}

}  // namespace quellbox
