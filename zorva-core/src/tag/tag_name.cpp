#include <zorva/core/tag_name.hpp>

#include <zorva/core/texts.hpp>

namespace zorva::core {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string> normalize_tag(std::string_view text) {
  if (text.empty()) return fail(std::string(texts::kTagEmpty));
  if (text.front() == '@') text.remove_prefix(1);
  if (text.empty()) return fail(std::string(texts::kTagEmpty));
  std::string tag;
  tag.reserve(text.size());
  for (char c : text) {
    char l = lower_ascii(c);
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_';
    // Non-ASCII bytes are never kept, so the result is ASCII and its length in
    // bytes is its length in characters.
    if (!keep) return fail(std::string(texts::kTagInvalidChar));
    tag += l;
  }
  if (tag.size() < kTagMinLen) return fail(std::string(texts::kTagTooShort));
  if (tag.size() > kTagMaxLen) return fail(std::string(texts::kTagTooLong));
  if (tag.front() < 'a' || tag.front() > 'z') return fail(std::string(texts::kTagStartLetter));
  return tag;
}

bool is_reserved_tag(std::string_view text) {
  for (std::string_view name : kReservedTags) {
    if (name.size() != text.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < name.size() && equal; ++k) equal = lower_ascii(text[k]) == name[k];
    if (equal) return true;
  }
  return false;
}

std::string truncate_to_fit(std::string_view base, std::string_view suffix) {
  std::size_t room = suffix.size() >= kTagMaxLen ? 0 : kTagMaxLen - suffix.size();
  if (base.size() <= room) return std::string(base) + std::string(suffix);
  std::string_view cut = base.substr(0, room);
  // Bases come from canonical tags (ASCII); should one not, the cut must not
  // split a UTF-8 sequence.
  while (!cut.empty() && (static_cast<unsigned char>(base[cut.size()]) & 0xC0) == 0x80) cut.remove_suffix(1);
  while (!cut.empty() && cut.back() == '_') cut.remove_suffix(1);
  return std::string(cut) + std::string(suffix);
}

}  // namespace zorva::core
