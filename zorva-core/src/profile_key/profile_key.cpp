/*
 * Turns the key received from the server into a key bound to this device and keeps it in a
 * process-wide cache. install_profile_key calls local_profile_key, which mixes the server key with
 * a salt file under the config root, creating that file when it is missing. The result is stored
 * with its generation and account, and profile_key hands out a copy only while that account is the
 * active one.
 */
#include <zorva/core/profile_key.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>

#include "profile_key/hkdf.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unistd.h>

namespace zorva::core {

namespace fs = std::filesystem;

// sodium_memzero is not optimised away, as a plain memset before a release could be.
void secure_wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

namespace {

// Info label of the local key derivation; the same in every program.
constexpr std::string_view kLocalKeyLabel = "zorva profile v1";
// The label goes into the derivation, so any change to it changes every derived key.
static_assert(kLocalKeyLabel.size() == 16);

// An empty `account` means that no key is held; the other two fields then carry no meaning.
struct Cache {
  SecretKey32 key;
  std::uint32_t generation = 0;
  std::optional<std::string> account;
};

// Guards all of g_cache: store takes it alone, profile_key shares it, so key, generation and
// account are always seen as one set.
std::shared_mutex g_cache_mutex;
Cache g_cache;

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

void store(const SecretKey32& key, std::uint32_t generation, std::optional<std::string> account) {
  std::unique_lock lock(g_cache_mutex);
  g_cache.key = key;  // replaces (overwrites) the old bytes in place
  g_cache.generation = generation;
  g_cache.account = std::move(account);
}

void empty_cache() { store(SecretKey32{}, 0, std::nullopt); }

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A write may take fewer bytes than asked: if 20 of 32 are written, `p` moves on by 20 and the
    // loop goes on with 12.
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A fresh salt is written to a temporary file, flushed, and only then linked
// into place, so a program racing us either sees no salt or the complete one
// (never a half-written file that would leave its profile locked).
enum class Created { Ok, Exists, Failed, Silent };
// `err` is set only for Failed. After Exists, `salt` holds bytes that match no file, so the caller
// must load the existing ones over them.
Created create_salt(const fs::path& path, SecretKey32& salt, int& err) {
  randombytes_buf(salt.data(), salt.size());
  // The temporary name extends the final path, so both lie in the same folder; a hard link cannot
  // cross file systems.
  fs::path temp = path;
  temp += ".tmp.";
  temp += std::to_string(::getpid());
  unsigned char tail[4];
  randombytes_buf(tail, sizeof tail);
  for (unsigned char b : tail) temp += std::to_string(b);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return Created::Failed;
  }
  bool ok = write_all(fd, salt.data(), salt.size()) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return Created::Silent;
  }
  // Unlike rename, link never replaces an existing file. The loser of a race gets EEXIST and
  // leaves the winner's salt alone.
  int rc = ::link(temp.c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  int link_err = errno;
  ::unlink(temp.c_str());
  if (rc == 0) {
    // Flushing the folder makes the new name itself last through a crash. A failure here is
    // ignored, as the file is already in place.
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return Created::Ok;
  }
  if (link_err == EEXIST) return Created::Exists;
  err = link_err;
  return Created::Failed;
}

bool salt_from_bytes(const std::string& bytes, SecretKey32& salt) {
  if (bytes.size() != 32) return false;
  std::copy(bytes.begin(), bytes.end(), salt.bytes.begin());
  return true;
}

}  // namespace

std::optional<SecretKey32> local_profile_key(const ServerProfileKey& input) {
  if (sodium_init() < 0) return std::nullopt;
  auto active = active_account();
  // The key is used only if it was issued for the account active now.
  if (!active || *active != input.account) {
    say(std::string(texts::kProfileKeyDiscarded));
    return std::nullopt;
  }
  auto root = config_root();
  if (!root) return std::nullopt;
  fs::path salt_path = *root / "device_salt";
  SecretKey32 salt;
  int err = 0;
  auto bytes = read_whole_file(salt_path, err);
  if (bytes) {
    bool ok = salt_from_bytes(*bytes, salt);
    std::size_t len = bytes->size();
    secure_wipe(bytes->data(), bytes->size());
    // A salt of the wrong length is reported, not replaced: a new one would lead to a different
    // key.
    if (!ok) {
      say(std::string(texts::kSaltCorruptPrefix) + std::to_string(len) +
          std::string(texts::kSaltCorruptSuffix));
      return std::nullopt;
    }
  } else if (err == ENOENT) {
    switch (create_salt(salt_path, salt, err)) {
      case Created::Ok:
        break;
      case Created::Exists: {
        // Another program created the salt first; reading its file makes both derive the same key
        // from the same input.
        auto again = read_whole_file(salt_path, err);
        bool ok = again && salt_from_bytes(*again, salt);
        if (again) secure_wipe(again->data(), again->size());
        if (!ok) return std::nullopt;
        break;
      }
      case Created::Silent:
        return std::nullopt;
      case Created::Failed:
        say(std::string(texts::kSaltCreate) + system_error_text(err));
        return std::nullopt;
    }
  } else {
    say(std::string(texts::kSaltUnreadablePrefix) + system_error_text(err) +
        std::string(texts::kSaltUnreadableSuffix));
    return std::nullopt;
  }

  SecretKey32 local;
  auto label = std::span(reinterpret_cast<const std::uint8_t*>(kLocalKeyLabel.data()),
                         kLocalKeyLabel.size());
  if (!hkdf_sha256(salt.bytes, input.key.bytes, label, local.bytes)) return std::nullopt;
  return local;
}

void install_profile_key(const std::optional<ServerProfileKey>& input) {
  if (!input) {
    empty_cache();
    return;
  }
  auto local = local_profile_key(*input);
  if (!local) {
    // A failed derivation also drops the earlier key, so an outdated one does not stay in use.
    empty_cache();
    return;
  }
  install_local_profile_key(*local, input->generation, input->account);
}

void install_local_profile_key(const SecretKey32& local, std::uint32_t generation, const std::string& account) {
  store(local, generation, account);
}

std::optional<ProfileKey> profile_key() {
  std::shared_lock lock(g_cache_mutex);
  if (!g_cache.account) return std::nullopt;
  // Checked on each call, so a change of account withholds the cached key at once, without anyone
  // clearing the cache.
  auto active = active_account();
  if (!active || *active != *g_cache.account) return std::nullopt;
  return ProfileKey{g_cache.key, g_cache.generation};
}

}  // namespace zorva::core
