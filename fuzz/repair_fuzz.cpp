// repair's scan and run from arbitrary bytes, seeded with builder stores and
// the real sample files. Every input must end in a report; an output the run
// keeps must have passed every check, and the input file must be unchanged.
// A crash, sanitizer report, hang or runaway allocation is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/run/operations.h"

namespace {

namespace fs = std::filesystem;
using namespace pst::engine;

void require(bool holds) {
  if (!holds) std::abort();
}

// The run's scratch folder, gone again when the fuzzer exits at its time
// or run limit.
struct WorkDir {
  fs::path path = fs::temp_directory_path() / ("quellbox-repair-fuzz-" + std::to_string(::getpid()));
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

RunReport repair(const std::string& in, const std::string* out) {
  Command command;
  command.op = "repair";
  command.inputs = {in};
  if (out) command.options["out"] = *out;
  Progress progress("repair", ProgressForm::none);
  RunReport report;
  report.op = "repair";
  RunContext run{command, {}, progress, report};
  run_operation(run);
  return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = (work_dir() / "in.pst").string();
  const std::string out = (work_dir() / "out.pst").string();
  std::error_code ec;
  fs::remove(out, ec);
  {
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const RunReport scan = repair(in, nullptr);
  require(scan.outputs.empty());
  require(!scan.errors.empty() || scan.details.contains("counts"));
  const RunReport run = repair(in, &out);
  if (!run.outputs.empty()) {
    require(run.errors.empty());
    require(run.checks.size() == 4);
    for (const CheckRecord& check : run.checks) require(check.ran && check.passed);
    require(fs::exists(out));
  } else {
    require(!fs::exists(out));
  }
  require(!fs::exists(out + ".partial"));
  std::ifstream back(in, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(back)), {});
  require(bytes.size() == size && std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const char*>(data)));
  return 0;
}
