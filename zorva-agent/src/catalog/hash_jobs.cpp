#include <zorva/agent/hosted_files.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <sys/stat.h>

namespace zorva::agent {

namespace {

unsigned processors() {
  const unsigned p = std::thread::hardware_concurrency();
  return p == 0 ? 4 : p;
}

// Process-wide bound on files hashed at once: each holds a 64 MiB buffer, and
// several jobs (one per request) may run together.
class HashSlots {
 public:
  explicit HashSlots(unsigned n) : free_(n) {}
  void acquire() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lk(m_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned free_;
};

HashSlots& hash_slots() {
  static HashSlots slots(processors());
  return slots;
}

struct Queue {
  std::mutex m;
  std::deque<HashItem> items;
  unsigned threads_per_file = 1;  // the processors left to each worker
  std::mutex errors_m;
  std::vector<std::string> errors;
};

std::int64_t estimate_ms(std::uint64_t total, double elapsed, std::uint64_t size) {
  const double rate = static_cast<double>(total) / elapsed;
  double remaining = static_cast<double>(size) - static_cast<double>(total);
  if (remaining < 1) remaining = 0;
  const double est = std::round(remaining / rate * 1000.0);
  if (std::isnan(est)) return 0;
  if (est >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(est);
}

void hash_one(const HashItem& item, HostedFiles& hosted, Queue& q) {
  auto info = hosted.pending_info(item.id);
  if (!info) return;  // removed meanwhile, or already ready
  const auto start = std::chrono::steady_clock::now();
  auto last_raise = start;
  const std::uint64_t chunk_size = chunk_size_for(info->size);
  auto note = [&](std::string text) {
    std::lock_guard lk(q.errors_m);
    q.errors.push_back(std::move(text));
  };
  // The stamp before the first byte is read: a write from then on moves it,
  // and the source then refuses to send the bytes this hash does not cover.
  struct stat st {};
  if (::stat(item.path.c_str(), &st) != 0) return note(fmt::format("manifest {}: {}", item.path, std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != info->size) {
    // The file is offered with the size it had when it was picked; a file
    // that changed since stays pending rather than being offered as
    // something else.
    return note(fmt::format("manifest {}: {}", item.path, core::integrity_texts::kFileChanged));
  }
  auto on_progress = [&](std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (total > 0 && elapsed > 0.2) info->eta_ms->store(estimate_ms(total, elapsed, info->size));
    if (now - last_raise >= std::chrono::milliseconds(500)) {
      hosted.raise_generation();
      last_raise = now;
    }
  };
  // Chunk by chunk: the chaining values let a receiver check chunks it
  // pulls from a web seed, and spare the lanes hashing them again.
  hash_slots().acquire();
  auto hashed = hash_file_chunks(item.path, size, chunk_size, on_progress, q.threads_per_file);
  hash_slots().release();
  if (!hashed) return note(fmt::format("manifest {}: {}", item.path, hashed.error().text));
  FileManifest m;
  m.name = file_name_of(item.path);
  m.size = static_cast<std::int64_t>(size);
  m.chunk_size = static_cast<std::int64_t>(chunk_size);
  m.chunk_count = static_cast<std::int64_t>(chunk_count_for(size, chunk_size));
  m.root_hash = hashed->root;
  m.rel_path = info->rel_path;
  auto src = open_chunk_source(item.path, std::move(m), std::move(hashed->cv_layer), stamp_of(st));
  if (!src) return note(fmt::format("open {}: {}", item.path, src.error().text));
  hosted.make_ready(item.id, std::move(*src));
}

// How often a file that moved is hashed again before it is taken off the
// list: one written to all the time never holds still for a hash.
constexpr int kRehashTries = 3;

// The source of the file `was` reads, hashed again as it is now; an error
// when it is gone, no longer a regular file, too large to offer, or moved
// during each of the tries.
Result<std::shared_ptr<const FileSource>> hash_again(const FileSource& was) {
  Error last("");
  for (int attempt = 0; attempt < kRehashTries; ++attempt) {
    struct stat st {};
    if (::stat(was.path.c_str(), &st) != 0) return fail(fmt::format("{}: {}", was.path, std::strerror(errno)), errno);
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", was.path), EINVAL);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxOfferedFileSize) return fail(fmt::format("{}: larger than 16 TiB", was.path), EFBIG);
    const std::uint64_t chunk_size = chunk_size_for(size);
    hash_slots().acquire();
    auto hashed = hash_file_chunks(was.path, size, chunk_size, {}, processors());
    hash_slots().release();
    if (!hashed) {
      last = std::move(hashed).error();
      continue;
    }
    FileManifest m = was.manifest;
    m.size = static_cast<std::int64_t>(size);
    m.chunk_size = static_cast<std::int64_t>(chunk_size);
    m.chunk_count = static_cast<std::int64_t>(chunk_count_for(size, chunk_size));
    m.root_hash = hashed->root;
    m.pending = false;
    m.hash_eta_ms = 0;
    auto src = open_chunk_source(was.path, std::move(m), std::move(hashed->cv_layer), stamp_of(st));
    if (src) return src;
    last = std::move(src).error();
  }
  return unexpected(std::move(last));
}

}  // namespace

std::vector<MovedSource> rehash_moved_sources(const std::shared_ptr<HostedFiles>& hosted) {
  const auto ready = hosted->ready_sources();
  // -1: not watched or unmoved; 0: moved, no regular file there any more;
  // 1: moved, a regular file (written, cut, grown or replaced).
  std::vector<signed char> moved(ready.size(), -1);
  file_pass(ready.size(), [&](std::size_t i) {
    const FileSource& src = *ready[i].source;
    if (!src.hashed) return true;
    struct stat st {};
    if (::stat(src.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      moved[i] = 0;
    else if (stamp_of(st) != *src.hashed)
      moved[i] = 1;
    return true;
  });
  std::vector<MovedSource> out;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (moved[i] < 0) continue;
    const auto& [id, was] = ready[i];
    MovedSource m{id, was->manifest, std::nullopt};
    if (moved[i] > 0) {
      auto again = hash_again(*was);
      if (again) {
        m.now = (*again)->manifest;
        (void)hosted->replace_ready(id, was, std::move(*again));
        out.push_back(std::move(m));
        continue;
      }
      // Still there, but not to be offered as it is: told by its size now.
      struct stat st {};
      if (::stat(was->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        m.now = was->manifest;
        m.now->size = static_cast<std::int64_t>(st.st_size);
      }
    }
    (void)hosted->replace_ready(id, was, nullptr);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> hash_pending_files(const std::vector<HashItem>& items,
                                            const std::shared_ptr<HostedFiles>& hosted) {
  if (items.empty()) return {};
  Queue q;
  q.items.assign(items.begin(), items.end());
  const std::size_t workers = std::min<std::size_t>(items.size(), processors());
  // A few large files keep every processor busy with their chunks.
  q.threads_per_file = std::max(1u, processors() / static_cast<unsigned>(std::max<std::size_t>(workers, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    threads.emplace_back([&q, &hosted] {
      for (;;) {
        HashItem item;
        {
          std::lock_guard lk(q.m);
          if (q.items.empty()) return;
          item = std::move(q.items.front());
          q.items.pop_front();
        }
        hash_one(item, *hosted, q);
      }
    });
  for (auto& t : threads) t.join();
  return std::move(q.errors);
}

}  // namespace zorva::agent
