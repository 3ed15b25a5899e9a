/*
 * Checks the per-thread slot that holds the current progress sink. set_progress_sink swaps a sink
 * in and hands back the previous one, restore_progress_sink puts one back, and ScopedProgressSink
 * does both around a block. report_progress calls the sink of its own thread, drops reports made
 * from inside that sink, and lets the sink's exceptions through to its caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pst/format/progress.h"

namespace pst {
namespace {

struct Report {
  // An owning copy, because the sink receives the step as a string_view.
  std::string step;
  std::uint64_t done;
  std::uint64_t total;
  friend bool operator==(const Report&, const Report&) = default;
};

// The sink keeps a reference to the vector, so the vector must outlive the time the sink is
// installed.
ProgressSink recorder(std::vector<Report>& into) {
  return [&into](std::string_view step, std::uint64_t done, std::uint64_t total) {
    into.push_back({std::string(step), done, total});
  };
}

TEST(Progress, WithoutASinkReportsGoNowhere) { report_progress("hash", 1, 2); }

TEST(Progress, SetReturnsThePreviousAndRestorePutsItBack) {
  std::vector<Report> a_reports;
  std::vector<Report> b_reports;
  ProgressSink none = set_progress_sink(recorder(a_reports));
  EXPECT_FALSE(none);
  report_progress("hash", 1, 3);
  ProgressSink a = set_progress_sink(recorder(b_reports));
  ASSERT_TRUE(a);
  report_progress("check blocks", 2, 3);
  restore_progress_sink(std::move(a));
  report_progress("check nodes", 3, 3);
  // Empties the slot, so that no sink pointing at this test's vectors stays behind on the thread.
  restore_progress_sink(nullptr);
  report_progress("dropped", 0, 0);

  EXPECT_EQ(a_reports, (std::vector<Report>{{"hash", 1, 3}, {"check nodes", 3, 3}}));
  EXPECT_EQ(b_reports, (std::vector<Report>{{"check blocks", 2, 3}}));
}

TEST(Progress, AReportFromInsideTheSinkIsDropped) {
  int calls = 0;
  ScopedProgressSink scope([&](std::string_view, std::uint64_t done, std::uint64_t) {
    ++calls;
    // Without the guard against nesting this call would enter the sink again and recurse without
    // end.
    report_progress("inner", done + 1, 0);
  });
  report_progress("outer", 1, 1);
  report_progress("outer", 2, 2);
  EXPECT_EQ(calls, 2);
}

TEST(Progress, TheScopeRestoresAlsoWhenWorkFails) {
  std::vector<Report> outer;
  ScopedProgressSink keep(recorder(outer));
  try {
    std::vector<Report> inner;
    // Declared after its vector, so unwinding takes the sink out of the slot before the vector is
    // destroyed.
    ScopedProgressSink scope(recorder(inner));
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  report_progress("after", 1, 1);
  EXPECT_EQ(outer, (std::vector<Report>{{"after", 1, 1}}));
}

TEST(Progress, ASinkHearsOnlyItsOwnThread) {
  std::vector<Report> here;
  ScopedProgressSink scope(recorder(here));
  std::thread other([] { report_progress("elsewhere", 1, 1); });
  other.join();
  EXPECT_TRUE(here.empty());
}

}  // namespace
}  // namespace pst

namespace pst {
namespace {

TEST(Progress, ASinkThatFailsLeavesTheSlotUsable) {
  int calls = 0;
  ScopedProgressSink scope([&](std::string_view, std::uint64_t, std::uint64_t) {
    ++calls;
    throw std::runtime_error("sink failed");
  });
  EXPECT_THROW(report_progress("hash", 1, 1), std::runtime_error);
  // A second call reaches the sink only if the first exception also cleared the mark that a report
  // is running.
  EXPECT_THROW(report_progress("hash", 2, 2), std::runtime_error);  // not dropped as a nested report
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pst
