#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/texts.hpp>

#include "local/fd.hpp"

namespace zorva::s3 {

namespace {
std::string sys_error(int e) { return std::strerror(e); }

std::string random_hex() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

Result<FileFacts> file_facts(const std::string& path) {
  struct stat st {};
  // The system's error number goes with the text, for a local failure's fault.
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    return fail(sys_error(e), e);
  }
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? fail("Is a directory", EISDIR) : fail("not a regular file");
  FileFacts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    f.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return f;
}

boost::asio::awaitable<Result<std::string>> read_at(std::string path, std::uint64_t offset, std::uint64_t length) {
  co_return co_await rt::run_blocking([&]() -> Result<std::string> {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      return fail(sys_error(e), e);
    }
    std::string buf(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd.get(), buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        return fail(sys_error(e), e);
      }
      if (n == 0) return fail("unexpected end of file");
      got += static_cast<std::uint64_t>(n);
    }
    return buf;
  });
}

Result<std::shared_ptr<PartFile>> PartFile::create(const core::DownloadTarget& destination, std::uint64_t size) {
  const std::string name = destination.below.filename().string();
  // Hidden, beside the target so that the rename stays on one file system.
  const std::string temp = "." + name + ".zorva-part-" + random_hex();
  auto made = core::DownloadFile::create(destination, temp, size, 0644);
  const std::string dest = destination.path().string();
  // A failure of this machine's folder: class Io, whatever its path holds.
  if (!made) {
    const core::DownloadFailure& f = made.error();
    if (f.link()) return core::fail_local(f.text(), f.fault());
    LocalFault fault = f.fault();
    if (f.step == core::DownloadFailure::Step::Allocate) {
      fault.path = dest;
      return core::fail_local("allocate " + dest + ": " + f.reason(), fault);
    }
    return core::fail_local(std::string(texts::kCreate) + f.path.string() + ": " + f.reason(), fault);
  }
  std::shared_ptr<PartFile> out(new PartFile());
  out->file_ = std::move(*made);
  out->destination_ = dest;
  return out;
}

boost::asio::awaitable<Status> PartFile::write_at(std::uint64_t offset, std::string bytes) {
  const core::DownloadFile* file = file_.get();
  co_return co_await rt::run_blocking([&]() -> Status {
    if (auto st = file->write_at(bytes.data(), bytes.size(), offset); !st) {
      LocalFault fault = st.error().fault();
      fault.path = destination_;
      return core::fail_local(st.error().reason(), fault);
    }
    return {};
  });
}

Status PartFile::commit() {
  auto st = file_->commit();
  if (st) return {};
  const core::DownloadFailure& f = st.error();
  LocalFault fault = f.fault();
  if (f.link()) return core::fail_local(f.text(), fault);
  fault.path = destination_;
  if (f.step == core::DownloadFailure::Step::Flush)
    return core::fail_local(std::string(texts::kFlush) + destination_ + ": " + f.reason(), fault);
  return core::fail_local(std::string(texts::kRename) + destination_ + ": " + f.reason(), fault);
}

}  // namespace zorva::s3
