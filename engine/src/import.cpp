// import: EML, MSG and MBOX files and folders of them into a new PST. The
// sources are sorted into folders first (import_sources.h), then read one
// message at a time, each laid out as a PST stores it (import_tree.h) and
// handed to the writer; of each message only the digest of what was handed
// over stays in memory. The written file is then proven as every other
// output is (driver.h): it opens, the integrity check finds nothing, every
// message read back equals what was written, every folder holds its
// messages. The dry run reads every source the same way and writes nothing.
#include <fstream>
#include <functional>

#include "copy_plan.h"
#include "driver.h"
#include "export.h"
#include "import_sources.h"
#include "import_tree.h"
#include "operations.h"
#include "pst/format/messaging/tags.h"
#include "pst/import/mail/eml_reader.h"
#include "pst/import/mail/mbox_reader.h"
#include "pst/import/mail/msg_reader.h"
#include "pst/writer/store_writer.h"
#include "tree_digest.h"

namespace pst::engine {
namespace {

// An EML or MSG larger than this is not read: no mail program writes one,
// and reading it would hold it whole.
constexpr std::uint64_t kMaxMailFile = std::uint64_t{200} << 20;
// One message of an MBOX is cut here.
constexpr std::size_t kMaxMboxMessage = std::size_t{128} << 20;
constexpr std::uint16_t kPidTagContainerClass = 0x3613;

std::string stem_of(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

using MessageSink = std::function<void(mail::ImportedMessage message, const std::string& item)>;

class Reader {
 public:
  explicit Reader(RunReport& report) : report_(report) {}

  // Every message of `source`, in file order; what cannot be read is
  // skipped with its reason.
  void read(const MailSource& source, const MessageSink& sink) {
    if (source.kind == MailKind::mbox) return read_mbox(source.path, sink);
    std::ifstream in(source.path, std::ios::binary | std::ios::ate);
    if (!in) return skip(source.path, "skipped: cannot be read");
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (size > kMaxMailFile) return skip(source.path, "skipped: larger than 200 MiB");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) return skip(source.path, "skipped: cannot be read");
    auto message = source.kind == MailKind::msg ? mail::read_msg(bytes) : mail::read_eml(bytes);
    if (!message) return skip(source.path, "skipped: " + message.error().message);
    sink(std::move(*message), source.path);
  }

 private:
  void skip(const std::string& item, const std::string& reason) {
    report_.warning(code::kNotMailFile, reason, item);
    ++report_.counts.skipped;
  }

  void read_mbox(const std::string& path, const MessageSink& sink) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return skip(path, "skipped: cannot be read");
    mail::MboxReader reader(in, kMaxMboxMessage);
    std::uint64_t n = 0;
    while (auto entry = reader.next()) {
      const std::string item = path + ": message " + std::to_string(++n);
      if (entry->cut) {
        report_.warning(code::kNotMailFile, "a message longer than 128 MiB is cut there", item);
      }
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(entry->text.data()), entry->text.size());
      auto message = mail::read_eml(bytes);
      if (!message) {
        skip(item, "skipped: " + message.error().message);
        continue;
      }
      sink(std::move(*message), item);
    }
    if (in.bad()) skip(path, "skipped: the rest cannot be read");
  }

  RunReport& report_;
};

logical::Properties named(std::string_view name, std::optional<std::string_view> container_class) {
  logical::Properties props;
  mail::PropertyBag bag(props);
  bag.text(tag::kDisplayName, name);
  if (container_class) bag.text(kPidTagContainerClass, *container_class);
  return props;
}

}  // namespace

void run_import(RunContext& run) {
  RunReport& report = run.report;
  const std::string& out_path = *run.command.option("out");
  const std::string* name_option = run.command.option("name");
  const std::string store_name = name_option && !name_option->empty() ? *name_option : stem_of(out_path);

  if (run.command.dry_run && !record_inputs(run, run.command.inputs)) return;
  std::optional<PendingOutput> pending =
      run.command.dry_run ? std::nullopt : prepare_output(run, run.command.inputs, out_path);
  if (!run.command.dry_run && !pending) return;

  run.progress.stage("finding mail files", 0, 0);
  std::vector<std::string> leave_out{out_path};
  if (pending) leave_out.push_back(pending->partial_path());
  const ImportSources sources = find_import_sources(run.command.inputs, leave_out);
  for (const SkippedSource& s : sources.skipped) {
    report.warning(code::kNotMailFile, s.reason, s.path);
    ++report.counts.skipped;
  }

  // The plan the driver proves the output by: one planned folder a source
  // folder, in the same order, and its messages as they were written.
  CopyPlan plan;
  plan.out = out_path;
  for (const SourceFolder& f : sources.folders) {
    PlannedFolder planned;
    planned.path = f.path;
    planned.parent = f.parent == SIZE_MAX ? kTop : f.parent;
    planned.properties = named(f.name, "IPF.Note");
    plan.folders.push_back(std::move(planned));
  }
  WrittenPlan written;
  written.open_options = make_open_options();

  std::optional<writer::StoreWriter> store;
  std::optional<Issue> write_error;
  if (pending) {
    writer::StoreOptions options;
    options.store = named(store_name, std::nullopt);
    auto created = writer::StoreWriter::create(pending->partial_path(), std::move(options));
    if (!created) {
      report.errors.push_back(write_failure(out_path, created.error().to_string()));
      return;
    }
    store.emplace(std::move(*created));
    if (auto log = WrittenMessages::create(pending->partial_path())) {
      written.messages = std::move(*log);
    } else {
      report.errors.push_back(write_failure(out_path, log.error().to_string()));
      return;
    }
    for (std::size_t i = 0; i < plan.folders.size() && !write_error; ++i) {
      const PlannedFolder& f = plan.folders[i];
      const std::uint32_t parent = f.parent == kTop ? store->ipm_subtree() : written.folders[f.parent];
      auto added = store->add_folder(parent, *f.properties);
      if (!added) {
        write_error = write_failure(out_path, added.error().to_string());
      } else {
        written.folders.push_back(*added);
      }
    }
  }

  StoreNames names;
  nlohmann::json imported = nlohmann::json::array();
  Reader reader(report);
  std::uint64_t message_number = 0;
  for (std::size_t i = 0; i < sources.files.size() && !write_error; ++i) {
    run.progress.stage("reading mail files", i, sources.files.size());
    const MailSource& source = sources.files[i];
    reader.read(source, [&](mail::ImportedMessage message, const std::string& item) {
      ++report.counts.input_items;
      if (write_error) return;
      if (store) {
        LogicalTree tree = message_tree(std::move(message), names);
        const TreeDigest digest = comparable_digest(tree);
        auto added = store->add_message(written.folders[source.folder], std::move(tree));
        if (!added) {
          if (std::holds_alternative<writer_err::Failed>(added.error().kind())) {
            write_error = write_failure(out_path, added.error().to_string());
          } else {
            report.warning(code::kMessageNotCopied,
                           "the message cannot be copied into the new PST: " + added.error().to_string(), item);
            ++report.counts.failed;
          }
          return;
        }
        if (auto logged = written.messages.add({static_cast<std::uint32_t>(source.folder), *added, digest}); !logged) {
          write_error = write_failure(out_path, logged.error().to_string());
          return;
        }
      }
      plan.folders[source.folder].messages.push_back({0, static_cast<std::uint32_t>(message_number++)});
      imported.push_back({{"folder", sources.folders[source.folder].path}});
    });
  }
  run.progress.stage("reading mail files", sources.files.size(), sources.files.size());
  report.details = {{"imported", std::move(imported)}, {"folders", sources.folders.size()}};
  if (write_error) {
    report.errors.push_back(std::move(*write_error));
    return;
  }
  if (!store) {
    report.counts.output_items = plan.message_count();
    return;
  }

  if (auto set = store->set_name_to_id_map(names.map_properties()); !set) {
    report.errors.push_back(write_failure(out_path, set.error().to_string()));
    return;
  }
  run.progress.stage("writing the index", 0, 1);
  auto finished = store->finish();
  if (!finished) {
    report.errors.push_back(write_failure(out_path, finished.error().to_string()));
    return;
  }
  written.written = *finished;
  store.reset();
  const InputSource none[] = {{std::string(), make_open_options()}};
  prove_and_commit(plan, written, none, *pending, run.progress, report);
}

}  // namespace pst::engine
