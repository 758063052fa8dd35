// The summary of the stored ledger behind `zorva diagnostics`.
#include <zorva/core/sealed_file.hpp>

#include "ledger/ledger_internal.hpp"

#include <map>

namespace zorva::agent {
namespace fs = std::filesystem;
namespace {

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

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

LedgerStatus ledger_status() {
  LedgerStatus st;
  {
    auto& b = ledger::row_buffer();
    std::lock_guard lock(b.mu);
    st.buffered = b.rows.size();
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
    if (!text || !*text) continue;
    auto n = count_ledger_rows(**text);
    if (!n) continue;
    c.entries[f.path] = {f.size, *n};
    st.rows = add_sat(st.rows, *n);
  }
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

}  // namespace zorva::agent
