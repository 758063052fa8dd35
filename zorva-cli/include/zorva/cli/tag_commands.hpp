// `zorva tag`: the tag directory from a terminal. Each subcommand is one or a
// few requests to the signalling server's tag API, or work on the local pins
// file. Human lines go to standard output; with `--json` only JSON event
// lines do (keys in ascending byte order). Text from other users or the
// server is escaped for the terminal; JSON lines carry it raw.
#pragma once

#include <string>

#include <zorva/cli/records.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli {

// Runs one `tag` subcommand against the tag API derived from `signal_url`;
// success or the error text the program's entry prints. The transfer
// subcommands (offers accept, send, listen) meet their peer in a room of the
// signalling server at `signal_url`; `listen` returns only with an error.
rt::Awaitable<Status> run_tag_command(TagCommand command, std::string signal_url);

}  // namespace zorva::cli
