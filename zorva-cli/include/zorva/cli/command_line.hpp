// The command line of `zorva`: the one table of options and subcommands, and
// the entry point that turns an argv into a Cli record or into the text to
// print with its exit status.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <zorva/cli/command_spec.hpp>
#include <zorva/cli/parser.hpp>
#include <zorva/cli/records.hpp>

namespace zorva::cli {

// The complete, finalised command tree (built once, then shared; read-only).
const CommandSpec& cli_command();

// Fills the records from a successful parse (values are moved out).
std::variant<Cli, UsageError> cli_from_matches(Matches& m);

// `argv` includes the program name. Either the record, or what to print
// (help and version: standard output, exit 0; usage errors: standard
// error, exit 2).
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& argv);

// The top-level command word of a record ("send", "cloud", ...).
const char* command_name(const Command& c);

}  // namespace zorva::cli
