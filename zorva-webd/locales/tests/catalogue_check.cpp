#include "catalogue_check.hpp"

#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace zorva::locales {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls `on_placeholder` for every "{name}" and `on_stray` for every other brace.
template <class P, class S>
void scan_braces(std::string_view text, P on_placeholder, S on_stray) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') {
      on_stray();
    } else if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        on_placeholder(text.substr(i + 1, j - i - 1));
        i = j;
      } else {
        on_stray();
      }
    }
  }
}

std::string join_placeholders(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += '{' + n + '}';
  }
  return out;
}

struct Member {
  std::string key;
  std::string text;
  std::size_t line;
};

struct Parsed {
  std::vector<Member> members;
  bool complete = true;  // every line could be read
};

// A best guess at the key of a line that did not parse, for the fault text.
std::string key_of_broken_line(std::string_view line) {
  auto q = line.find('"');
  if (q == std::string_view::npos) return {};
  auto e = line.find('"', q + 1);
  if (e == std::string_view::npos) return {};
  return std::string(line.substr(q + 1, e - q - 1));
}

Parsed read_layout(std::string_view name, std::string_view bytes, std::vector<std::string>& faults) {
  Parsed out;
  const std::string file(name);
  if (!core::valid_utf8(bytes)) {
    faults.push_back(file + ": not valid UTF-8");
    out.complete = false;
    return out;
  }
  if (bytes.empty() || bytes.back() != '\n') {
    faults.push_back(file + ": does not end with a line break");
    out.complete = false;
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    auto nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) nl = bytes.size();
    lines.push_back(bytes.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 2 || lines.front() != "{" || lines.back() != "}") {
    faults.push_back(file + ": not an object of one member per line between \"{\" and \"}\" lines");
    out.complete = false;
    if (lines.size() < 2) return out;
  }
  const std::size_t last = lines.size() - 2;  // index of the last member line
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::string where = file + ": line " + std::to_string(i + 1);
    std::string_view body = line;
    const bool comma = !body.empty() && body.back() == ',';
    if (comma) body.remove_suffix(1);
    auto parsed = json::parse("{" + std::string(body) + "}");
    if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->begin()->is_string()) {
      std::string key = key_of_broken_line(line);
      faults.push_back((key.empty() ? where : file + ": " + key) + ": not a \"key\": \"text\" member" +
                       (parsed ? std::string() : " (" + parsed.error().text + ")"));
      out.complete = false;
      continue;
    }
    Member m{parsed->begin().key(), parsed->begin()->get<std::string>(), i + 1};
    const std::string at = file + ": " + m.key;
    if (!line.starts_with("  \"")) {
      faults.push_back(at + ": line " + std::to_string(i + 1) + " is not indented by two spaces");
    } else if (std::string("  ") + json::quote(m.key) + ": " + json::quote(m.text) != body) {
      faults.push_back(at + ": line " + std::to_string(i + 1) + " is not laid out as \"  \\\"key\\\": \\\"text\\\"\"");
    }
    if (comma != (i != last)) {
      faults.push_back(at + (comma ? ": comma after the last member" : ": no comma after the member"));
    }
    out.members.push_back(std::move(m));
  }
  return out;
}

void check_texts(const std::string& file, const CheckRules& rules, const std::vector<Member>& members,
                 std::vector<std::string>& faults) {
  for (const auto& m : members) {
    const std::string at = file + ": " + m.key;
    if (m.text.empty()) {
      faults.push_back(at + ": empty text");
      continue;
    }
    if (m.text == m.key) faults.push_back(at + ": text equals its key");
    bool stray = false;
    scan_braces(m.text, [](std::string_view) {}, [&] { stray = true; });
    if (stray) faults.push_back(at + ": brace outside a {name} placeholder");
    const bool breaks = m.text.find_first_of("\n\r") != std::string::npos;
    if (m.key == rules.line_break_key) {
      if (!breaks) faults.push_back(at + ": text has no line break");
    } else if (breaks) {
      faults.push_back(at + ": line break in the text");
    }
  }
}

void check_keys(const std::string& file, const CheckRules& rules, const std::vector<Member>& members,
                bool complete, std::vector<std::string>& faults) {
  const std::set<std::string_view> listed(rules.keys.begin(), rules.keys.end());
  std::set<std::string_view> seen;
  bool set_ok = true;
  for (const auto& m : members) {
    if (!listed.contains(m.key)) {
      faults.push_back(file + ": " + m.key + ": not in the key list");
      set_ok = false;
    } else if (!seen.insert(m.key).second) {
      faults.push_back(file + ": " + m.key + ": appears twice");
      set_ok = false;
    }
  }
  if (complete) {
    for (const auto& k : rules.keys) {
      if (!seen.contains(k)) {
        faults.push_back(file + ": " + k + ": missing");
        set_ok = false;
      }
    }
  }
  if (set_ok && complete) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != rules.keys[i]) {
        faults.push_back(file + ": " + members[i].key + ": out of order (line " +
                         std::to_string(members[i].line) + " should hold " + rules.keys[i] + ")");
        break;
      }
    }
  }
}

}  // namespace

std::vector<std::string> placeholders(std::string_view text) {
  std::set<std::string> names;
  scan_braces(text, [&](std::string_view n) { names.emplace(n); }, [] {});
  return {names.begin(), names.end()};
}

std::vector<std::string> check_catalogues(const CheckRules& rules, std::span<const Catalogue> catalogues) {
  std::vector<std::string> faults;
  std::map<std::string_view, std::map<std::string, std::string>> texts;  // file -> key -> text
  for (const auto& c : catalogues) {
    const std::string file(c.name);
    Parsed p = read_layout(c.name, c.bytes, faults);
    check_keys(file, rules, p.members, p.complete, faults);
    check_texts(file, rules, p.members, faults);
    auto& t = texts[c.name];
    for (auto& m : p.members) t.emplace(m.key, m.text);
  }

  auto master = texts.find(rules.master);
  if (master == texts.end()) {
    faults.push_back(std::string(rules.master) + ": missing");
    return faults;
  }
  for (const auto& f : rules.fixed) {
    auto it = master->second.find(std::string(f.key));
    if (it != master->second.end() && it->second != f.text) {
      faults.push_back(std::string(rules.master) + ": " + std::string(f.key) + ": text is not \"" +
                       std::string(f.text) + "\"");
    }
  }
  for (const auto& [file, t] : texts) {
    if (file == rules.master) continue;
    for (const auto& [key, text] : t) {
      auto m = master->second.find(key);
      if (m == master->second.end()) continue;
      auto want = placeholders(m->second), have = placeholders(text);
      if (want != have) {
        faults.push_back(std::string(file) + ": " + key + ": placeholders " + join_placeholders(have) +
                         " differ from " + std::string(rules.master) + "'s " + join_placeholders(want));
      }
    }
  }
  return faults;
}

namespace {

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// "a.b" or "a.b.c": segments of key characters, at least two.
bool looks_like_key(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  bool dot = false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
      dot = true;
    } else if (!is_key_char(c)) {
      return false;
    }
    prev = c;
  }
  return dot;
}

// The keys of a catalogue: the members' names, read line by line.
std::set<std::string> catalogue_keys(std::string_view bytes) {
  std::set<std::string> keys;
  std::size_t at = 0;
  while ((at = bytes.find("\n  \"", at)) != std::string_view::npos) {
    at += 4;
    const std::size_t end = bytes.find('"', at);
    if (end == std::string_view::npos) break;
    keys.emplace(bytes.substr(at, end - at));
  }
  return keys;
}

}  // namespace

std::vector<KeyUse> keys_named_in(std::string_view file, std::string_view text,
                                  std::span<const std::string> namespaces, bool single_quotes) {
  const std::set<std::string_view> spaces(namespaces.begin(), namespaces.end());
  std::vector<KeyUse> out;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char q = text[i];
    if (q == '\n') {
      ++line;
      continue;
    }
    if (q != '"' && !(single_quotes && q == '\'')) continue;
    std::size_t j = i + 1;
    while (j < text.size() && (is_key_char(text[j]) || text[j] == '.')) ++j;
    if (j >= text.size() || text[j] != q) continue;
    const std::string_view lit = text.substr(i + 1, j - i - 1);
    if (looks_like_key(lit) && spaces.count(lit.substr(0, lit.find('.'))))
      out.push_back({std::string(lit), std::string(file), line});
    i = j;
  }
  return out;
}

std::vector<std::string> missing_used_keys(std::span<const KeyUse> uses, std::span<const Catalogue> catalogues) {
  std::vector<std::string> faults;
  for (const Catalogue& c : catalogues) {
    const std::set<std::string> keys = catalogue_keys(c.bytes);
    std::set<std::string> told;
    for (const KeyUse& u : uses) {
      if (keys.count(u.key) || !told.insert(u.key).second) continue;
      faults.push_back(std::string(c.name) + ": " + u.key + ": used by " + u.file + ":" + std::to_string(u.line) +
                       " but missing");
    }
  }
  return faults;
}

}  // namespace zorva::locales
