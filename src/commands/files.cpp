#include "commands/files.h"

#include <filesystem>
#include <system_error>

#include "commands/app.h"
#include "commands/args.h"
#include "commands/paths.h"
#include "quellbox/file_uri.h"

namespace quellbox::commands {
namespace {

// Relative paths are taken against the current folder, as the desktop would.
Outcome<std::filesystem::path> absolute_path(const std::string& path) {
  if (path.empty()) return tl::unexpected(std::string("No such file or directory: the path is empty"));
  if (!names_a_file(path))
    return tl::unexpected(std::string("No such file or directory: the path holds a NUL character"));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return tl::unexpected(ec.message());
  return absolute;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat_path(path, st);
}

// Reads `path`, makes it absolute and hands it to `open` with the desktop's
// opener; the opener's failure text goes to the page as it stands.
template <class Open>
void with_absolute_path(CommandCall& call, Open open) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  auto absolute = absolute_path(path);
  if (!absolute) return call.reject(absolute.error());
  call.settle(open(call.app->desktop().opener, *absolute));
}

}  // namespace

void open_path(CommandCall& call) {
  // Always a file:// URI: a path such as "https:x" or "-x" stays a file.
  with_absolute_path(call,
                     [](auto& opener, const std::filesystem::path& path) { return opener.open_file(file_uri(path)); });
}

void reveal(CommandCall& call) {
  with_absolute_path(call, [](auto& opener, const std::filesystem::path& path) { return opener.reveal(path); });
}

bool path_or_partial_exists(const std::string& path) { return exists(path) || exists(path + ".partial"); }

std::string free_output_path(const std::string& path) {
  if (!path_or_partial_exists(path)) return path;
  std::string_view name = file_name(path).value_or(std::string_view());
  std::string_view stem = name;
  std::string suffix;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = std::string(name.substr(dot));
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = with_file_name(path, std::string(stem) + " (" + std::to_string(n) + ")" + suffix);
    if (!path_or_partial_exists(candidate)) return candidate;
  }
  return path;
}

void free_path(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  call.resolve(free_output_path(path));
}

}  // namespace quellbox::commands
