#include <zorva/core/settings_file.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/file_lock.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/seal_task.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <cstdio>
#include <system_error>

namespace zorva::core {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFile = "gui_settings.json";
constexpr const char* kDefaultsFile = "defaults.json";
constexpr const char* kProfileMetaFile = "profile.meta.json";
constexpr const char* kSettingsLockFile = "gui_settings.lock";
std::atomic<std::int64_t> g_settings_lock_ms{10'000};

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

SettingsLocations system_settings_locations() {
  SettingsLocations l;
  l.machine_dir = fs::path("/etc/zorva");
  l.exe_dir = executable_dir();
  l.program_dirs = {"/usr", "/opt"};
  return l;
}

Protected<std::optional<AppSettings>> read_user_settings() {
  auto dir = user_dir();
  if (!dir) return unexpected(ProtectedError::failed(dir.error().text));
  auto bytes = read_protected(*dir / kSettingsFile);
  if (!bytes) return unexpected(std::move(bytes).error());
  if (!bytes->has_value()) return std::optional<AppSettings>();
  // Content never makes reading fail: unparsable text is the all-absent record.
  auto parsed = parse_settings(**bytes);
  AppSettings s = parsed ? std::move(parsed).value() : AppSettings{};
  upgrade_settings(s);
  return std::optional<AppSettings>(std::move(s));
}

AppSettings locked_profile_settings() {
  // The user's security choices are out of reach: keep the strictest ones
  // rather than the permissive "not set" readings.
  AppSettings s;
  s.enforce_verification = true;
  s.share_usage = false;
  s.share_diagnostics = false;
  return s;
}

AppSettings load_settings() { return load_settings(system_settings_locations()); }

AppSettings load_settings(const SettingsLocations& locations) {
  auto user = read_user_settings();
  if (!user) return locked_profile_settings();
  if (user->has_value()) return std::move(**user);

  std::optional<AppSettings> defaults;
  if (locations.machine_dir) defaults = read_machine_defaults(*locations.machine_dir);
  if (!defaults && locations.exe_dir &&
      install_location_ok(locations.exe_dir->string(), locations.program_dirs))
    defaults = read_machine_defaults(*locations.exe_dir);
  AppSettings s = defaults ? std::move(*defaults) : AppSettings{};
  upgrade_settings(s);
  return s;
}

Result<std::optional<KeptSettings>> keep_unreadable_settings() {
  auto dir = user_dir();
  if (!dir) return std::optional<KeptSettings>();
  const fs::path file = *dir / kSettingsFile;
  auto bytes = read_protected(file);
  if (!bytes || !bytes->has_value()) return std::optional<KeptSettings>();
  auto parsed = parse_settings(**bytes);
  if (parsed) return std::optional<KeptSettings>();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string base = file.string() + ".unreadable-" + std::to_string(now);
  for (int n = 0; n < 1000; ++n) {
    const fs::path copy = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    // A hard link, then the old name unlinked: never over an existing copy.
    if (::link(file.c_str(), copy.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail("keep " + file.string() + ": " + system_error_text(errno), errno);
    }
    if (::unlink(file.c_str()) != 0) {
      const int e = errno;
      (void)::unlink(copy.c_str());
      return fail("keep " + file.string() + ": " + system_error_text(e), e);
    }
    return std::optional<KeptSettings>(KeptSettings{file, copy, parsed.error().text});
  }
  return fail("keep " + file.string() + ": " + system_error_text(EEXIST), EEXIST);
}

Status save_settings(const AppSettings& settings) {
  auto dir = user_dir();
  if (!dir) return unexpected(dir.error());
  auto kept = keep_unreadable_settings();
  if (!kept) return unexpected(kept.error());
  if (*kept)
    std::fprintf(stderr, "zorva: %s could not be read (%s); kept as %s\n", (*kept)->file.c_str(),
                 (*kept)->error.c_str(), (*kept)->copy.c_str());
  auto written = write_protected(*dir / kSettingsFile, settings_to_pretty(settings));
  if (!written) return unexpected(written.error().to_error());
  if (settings.signal && !settings.signal->empty()) {
    auto meta = write_profile_meta(*settings.signal);
    if (!meta) std::fprintf(stderr, "%s%s\n", std::string(texts::kProfileMeta).c_str(), meta.error().text.c_str());
  }
  return {};
}

namespace {

json::Value settings_value(const AppSettings& s) {
  auto v = json::parse(settings_to_json(s));
  return v && v->is_object() ? std::move(*v) : json::Value::object();
}

Unexpected<Error> update_failure(SettingsUpdateFailure why, std::string text) {
  return fail(std::move(text), static_cast<int>(why));
}

}  // namespace

SettingsChange settings_change(const AppSettings& before, const AppSettings& after) {
  const json::Value a = settings_value(before), b = settings_value(after);
  SettingsChange c;
  for (const auto& [key, value] : b.items())
    if (!a.contains(key) || a[key] != value) c.set[key] = value;
  for (const auto& [key, value] : a.items())
    if (!b.contains(key)) c.unset.push_back(key);
  return c;
}

Result<AppSettings> apply_settings_change(const AppSettings& current, const SettingsChange& change) {
  json::Value merged = settings_value(current);
  for (const auto& [key, value] : change.set.items()) merged[key] = value;
  for (const auto& key : change.unset) merged.erase(key);
  return settings_from_value(std::move(merged));
}

Result<AppSettings> update_settings(const SettingsEdit& edit, bool only_existing) {
  using F = SettingsUpdateFailure;
  auto dir = user_dir();
  if (!dir) return update_failure(F::Unreadable, dir.error().text);
  auto lock = lock_file(*dir / kSettingsLockFile, std::chrono::milliseconds(g_settings_lock_ms.load()));
  if (!lock) return update_failure(F::Unreadable, lock.error().text);
  if (auto key = profile_key(); key && profile_key_fit(key->key) == KeyFit::DoesNotOpen)
    return update_failure(F::KeyDoesNotOpen, std::string(texts::kSettingsKeyDoesNotOpen));
  auto user = read_user_settings();
  if (!user) return update_failure(user.error().is_locked() ? F::Locked : F::Unreadable, user.error().text());
  if (!*user && only_existing) return update_failure(F::NoFile, "no settings file");
  const bool stored = user->has_value();
  const AppSettings current = stored ? std::move(**user) : load_settings();
  auto next = edit(current, stored);
  if (!next) return update_failure(F::Refused, next.error().text);
  if (auto saved = save_settings(*next); !saved) return update_failure(F::Unwritable, saved.error().text);
  return next;
}

void set_settings_lock_timeout(std::chrono::milliseconds timeout) { g_settings_lock_ms.store(timeout.count()); }

Status write_profile_meta(std::string_view signal) {
  if (!active_account()) return {};
  auto dir = user_dir();
  if (!dir) return unexpected(dir.error());
  json::Writer w;
  w.begin_object().key("signal").string(signal).key("v").u64(1).end_object();
  auto target = *dir / kProfileMetaFile;
  auto r = write_file_atomic(target, w.str(), ".tmp");
  if (!r) {
    const auto& f = r.error();
    if (f.step == AtomicWriteFailure::Step::Write)
      return fail("write " + f.temp_path.string() + ": " + system_error_text(f.error));
    return fail("rename " + target.string() + ": " + system_error_text(f.error));
  }
  return {};
}

std::optional<std::string> read_profile_meta_signal() {
  if (!active_account()) return std::nullopt;
  auto dir = user_dir();
  if (!dir) return std::nullopt;
  int err = 0;
  auto bytes = read_whole_file(*dir / kProfileMetaFile, err);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("signal");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> named_account_signal_url(const AppSettings& settings) {
  if (auto configured = configured_signal_url(settings)) return configured;
  if (auto marker = read_seal_marker()) return marker;
  if (auto meta = read_profile_meta_signal()) {
    const std::string_view url = trim_unicode_whitespace(*meta);
    if (!url.empty()) return std::string(url);
  }
  return std::nullopt;
}

std::string account_signal_url(const AppSettings& settings) {
  return named_account_signal_url(settings).value_or(std::string(kDefaultSignalUrl));
}

std::optional<AppSettings> read_machine_defaults(const fs::path& dir) {
  int err = 0;
  auto bytes = read_whole_file(dir / kDefaultsFile, err);
  if (!bytes) return std::nullopt;
  auto parsed = parse_settings(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::string fold_dir_text(std::string_view dir) {
  std::string out;
  out.reserve(dir.size());
  for (char c : dir) {
    if (c == '/') c = '\\';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool install_location_ok(std::string_view dir, const std::vector<std::string>& program_dirs) {
  std::string folded = fold_dir_text(dir);
  for (const auto& p : program_dirs) {
    std::string base = fold_dir_text(p);
    if (base.empty()) continue;
    // Strictly below: a directory equal to the program directory, or one that
    // merely shares its prefix ("Program Files Extra"), does not pass.
    if (folded.size() > base.size() && folded.compare(0, base.size(), base) == 0 &&
        folded[base.size()] == '\\')
      return true;
  }
  return false;
}

}  // namespace zorva::core
