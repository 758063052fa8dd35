#include <algorithm>
#include <map>

#include "parser/internal.hpp"

namespace zorva::cli {
namespace detail {

std::size_t display_width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

namespace {

std::string value_suffix(const ArgSpec& a, bool required) {
  if (a.is_positional()) {
    std::string name = a.shown_value_name();
    std::string s = required ? "<" + name + ">" : "[" + name + "]";
    if (a.multiple) s += "...";
    return s;
  }
  if (a.takes_value()) return " <" + a.shown_value_name() + ">";
  return {};
}

}  // namespace

std::string arg_stylized(const ArgSpec& a, bool required) {
  std::string s;
  if (!a.long_name.empty()) s = "--" + a.long_name;
  else if (a.short_name) s = std::string("-") + a.short_name;
  return s + value_suffix(a, required);
}

std::string arg_display(const ArgSpec& a) { return arg_stylized(a, a.required); }

namespace {

bool needs_options_tag(const CommandSpec& c) {
  for (const ArgSpec& a : c.args) {
    if (a.is_positional() || a.builtin != Builtin::None || a.required) continue;
    return true;
  }
  return false;
}

// The arguments a usage line names: required options (and those in `incls`)
// less those in `present`, then the positionals among them in order; with
// `every_positional`, the other positionals too, required ones as <X>,
// others as [X].
std::vector<std::string> usage_words(const CommandSpec& c, const std::vector<std::string>& incls,
                                     const Matches* present, bool every_positional) {
  std::vector<std::string> ids;
  for (const ArgSpec& a : c.args) {
    if (a.required) ids.push_back(a.id);
  }
  ids.insert(ids.end(), incls.begin(), incls.end());
  std::vector<std::string> opts;
  std::map<int, std::string> pos;
  for (const std::string& id : ids) {
    const ArgSpec* a = c.find_arg(id);
    if (!a || (present && present->present(id))) continue;
    std::string s = arg_stylized(*a, true);
    if (a->is_positional()) pos[a->index] = s;
    else if (std::find(opts.begin(), opts.end(), s) == opts.end()) opts.push_back(s);
  }
  if (every_positional) {
    for (const ArgSpec& a : c.args) {
      if (a.is_positional() && !pos.count(a.index)) pos[a.index] = arg_stylized(a, false);
    }
  }
  for (auto& [i, s] : pos) opts.push_back(s);
  return opts;
}

std::vector<std::string> usage_args(const CommandSpec& c, const std::vector<std::string>& incls) {
  return usage_words(c, incls, nullptr, true);
}

std::string join_words(const std::vector<std::string>& w) {
  std::string s;
  for (const std::string& x : w) {
    if (x.empty()) continue;
    if (!s.empty()) s += ' ';
    s += x;
  }
  return s;
}

}  // namespace

std::string help_usage(const CommandSpec& c, const std::string& bin) {
  std::vector<std::string> w{bin};
  if (needs_options_tag(c)) w.push_back("[OPTIONS]");
  for (std::string& s : usage_args(c, {})) w.push_back(std::move(s));
  if (c.has_subcommands()) w.push_back(c.subcommand_required ? "<COMMAND>" : "[COMMAND]");
  return join_words(w);
}

std::string smart_usage(const CommandSpec& c, const std::string& bin, const std::vector<std::string>& used) {
  std::vector<std::string> w{bin};
  for (std::string& s : usage_args(c, used)) w.push_back(std::move(s));
  if (c.subcommand_required) w.push_back("<COMMAND>");
  return join_words(w);
}

std::string usage_with_title(const CommandSpec& c, const std::string& bin, const std::vector<std::string>& used) {
  return "Usage: " + (used.empty() ? help_usage(c, bin) : smart_usage(c, bin, used));
}

std::vector<std::string> required_usage_from(const CommandSpec& c, const std::vector<std::string>& incls,
                                             const Matches* present) {
  return usage_words(c, incls, present, false);
}

namespace {

double jaro(const std::string& a, const std::string& b) {
  std::size_t al = a.size(), bl = b.size();
  if (al == 0 && bl == 0) return 1.0;
  if (al == 0 || bl == 0) return 0.0;
  if (al == 1 && bl == 1) return a == b ? 1.0 : 0.0;
  std::size_t range = std::max(al, bl) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> af(al), bf(bl);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < al; ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(bl, i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (a[i] == b[j] && !bf[j]) {
        af[i] = bf[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t t = 0, j = 0;
  for (std::size_t i = 0; i < al; ++i) {
    if (!af[i]) continue;
    while (!bf[j]) ++j;
    if (a[i] != b[j]) ++t;
    ++j;
  }
  t /= 2;
  double m = static_cast<double>(matches);
  return (m / al + m / bl + (m - t) / m) / 3.0;
}

}  // namespace

std::vector<std::string> did_you_mean(const std::string& v, const std::vector<std::string>& possible) {
  std::vector<std::pair<double, std::string>> c;
  for (const std::string& p : possible) {
    double conf = jaro(v, p);
    if (conf > 0.7) c.emplace_back(conf, p);
  }
  std::stable_sort(c.begin(), c.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [conf, p] : c) out.push_back(p);
  return out;
}

std::string wrap(const std::string& text, std::size_t width, const std::string& indent) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Words keep their trailing spaces.
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      while (j < line.size() && line[j] == ' ') ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
    std::size_t carry = 0;
    std::string built;
    for (std::size_t k = 0; k < words.size(); ++k) {
      std::string trimmed = words[k];
      while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
      std::size_t w = display_width(trimmed);
      if (k != 0 && width < carry + w) {
        while (!built.empty() && built.back() == ' ') built.pop_back();
        built += "\n" + indent;
        carry = 0;
      }
      carry += w + (words[k].size() - trimmed.size());
      built += words[k];
    }
    out += built;
    if (nl == std::string::npos) break;
    out += "\n" + indent;
    start = nl + 1;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

std::string spec_vals(const ArgSpec& a, bool use_long) {
  std::vector<std::string> v;
  if (a.takes_value() && a.default_value) {
    const std::string& d = *a.default_value;
    bool ws = d.find_first_of(" \t\n") != std::string::npos;
    v.push_back("[default: " + (ws ? "\"" + d + "\"" : d) + "]");
  }
  if (!a.visible_aliases.empty()) {
    std::string s;
    for (const std::string& al : a.visible_aliases) s += (s.empty() ? "" : ", ") + al;
    v.push_back("[aliases: " + s + "]");
  }
  if (!a.choices.empty()) {
    std::string s;
    for (const std::string& c : a.choices) s += (s.empty() ? "" : ", ") + c;
    v.push_back("[possible values: " + s + "]");
  }
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : (use_long ? "\n" : " ")) + s;
  return out;
}

bool next_line_needed(std::size_t taken, std::size_t help_width) {
  return kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 &&
         help_width > kTermWidth - taken;
}

std::string help_body(const std::string& about, const std::string& specs, bool next_line, std::size_t spaces,
                      bool long_sep) {
  std::string text = about;
  if (!specs.empty()) {
    if (!text.empty()) text += long_sep ? "\n\n" : " ";
    text += specs;
  }
  std::string out;
  if (text.empty()) return out;
  if (next_line) out += "\n          ";
  out += wrap(text, kTermWidth > spaces ? kTermWidth - spaces : 0, std::string(spaces, ' '));
  return out;
}

std::string write_args(const std::vector<const ArgSpec*>& args, bool use_long) {
  std::size_t longest = 2;
  for (const ArgSpec* a : args) longest = std::max(longest, display_width(arg_display(*a)));
  bool next_line = use_long;
  for (const ArgSpec* a : args) {
    std::size_t taken = longest + (a->is_positional() ? 4 : 8);
    next_line = next_line || next_line_needed(taken, display_width(a->help) + display_width(spec_vals(*a, false)));
  }
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgSpec& a = *args[i];
    if (i) out += next_line && use_long ? "\n\n" : "\n";
    std::string line = "  ";
    if (a.short_name) line += std::string("-") + a.short_name;
    else if (!a.long_name.empty()) line += "    ";
    if (!a.long_name.empty()) line += (a.short_name ? ", --" : "--") + a.long_name;
    line += a.is_positional() ? arg_display(a) : (a.takes_value() ? " <" + a.shown_value_name() + ">" : "");
    std::size_t self = display_width(arg_display(a));
    if (!next_line) {
      std::size_t pad = a.is_positional() ? longest + 2 - self : longest + (a.long_name.empty() ? 6 : 2) - self;
      line += std::string(pad, ' ');
    }
    std::size_t spaces = next_line ? 10 : longest + (a.is_positional() ? 4 : 8);
    line += help_body(a.help, spec_vals(a, use_long), next_line, spaces, use_long);
    out += line;
  }
  return out;
}

std::string write_subcommands(const CommandSpec& c) {
  std::size_t longest = 2;
  for (const CommandSpec& s : c.subcommands) longest = std::max(longest, display_width(s.name));
  bool next_line = false;
  for (const CommandSpec& s : c.subcommands) next_line = next_line || next_line_needed(longest + 4, display_width(s.about));
  std::string out;
  for (std::size_t i = 0; i < c.subcommands.size(); ++i) {
    const CommandSpec& s = c.subcommands[i];
    if (i) out += "\n";
    out += "  " + s.name;
    if (!next_line) out += std::string(longest + 2 - display_width(s.name), ' ');
    out += help_body(s.about, {}, next_line, next_line ? 10 : longest + 4, false);
  }
  return out;
}

std::string option_key(const ArgSpec& a) {
  if (a.short_name) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(a.short_name)));
    return std::string(1, lower) + (std::islower(static_cast<unsigned char>(a.short_name)) ? '0' : '1');
  }
  return a.long_name;
}

}  // namespace

std::string render_help(const CommandSpec& cmd, const std::string& bin, bool use_long_requested) {
  const bool use_long = use_long_requested && !cmd.long_about.empty();
  std::string out;
  const std::string& about = use_long ? cmd.long_about : cmd.about;
  if (!about.empty()) out += wrap(about, kTermWidth, "") + "\n";
  out += "\nUsage: " + help_usage(cmd, bin) + "\n\n";
  std::vector<const ArgSpec*> pos, opts;
  for (const ArgSpec& a : cmd.args) (a.is_positional() ? pos : opts).push_back(&a);
  std::stable_sort(opts.begin(), opts.end(), [](const ArgSpec* x, const ArgSpec* y) {
    if (x->display_order != y->display_order) return x->display_order < y->display_order;
    return option_key(*x) < option_key(*y);
  });
  bool first = true;
  auto section = [&](const char* title, const std::string& body) {
    if (!first) out += "\n\n";
    first = false;
    out += std::string(title) + ":\n" + body;
  };
  if (cmd.has_subcommands()) section("Commands", write_subcommands(cmd));
  if (!pos.empty()) section("Arguments", write_args(pos, use_long));
  if (!opts.empty()) section("Options", write_args(opts, use_long));
  // Trailing blanks of lines left by empty help texts, then the end.
  std::string clean;
  std::size_t s = 0;
  while (s < out.size()) {
    std::size_t nl = out.find('\n', s);
    std::string line = out.substr(s, nl == std::string::npos ? std::string::npos : nl - s);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    clean += line;
    if (nl == std::string::npos) break;
    clean += '\n';
    s = nl + 1;
  }
  while (!clean.empty() && clean.front() == '\n') clean.erase(0, 1);
  while (!clean.empty() && (clean.back() == '\n' || clean.back() == ' ')) clean.pop_back();
  return clean + "\n";
}

}  // namespace zorva::cli
