// The seal task: once a program holds the server's profile key for the
// active account, everything that account keeps on this machine moves under
// it. One blocking run installs the local profile key, writes the seal marker
// and the profile meta record, moves the storage-profile secrets and the
// identity seed from the OS credential store into the sealed secrets store,
// and seals the plaintext per-account files. A key that does not open the
// files already sealed is refused before any of this.
//
// A later run finds the work of an earlier one done (secrets already moved
// only lose leftover credential-store copies; sealed files are recognised by
// their magic) and picks up what a failure left undone. Every problem after
// the key was installed is printed as one warning line and the next step
// runs. Blocking; run it on the blocking pool.
#pragma once

#include <zorva/core/profile_key.hpp>
#include <zorva/core/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

struct SealTaskOptions {
  // The running program's name: warning lines begin "<program>: " ("seal
  // marker: ", "secrets migration: ", "seed migration: ", "reseal: "); the
  // line of one file that cannot be read is always "zorva: reseal <path>:
  // <text>".
  std::string program = "zorva";
  // The `id` of every storage profile of the account, in file order. Empty:
  // this program keeps no storage profiles, and their step is skipped.
  std::function<Result<std::vector<std::string>>()> storage_profile_ids;
  // Where warning lines go (with their line feed); empty: standard error.
  std::function<void(std::string_view line)> warn;
};

// The error codes of `run_seal_task`.
enum class SealTaskFailure : int {
  // No local key could be made ("could not derive the profile key (device
  // salt)"): the account is no longer the active one, or the device salt
  // cannot be read or made.
  NoDeviceSalt = 1,
  // The key does not open the profile's sealed files ("the profile key does
  // not open this profile's sealed files"): another key sealed them, or the
  // device salt they were sealed under is gone.
  KeyDoesNotOpen = 2,
};

// Runs the task for `account` with the server's key and its generation;
// `signal` is recorded in the seal marker and the profile meta record. The
// key is checked (`profile_key_fit`) before it is installed; a key that
// does not open the profile, or whose local key cannot be made, fails with
// its `SealTaskFailure` as the error code, and then nothing is written and
// the key held before (if any) stays.
Status run_seal_task(const std::string& account, const std::string& signal, const SecretKey32& server_key,
                     std::uint32_t generation, const SealTaskOptions& options);

// Whether the local profile key `local` opens the active account's sealed
// profile. `DoesNotOpen` only on firm ground: the seal marker exists, at
// least one of the account's files (`secrets.json.enc`, then the
// `reseal_list`) holds well-formed sealed bytes, and not one of them opens
// with the key. A file that cannot be read, holds plain text or is too short
// to be sealed bytes tells nothing; one file that opens is enough for
// `Opens` (another one may be damaged); a profile without any sealed file
// `Opens` with every key. Blocking.
enum class KeyFit { Opens, DoesNotOpen };
KeyFit profile_key_fit(const SecretKey32& local);

// The per-account files the reseal pass seals, in order: the five named
// files of the user directory, then the regular files directly inside
// `s3_multipart` and `diagnostics` (links and folders left out).
std::vector<std::filesystem::path> reseal_list(const std::filesystem::path& user_dir);

}  // namespace zorva::core
