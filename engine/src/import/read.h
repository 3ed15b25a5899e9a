// Reading the mail files of an import on every core, ahead of the writer.
//
// One thread walks the sources in order, cutting each MBOX into its
// messages; a few threads read and parse the messages and lay each out as a
// PST stores it, with its digest; the writer takes them back one by one in
// input order, so the output and the report are the same whatever the
// threads did. The walk hands the parsers runs of neighbouring messages,
// and a thread is woken only when one waits, and the walk only once a whole
// run fits: a wake-up costs about as much as parsing a small message. At
// most `window` messages (and about `window_bytes` of their sources) are
// between the walk and the writer, which bounds the memory.
//
// A message with named properties is handed over parsed but not laid out:
// the store gives each name its ID on first use, so only the writer, in
// input order, may lay it out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/copy/tree_digest.h"
#include "engine/import/sources.h"
#include "pst/mail/message.h"
#include "pst/reader/logical.h"

namespace pst::engine {

// Something the report says about a source before its next message:
// PST-E007 (a source or a message skipped), or PST-E008 for what a reader
// could not carry of a message it read (a part nested too deep, a
// winmail.dat that does not decode); the item a path or "path: message n".
struct ReadNotice {
  std::string message;
  std::string item;
  bool skipped = false;  // counts in `counts.skipped`
  bool part_left_out = false;
};

struct ReadItem {
  std::size_t file = 0;    // index into `ImportSources::files`
  std::size_t folder = 0;  // its source's, into `ImportSources::folders`
  std::vector<ReadNotice> notices;
  std::string item;                          // the message's name in the report
  bool read = false;                         // a message was read (the rest holds it, unless only counting)
  std::optional<mail::MailMessage> message;  // read, to be laid out in order
  std::optional<LogicalTree> tree;           // read and laid out
  TreeDigest digest{};                       // of `tree`
};

struct ReadOptions {
  bool lay_out = true;     // false: messages are only read and counted (a dry run)
  unsigned threads = 0;    // 0: one a core but the walk's and the writer's
  std::size_t run = 16;    // messages a parser takes at a time
  std::size_t window = 0;  // 0: two runs a thread
  // A message laid out holds two to three times its source: this keeps the
  // window near 100 MiB at worst.
  std::uint64_t window_bytes = std::uint64_t{32} << 20;
};

class MailReadAhead {
 public:
  MailReadAhead(const ImportSources& sources, ReadOptions options);
  ~MailReadAhead();  // stops the threads and waits for them
  MailReadAhead(const MailReadAhead&) = delete;
  MailReadAhead& operator=(const MailReadAhead&) = delete;

  // The next item in input order; none when every source is done.
  [[nodiscard]] std::optional<ReadItem> next();
  // A tree the writer is done with. Unless the writer had to wait for it
  // (the readers are behind: it frees the tree itself), it is freed off the
  // writer's thread, by the next parser to take a run.
  void discard(LogicalTree tree);

 private:
  struct Job {
    std::size_t file = 0;
    MailSource source;  // path empty: a notice only
    std::vector<ReadNotice> notices;
    std::string item;
    bool parse = false;
    std::string text;  // one message of an MBOX; empty: the file is read by the worker
    std::uint64_t bytes = 0;
  };
  struct Run {
    std::uint64_t first = 0;  // the place in input order of `jobs[0]`
    std::vector<Job> jobs;
    std::uint64_t bytes = 0;
  };
  struct Slot {
    std::optional<ReadItem> item;
    std::uint64_t bytes = 0;
  };

  static Job notice_job(std::size_t file, const MailSource& source, ReadNotice notice);
  void walk();
  void work();
  // Queues `run` once there is room; false when stopped.
  bool push(Run& run);
  // Whether a run of `jobs` messages of `bytes` fits now; under the lock.
  [[nodiscard]] bool fits(std::size_t jobs, std::uint64_t bytes) const noexcept;
  [[nodiscard]] ReadItem process(Job& job) const;

  const ImportSources& sources_;
  ReadOptions options_;
  std::mutex mutex_;
  std::condition_variable room_, work_, ready_;
  std::deque<Run> runs_;
  std::vector<Slot> slots_;         // place % window: read, not yet taken
  std::vector<LogicalTree> spent_;  // given back by the writer, to be freed
  std::uint64_t queued_ = 0;        // messages queued
  std::uint64_t taken_ = 0;         // items handed to the writer
  std::uint64_t in_flight_bytes_ = 0;
  std::size_t walk_wants_ = 0;  // messages of the run the walk waits to queue; 0: it does not wait
  std::uint64_t walk_wants_bytes_ = 0;
  unsigned parsers_waiting_ = 0;
  bool writer_waiting_ = false;
  bool walked_ = false;
  bool writer_waited_ = false;  // the writer's last `next` had to wait (the writer's own)
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pst::engine
