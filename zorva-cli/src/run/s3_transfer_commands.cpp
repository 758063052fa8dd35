// `zorva s3 up`, `down`, `autotune`, `speedtest` and the mirror of
// `zorva send --mirror-s3`: the storage client's transfers with a progress
// line on standard error and one result line on standard output.
#include <zorva/cli/s3_commands.hpp>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>

#include <zorva/cli/cloud_commands.hpp>
#include <zorva/cli/progress_meter.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

namespace zorva::cli {

namespace {

namespace fs = std::filesystem;

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}
void err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The callback holds its own shared_ptr, so the printer lives as long as the transfer keeps the
// callback, even after Meters has moved on to the next one.
store::TransferProgress meter(std::shared_ptr<StorageProgressPrinter> p) {
  return [p](std::uint64_t done, std::uint64_t total) { p->report(done, total); };
}

// The meter of the current attempt of one transfer: a retry gets a fresh
// one; the verb confirms or abandons the last.
class Meters {
 public:
  explicit Meters(std::string label) : label_(std::move(label)) {}
  store::TransferProgress next() {
    current_ = std::make_shared<StorageProgressPrinter>(label_);
    return meter(current_);
  }
  void finish() {
    if (current_) current_->finish();
  }
  void abandon() {
    if (current_) current_->abandon();
  }
  // Drops the printer without confirming or abandoning it; finish and abandon then do nothing
  // until next is called again.
  void forget_line() { current_.reset(); }

 private:
  std::string label_;
  std::shared_ptr<StorageProgressPrinter> current_;
};

// A destination folder with a "." or ".." segment, which no object key can
// hold as written.
bool relative_segment(std::string_view dest) {
  std::size_t at = 0;
  // The <= lets the loop see the segment after a final slash, even an empty one. In "a/.." the
  // segments are 0 to 1 and 2 to 4; with no further slash the end is the text's size, so at
  // becomes 5 and the loop stops.
  while (at <= dest.size()) {
    const std::size_t slash = std::min(dest.find('/', at), dest.size());
    std::string_view seg = dest.substr(at, slash - at);
    while (!seg.empty() && std::isspace(static_cast<unsigned char>(seg.front()))) seg.remove_prefix(1);
    while (!seg.empty() && std::isspace(static_cast<unsigned char>(seg.back()))) seg.remove_suffix(1);
    // Compared after trimming, so "a/ .. /b" is caught as well.
    if (seg == "." || seg == "..") return true;
    at = slash + 1;
  }
  return false;
}

// The key as the storage keeps it: the object store's path of it, except
// for Google Drive and a bonded S3 transfer, which store the key as given.
std::string stored_key(const store::StorageBackend& b, const std::string& key) {
  // Depends on the local addresses, which open_for_transfer may have replaced, so b has to be the
  // backend the transfer itself used.
  const bool bonded = b.kind == store::ProviderKind::S3 && !b.local_addrs.empty();
  return b.drive || bonded ? key : store::normalize_key(key);
}

Result<store::StorageBackend> open_for_transfer(const std::string& name, std::uint64_t parallel,
                                                const std::vector<IpAddress>& interfaces) {
  auto b = open_integration(name);
  if (!b) return b;
  // A parallelism of 0 is taken as 1.
  b->parallelism = parallel == 0 ? 1 : static_cast<std::size_t>(parallel);
  // Addresses given with the command replace those the backend came with; with none given, the
  // backend's own stay in force.
  if (!interfaces.empty()) {
    b->local_addrs.clear();
    for (const auto& a : interfaces) b->local_addrs.push_back(a.to_string());
  }
  return b;
}

bool ask_yes_no(const std::string& question) {
  err(question + " [y/N]: ");
  std::string line;
  // End of input counts as a no.
  if (!std::getline(std::cin, line)) return false;
  auto at = line.find_first_not_of(" \t\r");
  // The first character that isn't a blank decides: "yes" and " Y" agree, while an empty line
  // declines.
  return at != std::string::npos && (line[at] == 'y' || line[at] == 'Y');
}

// Saturates instead of shifting bits out: 8 gives 8388608, and anything above 17592186044415 (2^44
// - 1) gives the largest 64-bit value.
std::uint64_t mib_bytes(std::uint64_t mb) { return mb > (~0ull >> 20) ? ~0ull : mb << 20; }

std::string rate_line(double bps) {
  return fmt::format("{}/s  ({:.1f} Mbps)", human_size(static_cast<std::uint64_t>(std::max(bps, 0.0))),
                     bps * 8 / 1000000);
}

}  // namespace

// Needs a backend whose multipath_stats pointer is set, and prints nothing when no stats were
// recorded. The rate is measured from the recorded start until now, so it belongs right after the
// transfer; any delay before the call lowers it.
void print_interface_summary(const store::StorageBackend& b) {
  // Filled under the lock and formatted after its release, so the mutex isn't held while printing.
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  double elapsed = 0;
  {
    std::lock_guard lk(b.multipath_stats->m);
    if (!b.multipath_stats->stats) return;
    const auto& s = *b.multipath_stats->stats;
    elapsed = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count(), 0.000001);
    // The shorter list bounds the loop, so each address read has a counter to go with it.
    for (std::size_t i = 0; i < std::min(s.addresses.size(), s.counters.size()); ++i)
      rows.emplace_back(s.addresses[i], s.counters[i]->load());
  }
  if (rows.empty()) return;
  std::string t = "Per-interface:\n";
  for (const auto& [addr, bytes] : rows) {
    double rate = static_cast<double>(bytes) / elapsed;
    // Converting a double beyond the integer's range is undefined, so rates from 2^64 up are
    // capped first; writing the test as !(rate > 0) also sends NaN to 0.
    std::uint64_t whole = !(rate > 0) ? 0 : rate >= 18446744073709551615.0 ? ~0ull : static_cast<std::uint64_t>(rate);
    t += fmt::format("  {:<16} {:>10}  ({}/s)\n", addr, human_size(bytes), human_size(whole));
  }
  err(t);
}

Status run_s3_up(rt::Runtime& runtime, const s3::Up& u) {
  auto b = open_for_transfer(u.name, u.parallel, u.interface);
  if (!b) return unexpected(b.error());
  if (relative_segment(u.dest))
    return core::fail_usage(texts::kRelativeDestPrefix + u.dest + texts::kRelativeDestSuffix);
  // Loads the profile and secret again because create_bucket needs them, then runs the transfer
  // once more. The result of that second run is returned as it is, so a bucket still missing isn't
  // asked about twice.
  auto retry_after_bucket = [&](bool folder, auto again) -> Status {
    auto p = find_integration(u.name);
    if (!p) return unexpected(p.error());
    auto secret = store::load_s3_secret(p->id);
    if (!secret) return core::fail_local(texts::kSecretUnreadable + secret.error().text);
    if (Status st = runtime.block_on(store::create_bucket(*p, *secret)); !st) return st;
    err(s3_lines::bucket_made_retrying(p->bucket, folder));
    return again();
  };
  // Returns a success, and any error other than a missing bucket, unchanged. For a missing bucket
  // it asks the user, and a no gives back the first error. The folder flag only picks the wording
  // of the retry message.
  auto recover = [&](Meters& meters, Status first, bool folder, auto again) -> Status {
    if (first || !store::is_missing_bucket(first.error().text)) return first;
    // The question's own line break ends the meter's line.
    meters.forget_line();
    if (!ask_yes_no(s3_lines::create_bucket_question(u.name))) return first;
    return retry_after_bucket(folder, again);
  };
  std::error_code ec;
  // With ec a path that can't be examined doesn't throw; it counts as no directory and goes on as
  // a single file.
  if (fs::is_directory(u.local, ec)) {
    Meters meters(s3_lines::uploading(u.local + "/"));
    std::uint64_t count = 0;
    // A lambda, so that the retry repeats exactly the same upload. Each run takes a fresh meter,
    // and count is written only on success.
    auto attempt = [&]() -> Status {
      auto n = runtime.block_on(store::upload_folder(*b, u.local, u.dest, meters.next()));
      if (!n) return unexpected(n.error());
      count = *n;
      return {};
    };
    if (Status st = recover(meters, attempt(), true, attempt); !st) {
      meters.abandon();
      return st;
    }
    meters.finish();
    err("\n");
    out(s3_lines::uploaded_folder(count, u.local));
    return {};
  }
  fs::path local(u.local);
  std::string name = local.filename().string();
  // filename() is empty for a path that ends in a slash, which gets here when it isn't a
  // directory. None of these three would give the object a usable name.
  if (name.empty() || name == "." || name == "..") return core::fail_usage("not a file: " + u.local);
  std::string key = store::join_prefix(b->prefix, u.dest, name);
  Meters meters(s3_lines::uploading(name));
  auto attempt = [&]() -> Status { return runtime.block_on(store::upload_object(*b, u.local, key, meters.next())); };
  if (Status st = recover(meters, attempt(), false, attempt); !st) {
    meters.abandon();
    return st;
  }
  meters.finish();
  err("\n");
  print_interface_summary(*b);
  out(s3_lines::uploaded(u.local, stored_key(*b, key)));
  return {};
}

Status run_s3_down(rt::Runtime& runtime, const s3::Down& d) {
  auto b = open_for_transfer(d.name, d.parallel, d.interface);
  if (!b) return unexpected(b.error());
  // A trailing slash selects the folder download. The slashes are then stripped from the prefix,
  // so "a/b//" asks for "a/b".
  if (!d.key.empty() && d.key.back() == '/') {
    fs::path folder = d.out.empty() ? fs::path(".") : fs::path(d.out);
    std::string prefix = d.key;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    Meters meters(s3_lines::downloading(d.key));
    // The --out folder is the user's, links in its path included; below it
    // no link is followed.
    auto n = runtime.block_on(store::download_folder(*b, prefix, core::DownloadTarget(folder, {}), meters.next()));
    if (!n) {
      meters.abandon();
      return unexpected(n.error());
    }
    meters.finish();
    err("\n");
    err(s3_lines::kept_beside(n->numbered));
    out(s3_lines::saved_objects(n->files, d.key, folder.string()));
    return {};
  }
  std::string name = base_name(d.key);
  fs::path target;
  std::error_code ec;
  // With the name "b.txt": no --out saves to "b.txt" in the current folder, "dl/" or an existing
  // folder "dl" to "dl/b.txt", and any other value, such as "c.txt", is the target file itself.
  if (d.out.empty()) target = name;
  else if (d.out.back() == '/' || d.out.back() == '\\' || fs::is_directory(d.out, ec)) target = fs::path(d.out) / name;
  else target = d.out;
  Meters meters(s3_lines::downloading(name));
  auto saved = runtime.block_on(store::download_object(*b, d.key, target.string(), meters.next()));
  if (!saved) {
    meters.abandon();
    return unexpected(std::move(saved).error());
  }
  meters.finish();
  err("\n");
  print_interface_summary(*b);
  // One download yields one SavedName; it is wrapped in a list because kept_beside takes several.
  if (saved->numbered) err(s3_lines::kept_beside({*saved}));
  out(s3_lines::saved_object(d.key, saved->path.string()));
  return {};
}

Status run_s3_autotune(rt::Runtime& runtime, const s3::Autotune& a) {
  auto b = open_integration(a.name);
  if (!b) return unexpected(b.error());
  err(s3_lines::autotuning(a.name, a.mb));
  // A small request is raised to kSinglePutLimit, so the probe is never below that size.
  std::uint64_t size = std::max<std::uint64_t>(mib_bytes(a.mb), store::kSinglePutLimit);
  auto r = runtime.block_on(store::speed_probe(size, *b));
  if (!r) return unexpected(r.error());
  std::string t = "Parallelism  Throughput\n";
  for (const auto& s : r->samples) t += fmt::format("  {:<4}       {}\n", s.parallel, rate_line(s.bps));
  // Advice only: the measured value is printed, and no profile is changed here.
  t += fmt::format("Recommended: --parallel {}\n", r->recommended);
  out(t);
  return {};
}

Status run_s3_speedtest(rt::Runtime& runtime, const s3::Speedtest& s) {
  auto b = open_integration(s.name);
  if (!b) return unexpected(b.error());
  // Past this check, a backend without a drive is known to have a store, which the dereference in
  // the object-store branch relies on.
  if (!b->store && !b->drive) return core::fail_usage(std::string(store::texts::kDriveNotConfigured));
  b->parallelism = s.parallel == 0 ? 1 : static_cast<std::size_t>(s.parallel);
  err(s3_lines::speedtesting(s.name, s.mb));
  // At least one byte, so a request for 0 MiB still has something to transfer.
  std::uint64_t n = std::max<std::uint64_t>(mib_bytes(s.mb), 1);
  std::string path =
      store::normalize_key(store::join_prefix(b->prefix, "", ".zorva-speedtest-" + store::probe_clock_hex() + ".tmp"));
  // Built whole in memory, so the test needs as much memory as its size, and finished before the
  // clock starts.
  std::string data = store::probe_payload(n);
  using Clock = std::chrono::steady_clock;
  // Never returns less than a microsecond, which keeps the divisions below away from zero.
  auto secs = [](Clock::time_point t0) {
    return std::max(std::chrono::duration<double>(Clock::now() - t0).count(), 0.000001);
  };
  // Shows the same figures as rate_line, but pads the size to 9 columns so that the upload and
  // download lines align.
  auto line = [](double bps) {
    return fmt::format("{:>9}/s  ({:.1f} Mbps)\n", human_size(static_cast<std::uint64_t>(std::max(bps, 0.0))),
                       bps * 8 / 1000000);
  };
  auto t0 = Clock::now();
  if (b->drive) {
    // Drive names the object by the id of its upload.
    auto id = runtime.block_on(store::drive_probe_upload(*b->drive, store::join_prefix(b->prefix, "", fs::path(path).filename().string()), data));
    if (!id) return unexpected(id.error());
    double up_secs = secs(t0);
    t0 = Clock::now();
    auto read = runtime.block_on(store::drive_read_content(*b->drive, *id));
    if (!read) return unexpected(read.error());
    // Read before the probe object is deleted, so the clean-up isn't counted as download time.
    double down_secs = secs(t0);
    (void)runtime.block_on(store::delete_drive_file(*b->drive, *id));
    // The download rate is based on the bytes that actually came back, the upload rate on the size
    // sent.
    out("Upload:   " + line(static_cast<double>(n) / up_secs) + "Download: " + line(static_cast<double>(*read) / down_secs));
    return {};
  }
  if (auto st = runtime.block_on(store::put_payload(*b->store, path, data, b->parallelism)); !st)
    return unexpected(store::store_error(st.error()));
  double up_secs = secs(t0);
  auto store = b->store;
  t0 = Clock::now();
  // Store and path are parameters because a coroutine copies those into its frame, while captures
  // would stay behind in the lambda object. The chunks are only counted and then dropped, so the
  // download is never held whole in memory.
  auto got = runtime.block_on([](std::shared_ptr<store::ObjectStore> st, std::string p) -> rt::Awaitable<Result<std::uint64_t>> {
    auto stream = co_await st->get_stream(p);
    if (!stream) co_return unexpected(store::store_error(stream.error()));
    std::uint64_t r = 0;
    for (;;) {
      auto chunk = co_await (*stream)->next();
      if (!chunk) co_return unexpected(store::store_error(chunk.error()));
      // A successful read without a chunk marks the end of the stream.
      if (!*chunk) co_return r;
      r += (*chunk)->size();
    }
  }(store, path));
  if (!got) return unexpected(got.error());
  double down_secs = secs(t0);
  (void)runtime.block_on(store->remove(path));
  double up = static_cast<double>(n) / up_secs, down = static_cast<double>(*got) / down_secs;
  out("Upload:   " + line(up) + "Download: " + line(down));
  return {};
}

Status mirror_to_s3(rt::Runtime& runtime, const std::string& name, const std::vector<std::string>& files,
                    std::map<std::string, std::string>& seeds) {
  auto b = open_integration(name);
  if (!b) return unexpected(b.error());
  struct Entry {
    std::string name, path;
  };
  std::vector<Entry> entries;
  for (const auto& f : files) {
    std::error_code ec;
    // Folders, missing paths and other things that aren't regular files are skipped with a note;
    // it becomes an error only when nothing is left to mirror.
    if (!fs::is_regular_file(f, ec)) {
      err(s3_lines::mirror_skips(f));
      continue;
    }
    std::string base = fs::path(f).filename().string();
    if (base.empty() || !core::valid_utf8(base)) return core::fail_usage("bad file name: " + f);
    entries.push_back({base, f});
  }
  if (entries.empty()) return core::fail_usage("--mirror-s3: no regular files to mirror");
  err(s3_lines::mirroring(entries.size(), name));
  // Decided before the first upload, so a backend of another kind receives no objects.
  if (b->kind != store::ProviderKind::S3)
    return core::fail_usage("web-seed mirroring needs an S3 backend (presigned URLs)");
  // Gathered apart from seeds, so a failure halfway leaves the caller's map as it was.
  std::map<std::string, std::string> mirrored;
  for (const auto& e : entries) {
    std::string key = store::join_prefix(b->prefix, "", e.name);
    if (Status st = runtime.block_on(store::upload_file_to_object(*b, e.path, key, {})); !st) return st;
    // The object-store upload stored the key in its normal form.
    auto url = store::presign_get_url(*b, store::normalize_key(key), 86400);
    if (!url) return unexpected(url.error());
    mirrored[e.name] = *url;
  }
  // An entry already in seeds under the same file name is replaced; the others stay.
  for (auto& [k, v] : mirrored) seeds[k] = v;
  return {};
}

}  // namespace zorva::cli
