#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <zorva/core/rt.hpp>
#include <zorva/s3/texts.hpp>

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
  if (::stat(path.c_str(), &st) != 0) return fail(sys_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
  FileFacts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    f.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return f;
}

boost::asio::awaitable<Result<std::string>> read_at(std::string path, std::uint64_t offset, std::uint64_t length) {
  co_return co_await rt::run_blocking([&]() -> Result<std::string> {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(sys_error(errno));
    std::string buf(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd.get(), buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sys_error(errno));
      if (n == 0) return fail("unexpected end of file");
      got += static_cast<std::uint64_t>(n);
    }
    return buf;
  });
}

Result<std::shared_ptr<PartFile>> PartFile::create(const std::string& destination, std::uint64_t size) {
  namespace fs = std::filesystem;
  fs::path dest(destination);
  fs::path parent = dest.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(std::string(texts::kCreate) + parent.string() + ": " + ec.message());
  }
  std::shared_ptr<PartFile> f(new PartFile());
  f->destination_ = destination;
  // Hidden, beside the target so that the rename stays on one file system.
  f->temp_ = (parent / ("." + dest.filename().string() + ".zorva-part-" + random_hex())).string();
  f->fd_ = Fd(::open(f->temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!f->fd_) return fail(std::string(texts::kCreate) + destination + ": " + sys_error(errno));
  if (::ftruncate(f->fd_.get(), static_cast<off_t>(size)) != 0)
    return fail("allocate " + destination + ": " + sys_error(errno));
  return f;
}

PartFile::~PartFile() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

boost::asio::awaitable<Status> PartFile::write_at(std::uint64_t offset, std::string bytes) {
  int fd = fd_.get();
  co_return co_await rt::run_blocking([&]() -> Status {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sys_error(errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  });
}

Status PartFile::commit() {
  if (::fsync(fd_.get()) != 0) return fail(std::string(texts::kFlush) + destination_ + ": " + sys_error(errno));
  fd_.reset();
  if (::rename(temp_.c_str(), destination_.c_str()) != 0)
    return fail(std::string(texts::kRename) + destination_ + ": " + sys_error(errno));
  committed_ = true;
  return {};
}

}  // namespace zorva::s3
