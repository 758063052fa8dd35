// The session archive files: monthly "sessions-YYYY-MM.jsonl.gz" files made
// of gzip members laid end to end, one JSON object per line. Appends and
// rewrites are blocking file work for the blocking pool; both hold the one
// process-wide archive lock for as long as they touch a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

namespace zorva::server::archive {

namespace fs = std::filesystem;

// Serialises every writer of archive files in the process.
std::mutex& archive_lock();

// "sessions-YYYY-MM.jsonl.gz" for the UTC month of `unix_secs`.
std::string file_name_for(std::int64_t unix_secs);
// Whether a folder entry is an archive file by its name.
bool is_archive_name(std::string_view name);

// One gzip member of `data`: level 6, no name or comment, mtime 0, OS 255.
std::string gzip_member(std::string_view data);

// How far the gzip members of a byte sequence decode completely.
struct MemberScan {
  std::uint64_t good = 0;     // offset just past the last complete member
  std::uint64_t members = 0;  // complete members before `good`
  bool damaged = false;       // something follows `good` that is not a complete member
  std::string error;          // the decoder's text for the damage
  bool read_failed = false;   // a read error at a member boundary
};
// Decodes members one after another from `read` (returns bytes read into the
// buffer, 0 at the end, -1 on a read error with errno set), handing every
// decompressed byte to `sink` when given.
MemberScan scan_members(const std::function<long(char*, std::size_t)>& read,
                        const std::function<void(std::string_view)>& sink = nullptr);
// Whether a complete member starts anywhere after the first byte of `tail`
// (a damaged member in the middle of a file rather than a torn end).
bool complete_member_follows(std::string_view tail);

// Lines of one batch grouped by file name; taken in ascending name order.
using Groups = std::map<std::string, std::string>;
// Appends one member per group to its file in `dir`, after mending the
// file: a torn end is cut off; a damaged member followed by complete ones
// sets the whole file aside under a new archive name and the group starts a
// fresh file. Stops at the first failing group. Errors: "<operation> <path>:
// <system message>".
Status append_archive_batch(const fs::path& dir, const Groups& groups);

// ---- rewrite

enum class Verdict { Keep, Replace, Drop };
struct RowVerdict {
  Verdict verdict = Verdict::Keep;
  std::string text;  // Replace: the new line (without the line feed)
  static RowVerdict keep() { return {}; }
  static RowVerdict drop() { return {Verdict::Drop, {}}; }
  static RowVerdict replace(std::string t) { return {Verdict::Replace, std::move(t)}; }
};
using RowFilter = std::function<RowVerdict(const json::Value& row)>;

// What a rewrite does with what it cannot read (damaged members, a torn
// end, lines that are not JSON): Drop writes the file anew without it; Keep
// leaves it byte for byte where it stood, and a file in which no readable
// row changed is left alone.
enum class Unreadable { Drop, Keep };

// Passes every row of every archive file in `dir` through `filter` and
// replaces (temporary file, fsync, rename) each file with a changed row;
// returns the changed rows of the replaced files. A missing folder is 0.
// What cannot be read never stops the run: a damaged member is skipped up to
// the next member that decodes, a torn end is read up to its last complete
// line, a line that is not JSON is dropped; a file with any of these is
// written anew from its readable rows (so nothing the filter would take can
// survive in it), and each is told on standard error. Temporary files left by
// an interrupted rewrite are removed. With Unreadable::Keep the unreadable
// parts are kept instead (and told so when the file is rewritten). Holds the
// archive lock for the whole run. Errors: I/O errors ("<operation> <path>:
// <system message>").
Result<std::uint64_t> rewrite_archive_rows(const fs::path& dir, const RowFilter& filter,
                                           Unreadable unreadable = Unreadable::Drop);

// The erasure's filter: rows of `user` dropped (hard) or with user_sub,
// username, ip, city and rungs set to null.
RowFilter forget_row_filter(std::string user, bool hard);
// The wipe's filter: rows with from <= connected_at < to dropped (only those
// of `user` when given).
RowFilter wipe_row_filter(std::int64_t from, std::int64_t to, std::optional<std::string> user);

}  // namespace zorva::server::archive
