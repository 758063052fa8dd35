/*
 * Turns script text into commands, line by line. Each line is split into words, the first word and
 * the word count pick a branch, and that branch fills a fresh command and says whether its
 * arguments hold. The first line that no branch accepts ends the parse.
 */
#include "platform/script.hpp"

#include <charconv>
#include <sstream>

namespace zorva::gui {
namespace {

constexpr int kGlfwEscape = 256, kGlfwEnter = 257;

std::optional<int> key_code(std::string_view k) {
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') return k[0];
  // Letters map to their upper-case ASCII code, which GLFW uses for them: 'c' gives 67.
  if (k.size() == 1 && k[0] >= 'a' && k[0] <= 'z') return k[0] - 'a' + 'A';
  if (k == "comma") return ',';
  if (k == "escape") return kGlfwEscape;
  if (k == "enter") return kGlfwEnter;
  return std::nullopt;
}

template <class T>
bool number(std::string_view s, T& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole word must be consumed: "12x" parses as 12 but stops before the x, so it is refused.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The line after its first `words` words and the blanks after them.
std::string rest_of(const std::string& line, int words) {
  // Works on the raw line, so blanks inside the text survive: "wait 500 Sign  in" with two words
  // skipped gives "Sign  in". With nothing left, `i` equals the size and the result is empty.
  std::size_t i = 0;
  for (int n = 0; n < words; ++n) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

}  // namespace

ScriptParse parse_script(std::string_view text) {
  ScriptParse out;
  std::istringstream in{std::string(text)};
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Lines ending in CRLF keep their '\r' after getline; it would otherwise end up in the text
    // arguments.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    // Extracted words are never empty, so the first character exists; an indented "#" line is
    // skipped too.
    if (w.empty() || w[0][0] == '#') continue;
    ScriptCommand c;
    bool ok = false;
    if (w[0] == "frames" && w.size() == 2) {
      c.op = ScriptCommand::Op::Frames;
      ok = number(w[1], c.count) && c.count >= 1;
    } else if (w[0] == "key" && w.size() == 2) {
      c.op = ScriptCommand::Op::Key;
      std::string_view k = w[1];
      if (k.starts_with("ctrl+")) {
        c.ctrl = true;
        // Five is the length of "ctrl+"; "ctrl+c" leaves "c", while a bare "ctrl+" leaves nothing
        // and is refused.
        k.remove_prefix(5);
      }
      if (auto code = key_code(k)) {
        c.key = *code;
        ok = true;
      }
    } else if ((w[0] == "shot" || w[0] == "texts" || w[0] == "state" || w[0] == "buttons" || w[0] == "cuts" ||
                w[0] == "places") &&
               w.size() == 2) {
      c.op = w[0] == "shot"      ? ScriptCommand::Op::Shot
             : w[0] == "texts"   ? ScriptCommand::Op::Texts
             : w[0] == "state"   ? ScriptCommand::Op::State
             : w[0] == "buttons" ? ScriptCommand::Op::Buttons
             : w[0] == "places"  ? ScriptCommand::Op::Places
                                 : ScriptCommand::Op::Cuts;
      c.path = w[1];
      ok = true;
    } else if (w[0] == "click" && w.size() == 3) {
      c.op = ScriptCommand::Op::Click;
      ok = number(w[1], c.x) && number(w[2], c.y);
    } else if (w[0] == "idle" && (w.size() == 2 || w.size() == 3)) {
      c.op = ScriptCommand::Op::Idle;
      if (w.size() == 3) c.path = w[2];
      ok = number(w[1], c.count) && c.count >= 1;
    } else if ((w[0] == "type" || w[0] == "press" || w[0] == "drop") && w.size() >= 2) {
      c.op = w[0] == "type" ? ScriptCommand::Op::Type : w[0] == "press" ? ScriptCommand::Op::Press : ScriptCommand::Op::Drop;
      // May be empty, as one word is enough for this branch.
      c.path = rest_of(line, 1);
      ok = true;
    } else if (w[0] == "wait" && w.size() >= 3) {
      c.op = ScriptCommand::Op::Wait;
      c.path = rest_of(line, 2);
      ok = number(w[1], c.count) && c.count >= 1;
    } else if (w[0] == "firewall" && w.size() == 2) {
      c.op = ScriptCommand::Op::Firewall;
      c.path = w[1];
      // Other states fail here, at parse time.
      ok = c.path == "asking" || c.path == "adding" || c.path == "added";
    } else if (w[0] == "watch" && w.size() == 2) {
      c.op = ScriptCommand::Op::Watch;
      c.path = w[1];
      ok = true;
    } else if (w[0] == "close" && w.size() == 1) {
      c.op = ScriptCommand::Op::Close;
      ok = true;
    }
    if (!ok) {
      // Commands parsed before the bad line stay in the result, so a caller must look at the error
      // first.
      out.error = "script line " + std::to_string(n) + ": " + line;
      return out;
    }
    out.commands.push_back(std::move(c));
  }
  return out;
}

}  // namespace zorva::gui
