#include <algorithm>
#include <utility>

#include "parser/internal.hpp"

namespace zorva::cli {

MatchedArg* Matches::find(const std::string& id) {
  for (auto& [k, v] : args) {
    if (k == id) return &v;
  }
  return nullptr;
}

const MatchedArg* Matches::find(const std::string& id) const {
  for (const auto& [k, v] : args) {
    if (k == id) return &v;
  }
  return nullptr;
}

bool Matches::present(const std::string& id) const {
  const MatchedArg* m = find(id);
  return m && m->explicit_;
}

namespace {

using namespace detail;

// A report in the parser's form, thrown to the entry point.
struct Report {
  ParseExit exit;
};

struct ErrorText {
  std::string message;
  std::vector<std::string> tips;
  std::optional<std::string> usage;
};

std::string render(const ErrorText& e) {
  std::string s = "error: " + e.message;
  if (!e.tips.empty()) {
    s += "\n";
    for (const std::string& t : e.tips) s += "\n  tip: " + t;
  }
  if (e.usage) s += "\n\n" + *e.usage;
  s += "\n\nFor more information, try '--help'.\n";
  return s;
}

[[noreturn]] void fail(const ErrorText& e) { throw Report{ParseExit{render(e), 2, false}}; }

std::string values_list(const char* name, const std::vector<std::string>& vals) {
  if (vals.empty()) return {};
  std::string s = std::string("\n  [") + name + ": ";
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (i) s += ", ";
    bool ws = vals[i].find_first_of(" \t\n") != std::string::npos;
    s += ws ? "\"" + vals[i] + "\"" : vals[i];
  }
  return s + "]";
}

std::string similar(const char* what, const std::vector<std::string>& c) {
  std::string s = c.size() == 1 ? std::string("a similar ") + what + " exists: "
                                 : std::string("some similar ") + what + "s exist: ";
  for (std::size_t i = 0; i < c.size(); ++i) s += (i ? ", '" : "'") + c[i] + "'";
  return s;
}

enum class Ident { Long, Short, Index };

struct Pending {
  const ArgSpec* arg;
  std::vector<std::string> raw;
  Ident ident;
};

class LevelParser {
 public:
  LevelParser(const CommandSpec& cmd, std::string bin, Matches& m, const std::vector<std::string>& argv,
              std::size_t& cursor, const std::string& version_line)
      : cmd_(cmd), bin_(std::move(bin)), m_(m), argv_(argv), cursor_(cursor), version_line_(version_line) {
    m_.spec = &cmd_;
    m_.bin_name = bin_;
  }

  void run() {
    enum class State { Done, Opt, Pos } state = State::Done;
    std::size_t pos_counter = 1;
    bool trailing = false;
    const CommandSpec* sub = nullptr;
    while (cursor_ < argv_.size()) {
      const std::string& tok = argv_[cursor_++];
      if (!trailing) {
        if (state == State::Done) {
          if (const CommandSpec* s = cmd_.find_sub(tok)) {
            if (s->is_help_subcommand) help_subcommand();
            sub = s;
            break;
          }
        }
        if (tok == "--") {
          trailing = true;
          continue;
        }
        if (tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
          state = parse_long(tok.substr(2), trailing) ? State::Opt : State::Done;
          continue;
        }
        if (tok.size() > 1 && tok[0] == '-' && tok[1] != '-') {
          state = parse_short(tok.substr(1), trailing) ? State::Opt : State::Done;
          continue;
        }
        if (state == State::Opt) {
          pending_->raw.push_back(tok);
          state = State::Done;
          continue;
        }
      }
      const ArgSpec* p = positional_at(pos_counter);
      if (!p) {
        resolve_pending_quietly();
        match_arg_error(tok, trailing);
      }
      if (!(pending_ && pending_->arg == p)) resolve_pending();
      if (!pending_) pending_ = Pending{p, {}, Ident::Index};
      pending_->raw.push_back(tok);
      if (!p->multiple) {
        ++pos_counter;
        state = State::Done;
      } else {
        state = State::Pos;
      }
    }
    if (sub) {
      m_.subcommand_name = sub->name;
      m_.subcommand = std::make_unique<Matches>();
      LevelParser child(*sub, bin_ + " " + sub->name, *m_.subcommand, argv_, cursor_, version_line_);
      child.run();
    }
    resolve_pending();
    add_defaults();
    validate();
  }

 private:
  const ArgSpec* positional_at(std::size_t index) const {
    for (const ArgSpec& a : cmd_.args) {
      if (a.is_positional() && static_cast<std::size_t>(a.index) == index) return &a;
    }
    return nullptr;
  }

  const ArgSpec* find_long(const std::string& name) const {
    for (const ArgSpec& a : cmd_.args) {
      if (a.is_positional()) continue;
      if (a.long_name == name) return &a;
      for (const std::string& al : a.visible_aliases) {
        if (al == name) return &a;
      }
    }
    return nullptr;
  }

  const ArgSpec* find_short(char c) const {
    for (const ArgSpec& a : cmd_.args) {
      if (a.short_name == c) return &a;
    }
    return nullptr;
  }

  std::vector<std::string> explicit_ids() const {
    std::vector<std::string> ids;
    for (const auto& [id, ma] : m_.args) {
      if (ma.explicit_) ids.push_back(id);
    }
    return ids;
  }

  // Returns true when the option now waits for its value in the next word.
  bool parse_long(const std::string& body, bool trailing) {
    std::size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = body.substr(eq + 1);
    const ArgSpec* a = find_long(name);
    if (!a) {
      resolve_pending_quietly();
      did_you_mean_error(name, trailing);
    }
    if (a->takes_value()) return parse_opt_value(a, attached, Ident::Long);
    if (attached) {
      std::vector<std::string> used;
      for (const std::string& id : explicit_ids()) {
        const ArgSpec* u = cmd_.find_arg(id);
        if (u && !u->required) used.push_back(id);
      }
      used.push_back(a->id);
      resolve_pending_quietly();
      fail({"unexpected value '" + *attached + "' for '" + arg_display(*a) + "' found; no more were expected",
            {},
            usage_with_title(cmd_, bin_, used)});
    }
    react(*a, {}, Ident::Long);
    return false;
  }

  bool parse_short(const std::string& cluster, bool trailing) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      const ArgSpec* a = find_short(cluster[i]);
      if (!a) {
        resolve_pending_quietly();
        std::vector<std::string> tips;
        std::string word = std::string("-") + cluster[i];
        if (!trailing && cmd_.has_positionals())
          tips.push_back("to pass '" + word + "' as a value, use '-- " + word + "'");
        fail({"unexpected argument '" + word + "' found", tips, usage_with_title(cmd_, bin_, {})});
      }
      if (!a->takes_value()) {
        react(*a, {}, Ident::Short);
        continue;
      }
      std::string rest = cluster.substr(i + 1);
      std::optional<std::string> attached;
      if (!rest.empty()) attached = rest[0] == '=' ? rest.substr(1) : rest;
      return parse_opt_value(a, attached, Ident::Short);
    }
    return false;
  }

  bool parse_opt_value(const ArgSpec* a, const std::optional<std::string>& attached, Ident ident) {
    if (attached) {
      react(*a, {*attached}, ident);
      return false;
    }
    resolve_pending();
    pending_ = Pending{a, {}, ident};
    return true;
  }

  void resolve_pending() {
    if (!pending_) return;
    Pending p = std::move(*pending_);
    pending_.reset();
    react(*p.arg, p.raw, p.ident);
  }

  // Before reporting an unknown word the parser still records what was
  // pending (for the usage line), but a fault in it is not the one reported.
  void resolve_pending_quietly() {
    try {
      resolve_pending();
    } catch (const Report&) {
    }
  }

  void react(const ArgSpec& a, std::vector<std::string> raw, Ident ident) {
    resolve_pending();
    if (a.takes_value() && raw.empty()) empty_value(a);
    if (a.builtin == Builtin::Help) {
      bool use_long = ident == Ident::Long;
      throw Report{ParseExit{render_help(cmd_, bin_, use_long), 0, true}};
    }
    if (a.builtin == Builtin::Version) throw Report{ParseExit{version_line_, 0, true}};
    if (a.delimiter) {
      std::vector<std::string> split;
      for (const std::string& r : raw) {
        std::size_t s = 0;
        while (true) {
          std::size_t d = r.find(a.delimiter, s);
          split.push_back(r.substr(s, d == std::string::npos ? std::string::npos : d - s));
          if (d == std::string::npos) break;
          s = d + 1;
        }
      }
      raw = std::move(split);
    }
    MatchedArg* existing = m_.find(a.id);
    bool repeatable = a.kind == ArgKind::Append || (a.is_positional() && a.multiple);
    if (existing && existing->explicit_ && !repeatable) {
      fail({"the argument '" + arg_display(a) + "' cannot be used multiple times", {},
            usage_with_title(cmd_, bin_, {})});
    }
    std::vector<Value> values;
    if (a.kind == ArgKind::Flag) {
      Value v;
      v.kind = Value::Kind::Bool;
      v.b = true;
      v.text = "true";
      values.push_back(v);
    }
    for (const std::string& r : raw) values.push_back(parse_one(a, r));
    if (!existing) {
      m_.args.emplace_back(a.id, MatchedArg{});
      existing = &m_.args.back().second;
    }
    existing->explicit_ = true;
    for (Value& v : values) existing->values.push_back(std::move(v));
  }

  Value parse_one(const ArgSpec& a, const std::string& raw) {
    ParsedValue pv = parse_value(a, raw);
    if (pv.value) return std::move(*pv.value);
    const std::string shown = arg_display(a);
    switch (pv.error->kind) {
      case ValueError::Kind::Empty:
        empty_value(a);
      case ValueError::Kind::InvalidUtf8:
        fail({"invalid UTF-8 was detected in one or more arguments", {}, usage_with_title(cmd_, bin_, {})});
      case ValueError::Kind::InvalidValue: {
        std::vector<std::string> tips;
        std::vector<std::string> c = did_you_mean(raw, a.choices);
        if (!c.empty()) tips.push_back("a similar value exists: '" + c.back() + "'");
        fail({"invalid value '" + raw + "' for '" + shown + "'" + values_list("possible values", a.choices), tips,
              std::nullopt});
      }
      case ValueError::Kind::Validation:
        fail({"invalid value '" + raw + "' for '" + shown + "': " + pv.error->reason, {}, std::nullopt});
    }
    fail({"unknown cause", {}, std::nullopt});
  }

  [[noreturn]] void empty_value(const ArgSpec& a) {
    fail({"a value is required for '" + arg_display(a) + "' but none was supplied" +
              values_list("possible values", a.choices),
          {},
          std::nullopt});
  }

  std::vector<std::string> longs_of(const CommandSpec& c) const {
    std::vector<std::string> l;
    for (const ArgSpec& a : c.args) {
      if (a.is_positional()) continue;
      if (!a.long_name.empty()) l.push_back(a.long_name);
      for (const std::string& al : a.visible_aliases) l.push_back(al);
    }
    return l;
  }

  [[noreturn]] void did_you_mean_error(const std::string& name, bool trailing) {
    std::vector<std::string> own = did_you_mean(name, longs_of(cmd_));
    std::vector<std::string> tips;
    std::vector<std::string> used = explicit_ids();
    std::optional<std::string> sub_tip;
    if (!own.empty()) {
      const ArgSpec* a = find_long(own.back());
      if (a && std::find(used.begin(), used.end(), a->id) == used.end()) used.push_back(a->id);
      tips.push_back("a similar argument exists: '--" + own.back() + "'");
    } else {
      std::size_t best = SIZE_MAX;
      for (const CommandSpec& s : cmd_.subcommands) {
        std::vector<std::string> c = did_you_mean(name, longs_of(s));
        if (c.empty()) continue;
        for (std::size_t k = cursor_; k < argv_.size(); ++k) {
          if (argv_[k] == s.name && k < best) {
            best = k;
            sub_tip = "'" + s.name + " --" + c.back() + "' exists";
          }
        }
      }
    }
    if (own.empty() && !sub_tip && !trailing && cmd_.has_positionals())
      tips.push_back("to pass '--" + name + "' as a value, use '-- --" + name + "'");
    if (sub_tip) tips.push_back(*sub_tip);
    fail({"unexpected argument '--" + name + "' found", tips, usage_with_title(cmd_, bin_, used)});
  }

  [[noreturn]] void match_arg_error(const std::string& tok, bool trailing) {
    if (trailing && cmd_.find_sub(tok)) {
      fail({"unexpected argument '--' found",
            {"subcommand '" + tok + "' exists; to use it, remove the '--' before it"},
            usage_with_title(cmd_, bin_, {})});
    }
    bool looks_like_flag = tok.size() > 1 && tok[0] == '-';
    bool suggest_trailing = !trailing && cmd_.has_positionals() && looks_like_flag;
    std::vector<std::string> tips;
    std::string usage = usage_with_title(cmd_, bin_, {});
    if (cmd_.has_subcommands()) {
      std::vector<std::string> names;
      for (const CommandSpec& s : cmd_.subcommands) names.push_back(s.name);
      std::vector<std::string> c = did_you_mean(tok, names);
      if (!c.empty()) {
        tips.push_back(similar("subcommand", c));
        if (suggest_trailing) tips.push_back("to pass '" + tok + "' as a value, use '-- " + tok + "'");
        fail({"unrecognized subcommand '" + tok + "'", tips, usage});
      }
      if (!cmd_.has_positionals()) fail({"unrecognized subcommand '" + tok + "'", {}, usage});
    }
    if (suggest_trailing) tips.push_back("to pass '" + tok + "' as a value, use '-- " + tok + "'");
    fail({"unexpected argument '" + tok + "' found", tips, usage});
  }

  [[noreturn]] void help_subcommand() {
    const CommandSpec* c = &cmd_;
    std::string bin = bin_;
    while (cursor_ < argv_.size()) {
      const std::string& name = argv_[cursor_++];
      const CommandSpec* s = c->find_sub(name);
      if (!s) fail({"unrecognized subcommand '" + name + "'", {}, usage_with_title(*c, bin, {})});
      c = s;
      bin += " " + name;
    }
    throw Report{ParseExit{render_help(*c, bin, true), 0, true}};
  }

  void add_defaults() {
    for (const ArgSpec& a : cmd_.args) {
      if (a.builtin != Builtin::None || m_.find(a.id)) continue;
      if (a.kind == ArgKind::Flag) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.text = "false";
        m_.args.emplace_back(a.id, MatchedArg{{v}, false});
      } else if (a.default_value) {
        Value v = parse_one(a, *a.default_value);
        m_.args.emplace_back(a.id, MatchedArg{{v}, false});
      }
    }
  }

  void validate() {
    bool has_sub = m_.subcommand != nullptr;
    if (!has_sub && cmd_.help_when_bare && explicit_ids().empty())
      throw Report{ParseExit{render_help(cmd_, bin_, false), 2, false}};
    if (!has_sub && cmd_.subcommand_required) {
      std::vector<std::string> names;
      for (const CommandSpec& s : cmd_.subcommands) names.push_back(s.name);
      fail({"'" + bin_ + "' requires a subcommand but one was not provided" + values_list("subcommands", names), {},
            usage_with_title(cmd_, bin_, {})});
    }
    validate_conflicts();
    validate_required();
  }

  void validate_conflicts() {
    std::vector<std::string> present;
    for (const std::string& id : explicit_ids()) {
      if (cmd_.find_arg(id)) present.push_back(id);
    }
    for (const std::string& id : present) {
      const ArgSpec* a = cmd_.find_arg(id);
      std::vector<std::string> with;
      for (const std::string& other : present) {
        if (other == id) continue;
        const ArgSpec* b = cmd_.find_arg(other);
        bool c = std::find(a->conflicts.begin(), a->conflicts.end(), other) != a->conflicts.end() ||
                 std::find(b->conflicts.begin(), b->conflicts.end(), id) != b->conflicts.end();
        if (c) with.push_back(other);
      }
      if (with.empty()) continue;
      std::string msg = "the argument '" + arg_display(*a) + "' cannot be used with";
      if (with.size() == 1) {
        msg += " '" + arg_display(*cmd_.find_arg(with[0])) + "'";
      } else {
        msg += ":";
        for (const std::string& w : with) msg += "\n  " + arg_display(*cmd_.find_arg(w));
      }
      std::vector<std::string> used;
      for (const std::string& p : present) {
        if (std::find(with.begin(), with.end(), p) == with.end()) used.push_back(p);
      }
      fail({msg, {}, usage_with_title(cmd_, bin_, used)});
    }
  }

  void validate_required() {
    std::vector<std::string> missing;
    int highest = 0;
    for (const ArgSpec& a : cmd_.args) {
      if (a.required && !m_.present(a.id)) {
        missing.push_back(a.id);
        highest = std::max(highest, a.index);
      }
    }
    if (missing.empty()) return;
    for (const ArgSpec& a : cmd_.args) {
      if (a.is_positional() && !m_.present(a.id) && a.index < highest &&
          std::find(missing.begin(), missing.end(), a.id) == missing.end())
        missing.push_back(a.id);
    }
    std::string msg = "the following required arguments were not provided:";
    for (const std::string& s : required_usage_from(cmd_, missing, &m_)) msg += "\n  " + s;
    std::vector<std::string> used = explicit_ids();
    used.erase(std::remove_if(used.begin(), used.end(),
                              [&](const std::string& id) { return cmd_.find_arg(id) == nullptr; }),
               used.end());
    used.insert(used.end(), missing.begin(), missing.end());
    fail({msg, {}, usage_with_title(cmd_, bin_, used)});
  }

  const CommandSpec& cmd_;
  std::string bin_;
  Matches& m_;
  const std::vector<std::string>& argv_;
  std::size_t& cursor_;
  const std::string& version_line_;
  std::optional<Pending> pending_;
};

// A global option's value is the one given deepest on the command line, else
// its default; every node below its owner sees that same value.
void propagate_globals(Matches& root) {
  std::vector<Matches*> chain;
  for (Matches* m = &root; m; m = m->subcommand.get()) chain.push_back(m);
  for (std::size_t owner = 0; owner < chain.size(); ++owner) {
    for (const ArgSpec& a : chain[owner]->spec->args) {
      if (!a.global || a.propagated) continue;
      const MatchedArg* chosen = chain[owner]->find(a.id);
      for (std::size_t k = owner + 1; k < chain.size(); ++k) {
        const MatchedArg* here = chain[k]->find(a.id);
        if (here && here->explicit_) chosen = here;
      }
      if (!chosen) continue;
      MatchedArg copy = *chosen;
      for (std::size_t k = owner; k < chain.size(); ++k) {
        if (MatchedArg* slot = chain[k]->find(a.id)) *slot = copy;
        else chain[k]->args.emplace_back(a.id, copy);
      }
    }
  }
}

}  // namespace

ParseResult parse_args(const CommandSpec& root, const std::vector<std::string>& argv) {
  std::string bin = root.name;
  if (!argv.empty()) {
    std::string p = argv[0];
    std::size_t slash = p.find_last_of('/');
    if (slash != std::string::npos) p = p.substr(slash + 1);
    if (!p.empty()) bin = p;
  }
  const std::string version_line = root.name + " " + root.version + "\n";
  Matches m;
  std::size_t cursor = argv.empty() ? 0 : 1;
  try {
    LevelParser(root, bin, m, argv, cursor, version_line).run();
  } catch (Report& r) {
    return std::move(r.exit);
  }
  propagate_globals(m);
  return m;
}

UsageError missing_required(const std::string& id) {
  return {UsageError::Kind::MissingRequiredArgument, "the following required argument was not provided: " + id};
}
UsageError missing_subcommand() {
  return {UsageError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}
UsageError invalid_subcommand(const std::string& name) {
  return {UsageError::Kind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"};
}
std::string format_usage_error(const UsageError& e, const CommandSpec& cmd, const std::string& bin) {
  return render(ErrorText{e.message, {}, usage_with_title(cmd, bin, {})});
}

}  // namespace zorva::cli
