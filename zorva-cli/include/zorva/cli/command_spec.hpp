// The declared shape of a command line: a tree of command nodes with their
// arguments. The parser (parser.hpp) checks words against it and renders help,
// usage and error reports from it. Definitions are plain values, built once.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorva::cli {

enum class ArgKind {
  Flag,        // no value; true when given; at most once
  Single,      // one value per occurrence; at most once
  Append,      // one value per occurrence; repeatable, values kept in order
  Positional,  // given without a name, in declaration order
};

// How a typed word becomes a value.
enum class ValueForm {
  Text,    // any valid UTF-8, the empty text included
  Path,    // any non-empty word (not necessarily UTF-8)
  U64,     // unsigned 64-bit decimal, optional leading '+'
  Usize,   // unsigned machine word (64 bits here), same syntax
  I64,     // signed 64-bit decimal, optional sign
  F64,     // decimal floating-point number
  Ip,      // IPv4 dotted quad or IPv6 text form
  Size,    // byte count with optional binary unit (K, M, G, T)
  Choice,  // one of `choices`, matched exactly
};

enum class Builtin { None, Help, Version };

struct ArgSpec {
  std::string id;
  std::string long_name;  // without "--"; empty for positionals
  char short_name = 0;
  std::vector<std::string> visible_aliases;  // long aliases shown in help
  std::string value_name;                    // empty: upper-case id
  ArgKind kind = ArgKind::Flag;
  ValueForm form = ValueForm::Text;
  std::vector<std::string> choices;
  bool required = false;
  bool multiple = false;  // positional taking one or more words
  std::optional<std::string> default_value;
  char delimiter = 0;  // split each value at this character
  bool global = false;
  std::vector<std::string> conflicts;  // ids
  std::string help;
  Builtin builtin = Builtin::None;
  // Filled when the tree is finalised.
  int display_order = 999;
  int index = 0;            // positional number, from 1
  bool propagated = false;  // a global option copied from an ancestor

  // Chainable setters for building tables.
  ArgSpec& value(std::string name) { value_name = std::move(name); return *this; }
  ArgSpec& def(std::string v) { default_value = std::move(v); return *this; }
  ArgSpec& req() { required = true; return *this; }
  ArgSpec& many() { multiple = true; return *this; }
  ArgSpec& global_() { global = true; return *this; }
  ArgSpec& conflicts_with(std::string id) { conflicts.push_back(std::move(id)); return *this; }
  ArgSpec& delim(char c) { delimiter = c; return *this; }
  ArgSpec& short_(char c) { short_name = c; return *this; }
  ArgSpec& alias(std::string a) { visible_aliases.push_back(std::move(a)); return *this; }

  bool takes_value() const { return kind != ArgKind::Flag; }
  bool is_positional() const { return kind == ArgKind::Positional; }
  std::string shown_value_name() const;
};

// A switch: `--<id with hyphens>`.
ArgSpec flag(std::string id, std::string help);
// An option taking one value per occurrence (`repeatable` for Append).
ArgSpec option(std::string id, ValueForm form, std::string help, bool repeatable = false);
ArgSpec choice(std::string id, std::vector<std::string> choices, std::string help);
ArgSpec positional(std::string id, ValueForm form, std::string help);

struct CommandSpec {
  std::string name;
  std::string about;
  std::string long_about;  // shown by --help in place of `about` when set
  std::string version;     // root only; adds -V/--version
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_when_bare = false;  // given nothing at all: show help, exit 2
  bool is_help_subcommand = false;
  bool finalised = false;

  CommandSpec& arg(ArgSpec a) { args.push_back(std::move(a)); return *this; }
  CommandSpec& sub(CommandSpec c) { subcommands.push_back(std::move(c)); return *this; }

  const ArgSpec* find_arg(const std::string& id) const;
  const CommandSpec* find_sub(const std::string& name) const;
  bool has_positionals() const;
  bool has_subcommands() const { return !subcommands.empty(); }
};

CommandSpec command(std::string name, std::string about);

// Assigns display orders and positional numbers, adds the help option, the
// version option and the help subcommand, and copies global options into
// every node below the one that declares them. Idempotent.
void finalise(CommandSpec& root);

}  // namespace zorva::cli
