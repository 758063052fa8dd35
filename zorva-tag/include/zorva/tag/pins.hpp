// Pinned tag keys (trust on first use): per account, the identity key each
// tag presented, whether the user confirmed it, and when. The daemon, the
// desktop application and the command-line program share one file.
//
// File `tag_pins.json` in the active account's user directory (the
// configuration root while no account is active), or the trimmed
// ZORVA_TAG_PINS_PATH, or `zorva_tag_pins.json` in the temporary directory
// when no user directory can be found. It is read and written through the
// protected-file routines: sealed while the profile key is held, plain
// otherwise, replaced whole on every write.
//
// Every call finds the path and reads the file anew (nothing cached). A change
// is one read-modify-write under an exclusive `flock` on "<file>.lock", so
// programs changing pins at the same time do not lose each other's pins. A
// file that does not parse reads as no pins; before anything is written over
// it, it is kept beside itself as "<file>.unreadable-<UNIX time>". All calls
// block.
#pragma once

#include <zorva/core/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::tag {

struct Pin {
  std::string pubkey;  // as the server sent it; compared byte for byte
  bool verified = false;
  std::int64_t first_seen = 0;     // UNIX seconds
  std::int64_t last_verified = 0;  // UNIX seconds; 0: never confirmed
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct PinFile {
  std::uint32_t version = 1;
  std::map<std::string, Pin> pins;  // by pin key, ascending byte order
  friend bool operator==(const PinFile&, const PinFile&) = default;
};

// ---------------------------------------------------------------- pure parts

// The map key of a tag: its normalised form when it is a valid tag; else the
// text trimmed, leading "@"s removed and ASCII letters lowered.
std::string pin_key(std::string_view tag);

// The file text: {"version", "pins": {key: {"pubkey", "verified",
// "first_seen", "last_verified"}}}, two-space indent, no final line feed.
std::string write_pin_file(const PinFile& file);
// Nothing when the text breaks the reading rules (not JSON, `version`
// missing or not a u32, a pin without one of its four members or with a
// wrong type, a member named twice).
std::optional<PinFile> read_pin_file(std::string_view text);

// Records a key seen for `tag` at `now`: the same key again confirms it when
// `verified` (last_verified = now) and otherwise changes nothing; any other
// key replaces the pin (first_seen = now; last_verified = now or 0). Deciding
// whether a changed key may be pinned is the caller's duty.
void apply_pin(PinFile& file, std::string_view tag, std::string_view key, bool verified, std::int64_t now);

// Entries ordered by last_verified (largest first), equal ones by tag.
std::vector<std::pair<std::string, Pin>> ordered_pins(const PinFile& file);

// ---------------------------------------------------------------- the file

std::filesystem::path pins_file_path();

// The pins; the default PinFile for a missing or unparsable file; the read
// error (a locked profile's among them) when the file cannot be read.
Result<PinFile> load_pins();

// Replaces the file (under the lock; an unparsable file is kept aside
// first). Failures are returned; callers of the Part's best-effort write may
// ignore them.
Status save_pins(const PinFile& file);

// A copy of the tag's pin; nothing when there is none or the file cannot be
// read.
std::optional<Pin> get_pin(std::string_view tag);

// `apply_pin` on the file at the current time, then the file is written
// (also when nothing changed). Nothing changes when the file cannot be read
// (the error is returned) or the lock cannot be had.
Status pin_tag_key(std::string_view tag, std::string_view key, bool verified);

// Removes the tag's pin; the file is rewritten only when a pin was removed.
Status forget_pin(std::string_view tag);

// Every pin by `ordered_pins`; an unreadable file lists nothing.
std::vector<std::pair<std::string, Pin>> list_pins();

// How long a change waits for another program's lock (tests shorten it).
void set_pins_lock_timeout(std::chrono::milliseconds timeout);

}  // namespace zorva::tag
