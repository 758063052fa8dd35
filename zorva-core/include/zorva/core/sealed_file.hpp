// Per-account files, sealed with the profile key.
//
// Inside the active account's user directory, while the profile key is held,
// files are written sealed: "ZVQ1", the key generation (u32 little-endian),
// a 24-byte random nonce, the XChaCha20-Poly1305 ciphertext and its 16-byte
// tag, with bytes 0..7 as associated data and a key derived per file from the
// profile key and the file's path inside the user directory. Without the key
// files are plain until the seal marker ".sealed" exists; from then on every
// access without the key is refused (`Locked`). Files outside the user
// directory are always plain.
//
// No lock is taken here; every write replaces the whole file with one rename.
// All calls block.
#pragma once

#include <zorva/core/profile_key.hpp>
#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

// Error of the sealed files and the secrets store.
struct ProtectedError {
  enum class Kind { Locked, Failed };
  Kind kind = Kind::Locked;
  std::string failure;  // the text of a `Failed`

  static ProtectedError locked() { return {Kind::Locked, {}}; }
  static ProtectedError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool is_locked() const { return kind == Kind::Locked; }
  // "profile is locked — sign in (or reconnect) to unlock", or the failure text.
  std::string text() const;
  Error to_error() const { return Error(text()); }
  friend bool operator==(const ProtectedError&, const ProtectedError&) = default;
};

template <class T>
using Protected = Expected<T, ProtectedError>;

// The text of a `ProtectedError` (the seal task's messages use it).
std::string profile_locked_text(const ProtectedError& e);

// The file's plaintext, nothing when it does not exist, `Locked`, or
// `Failed` "read <path>: <system error>".
Protected<std::optional<std::string>> read_protected(const std::filesystem::path& path);

// Stores the bytes, sealed or plain by the rules above. An existing sealed
// file is only replaced by a writer that can open it (else `Locked`, nothing
// written). Failures: `Locked`, "encrypt failed", "write <temp path>: <error>",
// "rename <target path>: <error>". New files get mode 0600.
Protected<void> write_protected(const std::filesystem::path& path, std::string_view bytes);

// The per-file key of `path` under the local profile key, or nothing when the
// path is not inside the user directory.
std::optional<SecretKey32> file_key(const std::filesystem::path& path, const SecretKey32& profile_key);

// Opens the sealed bytes `content` of `path` (the caller checked the magic).
// Every failure (no key, too short, wrong place, bad tag) is the same `Locked`.
Protected<std::string> open_sealed(const std::filesystem::path& path, std::string_view content);

// Whether the sealed bytes `content` of `path` open with the local profile
// key `key` (not the held one): `Damaged` when they cannot be sealed bytes
// at all (no magic, too short for the header, nonce and tag), `Refused` when
// their tag does not authenticate under the key.
enum class SealedOpen { Opens, Refused, Damaged };
SealedOpen try_open_sealed(const std::filesystem::path& path, std::string_view content, const SecretKey32& key);

// Writes ".sealed" {"gen":G,"signal":S,"v":1}; without a signal the recorded
// one is kept. Failures: "no profile dir", "write <temp path>: <error>",
// "seal marker: <error>".
Protected<void> write_seal_marker(std::uint32_t generation, std::optional<std::string_view> signal);

// The trimmed, non-empty `signal` of the seal marker, or nothing.
std::optional<std::string> read_seal_marker();

}  // namespace zorva::core
