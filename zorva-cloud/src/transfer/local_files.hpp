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

std::string system_text(int err);

}  // namespace zorva::cloud
