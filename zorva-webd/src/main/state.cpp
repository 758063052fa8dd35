#include "main/state.hpp"

#include <zorva/core/error_kind.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/webd/texts.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace zorva::webd {

namespace fs = std::filesystem;

void PathSet::insert(const fs::path& canonical) {
  std::lock_guard lk(m_);
  paths_.insert(canonical);
}

bool PathSet::contains(const fs::path& canonical) const {
  std::lock_guard lk(m_);
  return paths_.count(canonical) != 0;
}

std::size_t PathSet::size() const {
  std::lock_guard lk(m_);
  return paths_.size();
}

namespace {

// `inner` equals `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

std::vector<fs::path> admitted_default_folders(const std::vector<std::string>& candidates,
                                               const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    std::string_view t = core::trim_unicode_whitespace(c);
    if (t.empty()) continue;
    std::error_code ec;
    fs::path canon = fs::canonical(fs::path(std::string(t)), ec);
    if (ec || !canon.has_relative_path()) continue;  // unresolvable, or a root
    if (home && within(*home, canon)) continue;      // the home folder or above it
    out.push_back(std::move(canon));
  }
  return out;
}

Status require_picked_folder(const PathSet& picked_folders, std::string_view folder) {
  const fs::path given{std::string(folder)};
  auto refused = [&] { return core::fail_usage(std::string(folder)); };
  if (!given.is_absolute()) return refused();
  // A textual parent walk over "new/../../x" would test a folder the path
  // does not end in; such a destination is refused outright.
  for (const auto& part : given)
    if (part == "." || part == "..") return refused();
  std::error_code ec;
  fs::path probe = given;
  fs::path canon = fs::canonical(probe, ec);
  while (ec) {
    if (!probe.has_relative_path()) return refused();
    probe = probe.parent_path();
    canon = fs::canonical(probe, ec);
  }
  for (fs::path p = canon;; p = p.parent_path()) {
    if (picked_folders.contains(p)) return {};
    if (!p.has_relative_path()) break;
  }
  return refused();
}

Expected<fs::path, DestinationRefusal> make_destination_folder(const PathSet& picked_folders, std::string_view folder) {
  const std::string text(core::trim_unicode_whitespace(folder));
  const auto refusal = [](Unexpected<Error> failed, bool not_a_folder = false) {
    return unexpected(DestinationRefusal{std::move(failed.error), not_a_folder});
  };
  // Not a folder the user picked: what was given is refused. Anything else
  // is a failure of this machine's folders.
  if (!require_picked_folder(picked_folders, text)) return refusal(core::fail_usage(std::string(folder)));
  auto no_folder = [&] { return refusal(core::fail_local(std::string(folder) + std::string(texts::kNotAFolder)), true); };
  // The nearest entry that exists (a dangling link counts: it must not be followed).
  std::vector<fs::path> missing;
  fs::path probe{text};
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(probe, ec))) {
    if (!probe.filename().empty()) missing.push_back(probe.filename());
    if (!probe.has_relative_path()) return refusal(core::fail_local(std::string(folder)));
    probe = probe.parent_path();
  }
  fs::path made = fs::canonical(probe, ec);
  if (ec) return no_folder();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    made /= *it;
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      return refusal(core::fail_local("create " + made.string() + ": " + std::strerror(err)), err == ENOTDIR);
    }
    struct stat st {};
    if (::lstat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return no_folder();
  }
  // Made in canonical form from a checked folder; checked again as it now is.
  auto now = fs::canonical(made, ec);
  if (ec || !fs::is_directory(now)) return no_folder();
  if (!require_picked_folder(picked_folders, now.string())) return refusal(core::fail_usage(std::string(folder)));
  return now;
}

void eprint(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorva::webd
