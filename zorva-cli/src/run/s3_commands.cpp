/*
 * Runs the S3 verbs on saved integrations and builds the text they print. run_s3_command first
 * retries leftover secret removals, then hands the parsed command to its run_ function; verbs that
 * need storage go through open_integration, which finds the profile by name or id and joins it
 * with its secret into a StorageBackend. That backend may carry a Drive client, and listing and
 * deleting take a separate path for it. Results go to stdout, while prompts, notices and warnings
 * go to stderr, and the result lines pass object and integration names through
 * escape_for_terminal.
 */
#include <zorva/cli/s3_commands.hpp>

#include <fmt/format.h>
#include <locale.h>
#include <termios.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <zorva/auth/browser.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/drive_sign_in.hpp>
#include <zorva/s3/texts.hpp>

namespace zorva::cli {

namespace {

// Merges several lambdas into one visitor by inheriting each one's call operator; std::visit then
// picks the overload by the type of the alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{a, b} deduce its base types from the lambdas, whose types have no name to write
// out.
template <class... F>
Overload(F...) -> Overload<F...>;

std::string trim(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }

// Strips slashes at both ends and leaves the inner ones: "/a//b/" becomes "a//b", and "//" becomes
// empty.
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Full Unicode lower-casing through the C.UTF-8 character classes.
std::string lower_text(std::string_view s) {
  // Created once on first use and kept for the life of the process. A null handle means the locale
  // couldn't be made, and then only A to Z are lowered below.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string outs;
  std::size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves i on by reference; the loop has no other step.
    char32_t cp = core::next_code_point(s, i);
    wint_t l = utf8 ? towlower_l(static_cast<wint_t>(cp), utf8)
                    : (cp >= 'A' && cp <= 'Z' ? static_cast<wint_t>(cp + 32) : static_cast<wint_t>(cp));
    core::append_utf8(outs, static_cast<char32_t>(l));
  }
  return outs;
}

// Trailing slashes go first, so a folder key yields its own name: "a/b/" gives "b". A key of
// slashes alone gives an empty string.
std::string last_segment(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Blocks the calling thread until the operation is done, so the verbs can be written as plain
// sequential steps.
template <class T>
T await(rt::Runtime& runtime, rt::Awaitable<T> aw) {
  return runtime.block_on(std::move(aw));
}

// ---------------------------------------------------------------- verbs

Status run_providers() {
  out(providers_text());
  return {};
}

void err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The browser sign-in of a Drive integration: the URL is printed and
// offered to the system's browser; the loopback listener waits for it.
Result<store::DriveAccount> drive_sign_in(rt::Runtime& runtime) {
  auto pending = await(runtime, store::begin_drive_sign_in());
  if (!pending) return unexpected(pending.error());
  err("Opening your browser for the Google sign-in…\nIf it doesn't open, visit:\n  " + pending->authorization_url +
      "\n");
  (void)auth::open_in_browser(pending->authorization_url);
  // The pending sign-in is moved away here, so its URL has to be used before this call.
  auto account = await(runtime, store::connect_drive(std::move(*pending)));
  if (!account) return unexpected(account.error());
  err(s3_lines::signed_in_as(account->email));
  return account;
}

// Fills a profile in memory and hands it to add_s3_profile as the last step, so a refused value or
// a failed sign-in ends the command before any add is attempted.
Status run_add(rt::Runtime& runtime, const s3::Add& a) {
  const store::Provider* row = store::provider_by_id(a.provider);
  if (!row) return core::fail_usage(std::string(store::texts::kUnknownProvider) + a.provider + texts::kUnknownProviderSuffix);
  if (!store::provider_available(row->id))
    return core::fail_usage("'" + std::string(row->name) + texts::kNotInBuildSuffix);
  store::Profile p = store::new_s3_profile(trim(a.name), trim(a.provider));
  p.endpoint = trim(a.endpoint);
  p.region = trim(a.region);
  p.bucket = trim(a.bucket);
  p.access_key = trim(a.access_key);
  p.path_style = a.path_style;
  p.allow_http = a.allow_http;
  p.checksum = a.checksum;
  p.prefix = trim_slashes(trim(a.prefix));
  std::string secret;
  // Drive has no bucket or access key to type in: the two fields hold a fixed label and the
  // account's email, and the refresh token takes the place of the secret key.
  if (row->kind == store::ProviderKind::GoogleDrive) {
    auto account = drive_sign_in(runtime);
    if (!account) return unexpected(account.error());
    p.bucket = "Google Drive";
    p.access_key = account->email;
    secret = account->refresh_token;
  } else {
    if (p.bucket.empty()) return core::fail_usage(texts::kBucketRequired);
    // A folder given from here is meant from here: it is kept whole, since
    // every later command may run in another folder.
    if (row->kind == store::ProviderKind::LocalMount && !std::filesystem::path(p.bucket).is_absolute()) {
      std::error_code ec;
      // Resolved against the current folder, with dots removed on the text alone: "../x" typed in
      // /srv/app becomes "/srv/x". If the absolute path can't be determined, ec is set and the
      // path stays as typed.
      const auto whole = std::filesystem::absolute(p.bucket, ec).lexically_normal();
      if (!ec) {
        err(s3_lines::folder_saved_as(p.bucket, whole.string()));
        p.bucket = whole.string();
      }
    }
    // Comes before the secret is asked for, so a refused profile doesn't cost the user a prompt.
    if (Status ready = store::prepare_profile_for_save(p); !ready) return ready;
    // A local folder needs no secret and is saved with an empty one.
    if (row->kind != store::ProviderKind::LocalMount) secret = read_secret_input(a.secret, read_hidden_line);
  }
  auto id = store::add_s3_profile(p, secret);
  if (!id) return unexpected(id.error());
  out(s3_lines::saved_integration(a.name, *id));
  return {};
}

Status run_ls() {
  auto list = store::load_s3_profiles();
  if (!list) return unexpected(list.error());
  out(integrations_text(*list));
  return {};
}

// Secrets of removed integrations still stored: the user hears of each.
void warn_left_secrets(const std::vector<store::LeftSecret>& left) {
  for (const auto& l : left) err("zorva: warning: " + escape_for_terminal(store::left_secret_text(l)) + "\n");
}

Status run_rm(const s3::Rm& r) {
  auto p = find_integration(r.name);
  if (!p) return unexpected(p.error());
  // The profile's id is used, as r.name may hold either a name or an id.
  auto left = store::remove_s3_profile(p->id);
  if (!left) return unexpected(left.error());
  out(s3_lines::removed(p->name));
  // Secrets that are still stored only cause a warning; the integration itself is gone, so the
  // verb succeeds.
  warn_left_secrets(*left);
  return {};
}

Status run_test(rt::Runtime& runtime, const s3::Test& t) {
  auto b = open_integration(t.name);
  if (!b) return unexpected(b.error());
  Status st = await(runtime, store::test_connection(*b));
  if (!st) {
    Error e = std::move(st).error();
    // Only a missing bucket gets the hint with this integration's name; other errors pass through
    // as they came.
    if (store::is_missing_bucket(e.text)) e.text += std::string(texts::kMissingBucketHint) + t.name + "`";
    return unexpected(std::move(e));
  }
  out(s3_lines::reachable(t.name));
  return {};
}

Status run_create_bucket(rt::Runtime& runtime, const s3::CreateBucket& c) {
  auto p = find_integration(c.name);
  if (!p) return unexpected(p.error());
  // Works from the profile and its secret without opening a backend, because create_bucket takes
  // those two directly.
  auto secret = store::load_s3_secret(p->id);
  if (!secret) return core::fail_local(texts::kSecretUnreadable + secret.error().text);
  if (Status st = await(runtime, store::create_bucket(*p, *secret)); !st) return st;
  out(s3_lines::created_bucket(p->bucket));
  return {};
}

Status run_list(rt::Runtime& runtime, const s3::List& l) {
  auto b = open_integration(l.name);
  if (!b) return unexpected(b.error());
  std::string full = store::join_object_key(b->prefix, l.prefix);
  if (b->drive) {
    std::string path = trim_slashes(full);
    auto folder = await(runtime, store::resolve_drive_folder(*b->drive, path, false));
    if (!folder) return unexpected(folder.error());
    std::vector<ListedEntry> entries;
    // A folder that doesn't resolve is shown as an empty listing, not as an error.
    if (*folder) {
      auto items = await(runtime, store::list_drive_folder(*b->drive, **folder));
      if (!items) return unexpected(items.error());
      for (const auto& item : *items) {
        // Records each child's id under its full path: item "c" in "a/b" is remembered as "a/b/c",
        // an item at the root by its name alone.
        store::remember_drive_id(*b->drive, path.empty() ? item.name : path + "/" + item.name, item.id,
                                 item.is_folder());
        entries.push_back({item.name, store::file_size_bytes(item).value_or(0), item.is_folder()});
      }
    }
    out(listing_text(std::move(entries)));
    return {};
  }
  std::string path = store::normalize_key(full);
  // The root is listed with an empty prefix; anything else gets one slash appended, so "a/b" is
  // listed as "a/b/".
  std::string below = path.empty() ? path : path + "/";
  auto listing = await(runtime, b->store->list_level(below));
  if (!listing) return unexpected(store::store_error(listing.error()));
  out(listing_text(listing_entries(*listing, path)));
  return {};
}

Status drive_delete(rt::Runtime& runtime, const store::StorageBackend& b, const s3::Delete& d) {
  const store::DriveClient& drive = *b.drive;
  // A trailing slash is what marks the key as a folder; without it a single entry is deleted.
  if (!d.key.empty() && d.key.back() == '/') {
    std::string path = trim_slashes(store::join_object_key(b.prefix, std::string_view(d.key).substr(0, d.key.size() - 1)));
    auto folder = await(runtime, store::resolve_drive_folder(drive, path, false));
    if (!folder) return unexpected(folder.error());
    std::size_t n = 0;
    if (*folder) {
      // The id "root" stands for the top of the drive and is refused before anything is walked or
      // deleted.
      if (**folder == "root") return core::fail_usage(std::string(store::texts::kDriveRoot));
      // Walked only to count the files, and before the delete, since afterwards there is nothing
      // left to count. A folder that doesn't resolve skips this whole block and is reported as 0
      // objects.
      auto files = await(runtime, store::walk_drive_folder(drive, path));
      if (!files) return unexpected(files.error());
      n = files->size();
      // One request removes the folder with everything in it.
      if (Status st = await(runtime, store::delete_drive_file(drive, **folder)); !st) return st;
      // Done only once the delete has succeeded, so the path isn't left pointing to the removed
      // id.
      store::forget_drive_path(drive, path);
    }
    out("Deleted " + std::to_string(n) + " object(s) under " + escape_for_terminal(d.key) + "\n");
    return {};
  }
  std::string path = trim_slashes(d.key);
  auto id = await(runtime, store::resolve_drive_path(drive, path, store::DriveKind::Any));
  if (!id) return unexpected(id.error());
  if (!*id) return core::fail_usage(std::string(store::texts::kNoDriveFile) + path);
  if (Status st = await(runtime, store::delete_drive_file(drive, **id)); !st) return st;
  store::forget_drive_path(drive, path);
  out("Deleted " + escape_for_terminal(d.key) + "\n");
  return {};
}

Status run_delete(rt::Runtime& runtime, const s3::Delete& d) {
  auto b = open_integration(d.name);
  if (!b) return unexpected(b.error());
  if (b->drive) return drive_delete(runtime, *b, d);
  // The variable hides the namespace of the same name, yet store:: still works below: a name in
  // front of :: is looked up among namespaces and types only, not variables.
  auto store = b->store;
  if (!d.key.empty() && d.key.back() == '/') {
    std::string full = store::join_object_key(b->prefix, std::string_view(d.key).substr(0, d.key.size() - 1));
    // The slash is put back after normalizing, so that "logs/" covers logs/a but not logs-old/a.
    std::string path = full.empty() ? std::string() : store::normalize_key(full) + "/";
    auto all = await(runtime, store->list(path));
    if (!all) return unexpected(store::store_error(all.error()));
    // One at a time, in listing order; the first failure stops.
    for (const auto& e : *all)
      if (auto st = await(runtime, store->remove(e.key)); !st) return unexpected(store::store_error(st.error()));
    // Reached only when each removal succeeded, so the size of the listing is also the number
    // deleted.
    out("Deleted " + std::to_string(all->size()) + " object(s) under " + escape_for_terminal(d.key) + "\n");
    return {};
  }
  if (auto st = await(runtime, store->remove(store::normalize_key(d.key))); !st)
    return unexpected(store::store_error(st.error()));
  out("Deleted " + escape_for_terminal(d.key) + "\n");
  return {};
}

Status run_mv(rt::Runtime& runtime, const s3::Mv& m) {
  auto b = open_integration(m.name);
  if (!b) return unexpected(b.error());
  // A file already at the target is refused, not replaced.
  if (Status st = await(runtime, store::rename_object(*b, m.from, m.to)); !st) return st;
  out("Moved " + escape_for_terminal(m.from) + " -> " + escape_for_terminal(m.to) + "\n");
  return {};
}

Status run_mkdir(rt::Runtime& runtime, const s3::Mkdir& m) {
  auto b = open_integration(m.name);
  if (!b) return unexpected(b.error());
  // The browser's own: a "." or ".." segment is refused, since the store
  // would keep it escaped where no listing shows it.
  if (Status st = await(runtime, store::make_folder(*b, m.path)); !st) return st;
  // The name as typed may hold what a terminal would act on.
  out("Created folder " + escape_for_terminal(m.path) + "/\n");
  return {};
}


}  // namespace

// Matches the name or the id exactly, case included. If one integration's name equals another's
// id, the one that comes first in the list wins.
Result<store::Profile> find_integration(const std::string& query) {
  auto list = store::load_s3_profiles();
  if (!list) return unexpected(list.error());
  for (const auto& p : *list)
    if (p.name == query || p.id == query) return p;
  return core::fail_usage(texts::kNoIntegrationPrefix + query + texts::kNoIntegrationSuffix);
}

Result<store::StorageBackend> open_integration(const std::string& name) {
  auto p = find_integration(name);
  if (!p) return unexpected(p.error());
  // Loaded before the provider is looked up, so when both are at fault the user sees the secret's
  // error.
  auto secret = store::load_s3_secret(p->id);
  if (!secret) return core::fail_local(texts::kSecretUnreadable + secret.error().text);
  if (!store::provider_by_id(p->provider_id))
    return core::fail_usage(std::string(store::texts::kUnknownProvider) + p->provider_id + "'");
  return store::connect_backend(*p, *secret);
}

// Takes the first source that has something: the flag, then ZORVA_S3_SECRET, then the prompt. Only
// what the prompt returns is trimmed, and end of input there gives an empty secret.
std::string read_secret_input(const std::string& flag, const std::function<std::optional<std::string>()>& read_line) {
  if (!flag.empty()) return flag;
  // A value that isn't valid UTF-8 is passed over, and the prompt follows as if the variable were
  // unset.
  if (const char* env = std::getenv("ZORVA_S3_SECRET"); env && *env && core::valid_utf8(env)) return env;
  std::fputs(texts::kSecretPrompt, stderr);
  std::fflush(stderr);
  return trim(read_line().value_or(""));
}

std::optional<std::string> read_hidden_line() {
  termios old{};
  // Echo is touched only on a terminal whose settings could be read; piped input skips both
  // changes and is read as it comes.
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    // The copy is altered so that old stays intact for restoring. TCSAFLUSH also discards whatever
    // was typed but not yet read before the switch.
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The user's Enter wasn't echoed, so the line break is written here.
    std::fputs("\n", stderr);
  }
  // An empty line is still an answer; nullopt is kept for input that ended with nothing read.
  if (!got && line.empty()) return std::nullopt;
  return line;
}

// Counts in steps of 1024 with one decimal: 1023 gives "1023 B" and 1536 gives "1.5 KB".
std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so 2^60 bytes read "1024.0 PB" instead of indexing past the table.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string providers_text() {
  std::string t = fmt::format("{:<22} {:<28} BACKEND\n", "ID", "NAME");
  for (const auto& p : store::providers()) {
    bool implemented = p.kind != store::ProviderKind::Other;
    // Kind Other stays in the table with the planned mark, while an implemented kind that this
    // build lacks is left out altogether.
    if (implemented && !store::provider_available(p.id)) continue;
    t += fmt::format("{:<22} {:<28} {}{}\n", p.id, p.name, store::kind_name(p.kind), implemented ? "" : texts::kPlanned);
  }
  return t;
}

std::string integrations_text(const std::vector<store::Profile>& profiles) {
  if (profiles.empty()) return std::string(texts::kNoIntegrations) + "\n";
  std::string t = fmt::format("{:<20} {:<24} {:<28} BUCKET\n", "NAME", "PROVIDER", "ENDPOINT");
  for (const auto& p : profiles) {
    // Null when the stored provider id is unknown; such an integration is still listed, with "S3"
    // as its provider.
    const store::Provider* row = store::provider_by_id(p.provider_id);
    std::string endpoint = p.endpoint;
    // For a local folder the fixed text replaces whatever the endpoint field holds. Elsewhere an
    // empty endpoint is shown as the region that default_region returns.
    if (row && row->kind == store::ProviderKind::LocalMount) endpoint = texts::kLocalFolderEndpoint;
    else if (endpoint.empty()) endpoint = "(region " + store::default_region(p.region) + ")";
    t += fmt::format("{:<20} {:<24} {:<28} {}\n", escape_for_terminal(p.name),
                     row ? std::string(row->name) : std::string("S3"), escape_for_terminal(endpoint),
                     escape_for_terminal(p.bucket));
  }
  return t;
}

// Expects full without a trailing slash, as run_list passes it; otherwise the comparison with the
// object keys below wouldn't match the folder's own key.
std::vector<ListedEntry> listing_entries(const store::Listing& listing, const std::string& full) {
  std::vector<ListedEntry> v;
  for (const auto& f : listing.folders) v.push_back({last_segment(f), 0, true});
  for (const auto& o : listing.objects) {
    std::string name = last_segment(o.key);
    // Leaves out an object stored at the folder's own key and any object named ".keep", so a
    // folder holding nothing else lists as empty.
    if (o.key == full || name == ".keep") continue;
    v.push_back({name, o.size, false});
  }
  return v;
}

std::string listing_text(std::vector<ListedEntry> entries) {
  if (entries.empty()) return std::string(texts::kEmptyListing) + "\n";
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    // Folders come first, then names regardless of case. Names that differ only in case compare as
    // equal, and the stable sort keeps those in the order they arrived.
    if (a.folder != b.folder) return a.folder;
    return lower_text(a.name) < lower_text(b.name);
  });
  std::string t;
  for (const auto& e : entries) {
    // A folder has no size: it gets a dash in the same 12-column field and a slash after its name.
    if (e.folder)
      t += fmt::format("  {:>12}  {}/\n", "-", escape_for_terminal(e.name));
    else
      t += fmt::format("  {:>12}  {}\n", human_size(e.size), escape_for_terminal(e.name));
  }
  return t;
}

namespace s3_lines {

namespace {
// The texts below pass their names and paths through here, and a new one must do the same, since
// keys and paths can hold terminal control characters.
std::string e(std::string_view name) { return escape_for_terminal(name); }
}  // namespace

std::string saved_integration(std::string_view name, std::string_view id) {
  return "Saved integration '" + e(name) + "' (" + e(id) + ").\n";
}
std::string removed(std::string_view name) { return "Removed '" + e(name) + "'.\n"; }
std::string reachable(std::string_view name) { return "OK \u2014 '" + e(name) + "' is reachable.\n"; }
std::string created_bucket(std::string_view bucket) { return "Created bucket '" + e(bucket) + "'.\n"; }
std::string folder_saved_as(std::string_view typed, std::string_view whole) {
  return "Folder path " + e(typed) + " saved as " + e(whole) + ".\n";
}
std::string signed_in_as(std::string_view account) { return "Signed in as " + e(account) + ".\n"; }
// Without a line break, because this is the label of a progress meter and not a finished line.
std::string uploading(std::string_view name) { return "Uploading " + e(name); }
std::string downloading(std::string_view name) { return "Downloading " + e(name); }
std::string uploaded_folder(std::uint64_t count, std::string_view folder) {
  return fmt::format("Uploaded {} file(s) from {}/\n", count, e(folder));
}
std::string uploaded(std::string_view local, std::string_view key) {
  return "Uploaded " + e(local) + " -> " + e(key) + "\n";
}
std::string saved_objects(std::uint64_t count, std::string_view key, std::string_view folder) {
  return fmt::format("Saved {} object(s) from {} -> {}\n", count, e(key), e(folder));
}
std::string saved_object(std::string_view key, std::string_view file) {
  return "Saved " + e(key) + " -> " + e(file) + "\n";
}
// An empty list gives an empty text, so a caller may print the result without asking first. With
// several files only the first is named, and the folder shown is that file's.
std::string kept_beside(const std::vector<core::SavedName>& numbered) {
  if (numbered.empty()) return {};
  const core::SavedName& first = numbered.front();
  const std::string folder = first.path.parent_path().string(), saved = first.path.filename().string();
  if (numbered.size() == 1)
    return "note: " + e(first.wanted) + " appeared in " + e(folder) + " while it downloaded and was kept; saved as " +
           e(saved) + "\n";
  return fmt::format("note: {} files appeared at their names in {} while they downloaded and were kept; those were "
                     "saved under numbered names (the first: {} as {})\n",
                     numbered.size(), e(folder), e(first.wanted), e(saved));
}
std::string create_bucket_question(std::string_view name) {
  return "\nBucket does not exist. Create it for '" + e(name) + "'?";
}
std::string bucket_made_retrying(std::string_view bucket, bool folder) {
  return "Created bucket '" + e(bucket) + (folder ? "'. Retrying\u2026\n" : "'. Retrying upload\u2026\n");
}
std::string autotuning(std::string_view name, std::uint64_t mb) {
  // The traffic is one upload plus four downloads of the probe, hence mb * 5: a probe of 8 MiB
  // announces about 40 MiB.
  return fmt::format("Autotuning '{}' ({} MiB probe, ~{} MiB traffic: 1 up + 4 down)\u2026\n", e(name), mb, mb * 5);
}
std::string speedtesting(std::string_view name, std::uint64_t mb) {
  return fmt::format("Speedtest '{}': {} MiB up + down\u2026\n", e(name), mb);
}
std::string mirror_skips(std::string_view path) {
  return "note: --mirror-s3 skips '" + e(path) + "' (folders aren't mirrored yet)\n";
}
std::string mirroring(std::size_t files, std::string_view name) {
  return fmt::format("mirroring {} file(s) to S3 '{}'\u2026\n", files, e(name));
}

}  // namespace s3_lines

Status run_s3_command(rt::Runtime& runtime, const S3Command& cmd) {
  // Secrets that an earlier removal left behind go first (a removal retries
  // them itself); a profiles file that cannot be read is the command's to
  // report.
  if (!std::holds_alternative<s3::Rm>(cmd))
    if (auto left = store::retry_s3_secret_removals()) warn_left_secrets(*left);
  // There is no catch-all handler, so a new alternative in S3Command won't compile until it gets a
  // lambda here. Each lambda has to return Status, since std::visit needs one common result type.
  return std::visit(Overload{
                        [&](const s3::Providers&) { return run_providers(); },
                        [&](const s3::Add& a) { return run_add(runtime, a); },
                        [&](const s3::Ls&) { return run_ls(); },
                        [&](const s3::Rm& r) { return run_rm(r); },
                        [&](const s3::Test& t) { return run_test(runtime, t); },
                        [&](const s3::CreateBucket& c) { return run_create_bucket(runtime, c); },
                        [&](const s3::Autotune& a) { return run_s3_autotune(runtime, a); },
                        [&](const s3::Speedtest& s) { return run_s3_speedtest(runtime, s); },
                        [&](const s3::Delete& d) { return run_delete(runtime, d); },
                        [&](const s3::Mv& m) { return run_mv(runtime, m); },
                        [&](const s3::Mkdir& m) { return run_mkdir(runtime, m); },
                        [&](const s3::List& l) { return run_list(runtime, l); },
                        [&](const s3::Up& u) { return run_s3_up(runtime, u); },
                        [&](const s3::Down& d) { return run_s3_down(runtime, d); },
                    },
                    cmd);
}

}  // namespace zorva::cli
