/*
 * Decides which offered files a receive fetches and keeps that decision across reconnects. A
 * selector's first call prints the offer, takes the choice from the mode or the prompt, and stores
 * it in SelectionMemory as indices into that first catalog. Later calls ask nothing: they match
 * the new catalog against the stored one, skip what CompletedFiles lists as done, and return the
 * rest as indices into the catalog just received. Changes found for chosen files are printed and
 * recorded there.
 */
#include <zorva/core/console_lines.hpp>
#include <zorva/agent/receive_session.hpp>

#include <algorithm>
#include <cstdio>

#include <zorva/core/terminal_text.hpp>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

bool is_all_word(std::string_view s) {
  std::string low(s);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low == "a" || low == "all";
}

std::vector<std::uint64_t> every(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

void print_offer(const std::vector<signal::FileManifest>& files) {
  std::string out = fmt::format("offered files ({}):\n", files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    out += fmt::format("  [{}] {} ({})\n", i, core::escape_for_terminal(files[i].name),
                       catalog_size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(files[i].size, 0))));
  core::console_write(stderr, out);
}

std::vector<std::uint64_t> pick(std::size_t n, const std::function<std::optional<std::string>()>& read_line) {
  std::fputs("Select files to receive [Enter = all, or comma-separated indices]: ", stderr);
  std::fflush(stderr);
  auto line = read_line ? read_line() : std::nullopt;
  // No reader or ended input counts as Enter, but a line with no usable index, such as "x",
  // selects nothing.
  if (!line) return every(n);
  const auto t = trim(*line);
  if (t.empty() || is_all_word(t)) return every(n);
  return parse_index_list(t, n);
}

Selector make_selector(std::shared_ptr<SelectionMemory> memory, std::shared_ptr<CompletedFiles> completed,
                       SelectMode mode, std::function<std::optional<std::string>()> read_line) {
  return [memory, completed, mode = std::move(mode),
          read_line = std::move(read_line)](const std::vector<signal::FileManifest>& files) {
    std::vector<std::uint64_t> chosen;
    std::vector<signal::FileManifest> offered;
    bool first = false;  // the selection is made from these files
    {
      std::lock_guard lk(memory->m);
      if (!memory->selected) {
        first = true;
        print_offer(files);
        std::vector<std::uint64_t> raw;
        if (std::holds_alternative<SelectAll>(mode)) {
          raw = every(files.size());
        } else if (auto* list = std::get_if<SelectIndices>(&mode)) {
          raw = list->indices;
        } else {
          raw = pick(files.size(), read_line);
        }
        // A list given by the caller has not been checked against this catalog yet. Sorting comes
        // before unique, which drops only neighbouring duplicates: 2,0,2,9 with three files
        // becomes 0,2.
        std::erase_if(raw, [&](std::uint64_t i) { return i >= files.size(); });
        std::sort(raw.begin(), raw.end());
        raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
        memory->selected = std::move(raw);
        memory->offered = files;
      }
      // Copied out so that memory->m is released before completed->m is taken; the two locks are
      // never nested here.
      chosen = *memory->selected;
      if (!first) offered = memory->offered;
    }
    // The selection names files of the first catalog; this attempt's
    // catalog may list them at other places, changed, or not at all.
    const CatalogMatch match = first ? same_catalog_match(files.size()) : match_catalogs(offered, files);
    std::vector<std::uint64_t> out;
    std::string lines;
    {
      std::lock_guard lk(completed->m);
      completed->now_to_first.clear();
      for (std::uint64_t i = 0; i < match.first_of.size(); ++i)
        if (match.first_of[i]) completed->now_to_first[i] = *match.first_of[i];
      // f counts in the first catalog, as do done and changes, while out counts in the current
      // one: if first file 2 is now listed at 0, now_of[2] holds 0 and 0 is returned.
      for (auto f : chosen) {
        if (completed->done.count(f) != 0) continue;
        if (f < match.now_of.size() && match.now_of[f]) {
          out.push_back(*match.now_of[f]);
          continue;
        }
        // A change recorded on an earlier attempt is not printed or added again.
        const bool known = std::any_of(completed->changes.begin(), completed->changes.end(),
                                       [&](const SourceChange& c) { return c.first_index == f; });
        if (known) continue;
        for (const auto& c : match.changes)
          if (c.first_index == f) {
            lines += source_change_line(c, true);
            completed->changes.push_back(c);
          }
      }
    }
    core::console_write(stderr, lines);
    // Ascending first-catalog indices can map to any order in this catalog.
    std::sort(out.begin(), out.end());
    return out;
  };
}

}  // namespace

std::string catalog_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // Stops at TB, the last unit: 1536 bytes gives "1.5 KB", and 2048 TB stays "2048.0 TB".
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

// Bad or out-of-range pieces are skipped without failing the rest: "0, +2,x,,7" with n = 5 gives
// 0,2. Order and duplicates are kept; make_selector sorts and removes them.
std::vector<std::uint64_t> parse_index_list(std::string_view line, std::uint64_t n) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
    auto piece = trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    bool ok = !piece.empty();
    std::uint64_t v = 0;
    for (char c : piece) {
      // Tested before the multiplication, since v * 10 + digit fits in 64 bits exactly when v is
      // at most (UINT64_MAX - digit) / 10.
      if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok && v < n) out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Selector select_all_files(std::shared_ptr<SelectionMemory> memory, std::shared_ptr<CompletedFiles> completed) {
  // The reader can stay empty because SelectAll never reaches the prompt.
  return make_selector(std::move(memory), std::move(completed), SelectAll{}, {});
}

Selector select_files(std::shared_ptr<SelectionMemory> memory, std::shared_ptr<CompletedFiles> completed,
                      SelectMode mode, std::function<std::optional<std::string>()> read_line) {
  return make_selector(std::move(memory), std::move(completed), std::move(mode), std::move(read_line));
}

}  // namespace zorva::agent
