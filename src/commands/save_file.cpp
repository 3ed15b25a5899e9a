#include "commands/save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "commands/data_dir.h"
#include "commands/paths.h"
#include "support/ascii.h"

namespace quellbox::commands {
namespace {

constexpr std::string_view kNotPlain = "Could not save: the chosen path is not a plain file";

std::string could_not_save(int error) { return "Could not save: " + std::generic_category().message(error); }

// A name of fixed length, so that a long target name cannot make the
// temporary one too long for the folder.
std::string temporary_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t bits = random();
  std::string name = ".quellbox-save-";
  for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(support::hex_digit(bits & 0xF));
  name.append(".tmp");
  return name;
}

// Creates a new file beside the target, mode 0666 before the umask, as a
// plain create would make it.
int create_beside(const std::filesystem::path& folder, std::filesystem::path& temporary) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = folder / temporary_name();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// The file a link names, so the link stays and its file is replaced.
std::filesystem::path resolve_link(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : real;
}

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string clean_file_name(std::string_view name) {
  const std::string text = path_text(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      const char32_t c = lead;
      out.push_back(is_forbidden_filename_char(c) || is_control(c) ? '_' : text[i]);
      ++i;
      continue;
    }
    // Valid UTF-8 from here on; U+0080..U+009F are C2 80..C2 9F.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

Outcome<> save_file_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target = resolve_link(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // Only a plain file is ever replaced: renaming over a device, a pipe or a
  // socket would swap the node for a plain file and answer as if it had
  // been written to.
  if (struct stat there{}; ::stat(target.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
    if (S_ISDIR(there.st_mode)) return failure(could_not_save(EISDIR));
    return failure(std::string(kNotPlain));
  }

  // A file that may not be written stays as it is, as with writing it in place.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
    return failure(could_not_save(errno));
  }

  std::filesystem::path temporary;
  int fd = create_beside(folder, temporary);
  if (fd < 0) return failure(could_not_save(errno));

  int error = write_all(fd, bytes);
  if (error == 0) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);
    if (::fsync(fd) != 0) error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    (void)::unlink(temporary.c_str());
    return failure(could_not_save(error));
  }
  return {};
}

}  // namespace quellbox::commands
