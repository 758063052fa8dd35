// The program's top level: the dispatcher of the parsed command line, the
// run-wide switches of the transfer commands, and the entry that turns a
// command's result into output and an exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zorva/cli/records.hpp>
#include <zorva/core/app_settings.hpp>
#include <zorva/core/result.hpp>

namespace zorva::cli {

// What the run-wide block sets before send, batch, recv and tag.
struct RunSwitches {
  SecurityProfile security_profile = SecurityProfile::Standard;
  bool require_verify = false;
  bool assume_yes = false;
  bool usage_stats = true;
  bool connection_diagnostics = true;
  bool diagnostics_recording = true;
};

// The switches of one run from the command line and the effective settings.
RunSwitches run_wide_switches(const Cli& cli, const core::AppSettings& settings);

// The signalling server of a command that talks to it with the account's
// token (send, recv, batch, cloud, tag): `signal` when `--signal` was given,
// else the account's own (`core::named_account_signal_url`: the settings'
// `signal`, else the seal marker's, else profile.meta.json's), else `signal`
// (the built-in default). Reads files.
std::string command_signal_url(bool given, const std::string& signal, const core::AppSettings& settings);
std::string tag_signal_url(const Tag& command, const core::AppSettings& settings);

// The run-wide block of send, batch, recv and tag: the switches from the
// command line and the settings, the engine's security posture and the SAS
// confirmation handler.
void apply_run_wide_block(const Cli& cli);

// The switches in force (defaults until the run-wide block ran).
RunSwitches current_run_switches();

// Worker threads of the program's runtime: ZORVA_WORKER_THREADS when it is
// set (a positive decimal number, one leading "+" allowed), otherwise the
// logical processors reported (`hardware`, 0 when unknown) up to 3. A few
// workers carry a transfer: every hand-off between tasks wakes an idle
// worker, and with one worker per core those wake-ups cost more CPU (and,
// for a folder of small files, more time) than the extra workers add. An
// invalid value is an error naming the variable.
Result<unsigned> cli_worker_threads(const char* env_value, unsigned hardware);

// Threads of the command's job pool (a transfer's opens, reads, writes and
// syncs, and the command's own body, which holds one for the whole run) by
// the processors free when the command starts (`free_cores` of `hardware`):
// kCliJobThreads while at least a third of them are free, else 0, the
// runtime's own count (one per processor, at least four). A transfer keeps
// only a few jobs in flight; with a thread per processor a large file's
// writes go round every thread, each job waking one that slept on an idle
// processor, which costs CPU (2 GiB over HTTPS on an idle 15-processor
// machine: 1.47 s and 3.8 CPU-s/GiB with four threads against 1.75 s and
// 4.1) and leaves a file in memory idle between writes (QUIC beside six
// busy processors: the file idle for 14-18 % of the data's time, its writes
// made by 17 threads). Beside a load of most processors the threads of a
// larger pool take a larger share of them, and QUIC's writes wait less (with
// four threads a loaded machine's QUIC ran slower).
inline constexpr unsigned kCliJobThreads = 4;
unsigned cli_job_threads(double free_cores, unsigned hardware);

// Runs one parsed command line; success or the error text.
Status run_cli(const Cli& cli);

// The exit status of a failed run: 3 when the error's class is
// VersionMismatch, 1 otherwise. Prints "zorva: error: <text>" (and, for a
// peer refused after a restart, what to do next) and, in JSON mode, the
// error event, whose "kind" is the error's class (`agent::error_class`) and
// whose "transient" is whether a new attempt may mend it
// (`agent::is_retryable`). The class of a failure this program made itself
// (a file or folder of this machine, a setting, an argument, an integration,
// share, object or offer that is not there, a server's reply) comes from
// where it was made (`core::kind_code`), so that no file, key or setting
// name in its text changes the kind, the transient flag or the status; a
// local failure is never transient. Only a text that came from a peer or a
// transport is classed by its words.
int report_failure(const Error& error);

// Whether a successful run of `c` ends the process as soon as its output
// and its ledger rows are written, without taking the runtime down thread
// by thread: `recv`, whose success means that every file it asked for was
// synced, checked and renamed, and that the sender has taken this side's
// end and closed its own (or the hub carried the farewell). Such a run
// first closes the QUIC connections it still has open and ends so only
// once every closing packet is out (transport::close_open_quic_connections,
// transport::quic_ends_sent), else with the teardown.
bool ends_without_teardown(const Command& c);

// Whether `c` reads per-account state (settings, secrets, journals, the
// sign-in), so that the signed-in account is restored first: every command
// but code, interfaces and the two egress checks. Only such a command opens
// the credential store.
bool needs_signed_in_account(const Command& c);

// The whole program: parse, restore the signed-in account, run on the
// runtime, report. Returns the exit status; a successful command for which
// ends_without_teardown holds ends the process itself, with status 0. A
// command that holds peer links (send, recv, batch, tag send, tag listen,
// tag offers accept) told to end by SIGINT or SIGTERM closes them saying
// that this side, in its role, stopped (agent::close_links_for_stop), waits
// up to a second for each to tell its peer, and ends by that signal.
int cli_main(const std::vector<std::string>& argv);

// Runs `cli_main` on a thread named "zorva" with an 8 MiB stack; a fault that
// escapes it gives 101.
int program_entry(int argc, char** argv);

}  // namespace zorva::cli
