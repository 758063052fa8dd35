#include "receive_file_parts.hpp"

#include <zorva/core/console_lines.hpp>
#include <zorva/core/rt.hpp>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::agent {

namespace {

// `n` bytes of `fd` at `offset` into `out`; false when they cannot all be read.
bool read_exactly(int fd, std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint64_t n) {
  out.resize(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::vector<std::uint64_t> seed_from_local_copy(const std::filesystem::path& local, const signal::FileManifest& m,
                                                const std::vector<core::Hash>& expected_cvs, PartialFile& partial,
                                                ResumeJournal& journal) {
  std::vector<std::uint64_t> seeded;
  // Only a regular file is read: a folder, a link, and a named pipe, socket
  // or device (which an open could wait on for good, or act on) are not
  // opened at all, and the open does not wait on a pipe put there since the
  // look (O_NONBLOCK), which the look at what it opened then finds.
  struct stat st {};
  if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return seeded;
  const int fd = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return seeded;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return seeded;
  const auto local_len = static_cast<std::uint64_t>(opened.st_size);
  const auto cs = static_cast<std::uint64_t>(m.chunk_size);
  std::vector<std::uint8_t> bytes;
  for (std::int64_t k = 0; k < m.chunk_count && static_cast<std::size_t>(k) < expected_cvs.size(); ++k) {
    if (journal.chunk_is_done(k)) continue;
    std::uint64_t off = static_cast<std::uint64_t>(k) * cs;
    std::uint64_t n = k == m.chunk_count - 1 ? static_cast<std::uint64_t>(m.size) - off : cs;
    if (local_len < off + n) continue;
    if (!read_exactly(fd, bytes, off, n)) continue;
    if (!core::hash_equal(core::chunk_cv(bytes, off), expected_cvs[static_cast<std::size_t>(k)])) continue;
    if (!write_all_at(*partial.file, bytes, off)) continue;
    if (!journal.mark_chunk_done(k)) continue;
    seeded.push_back(static_cast<std::uint64_t>(k));
  }
  if (!seeded.empty()) (void)journal.flush();
  return seeded;
}

// Chunks already on this disk (only with an expected CV layer).
rt::Awaitable<std::vector<std::uint64_t>> seed_from_local(ReceiveFileArgs& a, const RelPath& comps,
                                                          const ReceiveStart& s) {
  std::vector<std::uint64_t> seeded;
  if (!a.cv_layer) co_return seeded;
  const auto& m = a.manifest;
  auto seed = [local = a.sink->final_path(comps), m, layer = a.cv_layer, partial = s.partial, journal = s.journal] {
    return seed_from_local_copy(local, m, *layer, *partial, *journal);
  };
  try {
    seeded = co_await rt::run_blocking(std::move(seed));
  } catch (...) {
    seeded.clear();
  }
  if (!seeded.empty())
    core::console_printf(stderr,
                         "[receiver] content-addressed skip: seeded %zu/%lld chunk(s) of %s from a local copy\n",
                         seeded.size(), static_cast<long long>(m.chunk_count), m.name.c_str());
  co_return seeded;
}

}  // namespace zorva::agent
