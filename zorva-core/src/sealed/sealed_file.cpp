/*
 * Seals and opens files below the user directory with XChaCha20-Poly1305, each under a key derived
 * from the profile key and the file's relative path. A sealed file is a 4-byte magic, the key
 * generation in 4 bytes, the nonce, the ciphertext and its tag. read_protected and write_protected
 * decide between plain and sealed from the path, the bytes on disk, the key held and the seal
 * marker. Once the marker exists, lacking a key means "locked" and no longer "plain".
 */
#include <zorva/core/sealed_file.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>

#include "profile_key/hkdf.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "ZVQ1";
// Magic and generation, 4 bytes each. They stay readable but are authenticated as associated data,
// so changing either makes opening fail.
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kOverhead = kHeaderBytes + kNonceBytes + kTagBytes;           // 48
// 2^38 - 64: the most XChaCha20-Poly1305 can seal under one nonce.
constexpr std::uint64_t kMaxPlaintext = 274877906880ull;
static_assert(kNonceBytes == 24 && kTagBytes == 16);

// Info label of the per-file key derivation; the same in every program.
constexpr std::string_view kFileKeyLabel = "zvfk1";
static_assert(kFileKeyLabel.size() == 5);

// Goes by the magic alone: a truncated file still counts as sealed, and open_with then finds it
// damaged.
bool is_sealed(std::string_view content) {
  return content.size() >= 4 && content.substr(0, 4) == kMagic;
}

// `rename_text` is the whole prefix put before the system error of a failed rename.
ProtectedError write_failure(const AtomicWriteFailure& f, const std::string& rename_text) {
  if (f.step == AtomicWriteFailure::Step::Write) {
    return ProtectedError::failed("write " + f.temp_path.string() + ": " + system_error_text(f.error));
  }
  return ProtectedError::failed(rename_text + system_error_text(f.error));
}

// Wipes a plaintext copy that is being dropped.
void wipe(std::string& s) {
  if (!s.empty()) secure_wipe(s.data(), s.size());
}

}  // namespace

std::string ProtectedError::text() const {
  return kind == Kind::Locked ? std::string(texts::kProfileLocked) : failure;
}

std::string profile_locked_text(const ProtectedError& e) { return e.text(); }

// The path is part of the key, so a sealed file moved or renamed within the directory no longer
// opens, except when only ASCII case changes. For directory /u/p and file /u/p/Sub/A.json the info
// string is "zvfk1sub/a.json".
std::optional<SecretKey32> file_key(const fs::path& path, const SecretKey32& profile_key) {
  if (!under_user_dir(path)) return std::nullopt;
  auto dir = user_dir();
  if (!dir) return std::nullopt;
  // The path below the user directory, component by component.
  fs::path rel;
  auto it = path.begin();
  for (const auto& part : *dir) {
    // A trailing slash on the directory yields an empty last component, which has no counterpart
    // in `path`.
    if (part.empty()) continue;
    ++it;
  }
  for (; it != path.end(); ++it) rel /= *it;
  std::string text = rel.generic_string();
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string info(kFileKeyLabel);
  info += text;
  SecretKey32 out;
  if (!hkdf_sha256({}, profile_key.bytes,
                   std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
                   out.bytes)) {
    return std::nullopt;
  }
  return out;
}

namespace {

// The plaintext of well-formed sealed bytes under the local key `key`.
enum class Opened { Yes, Refused, Damaged };
Opened open_with(const fs::path& path, std::string_view content, const SecretKey32& key, std::string& plain) {
  // The length check also keeps the subtraction below from wrapping; 48 bytes is a sealed empty
  // text.
  if (!is_sealed(content) || content.size() < kOverhead) return Opened::Damaged;
  std::uint64_t cipher_len = content.size() - kOverhead;
  if (cipher_len >= kMaxPlaintext) return Opened::Damaged;
  auto fk = file_key(path, key);
  if (!fk || sodium_init() < 0) return Opened::Refused;

  plain.assign(static_cast<std::size_t>(cipher_len), '\0');
  unsigned long long plain_len = 0;
  // For a 100-byte file, cipher_len is 52 and the call gets the 68 bytes from offset 32: 52 of
  // ciphertext and 16 of tag.
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  // The ciphertext and its tag are contiguous: bytes 32 .. end.
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
      bytes + kHeaderBytes + kNonceBytes, content.size() - kHeaderBytes - kNonceBytes,
      bytes, kHeaderBytes, bytes + kHeaderBytes, fk->data());
  // A wrong key, a moved file and altered bytes all fail the same tag check and cannot be told
  // apart here.
  if (rc != 0) {
    wipe(plain);
    plain.clear();
    return Opened::Refused;
  }
  plain.resize(static_cast<std::size_t>(plain_len));
  return Opened::Yes;
}

}  // namespace

Protected<std::string> open_sealed(const fs::path& path, std::string_view content) {
  auto key = profile_key();
  if (!key) return unexpected(ProtectedError::locked());
  std::string plain;
  // Damaged and refused content both reach the caller as locked.
  if (open_with(path, content, key->key, plain) != Opened::Yes) return unexpected(ProtectedError::locked());
  return plain;
}

// Tries a key that need not be installed; the plaintext is wiped and only the verdict leaves.
SealedOpen try_open_sealed(const fs::path& path, std::string_view content, const SecretKey32& key) {
  std::string plain;
  const Opened got = open_with(path, content, key, plain);
  wipe(plain);
  switch (got) {
    case Opened::Yes: return SealedOpen::Opens;
    case Opened::Refused: return SealedOpen::Refused;
    case Opened::Damaged: break;
  }
  return SealedOpen::Damaged;
}

Protected<std::optional<std::string>> read_protected(const fs::path& path) {
  int err = 0;
  auto content = read_whole_file(path, err);
  if (!content) {
    // A missing file is a success without a value, distinct from an empty file.
    if (err == ENOENT) return std::optional<std::string>{};
    return unexpected(ProtectedError::failed("read " + path.string() + ": " + system_error_text(err)));
  }
  if (!under_user_dir(path)) return std::optional<std::string>(std::move(*content));
  if (is_sealed(*content)) {
    auto plain = open_sealed(path, *content);
    if (!plain) return unexpected(std::move(plain).error());
    return std::optional<std::string>(std::move(*plain));
  }
  // Plain content is accepted while a key is held; reseal_pass depends on this to read what it has
  // yet to seal.
  if (profile_key()) return std::optional<std::string>(std::move(*content));
  if (seal_marker_exists()) return unexpected(ProtectedError::locked());
  return std::optional<std::string>(std::move(*content));
}

Protected<void> write_protected(const fs::path& path, std::string_view bytes) {
  {
    int err = 0;
    auto existing = read_whole_file(path, err);
    // Sealed content may be replaced only by a holder of a key that opens it. Without this check,
    // a write with no key or the wrong one would destroy data that the right key could still read.
    if (existing && is_sealed(*existing)) {
      auto opened = open_sealed(path, *existing);
      if (!opened) return unexpected(ProtectedError::locked());
      wipe(*opened);
    }
  }

  // Declared at this level because `out` may view it until the file is written.
  std::string sealed;
  std::string_view out = bytes;
  bool inside = under_user_dir(path);
  auto first = inside ? profile_key() : std::nullopt;
  if (first) {
    // The marker goes down before the first sealed file, so a later start without the key reports
    // locked instead of writing plain text beside sealed files.
    if (!seal_marker_exists()) {
      auto marked = write_seal_marker(first->generation, std::nullopt);
      if (!marked) return marked;
    }
    // The key is read afresh: it may have been dropped meanwhile.
    auto key = profile_key();
    if (!key) return unexpected(ProtectedError::locked());
    auto fk = file_key(path, key->key);
    if (!fk) return unexpected(ProtectedError::locked());
    if (bytes.size() >= kMaxPlaintext || sodium_init() < 0) {
      return unexpected(ProtectedError::failed(std::string(texts::kEncryptFailed)));
    }
    sealed.resize(bytes.size() + kOverhead);
    auto* p = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(p, kMagic.data(), 4);
    std::uint32_t gen = key->generation;
    // Lowest byte first: generation 258 is stored as 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(gen >> (8 * i));
    // A fresh nonce for every write, since the file's key stays the same and a nonce must not
    // repeat under one key.
    randombytes_buf(p + kHeaderBytes, kNonceBytes);
    unsigned long long clen = 0;
    // The header must be filled in by now, as it is authenticated here. Ciphertext and tag exactly
    // fill the rest: 10 bytes of text make a 58-byte file.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            p + kHeaderBytes + kNonceBytes, &clen,
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), p, kHeaderBytes,
            nullptr, p + kHeaderBytes, fk->data()) != 0) {
      return unexpected(ProtectedError::failed(std::string(texts::kEncryptFailed)));
    }
    out = sealed;
  } else if (inside && seal_marker_exists()) {
    // A sealed profile without its key refuses the write rather than store plain bytes.
    return unexpected(ProtectedError::locked());
  }

  auto written = write_file_atomic(path, out, ".zvtmp");
  if (!written) return unexpected(write_failure(written.error(), "rename " + path.string() + ": "));
  return {};
}

Protected<void> write_seal_marker(std::uint32_t generation, std::optional<std::string_view> signal) {
  auto marker = seal_marker_path();
  if (!marker) return unexpected(ProtectedError::failed(std::string(texts::kNoProfileDir)));
  std::string sig;
  if (signal) {
    // A given signal replaces the recorded one, even when empty; without one the recorded signal
    // is kept, so write_protected can create a marker without knowing it.
    sig = std::string(*signal);
  } else if (auto recorded = read_seal_marker()) {
    sig = *recorded;
  }
  // Members in the order gen, signal, v.
  json::Writer w;
  w.begin_object();
  w.key("gen").u64(generation);
  w.key("signal").string(sig);
  w.key("v").u64(1);
  w.end_object();
  std::string text = w.take();
  auto written = write_file_atomic(*marker, text, ".tmp");
  if (!written) return unexpected(write_failure(written.error(), std::string(texts::kSealMarker)));
  return {};
}

// Yields the signal only. No value does not prove that there is no marker: an unreadable or
// malformed one, or a blank signal, gives the same result.
std::optional<std::string> read_seal_marker() {
  auto marker = seal_marker_path();
  if (!marker) return std::nullopt;
  int err = 0;
  auto content = read_whole_file(*marker, err);
  if (!content) return std::nullopt;
  auto j = json::parse(*content);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("signal");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // Copied, because `trimmed` only views text that `j` owns.
  return std::string(trimmed);
}

}  // namespace zorva::core
