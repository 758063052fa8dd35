// Relative paths from a peer turned into safe name components, and folder
// chains created below a destination one component at a time so that no
// component can be a link that leads out of the destination.
//
// Stateless; safe to call from any thread. The functions that touch the disk
// block (run them on the blocking pool from async code).
#pragma once

#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

namespace texts {
// A failure of the destination names its path (or the sender's component)
// last, after fixed words of its own: "refusing to follow a symlink in the
// destination: {path}", "refusing to open a {kind} in the destination:
// {path}", "the partial file was deleted while it arrived: {path}",
// "bad_manifest: destination component exists and is not a directory:
// {component}", "create dir {path}: {e}" and "stat dir {path}: {e}". What
// follows one of these leads is never read to classify the failure.
inline constexpr std::string_view kInTheDestination = " in the destination: ";
inline constexpr std::string_view kRefusedLink = "refusing to follow a symlink in the destination: ";
inline constexpr std::string_view kPartialDeleted = "the partial file was deleted while it arrived: ";
inline constexpr std::string_view kNotAFolder = "destination component exists and is not a directory: ";
inline constexpr std::string_view kCreateDir = "create dir ";
inline constexpr std::string_view kStatDir = "stat dir ";
inline constexpr std::array<std::string_view, 5> kDestinationPathLeads{kInTheDestination, kPartialDeleted,
                                                                        kNotAFolder, kCreateDir, kStatDir};
}  // namespace texts

// The components of a relative path: 1 to 4096 bytes, split at every '/'
// (empty pieces kept, so a leading, trailing or doubled '/' fails), each
// piece passing is_safe_file_name. Absent when a rule is broken.
std::optional<std::vector<std::string>> split_rel_path(std::string_view path);

// Creates `base` (recursively, not examined), then each component below it
// without following links. With `include_last` every component is a folder;
// without it the last one is a file name that is appended only. Returns the
// full path. Errors: "create dest dir: {e}", "bad_manifest: refusing to follow
// a symlink in the destination: {component}", "bad_manifest: destination
// component exists and is not a directory: {component}", "create dir {path}:
// {e}", "stat dir {path}: {e}". Blocks.
Result<std::filesystem::path> ensure_dir_chain(const std::filesystem::path& base,
                                               const std::vector<std::string>& components,
                                               bool include_last);

// ensure_dir_chain's path, and whether that call made the folder the chain
// ends in (the last component with `include_last`, else the file's folder):
// a folder made by the call held nothing when it was made.
struct DirChain {
  std::filesystem::path path;
  bool made_last = false;
};
Result<DirChain> ensure_dir_chain_noting(const std::filesystem::path& base, const std::vector<std::string>& components,
                                         bool include_last);

// core::side_path(path, suffix) as a string: `path` + `suffix` when its last
// name leaves room for the longest side suffix (nearly always), without
// building and splitting a path for it. No disk access.
std::string side_name(const std::string& path, std::string_view suffix);

// Fails with "refusing to follow a symlink in the destination: {path}" (code
// EINVAL) when `path` is a symbolic link; succeeds otherwise (also when it
// cannot be examined). Blocks.
Status refuse_symlink(const std::filesystem::path& path);

// What an entry of mode `mode` (st_mode) is when it holds no bytes to read
// or write as a file: "named pipe", "socket" or "device file", the words the
// sending side's folder walk uses; nullptr for a regular file, a folder, a
// link or anything else.
const char* special_entry_kind(unsigned mode);

// Fails with "refusing to open a {kind} in the destination: {path}" (code
// EINVAL) when `path` (not followed when a link) is a named pipe, socket or
// device file; succeeds otherwise (also when nothing is there or it cannot be
// examined). Never opens it. Blocks.
Status refuse_special_entry(const std::filesystem::path& path);

// refuse_symlink, then refuse_special_entry, in one look at `path`. Blocks.
Status refuse_link_or_special_entry(const std::filesystem::path& path);

// Which file a name leads to, as the file itself tells it: its device and
// inode number, where the file system keeps them its birth time
// (nanoseconds since the epoch) and the inode's generation, each 0 when it
// keeps none. A file made anew after one was deleted at a name may be given
// the same inode number, and on a coarse clock the same birth time; its
// generation (a number the file system draws for each new inode) then
// tells it apart.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born_ns = 0;
  std::uint64_t generation = 0;
};

// Whether `a` and `b` are the same inode of the same device (their birth
// times equal too): sound while one of them is held open, which keeps its
// inode number from being given to another file.
bool same_inode(const FileIdentity& a, const FileIdentity& b);

// The identity of the regular file open on `fd`, with its generation when
// `generation` is asked for (and the file system tells it); nothing when it
// cannot be asked or is not a regular file. One system call, two with the
// generation.
std::optional<FileIdentity> identity_of(int fd, bool generation = false);
// The identity of the regular file at `path` (a link is not followed),
// without its generation: nothing when there is none, or something else
// stands there. One system call. Blocks.
std::optional<FileIdentity> identity_at(const std::string& path);

// Deletes the file at `path` while it is still the file `id` (same_inode:
// read when it was judged), never one put at its name since; true when it
// went. Blocks.
bool unlink_if_same(const std::string& path, const FileIdentity& id);

// Deletes a file; a missing file is success. Blocks.
Status remove_if_exists(const std::filesystem::path& path);

}  // namespace zorva::agent
