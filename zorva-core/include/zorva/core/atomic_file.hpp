// Whole-file reads and crash-safe whole-file replacement for local state.
//
// Writes go to a unique temporary file in the target's folder, created with
// O_EXCL|O_NOFOLLOW and the given mode, flushed to stable storage, then renamed
// over the target, so readers see either the old or the new content and a
// planted symlink is never followed. All calls block.
#pragma once

#include <zorva/core/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zorva::core {

// Text of a system error number, as shown to the user after "<operation>: ".
std::string system_error_text(int err);

// Why an atomic write failed: writing the temporary file (`temp_path` names it)
// or renaming it over the target. `error` is the errno value.
struct AtomicWriteFailure {
  enum class Step { Write, Rename };
  Step step = Step::Write;
  std::filesystem::path temp_path;
  int error = 0;
};

// Replaces `target` with `bytes`. The temporary file is named after the
// target's file name, then `temp_suffix`, then a random tail; it is removed
// again when the write fails.
Expected<void, AtomicWriteFailure> write_file_atomic(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     std::string_view temp_suffix = ".zvtmp",
                                                     mode_t mode = 0600);

// Reads a whole file. Returns the bytes, or nothing with `err` set to the
// errno value (ENOENT when the file does not exist).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int& err);

// Creates `dir` and its missing parents with mode 0700 (folders that already
// exist are left as they are). Returns 0 or the errno value.
int make_private_dirs(const std::filesystem::path& dir);

}  // namespace zorva::core
