/*
 * Pairs the entries of two file catalogs by path, decides whether a pair still holds the same
 * bytes, and words the differences for either side of a transfer. A difference travels as a
 * SourceChange: the earlier entry, plus the later one when its path is still listed. The functions
 * that build messages and records branch on that optional later entry, so an empty one means the
 * file is gone.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/source_changes.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/terminal_text.hpp>

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

// Entries are paired by this key alone, so an entry with an empty rel_path and the name "a" pairs
// with one whose rel_path is "a".
std::string key_of(const signal::FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

// Clamping comes before the cast: a size of -1 would otherwise turn into 18446744073709551615.
std::uint64_t size_of(const signal::FileManifest& m) { return static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)); }

// The same bytes: the size, and the root hash where both catalogs know it
// (an entry still being hashed announces its size only).
bool same_bytes(const signal::FileManifest& a, const signal::FileManifest& b) {
  if (a.size != b.size) return false;
  // A missing hash is no evidence of a change, so a same-size edit goes unreported while either
  // entry is pending.
  if (a.pending || b.pending) return true;
  return core::hash_equal(a.root_hash, b.root_hash);
}

// What the line says of the sizes: the same size, where only the bytes
// tell the two apart, says so instead.
std::string change_sizes(const SourceChange& c) {
  // Reads c.now unchecked; callers must first make sure it is set.
  if (c.now->size == c.was.size) return "its content changed";
  return fmt::format("{}, was {}", format_bytes(size_of(*c.now)), format_bytes(size_of(c.was)));
}

}  // namespace

// Indices in the result run both ways: now_of is indexed by the first catalog, first_of and
// changed_from by the later one. With first = [a, a, b] and an unchanged now = [a, b], now_of
// becomes [0, none, 1] and the second a is recorded as gone. A later entry with neither first_of
// nor changed_from set had no counterpart.
CatalogMatch match_catalogs(const std::vector<signal::FileManifest>& first,
                            const std::vector<signal::FileManifest>& now) {
  CatalogMatch m;
  m.first_of.assign(now.size(), std::nullopt);
  m.now_of.assign(first.size(), std::nullopt);
  m.changed_from.assign(now.size(), std::nullopt);
  // Path -> the later catalog's indices with it, in order; each match takes
  // the next one.
  std::map<std::string, std::vector<std::uint64_t>> later;
  for (std::uint64_t i = 0; i < now.size(); ++i) later[key_of(now[i])].push_back(i);
  std::map<std::string, std::size_t> taken;
  for (std::uint64_t f = 0; f < first.size(); ++f) {
    const std::string key = key_of(first[f]);
    auto it = later.find(key);
    std::optional<std::uint64_t> candidate;
    if (it != later.end()) {
      // The reference starts at 0 for a new key and advances even if the bytes then differ. So
      // sizes a(10), a(20) against a single a(20) give one changed and one gone, not a match for
      // the second.
      std::size_t& k = taken[key];
      if (k < it->second.size()) candidate = it->second[k++];
    }
    if (candidate && same_bytes(first[f], now[*candidate])) {
      m.now_of[f] = candidate;
      m.first_of[*candidate] = f;
      continue;
    }
    SourceChange c;
    c.first_index = f;
    c.was = first[f];
    if (candidate) {
      c.now = now[*candidate];
      m.changed_from[*candidate] = f;
    }
    m.changes.push_back(std::move(c));
  }
  return m;
}

// The identity match, built without comparing anything: resize leaves changed_from empty
// throughout, and changes stays empty.
CatalogMatch same_catalog_match(std::size_t files) {
  CatalogMatch m;
  m.first_of.resize(files);
  m.now_of.resize(files);
  m.changed_from.resize(files);
  for (std::size_t i = 0; i < files; ++i) {
    m.first_of[i] = i;
    m.now_of[i] = i;
  }
  return m;
}

std::string source_change_name(const SourceChange& c) { return key_of(c.was); }

std::string source_change_line(const SourceChange& c, bool receiver) {
  if (!receiver) return "[send] " + source_change_notice(c) + "\n";
  const std::string name = core::escape_for_terminal(source_change_name(c));
  if (c.now)
    return fmt::format("[receiver] {} changed at the sender since the transfer started ({}): it is not received\n",
                       name, change_sizes(c));
  return fmt::format("[receiver] {} is no longer offered by the sender: it is not received\n", name);
}

// Has no prefix or newline, which source_change_line adds for the sender's output. The name is
// escaped because a file name may contain terminal control characters.
std::string source_change_notice(const SourceChange& c) {
  const std::string name = core::escape_for_terminal(source_change_name(c));
  if (c.now)
    return fmt::format(
        "{} changed since the transfer started ({}): the receiver gets it as it is now only if it asks for it again",
        name, change_sizes(c));
  return fmt::format("{} is gone since the transfer started: the receiver does not get it", name);
}

std::string source_resent_line(const SourceChange& c) {
  return fmt::format("[send] {} was sent again as it is now: the receiver has it\n",
                     core::escape_for_terminal(source_change_name(c)));
}

std::string hosted_change_notice(const SourceChange& c) {
  const std::string name = core::escape_for_terminal(source_change_name(c));
  if (c.now)
    return fmt::format(
        "{} changed while it was sent ({}): sending it stopped; the receiver gets it as it is now if it asks for it "
        "again",
        name, change_sizes(c));
  return fmt::format("{} is gone since the transfer started: the receiver does not get it", name);
}

// Both sizes are filled in only when they differ; for the other two kinds they keep the defaults
// of Notice.
Notice source_change_record(const SourceChange& c) {
  Notice n(hosted_change_notice(c));
  n.name = core::escape_for_terminal(source_change_name(c));
  if (!c.now) {
    n.kind = Notice::Kind::SourceGone;
  } else if (c.now->size == c.was.size) {
    n.kind = Notice::Kind::ContentChanged;
  } else {
    n.kind = Notice::Kind::SourceChanged;
    n.size = size_of(*c.now);
    n.was = size_of(c.was);
  }
  return n;
}

// Does not test for an empty list, which would still yield an error, counting 0 files; call it
// only when something changed.
Error source_changed_error(const std::vector<SourceChange>& changes) {
  std::string names;
  for (const auto& c : changes) names += (names.empty() ? "" : ", ") + source_change_name(c);
  return Error(fmt::format("incomplete transfer: the source changed during the transfer \xe2\x80\x94 {} file(s) not "
                           "delivered: {}",
                           changes.size(), names),
               core::kind_code(ErrorCode::IncompleteTransfer, core::Retry::Never));
}

bool same_offered_file(const signal::FileManifest& a, const signal::FileManifest& b) {
  return key_of(a) == key_of(b) && same_bytes(a, b);
}

// Unlike match_catalogs, a changed file is still selected: it appears in both indices and changes.
// Wanting a(10), b(5) when now holds only b(7) gives indices [0] and two changes, a gone and b
// changed. The index stored in each change is a position in wanted.
WantedAgain wanted_again(const std::vector<signal::FileManifest>& wanted,
                         const std::vector<signal::FileManifest>& now) {
  WantedAgain out;
  std::vector<bool> taken(now.size(), false);
  for (std::uint64_t w = 0; w < wanted.size(); ++w) {
    const std::string key = key_of(wanted[w]);
    // Files of one path are matched in the order they are listed.
    std::optional<std::uint64_t> found;
    for (std::uint64_t i = 0; i < now.size() && !found; ++i)
      if (!taken[i] && key_of(now[i]) == key) found = i;
    if (!found) {
      out.changes.push_back(SourceChange{w, wanted[w], std::nullopt});
      continue;
    }
    // Marks the entry as used, so a path wanted twice but listed once is selected once and then
    // reported gone.
    taken[*found] = true;
    out.indices.push_back(*found);
    if (!same_bytes(wanted[w], now[*found])) out.changes.push_back(SourceChange{w, wanted[w], now[*found]});
  }
  return out;
}

}  // namespace zorva::agent
