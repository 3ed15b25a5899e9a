// Random message sets written by the PST writer and read back: every set
// gives a file the integrity check passes without a note, and every message
// reads back equal to what was written.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../tests/writer/random_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "writer-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  const std::string failure = pst::writer::testing::random_round_trip({data, size}, dir);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
