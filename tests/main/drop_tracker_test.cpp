/*
 * Replays the drag signals of a window against a `DropTracker` and checks after each one what the
 * page hears. The first motion of a drag asks for the paths, and `received` brings them and
 * announces the enter. Further motions then give "over". A leave is held back until
 * `settle_leave`, because a drop may follow it, and after a drop a second `received` ends the
 * drag.
 */
#include <gtest/gtest.h>

#include <functional>

#include "main/drop_tracker.h"

namespace quellbox {
namespace {

using Event = DropTracker::Event;
using Paths = std::vector<std::string>;

// One signal of the window and what comes of it.
struct Step {
  // `leave` and `drop` call methods whose result is not used, so the page never hears anything on
  // those steps themselves.
  enum Kind { motion, leave, settle, drop, received } kind;
  Paths paths = {};                 // for received
  // Left empty, it demands silence: the step fails if the tracker reports an event.
  std::optional<Event> event = {};  // what the page hears
  bool accept = true;               // for motion: whether the drag is offered a copy
  // Empty while the drag is still open. Once a drop has been dealt with it says whether that
  // succeeded.
  std::optional<bool> finished = {};
};

// The default position is the one the test loop passes to `motion` and `drop`, so "leave" is
// expected to carry the last known place too. No paths and an empty list of paths are different
// values here.
Event at(std::string_view type, std::optional<Paths> paths, double x = 10, double y = 20) {
  return {.type = type, .paths = std::move(paths), .x = x, .y = y};
}

const Paths kFiles = {"/home/u/a.pst", "/home/u/b.eml"};

TEST(DropTracker, AnnouncesOnlyDragsOfFilesAndSettlesALeaveAfterADrop) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Two rules run through the cases. A pending leave is cancelled by a drop or a new motion, so
  // the later settle is silent. A drag is accepted until its paths are known: the link passes its
  // first motion, brings no files, and is refused from the next motion on.
  const Case cases[] = {
      {"files come in, move and leave",
       {{Step::motion},
        {Step::received, kFiles, at("enter", kFiles)},
        {Step::motion, {}, at("over", std::nullopt)},
        {Step::leave},
        {Step::settle, {}, at("leave", std::nullopt)}}},
      {"files are dropped: the leave before the drop says nothing",
       {{Step::motion},
        {Step::received, kFiles, at("enter", kFiles)},
        {Step::leave},
        {Step::drop},
        {Step::received, kFiles, at("drop", kFiles), true, true},
        {Step::settle}}},
      {"a link is refused and never announced",
       {{Step::motion},
        {Step::received, {}, std::nullopt},
        {Step::motion, {}, std::nullopt, false},
        {Step::leave},
        {Step::settle}}},
      {"a drop of no files finishes as failed",
       {{Step::motion}, {Step::received, {}}, {Step::drop}, {Step::received, {}, std::nullopt, true, false}}},
      {"a drop whose files are gone takes back the enter",
       {{Step::motion},
        {Step::received, kFiles, at("enter", kFiles)},
        {Step::drop},
        {Step::received, {}, at("leave", std::nullopt), true, false}}},
      {"a motion after the leave keeps the drag",
       {{Step::motion},
        {Step::received, kFiles, at("enter", kFiles)},
        {Step::leave},
        {Step::motion, {}, at("over", std::nullopt)},
        {Step::settle}}},
      {"a leave before any motion says nothing", {{Step::leave}, {Step::settle}}},
      {"after a drop the next drag starts afresh",
       {{Step::motion},
        {Step::received, kFiles, at("enter", kFiles)},
        {Step::drop},
        {Step::received, kFiles, at("drop", kFiles), true, true},
        {Step::motion},
        {Step::received, {"/c.msg"}, at("enter", Paths{"/c.msg"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropTracker tracker;
    // Whether this drag has already asked for its paths. It is kept by the test to catch a second
    // request.
    bool fetched = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::optional<Event> event;
      switch (step.kind) {
        case Step::motion: {
          const auto m = tracker.motion(10, 20);
          event = m.event;
          EXPECT_EQ(m.accept, step.accept);
          // The paths are asked for once a drag, on its first motion.
          if (m.fetch_paths) {
            EXPECT_FALSE(fetched);
          }
          fetched = fetched || m.fetch_paths;
          break;
        }
        case Step::leave: tracker.leave(); break;
        case Step::settle: event = tracker.settle_leave(); break;
        case Step::drop: tracker.drop(10, 20); break;
        case Step::received: {
          const auto r = tracker.received(step.paths);
          event = r.event;
          EXPECT_EQ(r.finished, step.finished);
          // This tests that there is a result, not what it is, so a failed drop also opens the way
          // for the next drag to ask again.
          if (r.finished) fetched = false;
          break;
        }
      }
      // Compared after every step, so an event that comes too early fails as surely as one that is
      // missing.
      EXPECT_EQ(event, step.event);
    }
  }
}

}  // namespace
}  // namespace quellbox
