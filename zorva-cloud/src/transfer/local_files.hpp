// The local file steps of the transfers, all blocking (callers run them on
// the blocking pool or the HTTP driver's thread). Errors carry the system's
// text.
#pragma once

#include <zorva/cloud/transfer.hpp>

#include <filesystem>
#include <memory>

namespace zorva::cloud {

struct OpenedUpload {
  std::shared_ptr<PositionalFile> file;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds, 0 before 1970
};
Result<OpenedUpload> open_for_upload(const std::filesystem::path& path);

// Creates the parent folder of `path` with its ancestors (nothing for a bare
// name). The error is "create <parent>: <text>".
Status create_parent(const std::filesystem::path& path);
// A new or truncated file for writing, never through a symbolic link at the
// last component. The error is "create <path>: <text>".
Result<std::shared_ptr<PositionalFile>> create_for_write(const std::filesystem::path& path,
                                                         const std::string& display_name);
// fsync; the system's text.
Status flush_file(const PositionalFile& file);
// Renames `from` onto `to`; the error is "rename <from> → <to>: <text>".
Status rename_onto(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_quietly(const std::filesystem::path& path);

std::string system_text(int err);

}  // namespace zorva::cloud
