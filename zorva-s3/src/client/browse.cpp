// The file-browser operations of a connected backend, for both kinds.
#include <zorva/s3/browse.hpp>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <zorva/core/civil_date.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/drive.hpp>
#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

namespace zorva::s3 {

namespace {

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A path with a "." or ".." segment (blanks around it aside): a store keeps
// such a key escaped ("%2E%2E"), where no listing shows it again, so it
// could be neither seen nor removed.
std::optional<std::string> dot_segment_refusal(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    std::string_view seg = path.substr(at, slash - at);
    while (!seg.empty() && (seg.front() == ' ' || seg.front() == '\t')) seg.remove_prefix(1);
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '\t')) seg.remove_suffix(1);
    if (seg == "." || seg == "..")
      return std::string(texts::kDotNamePrefix) + std::string(path) + std::string(texts::kDotNameSuffix);
    at = slash + 1;
  }
  return std::nullopt;
}

// The Unicode lower-case form through the C.UTF-8 character classes (ASCII
// only when that locale is missing), so "Émile" sorts beside "éclair".
std::string lower_unicode(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = core::next_code_point(s, i);
    char32_t lower = cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    if (cp >= 0x80 && utf8 != static_cast<locale_t>(0))
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    core::append_utf8(out, lower);
  }
  return out;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string key_base_name(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

bool is_single_name(std::string_view name) {
  const std::string_view n = core::trim_unicode_whitespace(name);
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string_view::npos;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return core::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second - offset;
}

void sort_browse_entries(std::vector<BrowseEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower_unicode(a.name) < lower_unicode(b.name);
  });
}

boost::asio::awaitable<Result<std::vector<BrowseEntry>>> list_entries(const StorageBackend& backend,
                                                                      std::string full_prefix) {
  std::vector<BrowseEntry> out;
  if (backend.drive) {
    const DriveClient& drive = *backend.drive;
    const std::string path = trim_slashes(full_prefix);
    auto folder = co_await resolve_drive_folder(drive, path, false);
    if (!folder) co_return unexpected(folder.error());
    if (!*folder) co_return out;
    auto children = co_await list_drive_folder(drive, **folder);
    if (!children) co_return unexpected(children.error());
    for (const auto& c : *children) {
      BrowseEntry e;
      e.key = path.empty() ? c.name : path + "/" + c.name;
      e.is_dir = c.is_folder();
      remember_drive_id(drive, e.key, c.id, e.is_dir);
      e.name = c.name;
      e.size = c.size ? parse_drive_size(*c.size).value_or(0) : 0;
      if (c.modified_time) e.modified = parse_rfc3339(*c.modified_time);
      out.push_back(std::move(e));
    }
  } else {
    const std::string path = full_prefix.empty() ? std::string() : normalize_key(full_prefix);
    const std::string below = path.empty() ? path : path + "/";
    auto listing = co_await backend.store->list_level(below);
    if (!listing) co_return unexpected(store_error(listing.error()));
    for (const auto& f : listing->folders) {
      std::string key = f;
      while (!key.empty() && key.back() == '/') key.pop_back();
      out.push_back({key, key_base_name(key), 0, true, std::nullopt});
    }
    for (const auto& o : listing->objects) {
      if (o.key == path) continue;
      std::string name = key_base_name(o.key);
      if (name == kFolderPlaceholder) continue;
      out.push_back({o.key, std::move(name), o.size, false, o.last_modified});
    }
  }
  sort_browse_entries(out);
  co_return out;
}

boost::asio::awaitable<Status> delete_object(const StorageBackend& backend, std::string key) {
  if (!backend.drive) {
    auto st = co_await backend.store->remove(normalize_key(key));
    if (!st) co_return unexpected(store_error(st.error()));
    co_return Status{};
  }
  const DriveClient& drive = *backend.drive;
  const std::string path = trim_slashes(key);
  auto id = co_await resolve_drive_path(drive, path, DriveKind::Any);
  if (!id) co_return unexpected(id.error());
  if (!*id) co_return core::fail_usage(std::string(texts::kNoDriveFile) + path);
  if (Status removed = co_await delete_drive_file(drive, **id); !removed) co_return unexpected(removed.error());
  forget_drive_path(drive, path);
  co_return Status{};
}

boost::asio::awaitable<Result<std::uint64_t>> delete_prefix(const StorageBackend& backend, std::string folder) {
  // An empty folder names every object there is: a whole-store removal is
  // never what a folder's delete means.
  if (!backend.drive) {
    if (normalize_key(folder).empty()) co_return core::fail_usage(std::string(texts::kStorageRoot));
    const std::string below = normalize_key(folder + "/") + "/";
    auto listed = co_await backend.store->list(below);
    if (!listed) co_return unexpected(store_error(listed.error()));
    for (const auto& o : *listed) {
      auto st = co_await backend.store->remove(o.key);
      if (!st) co_return unexpected(store_error(st.error()));
    }
    co_return static_cast<std::uint64_t>(listed->size());
  }
  const DriveClient& drive = *backend.drive;
  const std::string path = trim_slashes(folder);
  if (path.empty()) co_return core::fail_usage(std::string(texts::kDriveRoot));
  auto id = co_await resolve_drive_folder(drive, path, false);
  if (!id) co_return unexpected(id.error());
  if (!*id) co_return std::uint64_t{0};
  if (**id == "root") co_return core::fail_usage(std::string(texts::kDriveRoot));
  auto files = co_await walk_drive_folder(drive, path);
  if (!files) co_return unexpected(files.error());
  if (Status removed = co_await delete_drive_file(drive, **id); !removed) co_return unexpected(removed.error());
  forget_drive_path(drive, path);
  co_return static_cast<std::uint64_t>(files->size());
}

boost::asio::awaitable<Status> rename_object(const StorageBackend& backend, std::string from, std::string to,
                                             bool replace) {
  if (auto refused = dot_segment_refusal(to)) co_return core::fail_usage(std::move(*refused));
  auto taken = [&] { return fail("'" + to + std::string(texts::kNameTakenSuffix), kNameTaken); };
  if (backend.drive) {
    const DriveClient& drive = *backend.drive;
    const std::string old_path = trim_slashes(from), new_path = trim_slashes(to);
    std::optional<std::string> standing;
    if (old_path != new_path) {
      auto there = co_await resolve_drive_path(drive, new_path, DriveKind::File);
      if (!there) co_return unexpected(there.error());
      if (*there && !replace) co_return taken();
      standing = *there;
    }
    if (Status moved = co_await move_drive_item(drive, old_path, new_path); !moved) co_return moved;
    // Drive keeps two files of one name side by side: the one replaced goes
    // only now that the rename took its place.
    if (standing) co_return co_await delete_drive_file(drive, *standing);
    co_return Status{};
  }
  const std::string old_key = normalize_key(from), new_key = normalize_key(to);
  if (!replace && old_key != new_key) {
    auto meta = co_await backend.store->head(new_key);
    if (meta) co_return taken();
    if (!meta.error().not_found) co_return unexpected(store_error(meta.error()));
  }
  auto st = co_await backend.store->rename(old_key, new_key);
  if (!st) co_return unexpected(store_error(st.error()));
  co_return Status{};
}

boost::asio::awaitable<Status> make_folder(const StorageBackend& backend, std::string sub) {
  if (auto refused = dot_segment_refusal(sub)) co_return core::fail_usage(std::move(*refused));
  if (backend.drive) {
    const std::vector<std::string_view> parts{backend.prefix, sub};
    auto id = co_await resolve_drive_folder(*backend.drive, join_key_segments(parts), true);
    if (!id) co_return unexpected(id.error());
    if (!*id) co_return core::fail_usage(std::string(texts::kNoFolderMade));
    co_return Status{};
  }
  const std::vector<std::string_view> parts{backend.prefix, sub, kFolderPlaceholder};
  const std::string key = join_key_segments(parts);
  auto st = co_await backend.store->put(normalize_key(key), std::string());
  if (!st) co_return unexpected(store_error(st.error()));
  co_return Status{};
}

std::string probe_clock_hex() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned __int128 ns = ts.tv_sec < 0 ? 0 : static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<int>(ns % 16)]);
    ns /= 16;
  } while (ns != 0);
  return out;
}

boost::asio::awaitable<Result<RoundTrip>> speed_round_trip(const StorageBackend& backend, std::uint64_t size) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point t0) {
    return std::max(std::chrono::duration<double>(Clock::now() - t0).count(), 0.000001);
  };
  const std::string key = join_prefix(backend.prefix, "", ".zorva-speedtest-" + probe_clock_hex() + ".tmp");
  const std::string payload = probe_payload(size);
  RoundTrip r;
  r.bytes = size;
  if (backend.drive) {
    auto t0 = Clock::now();
    auto id = co_await drive_probe_upload(*backend.drive, key, payload);
    if (!id) co_return unexpected(id.error());
    r.up_bps = static_cast<double>(size) / secs(t0);
    t0 = Clock::now();
    auto got = co_await drive_read_content(*backend.drive, *id);
    if (!got) co_return unexpected(got.error());
    r.down_bps = static_cast<double>(*got) / secs(t0);
    (void)co_await delete_drive_file(*backend.drive, *id);
    co_return r;
  }
  const std::string path = normalize_key(key);
  auto t0 = Clock::now();
  if (auto st = co_await put_payload(*backend.store, path, payload, std::max<std::size_t>(backend.parallelism, 1)); !st)
    co_return unexpected(store_error(st.error()));
  r.up_bps = static_cast<double>(size) / secs(t0);
  t0 = Clock::now();
  std::uint64_t got = 0;
  auto stream = co_await backend.store->get_stream(path);
  if (!stream) co_return unexpected(store_error(stream.error()));
  for (;;) {
    auto chunk = co_await (*stream)->next();
    if (!chunk) co_return unexpected(store_error(chunk.error()));
    if (!*chunk) break;
    got += (*chunk)->size();
  }
  r.down_bps = static_cast<double>(got) / secs(t0);
  (void)co_await backend.store->remove(path);
  co_return r;
}

}  // namespace zorva::s3
