#include "viewer/opening.h"

#include <memory>
#include <system_error>
#include <utility>

#include "commands/paths.h"
#include "pst/format/messaging/store.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/reader/file.h"
#include "viewer/folders.h"

namespace quellbox::viewer {
namespace {

// Steps that a `PstError` may end; its text goes behind "cannot open this file: ".
pst::Result<OpenedFile> read_store(pst::FileSource source, const pst::OpenOptions& options) {
  const std::uint64_t size = source.len();
  auto file = pst::PstFile::open(std::make_unique<pst::FileSource>(std::move(source)), options);
  if (!file) return tl::unexpected(std::move(file.error()));

  // Store node, password, IPM subtree and the folder walk. The walk's
  // findings are for the check; the viewer shows the tree as it stands.
  auto read = pst::read_message_store(*file);
  if (!read) return tl::unexpected(std::move(read.error()));

  std::unordered_map<std::uint32_t, bool> folder_map;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> contents;
  std::vector<pst::ViewFolder> folders;
  folders.reserve(read->folders.size());
  for (auto& child : read->folders) folders.push_back(build_folder_node(child, folder_map, contents));

  OpenAnswer answer{read->name, size, read->wastebasket, folders};
  OpenStore store{
      .file = std::move(*file),
      .size = size,
      .options = options,
      .store_name = std::move(read->name),
      .wastebasket = read->wastebasket,
      .folders = std::move(folders),
      .folder_map = std::move(folder_map),
      .listing_cache = {},
      .contents = std::move(contents),
      .unchecked = {},
  };
  return OpenedFile{std::move(store), std::move(answer)};
}

}  // namespace

Outcome<OpenedFile> open_viewer_file(const std::string& path, const std::optional<std::string>& password) {
  const std::string_view cannot_read = "Cannot read the file: ";
  if (!commands::names_a_file(path)) {
    return tl::unexpected(std::string(cannot_read) +
                          std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  auto source = pst::FileSource::open(path);
  if (!source) return tl::unexpected(std::string(cannot_read) + source.error().message());
  const pst::OpenOptions options = pst::make_open_options(password);
  auto opened = read_store(std::move(*source), options);
  if (!opened)
    return tl::unexpected(pst::ViewerError(pst::ViewerError::CannotOpen{opened.error().to_string()}).to_string());
  return std::move(*opened);
}

commands::Answer open_answer_json(const OpenAnswer& answer) {
  commands::Answer out = commands::Answer::object();
  out["store_name"] = answer.store_name;
  out["size_bytes"] = answer.size_bytes;
  out["wastebasket"] = answer.wastebasket;
  out["folders"] = serialize_view_folders(answer.folders);
  return out;
}

}  // namespace quellbox::viewer
