// The pure parts of the firewall helpers: rule texts, path comparison, netsh
// output and the PowerShell scripts.
#include <zorva/core/firewall.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/utf8.hpp>

#include <fmt/format.h>

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace zorva::core {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}



// Unicode lower case through the C.UTF-8 locale's tables (ASCII only when the
// locale is missing).
char32_t to_lower(char32_t cp) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}


// Splits at line feeds and drops one carriage return before each. Blank lines are kept, but a
// final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Begins a script by setting $exe to the program and $mine to the rules with this display name
// whose program, after its environment variables are expanded, equals $exe. The @() keeps $mine an
// array even for one match or none, so callers can test its Count. Doubled braces are fmt's escape
// for single ones.
std::string rule_prefix(std::string_view program_path, std::string_view rule_name) {
  return fmt::format(
      "$exe='{}';$mine=@(Get-NetFirewallRule -DisplayName '{}' -ErrorAction SilentlyContinue | "
      "Where-Object {{ $prog=($_ | Get-NetFirewallApplicationFilter).Program; $prog -and "
      "([Environment]::ExpandEnvironmentVariables($prog) -eq $exe) }});",
      powershell_quote(program_path), rule_name);
}

}  // namespace

// Gives paths one spelling for comparison: outer white space goes first, then outer double quotes,
// then slashes turn into backslashes and letters into lower case. "C:/Apps/X.exe" in quotes
// becomes c:\apps\x.exe. Environment variables stay as they are, so rule_allows_program expands
// them beforehand.
std::string normalize_program_path(std::string_view path) {
  std::string_view t = trim_ws(path);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    char32_t cp = next_code_point(t, i);
    append_utf8(out, cp == '/' ? U'\\' : to_lower(cp));
  }
  return out;
}

// Inside a PowerShell single-quoted string a quote is written twice, so it's becomes it''s. The
// caller adds the enclosing quotes.
std::string powershell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Reads fields separated by bars, each split at its first equals sign; fields without one and
// unknown names are skipped. A repeated name overwrites the earlier value, while ours stays set
// once a field has matched. Action=Allow|Dir=In sets allow and inbound.
FirewallRule parse_firewall_rule(std::string_view text) {
  FirewallRule r;
  while (true) {
    auto bar = text.find('|');
    std::string_view field = text.substr(0, bar);
    auto eq = field.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
      if (name == "Action") r.allow = iequals_ascii(value, "allow");
      else if (name == "Active") r.active = iequals_ascii(value, "true");
      else if (name == "Dir") r.inbound = iequals_ascii(value, "in");
      else if (name == "App") r.app = std::string(value);
      else if ((name == "Name" || name == "EmbedCtxt") && value == texts::kFirewallRuleName) r.ours = true;
    }
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return r;
}

bool rule_allows_program(std::string_view rule_text, std::string_view normalized_program,
                         const std::function<std::string(std::string_view)>& expand) {
  FirewallRule r = parse_firewall_rule(rule_text);
  if (!r.counts()) return false;
  std::string app = r.app->find('%') != std::string::npos ? expand(*r.app) : *r.app;
  // Only the rule's path is normalized here; the caller must pass the program already normalized,
  // or equal paths can differ.
  return normalize_program_path(app) == normalized_program;
}

bool netsh_state_on(const std::vector<std::string>& candidates) {
  for (const auto& text : candidates)
    for (std::string_view line : lines_of(text)) {
      std::string up(line);
      for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Only the two ends of the line are compared, so the width of the gap in "State      ON"
      // does not matter, and a line ending in OFF does not match.
      if (up.starts_with("STATE") && up.ends_with("ON")) return true;
    }
  return false;
}

bool netsh_rule_lists_program(const std::vector<std::string>& candidates,
                              std::string_view normalized_program) {
  // Any line ends with the empty string, so without this check a blank line would count as a
  // match.
  if (normalized_program.empty()) return false;
  for (const auto& text : candidates)
    for (std::string_view raw : lines_of(text)) {
      std::string line;
      std::string_view t = trim_ws(raw);
      for (std::size_t i = 0; i < t.size();) append_utf8(line, to_lower(next_code_point(t, i)));
      if (!line.ends_with(normalized_program)) continue;
      std::size_t at = line.size() - normalized_program.size();
      // The path must start the line or follow white space or a colon: c:\a.exe is found in
      // "program: c:\a.exe" but not in "xc:\a.exe".
      if (at == 0 || is_space(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == ':') return true;
    }
  return false;
}

std::vector<std::string> decode_console_output(std::string_view bytes) {
  if (valid_utf8(bytes)) return {std::string(bytes)};
  std::string latin1;
  // Each byte is taken as the code point of the same value, so 0xE9 becomes the two bytes C3 A9
  // and no input byte is lost.
  for (unsigned char c : bytes) append_utf8(latin1, c);
  if (latin1.empty()) return {};
  return {latin1};
}

// A value that is unset or not absolute gives the default; D:\Win is accepted, D:Win is not.
std::string system_root(std::optional<std::string_view> env) {
  if (env) {
    std::string_view v = *env;
    // Absolute in the Windows sense: a drive with its root, or a UNC path.
    bool drive = v.size() >= 3 && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) &&
                 v[1] == ':' && (v[2] == '\\' || v[2] == '/');
    bool unc = v.size() >= 3 && (v.starts_with("\\\\") || v.starts_with("//"));
    if (drive || unc) return std::string(v);
  }
  return "C:\\Windows";
}

// Removes the program's rules of this name before adding new ones, so running it again does not
// pile up duplicates. The two loops then create four rules, one for each pairing of direction and
// protocol.
std::string add_rule_script(std::string_view program_path, std::string_view rule_name) {
  return "$ErrorActionPreference='Stop';" + rule_prefix(program_path, rule_name) +
         "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule };foreach($d in 'Inbound','Outbound')"
         "{foreach($p in 'UDP','TCP'){New-NetFirewallRule -DisplayName '" +
         std::string(rule_name) + "' -Group '" + std::string(rule_name) +
         "' -Direction $d -Program $exe -Protocol $p -Action Allow -Profile Any | Out-Null}}";
}

std::string remove_rule_script(std::string_view program_path, std::string_view rule_name) {
  return "$ErrorActionPreference='Stop';" + rule_prefix(program_path, rule_name) +
         "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule }";
}

// PowerShell's -EncodedCommand expects Base64 over UTF-16LE, hence the low byte of each unit goes
// first.
std::string encode_powershell_command(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto unit = [&](char32_t u) {
    utf16 += static_cast<char>(u & 0xFF);
    utf16 += static_cast<char>((u >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = next_code_point(script, i);
    // Code points above 0xFFFF take a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return base64_encode(std::string_view(utf16));
}

// The script travels as Base64, so quotes inside it cannot end the quoted argument around it. If
// Start-Process throws, the catch block turns that into exit code 1.
std::string elevated_powershell_command(std::string_view powershell_path, std::string_view script) {
  return "try { Start-Process '" + powershell_quote(powershell_path) +
         "' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile','-NonInteractive',"
         "'-EncodedCommand','" +
         encode_powershell_command(script) + "' } catch { exit 1 }";
}

// Checks up to ten times, with pauses growing from 100 to 550 milliseconds, so a state that never
// arrives asks for 3,250 milliseconds of sleep in all.
bool wait_firewall_state(bool want, const std::function<bool()>& check,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::chrono::milliseconds pause{100};
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (check() == want) return true;
    sleep(pause);
    pause += std::chrono::milliseconds(50);
  }
  return false;
}

}  // namespace zorva::core
