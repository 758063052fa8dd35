// User paths and the object keys built from them.
#include "cloud/cloud.hpp"

#include <sodium.h>

#include <zorva/core/utf8.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/env.hpp>

namespace zorva::server::cloud {

namespace {

// The next code point (U+FFFD for a bad byte, which callers refuse or keep).
long next_cp(std::string_view s, std::size_t& i) { return static_cast<long>(core::next_code_point(s, i)); }

bool is_control(long cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_clip_space(long cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool in_plain_set(std::string_view sub) {
  for (char c : sub)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A subject whose prefix would be "users/." or "users/.." (the folder of
// every account, or the store's root) is not plain: it takes the hex form.
bool subject_was_plain(std::string_view sub) {
  return !sub.empty() && sub != "." && sub != ".." && in_plain_set(sub);
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

std::string hex_root(std::string_view sub) {
  std::string out = "users/x";
  append_hex(out, sub);
  return out;
}

// A file system takes at most 255 bytes in a folder's name. A longer folder
// name is "x", the hex form of the subject's first 64 bytes, "~" and the hex
// of the SHA-256 of the whole subject (194 bytes): "~" is in neither a plain
// subject nor a hex form, so no account of the other two forms meets it.
constexpr std::size_t kMaxFolderName = 255;
constexpr std::size_t kBoundedPrefixBytes = 64;

std::string bounded_root(std::string_view sub) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(sub.data()), sub.size());
  std::string out = "users/x";
  append_hex(out, sub.substr(0, kBoundedPrefixBytes));
  out += '~';
  append_hex(out, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return out;
}

}  // namespace

// The Unicode Bidi_Control characters (ALM, LRM, RLM, the embeddings and
// overrides, the isolates): in a name they make "\u202Egnp.exe" show as
// "exe.png".
bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool has_bidi_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_bidi_control(core::next_code_point(text, i))) return true;
  return false;
}

bool hidden_in_text(char32_t cp, bool lines) {
  if (lines && (cp == '\n' || cp == '\r' || cp == '\t')) return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp) || cp == 0x200B || cp == 0x2060 ||
         cp == 0xFEFF || cp == 0x2028 || cp == 0x2029;
}

Result<std::string> clean_path(std::string_view text, bool allow_empty) {
  // White space and slashes go from both ends until neither is left there:
  // "/ a" is "a" at once, so that a cleaned path cleans to itself.
  const std::string_view t = core::trim_path_ends(text);
  if (t.empty()) {
    if (allow_empty) return std::string();
    return fail(texts::kEmptyPath);
  }
  if (t.size() > 1024) return fail(texts::kPathTooLong);
  std::string_view first = t.substr(0, t.find('/'));
  for (std::string_view reserved : {".send", ".branding", ".uploads"})
    if (first == reserved) return fail("'" + std::string(reserved) + texts::kReservedSuffix);
  std::size_t start = 0;
  for (;;) {
    auto slash = t.find('/', start);
    std::string_view c = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty()) return fail(texts::kInvalidComponent);
    if (c.size() > 255)
      return fail(texts::kComponentTooLongPrefix + std::to_string(c.size()) + texts::kComponentTooLongSuffix);
    if (c == "." || c == "..") return fail(texts::kInvalidComponent);
    if (!valid_utf8(c)) return fail(texts::kInvalidCharacter);
    for (std::size_t i = 0; i < c.size();) {
      long cp = next_cp(c, i);
      if (is_control(cp) || is_bidi_control(static_cast<char32_t>(cp)) || cp == '\\')
        return fail(texts::kInvalidCharacter);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(t);
}

bool names_a_folder(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  return !t.empty() && t.back() == '/' && t.find_first_not_of('/') != std::string_view::npos;
}

// Neither is a subject that reads like a hex form ("x617c62" is the form of
// "a|b"): a plain prefix never looks like an encoded one, so two accounts
// can never meet in one folder.
bool subject_is_plain(std::string_view sub) { return subject_was_plain(sub) && !is_hex_form(sub); }

std::string user_root(std::string_view sub) {
  std::string root = subject_is_plain(sub) ? "users/" + std::string(sub) : hex_root(sub);
  if (root.size() - std::string_view("users/").size() > kMaxFolderName) return bounded_root(sub);
  return root;
}

std::string former_user_root(std::string_view sub) {
  if (subject_was_plain(sub)) return "users/" + std::string(sub);
  return hex_root(sub);
}

bool is_hex_form(std::string_view name) {
  if (name.size() % 2 == 0 || name[0] != 'x') return false;
  for (char c : name.substr(1))
    if (!is_lower_hex(c)) return false;
  return true;
}

std::optional<std::string> subject_of_hex_form(std::string_view name) {
  if (!is_hex_form(name)) return std::nullopt;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 1; i + 1 < name.size(); i += 2)
    out += static_cast<char>((digit(name[i]) << 4) | digit(name[i + 1]));
  return out;
}

std::string user_object_path(std::string_view sub, std::string_view path) {
  return path.empty() ? user_root(sub) : user_root(sub) + "/" + std::string(path);
}

std::string part_object_path(std::string_view sub, std::string_view upload_id, std::uint32_t n) {
  return user_root(sub) + "/.uploads/" + std::string(upload_id) + "/" + std::to_string(n);
}

std::string clip_text(std::string_view text, std::size_t max_bytes, std::string_view fallback) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    long cp = next_cp(text, i);
    std::string_view ch = text.substr(at, i - at);
    if (cp == 0xFFFD) {
      ch = "\xEF\xBF\xBD";
    } else if (is_control(cp) || is_bidi_control(static_cast<char32_t>(cp)) ||
               std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos) {
      if (cp < 0x80 || is_control(cp) || is_bidi_control(static_cast<char32_t>(cp))) ch = "_";
    } else if (is_clip_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(ch);
  }
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  if (out.find_first_not_of('.') == std::string::npos) return std::string(fallback);
  return out;
}

std::optional<std::string> patch_text(const std::optional<std::string>& stored,
                                      const std::optional<std::string>& update) {
  if (!update) return stored;
  std::string_view t = trim_unicode(*update);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> check_move_target(std::string_view from, std::string_view to) {
  if (to == from) return std::string(texts::kSameSourceAndDestination);
  if (to.size() > from.size() && to.substr(0, from.size()) == from && to[from.size()] == '/')
    return std::string(texts::kMoveIntoItself);
  return std::nullopt;
}

}  // namespace zorva::server::cloud
