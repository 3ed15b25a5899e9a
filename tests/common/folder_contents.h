// What a folder holds, as the tests that prove a run touched nothing but its
// own files compare it before and after: each name with what stands there.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace quellbox::testing {

// A link by its target, a folder as "folder", a small file by its bytes (so a
// test can name what it wrote), a larger one by its size and a digest.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      out[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "folder";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      out[name] = bytes.size() <= 64 ? bytes
                                     : std::to_string(bytes.size()) + " bytes, hash " +
                                           std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& [name, what] : folder_contents(folder)) out.insert(name);
  return out;
}

}  // namespace quellbox::testing
