/*
 * Reads and writes files at explicit offsets, opens a file for upload with its size and
 * modification time, and gathers the regular files of a folder tree. The opened file is a shared
 * PositionalFile whose descriptor closes with its last owner. Each read and write names its own
 * offset, so several parts can use one descriptor without moving a common file position.
 */
#include "transfer/local_files.hpp"

#include <zorva/cloud/texts.hpp>
#include <zorva/core/error_kind.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::cloud {

std::string system_text(int err) { return std::strerror(err); }

PositionalFile::~PositionalFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than `len`, and 0 at the end of the file, so a caller that needs a full
// buffer has to loop.
Result<std::size_t> PositionalFile::read_at(char* buf, std::size_t len, std::uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_text(errno));
  }
}

// Carries on after a short write: if 6 of 10 bytes go out, the next pwrite sends 4 from `buf + 6`
// at `offset + 6`.
Status PositionalFile::write_all_at(const char* buf, std::size_t len, std::uint64_t offset) const {
  std::size_t k = 0;
  while (k < len) {
    const ssize_t n = ::pwrite(fd_, buf + k, len - k, static_cast<off_t>(offset + k));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    k += static_cast<std::size_t>(n);
  }
  return {};
}

rt::Awaitable<Result<std::string>> read_upload_chunk(std::shared_ptr<PositionalFile> source, std::uint64_t offset,
                                                     std::uint64_t length) {
  if (length == 0) co_return std::string();
  // The lambda holds its own share of the source, which keeps the descriptor open while the read
  // runs.
  auto read = [source, offset, length]() -> Result<std::string> {
    std::string buf(static_cast<std::size_t>(length), '\0');
    std::size_t k = 0;
    while (k < buf.size()) {
      auto got = source->read_at(buf.data() + k, buf.size() - k, offset + k);
      if (!got) return unexpected(got.error());
      // The file ended before `length` bytes; going on would pass off the buffer's zero fill as
      // content.
      if (*got == 0) return fail(std::string(texts::kShortRead));
      k += *got;
    }
    return buf;
  };
  co_return co_await rt::run_blocking(std::move(read));
}

Result<OpenedUpload> open_for_upload(const std::filesystem::path& path) {
  // The system's error number goes with the text, for a local failure's fault.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, as building the text may change errno.
    const int e = errno;
    return fail(system_text(e), e);
  }
  // From here the object owns `fd`, so the failure returns below close it.
  auto file = std::make_shared<PositionalFile>(fd, path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return fail(system_text(e), e);
  }
  // A read-only open succeeds on a folder, so it is refused here.
  if (S_ISDIR(st.st_mode)) return fail(system_text(EISDIR), EISDIR);
  OpenedUpload o;
  o.file = std::move(file);
  o.size = static_cast<std::uint64_t>(st.st_size);
  o.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return o;
}

// Walks depth first; with an empty prefix, c.txt in subfolder b is listed as "b/c.txt". After a
// failure `out` keeps what was already found.
Status collect_upload_files(const std::filesystem::path& dir, const std::string& prefix, std::vector<LocalFile>& out) {
  // A failure of this machine's folder, with the item and its error number.
  const auto failed = [](const std::error_code& ec, const std::filesystem::path& item) {
    return core::fail_local(ec.message(), LocalFault{LocalFault::Step::Read, item.string(), ec.value()});
  };
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return failed(ec, dir);
  for (; it != end; it.increment(ec)) {
    if (ec) return failed(ec, dir);
    const std::filesystem::directory_entry& e = *it;
    // Looks at the entry itself, not a link's target, so links are skipped and cannot lead the
    // walk in circles.
    const std::filesystem::file_status ls = e.symlink_status(ec);
    if (ec) return failed(ec, e.path());
    if (std::filesystem::is_symlink(ls)) continue;
    const std::string name = e.path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (std::filesystem::is_directory(ls)) {
      if (auto st = collect_upload_files(e.path(), rel, out); !st) return st;
    } else if (std::filesystem::is_regular_file(ls)) {
      const std::uintmax_t size = e.file_size(ec);
      if (ec) return failed(ec, e.path());
      out.push_back(LocalFile{e.path(), rel, static_cast<std::uint64_t>(size)});
    }
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before its own
  // check.
  if (ec) return failed(ec, dir);
  return {};
}

}  // namespace zorva::cloud
