#include <zorva/cli/command_spec.hpp>

#include <cctype>

namespace zorva::cli {

namespace {

std::string kebab(const std::string& id) {
  std::string s = id;
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

bool long_help_exists(const CommandSpec& c) { return !c.long_about.empty(); }

void finalise_node(CommandSpec& c, const std::vector<ArgSpec>& inherited) {
  if (c.finalised) return;
  c.finalised = true;
  int order = 0;
  int index = 1;
  for (ArgSpec& a : c.args) {
    a.display_order = order++;
    if (a.is_positional()) a.index = index++;
  }
  if (!c.is_help_subcommand) {
    int inherited_order = 500;
    for (const ArgSpec& g : inherited) {
      if (c.find_arg(g.id)) continue;
      ArgSpec copy = g;
      copy.propagated = true;
      // Options inherited from above are listed after the node's own, those
      // of the nearest ancestor first.
      copy.display_order = inherited_order++;
      c.args.push_back(std::move(copy));
    }
    ArgSpec help = flag("help", long_help_exists(c) ? "Print help (see more with '--help')" : "Print help");
    help.short_name = 'h';
    help.builtin = Builtin::Help;
    c.args.push_back(std::move(help));
  }
  if (!c.version.empty()) {
    ArgSpec v = flag("version", "Print version");
    v.short_name = 'V';
    v.builtin = Builtin::Version;
    c.args.push_back(std::move(v));
  }
  if (!c.subcommands.empty() && !c.is_help_subcommand) {
    CommandSpec h = command("help", "Print this message or the help of the given subcommand(s)");
    h.is_help_subcommand = true;
    ArgSpec names = positional("subcommand", ValueForm::Text, "Print help for the subcommand(s)");
    names.value_name = "COMMAND";
    names.multiple = true;
    h.args.push_back(std::move(names));
    c.subcommands.push_back(std::move(h));
  }
  std::vector<ArgSpec> globals;
  for (const ArgSpec& a : c.args) {
    if (a.global && !a.propagated) globals.push_back(a);
  }
  globals.insert(globals.end(), inherited.begin(), inherited.end());
  for (CommandSpec& s : c.subcommands) finalise_node(s, globals);
}

}  // namespace

std::string ArgSpec::shown_value_name() const {
  if (!value_name.empty()) return value_name;
  std::string s = id;
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

ArgSpec flag(std::string id, std::string help) {
  ArgSpec a;
  a.long_name = kebab(id);
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.help = std::move(help);
  return a;
}

ArgSpec option(std::string id, ValueForm form, std::string help, bool repeatable) {
  ArgSpec a;
  a.long_name = kebab(id);
  a.id = std::move(id);
  a.kind = repeatable ? ArgKind::Append : ArgKind::Single;
  a.form = form;
  a.help = std::move(help);
  return a;
}

ArgSpec choice(std::string id, std::vector<std::string> choices, std::string help) {
  ArgSpec a = option(std::move(id), ValueForm::Choice, std::move(help));
  a.choices = std::move(choices);
  return a;
}

ArgSpec positional(std::string id, ValueForm form, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.form = form;
  a.help = std::move(help);
  return a;
}

CommandSpec command(std::string name, std::string about) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

const ArgSpec* CommandSpec::find_arg(const std::string& id) const {
  for (const ArgSpec& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const CommandSpec* CommandSpec::find_sub(const std::string& n) const {
  for (const CommandSpec& s : subcommands) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

bool CommandSpec::has_positionals() const {
  for (const ArgSpec& a : args) {
    if (a.is_positional()) return true;
  }
  return false;
}

void finalise(CommandSpec& root) { finalise_node(root, {}); }

}  // namespace zorva::cli
