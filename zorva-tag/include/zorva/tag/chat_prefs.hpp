// Per-chat preferences of the tag chats (pinned, archived, muted, the
// clear-history marks, the pinned message and the ids deleted on this
// machine only), kept per account in `chat_prefs.json`. The daemon and the
// desktop application read and write the same file in the same layout.
//
// File: {"version": 1, "chats": {peer: {pinned, archived, muted,
// cleared_seq, cleared_ts, pinned_msg_id, pinned_msg_body, deleted}}},
// two-space indent, members of each record in that order. Read and written
// through the protected-file routines (sealed while the profile key is held).
// A change is one read-modify-write under an exclusive `flock` on
// "chat_prefs.json.lock" beside the file, so that two programs changing
// different chats at the same time keep both changes. All file calls block.
#pragma once

#include <zorva/core/result.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorva::tag {

struct ChatPref {
  bool pinned = false;
  bool archived = false;
  bool muted = false;
  std::int64_t cleared_seq = 0;
  std::int64_t cleared_ts = 0;  // UNIX seconds
  std::string pinned_msg_id;    // "" = none
  std::string pinned_msg_body;
  std::vector<std::string> deleted;
  friend bool operator==(const ChatPref&, const ChatPref&) = default;
};

// By peer key (a normalised tag, or the key as it was written).
using ChatPrefs = std::unordered_map<std::string, ChatPref>;

// ---------------------------------------------------------------- pure parts

// The whole file text: object form {"version", "chats"} or array form
// [version, chats]; `version` (u32) required, `chats` optional; other
// members skipped; records strict (booleans, i64 marks, strings, an array of
// strings), in object or array form; a repeated record member fails with
// "duplicate field `<name>`"; a repeated peer keeps its last record. The
// error is the reader's text.
Result<ChatPrefs> read_chat_prefs_file(std::string_view text);

// The `chats` value of a request body by the same record rules. The error
// names the place: "<peer>.<member>: <reader's text>", or "<peer>: ..." when
// the record as a whole is of the wrong type, or the reader's text alone when
// `chats` is not a map.
Result<ChatPrefs> read_chat_prefs_value(const nlohmann::json& chats);

// Version 1 and the records (peers in ascending byte order).
std::string write_chat_prefs_file(const ChatPrefs& prefs);

// {peer: {the eight members}} as a JSON value (its keys sorted when written).
nlohmann::json chat_prefs_to_json(const ChatPrefs& prefs);

// Lays `overlay` over `stored`: every record replaces the stored one whole,
// under the normalised tag of its key when that is a valid tag, else under
// the key as sent.
void overlay_chat_prefs(ChatPrefs& stored, const ChatPrefs& overlay);

// ---------------------------------------------------------------- the file

// `chat_prefs.json` in the active account's user directory; nothing when
// there is no user directory.
std::optional<std::filesystem::path> chat_prefs_path();

// The stored records; empty on every failure (no directory, no file, a
// locked profile, an unreadable or malformed file).
ChatPrefs load_chat_prefs();

// Under the lock: reads the file again, lays `overlay` over it, writes it
// (version 1) and returns the merged records. A file that cannot be read
// counts as empty. Errors: "no config directory for this platform", "chat
// prefs lock: <lock error>", the write's text ("profile is locked — sign in
// (or reconnect) to unlock", "write <temp path>: <error>", ...).
Result<ChatPrefs> update_chat_prefs(const ChatPrefs& overlay);

// How long a change waits for another program's lock (tests shorten it).
void set_chat_prefs_lock_timeout(std::chrono::milliseconds timeout);

}  // namespace zorva::tag
