// An archive read back through libzip, an entry at a time, each handed over
// before the next is read: the independent reader beside our own scanner
// (zip_scan.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace pst::mail {

// Every entry of an archive in order, each read as a stream (its CRC
// checked at its end); a folder entry too. A stream that fails sets its
// badbit.
[[nodiscard]] tl::expected<void, std::string> read_zip_streams(
    const std::filesystem::path& path, const std::function<void(const std::string& name, std::istream& in)>& entry);

// Every entry of an archive in order, each read whole.
[[nodiscard]] tl::expected<void, std::string> read_zip_entries(
    const std::filesystem::path& path,
    const std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)>& entry);

}  // namespace pst::mail
