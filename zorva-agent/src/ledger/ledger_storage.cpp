// Ledger files: the account's diagnostics folder, naming, flushing the row
// buffer into one sealed file per flush, and pruning by age and size.
#include <zorva/core/atomic_file.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>

#include "ledger/ledger_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorva::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = "ledger-";
constexpr std::string_view kSuffix = ".zvq";

// Creates `path` exclusively (an empty placeholder that reserves the name).
bool reserve_name(const fs::path& path) {
  // O_EXCL makes the open fail when the name exists, so two flushes in the same second can't claim
  // the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Looks at the entry itself, not at a link's target, so a dangling symlink also counts as taken.
// An error reads as free and leaves the decision to reserve_name().
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The first free name for `now`, reserved; nothing when no name could be made.
std::optional<fs::path> claim_ledger_path(const fs::path& dir, std::uint64_t now) {
  const std::string base = std::string(kPrefix) + std::to_string(now);
  for (std::uint64_t n = 0; n < 100000; ++n) {
    // For now = 1700000000 the names tried are ledger-1700000000.zvq, then
    // ledger-1700000000-1.zvq, then -2 and so on.
    fs::path p = dir / (n == 0 ? base + std::string(kSuffix) : base + "-" + std::to_string(n) + std::string(kSuffix));
    if (exists_any(p)) continue;
    if (reserve_name(p)) return p;
    // EEXIST means the name was taken between the check and the open, so the next number is tried.
    // Another error, such as a folder without write access, would likely repeat for each name.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Rows of a failed flush go back in front of the rows pushed meanwhile.
void put_back(std::vector<Row> rows) {
  auto& b = ledger::row_buffer();
  std::lock_guard lock(b.mu);
  // The older rows come first so that the cap trims from the oldest end: three returned rows in
  // front of a full buffer lose exactly those three.
  std::deque<Row> merged(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  for (auto& r : b.rows) merged.push_back(std::move(r));
  while (merged.size() > kDiagnosticsCap) merged.pop_front();
  b.rows = std::move(merged);
}

void prune(const fs::path& dir, std::uint64_t now) {
  auto files = list_ledger_files(dir);
  // The plan holds indexes into this very listing, so files must not be reordered before the loop
  // ends. A file that can't be removed is met again by the next flush's prune.
  for (std::size_t i : plan_ledger_prune(files, now)) {
    std::error_code ec;
    fs::remove(files[i].path, ec);
  }
}

}  // namespace

// The folder for writing: it needs an active account and a profile key, and is created if missing.
std::optional<fs::path> diagnostics_dir() {
  if (!core::active_account()) return std::nullopt;
  if (!core::profile_key()) return std::nullopt;
  auto user = core::user_dir();
  if (!user) return std::nullopt;
  fs::path dir = *user / "diagnostics";
  if (core::make_private_dirs(dir) != 0) return std::nullopt;
  return dir;
}

// The folder for listing and clearing: it is never created here and no profile key is asked for,
// so the ledger can be cleared without one.
std::optional<fs::path> existing_diagnostics_dir() {
  if (!core::active_account()) return std::nullopt;
  auto user = core::user_dir();
  if (!user) return std::nullopt;
  fs::path dir = *user / "diagnostics";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<std::uint64_t> parse_ledger_file_name(std::string_view name) {
  // The <= also turns away a name with nothing in the middle: "ledger-.zvq" is 11 characters,
  // exactly prefix plus suffix.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Drops the counter that claim_ledger_path() adds: "1700000000-2" gives "1700000000". Without a
  // dash, find() returns npos and the whole middle is kept.
  std::string_view num = mid.substr(0, mid.find('-'));
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a final 5 still
    // fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<LedgerFile> list_ledger_files(const fs::path& dir) {
  std::vector<LedgerFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    auto ts = parse_ledger_file_name(entry.path().filename().string());
    if (!ts) continue;
    std::error_code sec;
    auto size = entry.file_size(sec);
    // A file whose size can't be read is listed with size 0, so it can still be pruned by age and
    // cleared.
    out.push_back({entry.path(), *ts, sec ? 0 : static_cast<std::uint64_t>(size)});
  }
  // Directory order is unspecified, so the list is sorted oldest first. Files of the same second
  // keep the order in which they were met.
  std::stable_sort(out.begin(), out.end(), [](const LedgerFile& a, const LedgerFile& b) { return a.ts < b.ts; });
  return out;
}

std::string encode_ledger_document(const std::vector<Row>& rows) {
  json::Writer w;
  w.begin_object();
  w.key("v").u64(1);
  w.key("rows").begin_array();
  for (const auto& r : rows) ledger::write_row(w, r);
  w.end_array();
  w.end_object();
  return w.take();
}

// Walks the document that encode_ledger_document() writes, reading each row only to step past it
// and count it. Both members are required, so an empty "rows" array counts as 0 while a missing
// one is an error.
Result<std::size_t> count_ledger_rows(std::string_view document) {
  return json::read_text<std::size_t>(document, [](json::Reader& r) {
    std::optional<std::uint32_t> v;
    std::optional<std::size_t> count;
    auto form = r.read_struct("LedgerDoc", {"v", "rows"}, [&](std::size_t f, json::Reader& r) {
      if (f == 0) {
        v = r.read_u32();
      } else {
        std::size_t n = 0;
        r.read_seq([&](json::Reader& r) {
          (void)ledger::read_row(r);
          ++n;
        });
        count = n;
      }
    });
    if (!v) r.missing_field(form, "LedgerDoc", 2, "v");
    if (!count) r.missing_field(form, "LedgerDoc", 2, "rows");
    return *count;
  });
}

// Marks files in two passes, first those past the age limit, then the oldest of the rest until the
// total fits. With a limit of 100 and sizes 40, 50 and 60 from oldest to newest, 150 drops to 110
// and then 60, so the first two go. The returned indexes are ascending and refer to the list
// passed in.
std::vector<std::size_t> plan_ledger_prune(const std::vector<LedgerFile>& files, std::uint64_t now) {
  std::vector<bool> marked(files.size(), false);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A timestamp ahead of the clock gets age 0 instead of a wrapped, huge age that would delete
    // the file.
    std::uint64_t age = now > files[i].ts ? now - files[i].ts : 0;
    if (age > kLedgerMaxAgeSecs) {
      marked[i] = true;
    } else {
      total = files[i].size > UINT64_MAX - total ? UINT64_MAX : total + files[i].size;
    }
  }
  if (total > kLedgerMaxBytes) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!marked[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].ts < files[b].ts; });
    for (std::size_t i : order) {
      if (total <= kLedgerMaxBytes) break;
      marked[i] = true;
      // The total may have been capped at UINT64_MAX, so the subtraction is held at 0 rather than
      // trusted to balance.
      total = files[i].size > total ? 0 : total - files[i].size;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (marked[i]) out.push_back(i);
  return out;
}

void flush_ledger() {
  // Checked before rows are taken: with no account, key or folder they stay in the buffer for a
  // later flush.
  auto dir = diagnostics_dir();
  if (!dir) return;
  std::vector<Row> rows;
  {
    auto& b = ledger::row_buffer();
    std::lock_guard lock(b.mu);
    // Rows are moved out and the lock released before encoding and writing, so a push doesn't wait
    // for the disk. From here on, each early return for a failure has to hand them back through
    // put_back().
    rows.assign(std::make_move_iterator(b.rows.begin()), std::make_move_iterator(b.rows.end()));
    b.rows.clear();
  }
  if (rows.empty()) return;
  const std::string doc = encode_ledger_document(rows);
  const std::uint64_t now = ledger::unix_secs_now();
  auto path = claim_ledger_path(*dir, now);
  if (!path) {
    put_back(std::move(rows));
    return;
  }
  auto written = core::write_protected(*path, doc);
  if (!written) {
    std::error_code ec;
    fs::remove(*path, ec);  // the placeholder, or whatever half of ours is there
    put_back(std::move(rows));
    return;
  }
  // Runs only after a successful write, so a failed flush deletes no older ledger file. The new
  // file is part of the listing and counts towards the size limit.
  prune(*dir, now);
}

}  // namespace zorva::agent
