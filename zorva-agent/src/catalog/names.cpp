/*
 * Decides whether a file name or a relative path, given as raw bytes, is acceptable. A path is
 * split at '/' and its parts must each pass the same test as a lone name. That test checks length
 * and UTF-8 first, then the code points, then the ending and the reserved Windows device names.
 */
#include <zorva/agent/names.hpp>
#include <zorva/core/utf8.hpp>

#include <string>

namespace zorva::agent {

namespace {

bool refused_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == '/' || c == '\\' || c == ':') return true;
  // Direction marks and line separators can make a displayed name differ from its real character
  // order.
  if (c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  return false;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool device_name(std::string_view name) {
  // The stem ends at the first dot, so "nul.tar.gz" gives "nul" and is refused, while "com10" has
  // five characters and passes.
  const auto dot = name.find('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (stem.size() == 3) {
    const std::string s{upper(stem[0]), upper(stem[1]), upper(stem[2])};
    return s == "CON" || s == "PRN" || s == "AUX" || s == "NUL";
  }
  if (stem.size() == 4) {
    const std::string s{upper(stem[0]), upper(stem[1]), upper(stem[2])};
    return (s == "COM" || s == "LPT") && stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

}  // namespace

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  // Bytes that are no UTF-8 text name nothing a receiver can create.
  if (!core::valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();)
    if (refused_char(core::next_code_point(name, i))) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  return !device_name(name);
}

bool is_valid_rel_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    // An empty part fails here too, which refuses "/a", "a//b" and "a/".
    if (!is_safe_file_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zorva::agent
