#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

#include "transfer/bounded.hpp"
#include "transfer/file_io.hpp"
#include "transfer/plan.hpp"
#include "transfer/s3_lanes.hpp"

namespace zorva::s3 {

namespace {

namespace fs = std::filesystem;
using Bytes = boost::asio::awaitable<Result<std::string>>;

bool bonded(const StorageBackend& b) { return b.kind == ProviderKind::S3 && !b.local_addrs.empty(); }

Error no_store() { return Error{std::string(texts::kDriveNotConfigured)}; }

// The store a transfer's object bytes go through: the backend's store, or
// its counting view when the transfer counts its bytes in flight (then
// `counted` is that count, which the transfer settles as its steps are
// done; none otherwise).
std::shared_ptr<ObjectStore> bytes_store(const StorageBackend& b, std::shared_ptr<core::InFlightBytes>& counted) {
  counted.reset();
  if (!b.in_flight) return b.store;
  auto view = b.store->counting(b.in_flight);
  if (!view) return b.store;
  counted = b.in_flight;
  return view;
}

Bytes ready_bytes(std::string bytes) { co_return bytes; }

// A failure of a local file, `text` in front of its cause: the cause's fault
// where it made one, else one of `step` on `path` with the cause's system
// error number.
Unexpected<Error> local_failure(std::string text, const Error& cause, LocalFault::Step step,
                                const std::string& path) {
  return core::fail_local(std::move(text), cause.local.value_or(LocalFault{step, path, cause.code}));
}

boost::asio::awaitable<Result<CompletedPart>> store_part(std::shared_ptr<ObjectStore> store, std::string path,
                                                         std::string upload_id, std::uint32_t number, Bytes bytes) {
  auto b = co_await std::move(bytes);
  if (!b) co_return unexpected(b.error());
  auto part = co_await store->multipart_part(path, upload_id, number, std::move(*b));
  if (!part) co_return unexpected(store_error(part.error()));
  co_return *part;
}

boost::asio::awaitable<void> abort_detached(std::shared_ptr<ObjectStore> store, std::string path, std::string id) {
  (void)co_await store->multipart_abort(std::move(path), std::move(id));
}

// A multipart upload of `size` bytes whose part i comes from `bytes_of(i,
// span)`. A failed or cancelled upload is aborted: nothing could resume it.
using BytesOf = std::function<Bytes(ByteSpan)>;
// `parts` carries the parts (the store itself or its counting view, whose
// bytes `counted` settles part by part).
boost::asio::awaitable<Status> store_multipart(std::shared_ptr<ObjectStore> store, std::string path,
                                               std::uint64_t size, std::size_t width, const BytesOf& bytes_of,
                                               const TransferProgress& progress,
                                               std::shared_ptr<ObjectStore> parts = nullptr,
                                               std::shared_ptr<core::InFlightBytes> counted = nullptr) {
  if (!parts) parts = store;
  auto id = co_await store->multipart_start(path);
  if (!id) co_return unexpected(store_error(id.error()));
  auto spans = cut_spans(size, part_size_for(size, kStorePartSize));
  std::vector<CompletedPart> completed;
  std::uint64_t done = 0;
  // A cancel while the parts travel aborts the upload on the store in the
  // background, as a failure does, so no open upload and no stored part
  // stays behind.
  const rt::Executor here = co_await boost::asio::this_coro::executor;
  rt::CleanupOnCancel on_cancel(here, [store, path, id = *id] { return abort_detached(store, path, id); });
  Status st = co_await run_bounded<CompletedPart>(
      spans.size(), width,
      [&](std::size_t i) {
        return store_part(parts, path, *id, static_cast<std::uint32_t>(i + 1), bytes_of(spans[i]));
      },
      [&](std::size_t i, CompletedPart& part) -> Status {
        completed.push_back(std::move(part));
        done += spans[i].length;
        core::settle_in_flight(counted, spans[i].length);
        if (progress) progress(done, size);
        return {};
      });
  if (st) {
    std::sort(completed.begin(), completed.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    auto c = co_await store->multipart_complete(path, *id, std::move(completed));
    if (c) {
      on_cancel.disarm();
      co_return Status{};
    }
    st = unexpected(store_error(c.error()));
  }
  on_cancel.disarm();
  (void)co_await store->multipart_abort(path, *id);
  co_return st;
}

boost::asio::awaitable<Status> store_upload(const StorageBackend& b, std::string local, std::string key,
                                            TransferProgress progress) {
  if (!b.store) co_return unexpected(no_store());
  std::string path = normalize_key(key);
  auto facts = file_facts(local);
  if (!facts)
    co_return local_failure(std::string(texts::kOpen) + local + ": " + facts.error().text, facts.error(), LocalFault::Step::Read, local);
  const std::uint64_t size = facts->size;
  // The size is known before the first byte goes: a row says it at once.
  if (progress) progress(0, size);
  std::shared_ptr<core::InFlightBytes> counted;
  std::shared_ptr<ObjectStore> carrier = bytes_store(b, counted);
  if (size <= kSinglePutLimit) {
    auto bytes = co_await read_at(local, 0, size);
    if (!bytes)
      co_return local_failure(std::string(texts::kRead) + local + ": " + bytes.error().text, bytes.error(), LocalFault::Step::Read, local);
    auto put = co_await carrier->put(path, std::move(*bytes));
    if (!put) co_return unexpected(store_error(put.error()));
    core::settle_in_flight(counted, size);
    if (progress) progress(size, size);
    co_return Status{};
  }
  const BytesOf from_file = [local](ByteSpan s) -> Bytes {
    return [](std::string p, ByteSpan s) -> Bytes {
      auto r = co_await read_at(p, s.start, s.length);
      if (!r) co_return local_failure(std::string(texts::kRead) + p + ": " + r.error().text, r.error(), LocalFault::Step::Read, p);
      co_return std::move(*r);
    }(local, s);
  };
  co_return co_await store_multipart(b.store, path, size, std::max<std::size_t>(b.parallelism, 1), from_file,
                                     progress, carrier, counted);
}

// One range of a download read as it arrives, each chunk written into the
// partial before the next is asked for.
boost::asio::awaitable<Result<std::uint64_t>> store_range(std::shared_ptr<ObjectStore> store, std::string path,
                                                          std::shared_ptr<RangeWriter> writer, std::size_t i) {
  const ByteSpan span = writer->range(i);
  // A store that answers with more or fewer bytes (a server that ignored
  // the range) must not be written at this offset.
  const auto wrong_length = [&](std::uint64_t got) {
    return fail(std::string(texts::kGetRange) + std::to_string(span.start) + "-" + std::to_string(span.last()) + ": " +
                std::string(texts::kWrongLength) + std::to_string(got) + std::string(texts::kWrongLengthMid) +
                std::to_string(span.length));
  };
  auto stream = co_await store->get_range_stream(path, span.start, span.length);
  if (!stream) co_return unexpected(store_error(stream.error()));
  for (;;) {
    auto chunk = co_await (*stream)->next();
    if (!chunk) co_return unexpected(store_error(chunk.error()));
    if (!*chunk) break;
    const std::uint64_t n = (*chunk)->size();
    if (n > writer->rest(i)) co_return wrong_length(writer->held(i) + n);
    if (Status st = co_await writer->write(i, std::move(**chunk)); !st) {
      const std::string temp = writer->file()->temp_path();
      co_return local_failure(std::string(texts::kWrite) + temp + ": " + st.error().text, st.error(),
                              LocalFault::Step::Write, temp);
    }
  }
  if (writer->rest(i) != 0) co_return wrong_length(writer->held(i));
  co_return span.length;
}

}  // namespace

DownloadResume::DownloadResume() = default;
DownloadResume::~DownloadResume() = default;

namespace {

boost::asio::awaitable<Result<core::SavedName>> store_download(const StorageBackend& b, std::string key,
                                                               core::DownloadTarget target, TransferProgress progress,
                                                               std::shared_ptr<DownloadResume> resume) {
  const std::string destination = target.path().string();
  if (!b.store) co_return unexpected(no_store());
  std::string path = normalize_key(key);
  auto meta = co_await b.store->head(path);
  if (!meta) co_return unexpected(store_error(meta.error()));
  const std::uint64_t size = meta->size;
  // What an earlier try kept, when it is of this object as it still is
  // (else it goes, and its partial with it).
  const ObjectVersion of{b.store->server(), path, size, std::to_string(meta->last_modified)};
  auto start = co_await rt::run_blocking([&] { return start_point(resume.get(), of, target); });
  if (!start) co_return unexpected(start.error());
  std::shared_ptr<PartFile> file = std::move(start->file);
  std::vector<ByteSpan> missing = std::move(start->missing);
  std::uint64_t done = start->held;
  if (progress) progress(done, size);
  // A failure hands what the partial holds to `resume`.
  auto keep = [&](std::vector<ByteSpan> still) { keep_partial(resume.get(), of, target, file, std::move(still)); };
  const bool resumed = done > 0;
  if (resumed || (size > kDownloadRangeSize && b.parallelism >= 2)) {
    // Each range asks only for what the partial misses of it, and keeps
    // every byte it brings as it comes.
    std::shared_ptr<core::InFlightBytes> counted;
    std::shared_ptr<ObjectStore> carrier = bytes_store(b, counted);
    auto writer = std::make_shared<RangeWriter>(file, ranges_of(missing, kDownloadRangeSize), size, done, progress,
                                                counted);
    const CloseAtEnd closing(*writer);
    Status st = co_await run_bounded<std::uint64_t>(
        writer->ranges().size(), std::max<std::size_t>(b.parallelism, 1),
        [&](std::size_t i) { return store_range(carrier, path, writer, i); },
        [](std::size_t, std::uint64_t&) -> Status { return {}; });
    if (!st) {
      keep(writer->missing());
      co_return unexpected(std::move(st).error());
    }
  } else {
    auto stream = co_await b.store->get_stream(path);
    if (!stream) {
      keep(std::move(missing));
      co_return unexpected(store_error(stream.error()));
    }
    // Whatever ends the stream early keeps the bytes before it.
    auto rest = [&] { return done < size ? std::vector<ByteSpan>{{done, size - done}} : std::vector<ByteSpan>{}; };
    for (;;) {
      auto chunk = co_await (*stream)->next();
      if (!chunk) {
        keep(rest());
        co_return unexpected(store_error(chunk.error()));
      }
      if (!*chunk) break;
      std::uint64_t n = (*chunk)->size();
      if (done + n > size) break;  // more than the object holds: refused below
      if (Status st = co_await file->write_at(done, std::move(**chunk)); !st) {
        keep(rest());
        co_return local_failure(std::string(texts::kWrite) + destination + ": " + st.error().text, st.error(), LocalFault::Step::Write,
                                destination);
      }
      done += n;
      if (progress) progress(done, size);
    }
    // The object changed while it was read, or the stream was cut.
    if (done != size)
      co_return core::fail_as(core::ErrorCode::IncompleteTransfer, destination + std::string(texts::kReceived) +
                                                            std::to_string(done) + " of " + std::to_string(size) +
                                                            " bytes");
  }
  // A failed commit has removed the partial: nothing is kept.
  co_return co_await rt::run_blocking([&] { return file->commit(); });
}

// The folder's own name: its last component, none for "." and "..".
struct FileJob {
  std::string local, key;
  core::DownloadTarget target;  // a download's
  std::shared_ptr<DownloadResume> resume;  // a download's, when it keeps its partial
};

// The bytes of a folder's files: each file adds the growth of its own
// count, and the folder's progress hears the sum at once (one call at a
// time), so that it moves with every range or part of every file, as the
// bytes in flight that those settle do.
class FolderCount {
 public:
  // Tells the start: `start` bytes of `total` there already (what an
  // earlier try kept).
  FolderCount(TransferProgress progress, std::uint64_t total, std::uint64_t start = 0)
      : progress_(std::move(progress)), total_(total), sum_(start) {
    if (progress_) progress_(sum_, total_);
  }
  void grow(std::uint64_t n) {
    std::lock_guard lock(m_);
    sum_ += n;
    if (progress_) progress_(sum_, total_);
  }
  // The sum told once more (a file ended without growing).
  void tell() {
    std::lock_guard lock(m_);
    if (progress_) progress_(sum_, total_);
  }
  // The folder's transfer ended: files it no longer waits for tell nothing.
  void close() {
    std::lock_guard lock(m_);
    progress_ = nullptr;
  }

 private:
  std::mutex m_;
  TransferProgress progress_;
  std::uint64_t total_ = 0;
  std::uint64_t sum_ = 0;
};

// A file of a folder runs as a task of its own, which a failure or a cancel
// of the folder stops without waiting for it: it holds its own copy of the
// backend (the handles inside are shared) and nothing of its caller's.
// A download's result names where its file went.
boost::asio::awaitable<Result<std::optional<core::SavedName>>> one_file(StorageBackend b, FileJob f, bool up,
                                                                        std::shared_ptr<FolderCount> sum) {
  // Each file adds the growth of its own count to the shared one, which
  // counted what its kept partial holds from the start.
  std::uint64_t last = f.resume ? f.resume->held() : 0;
  TransferProgress adapter = [&](std::uint64_t done, std::uint64_t) {
    if (done > last) sum->grow(done - last);
    last = std::max(last, done);
  };
  if (up) {
    Status s = co_await upload_object(b, f.local, f.key, adapter);
    if (!s) co_return unexpected(std::move(s).error());
    co_return std::optional<core::SavedName>{};
  }
  auto saved = co_await download_object(b, f.key, f.target, adapter, f.resume);
  if (!saved) co_return unexpected(std::move(saved).error());
  co_return std::optional<core::SavedName>(std::move(*saved));
}

boost::asio::awaitable<Result<std::uint64_t>> run_files(const StorageBackend& backend, std::vector<FileJob> files,
                                                        std::uint64_t total, std::size_t width,
                                                        TransferProgress progress, bool up) {
  auto sum = std::make_shared<FolderCount>(std::move(progress), total);
  const CloseAtEnd closing(*sum);
  Status st = co_await run_bounded<std::optional<core::SavedName>>(
      files.size(), width, [&](std::size_t i) { return one_file(backend, files[i], up, sum); },
      [&](std::size_t, std::optional<core::SavedName>&) -> Status {
        sum->tell();
        return {};
      });
  if (!st) co_return unexpected(st.error());
  co_return static_cast<std::uint64_t>(files.size());
}

std::string folder_name(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = fs::path(folder).filename().string();
  return name == "." || name == ".." ? std::string() : name;
}

// A key as an error text shows it: control characters written as "\\xHH".
std::string printable_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "could not download <n> of <m> object(s) (the others were saved): '<key>':
// <error>; ..." naming the first five; "(none was saved)" when every one
// failed, so that the text never claims files that are not there.
std::string folder_failures_text(const std::vector<std::pair<std::string, std::string>>& failed, std::size_t jobs) {
  constexpr std::size_t kNamed = 5;
  std::string out = "could not download " + std::to_string(failed.size()) + " of " + std::to_string(jobs) +
                    (failed.size() >= jobs ? " object(s) (none was saved): " : " object(s) (the others were saved): ");
  for (std::size_t i = 0; i < failed.size() && i < kNamed; ++i) {
    if (i) out += "; ";
    out += "'" + printable_key(failed[i].first) + "': " + failed[i].second;
  }
  if (failed.size() > kNamed) out += "; and " + std::to_string(failed.size() - kNamed) + " more";
  return out;
}

}  // namespace

std::optional<std::uint64_t> inflight_budget_from_env() {
  const char* v = std::getenv("ZORVA_INFLIGHT_BUDGET_MB");
  if (!v) return std::nullopt;
  auto mb = parse_decimal(v);
  if (!mb || *mb == 0) return std::nullopt;
  return *mb > (~0ull >> 20) ? ~0ull : *mb << 20;
}

boost::asio::awaitable<Status> upload_object(const StorageBackend& backend, std::string path, std::string key,
                                             TransferProgress progress) {
  if (backend.drive)
    co_return co_await drive_resumable_upload(*backend.drive, std::move(path), std::move(key), std::move(progress));
  if (bonded(backend)) {
    auto counters = interface_clients(*backend.multipath_stats, backend.local_addrs);
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // the call's argument objects there twice.
    LaneSettings lanes{inflight_budget_from_env(), backend.in_flight};
    co_return co_await multipart_upload(backend.profile, backend.secret, backend.local_addrs, counters,
                                        std::move(path), std::move(key), std::move(progress), backend.parallelism,
                                        std::move(lanes));
  }
  co_return co_await store_upload(backend, std::move(path), std::move(key), std::move(progress));
}

boost::asio::awaitable<Result<core::SavedName>> download_object(const StorageBackend& backend, std::string key,
                                                                core::DownloadTarget destination,
                                                                TransferProgress progress,
                                                                std::shared_ptr<DownloadResume> resume) {
  // What stands at the name as the download begins is all it may write
  // over; a try that goes on from a kept partial keeps what its first try
  // found.
  if (destination.overwrite == core::Overwrite::WhatStoodThere && !destination.stood &&
      !(resume && resume->kept))
    destination.stood = co_await rt::run_blocking([&] { return core::standing_file(destination); });
  if (backend.drive)
    co_return co_await drive_download(*backend.drive, std::move(key), std::move(destination), backend.parallelism,
                                      std::move(progress), std::move(resume));
  if (bonded(backend)) {
    auto counters = interface_clients(*backend.multipath_stats, backend.local_addrs);
    LaneSettings lanes{std::nullopt, backend.in_flight};  // named: see above
    co_return co_await s3_ranged_download(backend.profile, backend.secret, backend.local_addrs, counters,
                                          std::move(key), std::move(destination), std::move(progress),
                                          backend.parallelism, std::move(lanes), std::move(resume));
  }
  co_return co_await store_download(backend, std::move(key), std::move(destination), std::move(progress),
                                    std::move(resume));
}

boost::asio::awaitable<Result<std::uint64_t>> upload_folder(const StorageBackend& backend, std::string folder,
                                                            std::string dest, TransferProgress progress,
                                                            std::optional<std::string> target_name) {
  struct File {
    std::string local, key;
    std::uint64_t size;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  const std::string name = target_name ? std::move(*target_name) : folder_name(folder);
  {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    if (ec)
      co_return core::fail_local(std::string(texts::kRead) + folder + ": " + ec.message(),
                                 LocalFault{LocalFault::Step::Read, folder, ec.value()});
    for (; it != end; it.increment(ec)) {
      if (ec) co_return fail("read entry: " + ec.message());
      const auto& e = *it;
      if (e.is_symlink(ec)) {
        if (e.is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (!e.is_regular_file(ec)) continue;
      std::string inner = fs::relative(e.path(), folder, ec).generic_string();
      std::uint64_t size = e.file_size(ec);
      files.push_back({e.path().string(), join_key_segments({backend.prefix, dest, name, inner}), size});
      total += size;
    }
  }
  if (files.empty()) co_return fail(folder + std::string(texts::kNoFiles));
  std::vector<FileJob> jobs;
  for (auto& f : files) jobs.push_back({std::move(f.local), std::move(f.key), {}, nullptr});
  std::size_t width = bonded(backend) ? 1 : std::clamp<std::size_t>(backend.parallelism, 1, 8);
  co_return co_await run_files(backend, std::move(jobs), total, width, std::move(progress), true);
}

boost::asio::awaitable<Result<std::uint64_t>> download_objects(const StorageBackend& backend,
                                                               std::vector<DownloadJob> jobs, std::uint64_t total,
                                                               std::size_t width, TransferProgress progress) {
  std::vector<FileJob> files;
  for (auto& j : jobs) files.push_back({std::string(), std::move(j.key), std::move(j.path), nullptr});
  co_return co_await run_files(backend, std::move(files), total, width, std::move(progress), false);
}

std::string base_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  auto trimmed = [](char ch) {
    return ch == '.' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  while (!name.empty() && trimmed(name.front())) name.remove_prefix(1);
  while (!name.empty() && trimmed(name.back())) name.remove_suffix(1);
  std::string out;
  for (char ch : name) {
    const bool bad = ch == '\0' || ch == '"' || ch == '*' || ch == ':' || ch == '<' || ch == '>' || ch == '?' || ch == '|';
    out.push_back(bad ? '_' : ch);
  }
  return out.empty() ? "download.bin" : out;
}

std::vector<std::optional<fs::path>> folder_download_paths(const std::vector<std::string>& keys,
                                                          std::string_view prefix, bool folds_case) {
  std::vector<std::optional<fs::path>> out(keys.size());
  std::vector<std::size_t> at;
  std::vector<fs::path> wanted;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    if (prefix.empty() ? key.empty() : (!key.starts_with(prefix) || key == prefix)) continue;
    const std::string_view rel = key.substr(prefix.size());
    // A key ending in "/" marks a folder below; it is no file to write
    // (written, it would take the place of that folder's files).
    const std::string_view last = rel.substr(rel.rfind('/') + 1);
    if (last.empty() || last == ".keep") continue;
    fs::path local;
    for (std::size_t from = 0; from <= rel.size();) {
      const std::size_t slash = std::min(rel.find('/', from), rel.size());
      if (slash > from) local /= base_name(rel.substr(from, slash - from));
      from = slash + 1;
    }
    at.push_back(i);
    wanted.push_back(std::move(local));
  }
  auto distinct = core::distinct_download_paths(wanted, folds_case);
  for (std::size_t j = 0; j < at.size(); ++j) out[at[j]] = std::move(distinct[j]);
  return out;
}

boost::asio::awaitable<Result<FolderDownload>> download_folder(const StorageBackend& backend, std::string sub,
                                                              core::DownloadTarget folder, TransferProgress progress,
                                                              std::shared_ptr<DownloadResume> resume) {
  const std::string full = join_object_key(backend.prefix, sub);
  const std::string p = full.empty() ? std::string() : full + "/";
  std::vector<ObjectEntry> listed;
  if (backend.drive) {
    auto walked = co_await walk_drive_folder(*backend.drive, full);
    if (!walked) co_return unexpected(walked.error());
    for (auto& [key, size] : *walked) listed.push_back({std::move(key), size, 0});
  } else {
    // The listing is a plain text prefix: "docs/" keeps "docs2" out.
    const std::string below = p.empty() ? std::string() : normalize_key(p) + "/";
    auto all = co_await backend.store->list(below);
    if (!all) co_return unexpected(store_error(all.error()));
    listed = std::move(*all);
  }
  if (listed.empty()) co_return fail("no objects under '" + sub + "'");
  std::uint64_t total = 0;
  std::vector<std::string> keys;
  std::size_t files = 0;
  for (const auto& e : listed) {
    total += e.size;
    keys.push_back(e.key);
    if (!(p.empty() ? e.key.empty() : (e.key.rfind(p, 0) != 0 || e.key == p))) ++files;
  }
  // Whether names that differ only in case are one file here matters only
  // when two objects could meet.
  const bool fold = files >= 2 && co_await rt::run_blocking([&] { return core::folds_case(folder); });
  const auto paths = folder_download_paths(keys, p, fold);
  // What an earlier try of this download kept: the files it saved, which
  // are passed over while they and their objects are as they were then
  // (a listing with no time of change passes over none), and the partials
  // of the objects it did not finish.
  std::unique_ptr<DownloadResume::Kept> before;
  if (resume && resume->kept) {
    before = std::move(resume->kept);
    resume->held_ = 0;
  }
  struct Listed {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
  };
  // Which of them are still as they were saved: one look on the pool for
  // them all.
  std::vector<bool> still(listed.size(), false);
  if (before && !before->saved.empty())
    co_await rt::run_blocking([&] {
      for (std::size_t i = 0; i < listed.size(); ++i) {
        const ObjectEntry& e = listed[i];
        auto was = before->saved.find(e.key);
        if (paths[i] && e.last_modified != 0 && was != before->saved.end())
          still[i] = still_saved(was->second, (folder / *paths[i]).path().string(), e.size, e.last_modified);
      }
    });
  std::vector<FileJob> jobs;
  std::vector<Listed> of;
  std::map<std::string, SavedFile> passed;
  std::uint64_t passed_bytes = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!paths[i]) continue;
    const ObjectEntry& e = listed[i];
    if (still[i]) {
      passed.insert(*before->saved.find(e.key));
      passed_bytes += e.size;
      continue;
    }
    core::DownloadTarget target = folder / *paths[i];
    std::shared_ptr<DownloadResume> own;
    if (resume) {
      own = std::make_shared<DownloadResume>();
      if (before)
        if (auto kept = before->objects.find(e.key); kept != before->objects.end()) own = kept->second;
    }
    jobs.push_back({std::string(), e.key, std::move(target), std::move(own)});
    of.push_back({e.size, e.last_modified});
  }
  before.reset();
  const std::size_t width = bonded(backend) ? 1 : std::clamp<std::size_t>(backend.parallelism, 1, 8);
  std::uint64_t start = passed_bytes;
  for (const auto& j : jobs) start += j.resume ? j.resume->held() : 0;
  auto sum = std::make_shared<FolderCount>(std::move(progress), total, start);
  const CloseAtEnd closing(*sum);
  // One object that cannot be fetched (a name the store cannot serve back,
  // or that cannot be a local file) does not cost the others: every job
  // runs, and the failures are named together at the end.
  std::vector<bool> saved(jobs.size(), false);
  // Where each file went; shared with the file jobs, which a cancel may
  // end only after this frame is gone.
  auto went = std::make_shared<std::vector<std::optional<core::SavedName>>>(jobs.size());
  std::vector<std::pair<std::string, std::string>> failed;
  // The class of the failures when they share one (a folder that cannot be
  // written is Io for every object), else none.
  std::optional<int> failed_code;
  bool one_class = true;
  Status st = co_await run_bounded<std::optional<Error>>(
      jobs.size(), width,
      [&](std::size_t i) -> boost::asio::awaitable<Result<std::optional<Error>>> {
        return [](StorageBackend b, FileJob f, std::shared_ptr<FolderCount> sum,
                  std::shared_ptr<std::vector<std::optional<core::SavedName>>> went,
                  std::size_t at) -> boost::asio::awaitable<Result<std::optional<Error>>> {
          auto one = co_await one_file(std::move(b), std::move(f), false, std::move(sum));
          if (!one) co_return std::optional<Error>(std::move(one).error());
          (*went)[at] = std::move(*one);
          co_return std::optional<Error>{};
        }(backend, jobs[i], sum, went, i);
      },
      [&](std::size_t i, std::optional<Error>& error) -> Status {
        if (error) {
          if (failed_code && *failed_code != error->code) one_class = false;
          failed_code = error->code;
          failed.emplace_back(jobs[i].key, std::move(error->text));
        } else {
          saved[i] = true;
        }
        sum->tell();
        return {};
      });
  const std::size_t objects = jobs.size() + passed.size();
  // A try that did not finish keeps, for the next, the files it saved (and
  // those an earlier try saved) and the partials of the objects it did not.
  if (resume && (!st || !failed.empty())) {
    auto kept = std::make_unique<DownloadResume::Kept>();
    kept->saved = std::move(passed);
    std::uint64_t held = passed_bytes;
    co_await rt::run_blocking([&] {
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!saved[i]) continue;
        const auto& to = (*went)[i];
        const std::string at = to ? to->path.string() : jobs[i].target.path().string();
        if (auto file = saved_file(at, of[i].size, of[i].modified)) {
          kept->saved.emplace(jobs[i].key, std::move(*file));
          held += of[i].size;
        }
      }
    });
    for (std::size_t i = 0; i < jobs.size(); ++i)
      if (!saved[i] && jobs[i].resume && jobs[i].resume->held() > 0) {
        held += jobs[i].resume->held();
        kept->objects.emplace(jobs[i].key, jobs[i].resume);
      }
    resume->kept = std::move(kept);
    resume->held_ = held;
  }
  if (!st) co_return unexpected(st.error());
  if (!failed.empty()) co_return fail(folder_failures_text(failed, objects), one_class ? *failed_code : 0);
  FolderDownload out;
  out.files = objects;
  for (auto& w : *went)
    if (w && w->numbered) out.numbered.push_back(std::move(*w));
  co_return out;
}

boost::asio::awaitable<StoreStatus> put_payload(ObjectStore& store, std::string path, const std::string& payload,
                                                std::size_t parallel) {
  if (payload.size() <= kSinglePutLimit) co_return co_await store.put(path, payload);
  // The parts copy their slices as they start, so nothing refers to the
  // payload once this returns.
  std::shared_ptr<ObjectStore> borrowed(std::shared_ptr<ObjectStore>(), &store);
  const BytesOf from_memory = [&](ByteSpan s) { return ready_bytes(payload.substr(s.start, s.length)); };
  const TransferProgress none;
  Status st = co_await store_multipart(borrowed, path, payload.size(), std::max<std::size_t>(parallel, 1),
                                       from_memory, none);
  if (!st) co_return unexpected(StoreError{st.error().text});
  co_return StoreStatus{};
}

// ---------------------------------------------------------------- speed probe

std::string probe_payload(std::uint64_t size) {
  std::string out(size, '\0');
  std::uint32_t s = 0x9E3779B9u;
  for (auto& c : out) {
    s = s * 1664525u + 1013904223u;
    c = static_cast<char>(s >> 24);
  }
  return out;
}

std::uint64_t recommend_parallelism(const std::vector<ProbeSample>& samples) {
  double best = 0;
  for (const auto& s : samples)
    if (s.bps > best) best = s.bps;
  for (const auto& s : samples)
    if (s.bps >= best * 0.9) return s.parallel;
  return 8;
}

namespace {

// One level of the probe: every span read, at most `width` at once; the
// bytes that came back. Owns everything it uses.
rt::Awaitable<Result<std::uint64_t>> read_probe_level(std::vector<ByteSpan> spans, std::size_t width,
                                                      std::shared_ptr<ObjectStore> store,
                                                      std::shared_ptr<DriveClient> drive, std::string path) {
  std::uint64_t bytes = 0;
  const auto read = [&](std::size_t i) {
    return [](std::shared_ptr<ObjectStore> s, std::shared_ptr<DriveClient> d, std::string k,
              ByteSpan span) -> boost::asio::awaitable<Result<std::uint64_t>> {
      if (d) {
        auto r = co_await drive_get_range(*d, k, span.start, span.start + span.length);
        if (!r) co_return unexpected(r.error());
        co_return r->size();
      }
      auto r = co_await s->get_range(k, span.start, span.length);
      if (!r) co_return fail(r.error().text);
      co_return r->size();
    }(store, drive, path, spans[i]);
  };
  const auto count = [&](std::size_t, std::uint64_t& n) -> Status {
    bytes += n;
    return {};
  };
  Status st = co_await run_bounded<std::uint64_t>(spans.size(), width, read, count);
  if (!st) co_return unexpected(st.error());
  co_return bytes;
}

}  // namespace

boost::asio::awaitable<Result<SpeedProbeResult>> speed_probe(std::uint64_t size, const StorageBackend& backend,
                                                             SpeedProbeSettings settings) {
  if (!backend.store && !backend.drive) co_return unexpected(no_store());
  std::string key = join_prefix(backend.prefix, "", ".zorva-autotune-" + probe_clock_hex() + ".tmp");
  std::string payload = probe_payload(size);
  // Drive names the object by the id of its upload, a store by its path.
  std::string path;
  if (backend.drive) {
    auto id = co_await drive_probe_upload(*backend.drive, key, payload);
    if (!id) co_return unexpected(id.error());
    path = *id;
  } else {
    path = normalize_key(key);
    if (auto st = co_await put_payload(*backend.store, path, payload, 8); !st)
      co_return unexpected(store_error(st.error()));
  }
  constexpr std::uint64_t kRange = 4ull << 20;
  auto spans = cut_spans(size, kRange);
  SpeedProbeResult result;
  for (std::uint64_t p : {1, 2, 4, 8}) {
    auto t0 = std::chrono::steady_clock::now();
    Result<std::uint64_t> bytes = std::uint64_t{0};
    if (backend.drive) {
      // A Drive read can hang without ever stalling completely: the whole
      // level has its time limit, and its reads are cancelled then.
      auto done = std::make_shared<rt::OneShot<Result<std::uint64_t>>>();
      auto ex = co_await boost::asio::this_coro::executor;
      auto run = [](rt::Awaitable<Result<std::uint64_t>> reads,
                    std::shared_ptr<rt::OneShot<Result<std::uint64_t>>> d) -> rt::Awaitable<void> {
        auto got = co_await std::move(reads);
        d->set(std::move(got));
      }(read_probe_level(spans, p, backend.store, backend.drive, path), done);
      rt::Task level = rt::spawn(ex, std::move(run));
      auto r = co_await done->wait_for(settings.drive_level_limit);
      if (r.status == rt::RecvStatus::Timeout) {
        level.cancel();
        co_await level.join();
        co_return fail(std::string(texts::kAutotuneTimedOut));
      }
      if (r.value)
        bytes = std::move(*r.value);
      else
        bytes = fail("transfer task lost");
    } else {
      auto reads = read_probe_level(spans, p, backend.store, backend.drive, path);
      bytes = co_await std::move(reads);
    }
    if (!bytes) co_return unexpected(bytes.error());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result.samples.push_back({p, static_cast<double>(*bytes) / std::max(secs, 0.000001)});
  }
  if (backend.drive)
    (void)co_await delete_drive_file(*backend.drive, path);
  else
    (void)co_await backend.store->remove(path);
  result.recommended = recommend_parallelism(result.samples);
  co_return result;
}

Result<std::string> presign_get_url(const StorageBackend& backend, const std::string& key, std::uint64_t expires_secs) {
  return presign_get_url(backend.profile, backend.secret, key, expires_secs, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace zorva::s3
