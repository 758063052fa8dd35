/*
 * Remembers which public key was seen for each tag, and whether it was verified, in a JSON file
 * keyed by the result of pin_key. Changes run through modify_pins, which locks, loads, applies a
 * callback and writes only if the callback returns true. Lookups and listings load the file
 * without the lock. Content that does not parse acts as an empty set of pins, and the flag in
 * Loaded makes write_at move the old file aside before a new one takes its place.
 */
#include <zorva/tag/pins.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/file_lock.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/tag_name.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/tag/texts.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zorva::tag {

namespace fs = std::filesystem;

namespace {

// Atomic because set_pins_lock_timeout may run on one thread while modify_pins reads it on
// another.
std::atomic<std::int64_t> g_lock_timeout_ms{5000};

// Plain comparisons do not depend on the locale, and they accept negative char values, for which
// the C library's isspace is undefined.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Pin read_pin(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"pubkey", "verified", "first_seen", "last_verified"};
  Pin p;
  // Records presence apart from value, since a field that is absent and one that holds false or 0
  // would look alike in Pin. All four fields are required.
  bool seen[4] = {};
  r.expect_object("Pin");
  auto form = r.read_struct("Pin", kFields, [&](std::size_t i, json::Reader& v) {
    seen[i] = true;
    switch (i) {
      case 0: p.pubkey = v.read_string(); break;
      case 1: p.verified = v.read_bool(); break;
      case 2: p.first_seen = v.read_i64(); break;
      case 3: p.last_verified = v.read_i64(); break;
    }
  });
  for (std::size_t i = 0; i < 4; ++i)
    if (!seen[i]) r.missing_field(form, "Pin", 4, kFields[i]);
  return p;
}

struct Loaded {
  PinFile file;
  bool unreadable = false;  // bytes were there but did not parse
};

Result<Loaded> load_at(const fs::path& path) {
  auto bytes = core::read_protected(path);
  if (!bytes) return fail(bytes.error().text());
  if (!*bytes) return Loaded{};
  if (auto file = read_pin_file(**bytes)) return Loaded{std::move(*file), false};
  // Unparsable content is a success with the flag set, while a failed read is an error; callers
  // that only read therefore see no pins.
  return Loaded{PinFile{}, true};
}

// Writes `file` over `path`; a file that did not parse is renamed aside first
// and never overwritten.
Status write_at(const fs::path& path, const PinFile& file, bool set_aside) {
  if (set_aside) {
    fs::path aside = path;
    aside += std::string(texts::kPinsSetAsideSuffix) + std::to_string(unix_now());
    std::error_code ec;
    fs::rename(path, aside, ec);
    // Returning here leaves the unparsable file under its own name, as nothing has been written
    // yet.
    if (ec) return fail("keep " + path.string() + " aside: " + ec.message());
  }
  auto done = core::write_protected(path, write_pin_file(file));
  if (!done) return fail(done.error().text());
  return {};
}

// Runs `change` on the file under its lock. `change` returns whether the file
// is to be written.
Status modify_pins(const std::function<bool(PinFile&)>& change) {
  const fs::path path = pins_file_path();
  // A bare file name, possible when the path comes from the environment variable, has no parent to
  // create.
  if (path.has_parent_path()) (void)core::make_private_dirs(path.parent_path());
  fs::path lock_path = path;
  lock_path += texts::kPinsLockSuffix;
  auto lock = core::lock_file(lock_path, std::chrono::milliseconds(g_lock_timeout_ms.load()));
  if (!lock) return fail(std::string(texts::kPinsLock) + lock.error().text);
  auto loaded = ZORVA_TRY(load_at(path));
  // With unparsable content the callback sees an empty file. forget_pin then erases nothing and
  // returns false, so the old file is neither renamed nor replaced.
  if (!change(loaded.file)) return {};
  return write_at(path, loaded.file, loaded.unreadable);
}

}  // namespace

// ---------------------------------------------------------------- pure parts

std::string pin_key(std::string_view tag) {
  // The fallback gives tags that normalize_tag refuses a stable key too: " @@Ab " becomes "ab".
  // Only ASCII letters are lowered; other bytes stay as they are.
  if (auto normal = core::normalize_tag(tag)) return *normal;
  std::string_view t = trim(tag);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string write_pin_file(const PinFile& file) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("version").u64(file.version);
  w.key("pins").begin_object();
  for (const auto& [key, pin] : file.pins) {
    w.key(key).begin_object();
    w.key("pubkey").string(pin.pubkey);
    w.key("verified").boolean(pin.verified);
    w.key("first_seen").i64(pin.first_seen);
    w.key("last_verified").i64(pin.last_verified);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::optional<PinFile> read_pin_file(std::string_view text) {
  auto r = json::read_text<PinFile>(text, [](json::Reader& r) {
    static constexpr std::string_view kFields[] = {"version", "pins"};
    PinFile f;
    bool has_version = false;
    r.expect_object("PinFile");
    auto form = r.read_struct("PinFile", kFields, [&](std::size_t i, json::Reader& v) {
      if (i == 0) {
        f.version = v.read_u32();
        has_version = true;
        return;
      }
      v.read_map([&](std::string key, json::Reader& e) {
        // A repeated tag is reported as an error, because emplace would otherwise silently keep
        // the first entry and drop the second.
        if (f.pins.contains(key)) e.fail("duplicate field `" + key + "`");
        f.pins.emplace(std::move(key), read_pin(e));
      });
    });
    // Only the version is required; without "pins" the map just stays empty.
    if (!has_version) r.missing_field(form, "PinFile", 2, "version");
    return f;
  });
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The same key again never lowers a pin: an unverified sighting changes nothing, a verified one
// sets the flag and the time. Another key replaces the whole pin, so an earlier verification does
// not carry over. Key A verified at 100, then B unverified at 200, gives {B, false, 200, 0}; B
// verified at 300 then gives {B, true, 200, 300}.
void apply_pin(PinFile& file, std::string_view tag, std::string_view key, bool verified, std::int64_t now) {
  const std::string k = pin_key(tag);
  auto it = file.pins.find(k);
  if (it != file.pins.end() && it->second.pubkey == key) {
    if (verified) {
      it->second.verified = true;
      it->second.last_verified = now;
    }
    return;
  }
  file.pins[k] = Pin{std::string(key), verified, now, verified ? now : 0};
}

std::vector<std::pair<std::string, Pin>> ordered_pins(const PinFile& file) {
  std::vector<std::pair<std::string, Pin>> out(file.pins.begin(), file.pins.end());
  // Latest verification first. Pins never verified carry 0 and so come after those with a positive
  // time, and equal times keep the map's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.last_verified > b.second.last_verified; });
  return out;
}

// ---------------------------------------------------------------- the file

fs::path pins_file_path() {
  // A variable that is unset or holds only whitespace falls through to the user directory, and
  // without one to the temporary directory.
  if (const char* v = std::getenv(std::string(texts::kPinsPathVariable).c_str())) {
    std::string_view t = trim(v);
    if (!t.empty()) return fs::path(std::string(t));
  }
  if (auto dir = core::user_dir()) return *dir / std::string(texts::kPinsFile);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / std::string(texts::kTempPinsFile);
}

Result<PinFile> load_pins() {
  auto loaded = ZORVA_TRY(load_at(pins_file_path()));
  return std::move(loaded.file);
}

Status save_pins(const PinFile& file) {
  // Replaces the whole content, whatever is on disk by then; to change one entry, pin_tag_key and
  // forget_pin edit the current file under the lock.
  return modify_pins([&](PinFile& current) {
    current = file;
    return true;
  });
}

std::optional<Pin> get_pin(std::string_view tag) {
  auto file = load_pins();
  // A failed read and an unknown tag both come back as nullopt.
  if (!file) return std::nullopt;
  auto it = file->pins.find(pin_key(tag));
  if (it == file->pins.end()) return std::nullopt;
  return it->second;
}

Status pin_tag_key(std::string_view tag, std::string_view key, bool verified) {
  // Taken before the wait for the lock, so the stored time is that of the call.
  const std::int64_t now = unix_now();
  return modify_pins([&](PinFile& file) {
    apply_pin(file, tag, key, verified, now);
    return true;
  });
}

Status forget_pin(std::string_view tag) {
  return modify_pins([&](PinFile& file) { return file.pins.erase(pin_key(tag)) > 0; });
}

std::vector<std::pair<std::string, Pin>> list_pins() {
  auto file = load_pins();
  if (!file) return {};
  return ordered_pins(*file);
}

void set_pins_lock_timeout(std::chrono::milliseconds timeout) { g_lock_timeout_ms.store(timeout.count()); }

}  // namespace zorva::tag
