// One drag of files over the window, apart from the toolkit: the window's
// drag signals feed it, and it says what the page hears and what the drag
// is answered. Only a drag whose URIs name local files is announced; the
// paths arrive after the first motion, so "enter" waits for them.
//
// GTK reports a leave just before every drop, so a leave only takes effect
// when `settle_leave` runs afterwards (from an idle callback) and no drop
// came in between.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox {

class DropTracker {
 public:
  // An event for the page: "enter", "over", "drop" or "leave", with the
  // paths on "enter" and "drop", and where the pointer is.
  struct Event {
    std::string_view type;
    std::optional<std::vector<std::string>> paths;
    double x = 0, y = 0;
    friend bool operator==(const Event&, const Event&) = default;
  };

  struct Motion {
    bool fetch_paths = false;  // ask for the drag's URIs now
    bool accept = false;       // offer a copy (false refuses the drag)
    std::optional<Event> event;
  };

  struct Received {
    std::optional<Event> event;
    std::optional<bool> finished;  // set for the data of a drop: whether it succeeded
  };

  // A motion of a drag that carries URIs.
  [[nodiscard]] Motion motion(double x, double y);
  void leave();
  [[nodiscard]] std::optional<Event> settle_leave();
  // A drop of a drag that carries URIs; its data is asked for at once.
  void drop(double x, double y);
  // The drag's URIs, as the local paths they name.
  [[nodiscard]] Received received(std::vector<std::string> paths);

 private:
  [[nodiscard]] bool showing_files() const noexcept { return state_.announced && !state_.paths.empty(); }
  [[nodiscard]] Event event(std::string_view type, bool with_paths) const;

  struct State {
    bool entered = false;    // a drag of URIs is over the window
    bool announced = false;  // its URIs arrived ("enter" went out if they held files)
    bool dropping = false;
    bool leave_pending = false;
    std::vector<std::string> paths;
    double x = 0, y = 0;
  } state_;
};

}  // namespace quellbox
