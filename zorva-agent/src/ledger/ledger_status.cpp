// The summary of the stored ledger behind `zorva diagnostics`, and its clearing.
#include <zorva/core/sealed_file.hpp>

#include "ledger/ledger_internal.hpp"

#include <map>

namespace zorva::agent {
namespace fs = std::filesystem;
namespace {

// Row counts by file path, so a summary doesn't have to unseal and parse a file it has already
// counted. An entry holds only while the listed size equals the size it was counted at, and mu
// guards the map.
struct CountCache {
  std::mutex mu;
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t rows = 0;
  };
  std::map<fs::path, Entry> entries;
};
CountCache& count_cache() {
  static CountCache c;
  return c;
}

// Adds without wrapping: UINT64_MAX - a is the room left above a, so a larger b gives UINT64_MAX.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

LedgerStatus ledger_status() {
  LedgerStatus st;
  {
    auto& b = ledger::row_buffer();
    std::lock_guard lock(b.mu);
    st.buffered = b.rows.size();
    // diagnostics_dir() creates the folder when there is an account and a profile key, so this
    // tells whether rows can be stored, not whether any are.
    st.stored = diagnostics_dir().has_value();
  }
  auto dir = existing_diagnostics_dir();
  if (!dir) return st;
  const auto files = list_ledger_files(*dir);
  auto& c = count_cache();
  std::lock_guard lock(c.mu);
  for (const auto& f : files) {
    ++st.files;
    st.bytes = add_sat(st.bytes, f.size);
    st.oldest = st.oldest ? std::min(*st.oldest, f.ts) : f.ts;
    st.newest = st.newest ? std::max(*st.newest, f.ts) : f.ts;
    auto it = c.entries.find(f.path);
    if (it != c.entries.end() && it->second.size == f.size) {
      st.rows = add_sat(st.rows, it->second.rows);
      continue;
    }
    auto text = core::read_protected(f.path);
    // A file that can't be read still counts in files and bytes but adds no rows. Nothing is
    // cached for it, so the next summary tries it again.
    if (!text || !*text) continue;
    auto n = count_ledger_rows(**text);
    if (!n) continue;
    c.entries[f.path] = {f.size, *n};
    st.rows = add_sat(st.rows, *n);
  }
  // Entries of files that have been pruned or removed are dropped, or the map would grow with each
  // flush. A failed status check drops the entry too, which costs no more than another read.
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    std::error_code ec;
    auto s = fs::symlink_status(it->first, ec);
    if (ec || s.type() == fs::file_type::not_found)
      it = c.entries.erase(it);
    else
      ++it;
  }
  return st;
}

namespace ledger {
void forget_row_counts() {
  auto& c = count_cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}
}  // namespace ledger

Result<std::uint64_t> clear_ledger() {
  // One lock at a time: a flush or a summary running meanwhile never waits
  // on two of them.
  discard_buffered_rows();
  ledger::forget_salt();
  ledger::forget_row_counts();
  auto dir = existing_diagnostics_dir();
  if (!dir) return std::uint64_t{0};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::uint64_t{0};
  std::uint64_t removed = 0;
  std::optional<std::string> failure;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const bool segment = parse_ledger_file_name(name).has_value();
    if (!segment && name != "salt.zvq" && !name.ends_with(".zvtmp")) continue;
    std::error_code rec;
    const bool gone = fs::remove(path, rec);
    // A file that vanished meanwhile is no failure. On other errors the first message is kept and
    // the loop goes on, so one stubborn file doesn't keep the rest from being removed.
    if (rec && rec != std::errc::no_such_file_or_directory) {
      if (!failure) failure = "remove " + path.string() + ": " + rec.message();
      continue;
    }
    // The salt and temporary files are removed but not counted: two ledger files plus the salt
    // give 2.
    if (gone && segment) ++removed;
  }
  if (failure) return fail(*failure);
  return removed;
}

}  // namespace zorva::agent
