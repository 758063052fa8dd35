// The host firewall: whether it is on, whether this program's allow rule
// exists, and adding or removing that rule.
//
// On Windows the program's rules are the firewall rules named "zorva" for its
// executable, added through one elevated PowerShell run. On this system the
// state comes from the host's firewall tool (ufw, firewalld, nftables or
// iptables, whichever answers first); those tools have no per-program rules,
// so no allow rule is ever present and adding or removing one answers that it
// is not supported here.
//
// The pure helpers below (rule text, path comparison, script building) hold
// the rules of the Windows form and may run anywhere. The probes block (child
// processes, sleeps); run them on the blocking pool.
#pragma once

#include <zorva/core/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

// ---------------------------------------------------------------- pure helpers

// Trims white space, then double quotes, at both ends; "/" becomes "\"; lower
// case (Unicode). Both sides of every program-path comparison use it.
std::string normalize_program_path(std::string_view path);

// Doubles every "'" for a single-quoted PowerShell literal.
std::string powershell_quote(std::string_view text);

// The fields of one stored firewall rule ("Action=Allow|Active=TRUE|Dir=In|...")
// that decide whether it is this program's inbound allow rule.
struct FirewallRule {
  bool allow = false;    // last Action equals "allow" (ASCII case ignored)
  bool active = false;   // last Active equals "true"
  bool inbound = false;  // last Dir equals "in"
  std::optional<std::string> app;  // last App
  bool ours = false;     // some Name or EmbedCtxt equals "zorva" exactly
  // Ours, inbound, allowing, active and with a program.
  bool counts() const { return ours && inbound && allow && active && app.has_value(); }
};
FirewallRule parse_firewall_rule(std::string_view text);

// True when the rule counts and its program, with "%VAR%" references expanded
// by `expand` (only called when the text holds a "%"), is `normalized_program`.
bool rule_allows_program(std::string_view rule_text, std::string_view normalized_program,
                         const std::function<std::string(std::string_view)>& expand);

// netsh "advfirewall show allprofiles state": some line reads "State ... ON".
bool netsh_state_on(const std::vector<std::string>& candidates);
// netsh "advfirewall firewall show rule name=zorva verbose": some trimmed,
// lower-cased line ends with the program path, preceded by white space or ":"
// or filling the line.
bool netsh_rule_lists_program(const std::vector<std::string>& candidates,
                              std::string_view normalized_program);

// Texts a console tool's bytes may stand for: the text itself when it is
// UTF-8; otherwise (no console code pages here) its bytes read as Latin-1.
std::vector<std::string> decode_console_output(std::string_view bytes);

// `SystemRoot` when it is an absolute Windows path, else "C:\Windows".
std::string system_root(std::optional<std::string_view> system_root_env);

// The PowerShell scripts that add the program's four rules (inbound and
// outbound, UDP and TCP) after removing its old ones, or remove them.
std::string add_rule_script(std::string_view program_path, std::string_view rule_name = "zorva");
std::string remove_rule_script(std::string_view program_path, std::string_view rule_name = "zorva");
// The script as UTF-16LE bytes in standard base64 (-EncodedCommand's form).
std::string encode_powershell_command(std::string_view script);
// The outer command that runs the encoded script elevated and waits for it.
std::string elevated_powershell_command(std::string_view powershell_path, std::string_view script);

// Checks `check()` up to ten times until it equals `want`, pausing through
// `sleep` 100 ms after the first miss and 50 ms longer after each further one.
bool wait_firewall_state(bool want, const std::function<bool()>& check,
                         const std::function<void(std::chrono::milliseconds)>& sleep);

// ---------------------------------------------------------------- host firewall tools

// Readings of the tools' own outputs (run with LC_ALL=C). Nothing when the
// output is not one the tool gives.
std::optional<bool> ufw_status_on(std::string_view output);         // ufw status
std::optional<bool> firewalld_state_on(std::string_view output);    // firewall-cmd --state
bool nft_ruleset_filters_input(std::string_view output);            // nft list ruleset
// The nftables chain that takes inbound traffic, as "<family> <table>
// <chain>": the first chain hooked to input that drops or rejects, else the
// first hooked to input; empty when the ruleset has none (or names it in a
// form a shown command could not carry unquoted).
std::string nft_input_chain(std::string_view output);               // nft list ruleset
bool iptables_filters_input(std::string_view output);               // iptables -S INPUT

struct FirewallProbe {
  // Where the tools are looked for (never the user's PATH).
  std::vector<std::filesystem::path> tool_dirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  // Limit for each tool run; a tool still running then is killed.
  std::chrono::milliseconds tool_timeout{5000};
};

struct HostFirewallState {
  std::string tool;  // "ufw", "firewalld", "nft" or "iptables"
  bool enabled = false;
  std::string nft_chain;  // with "nft": the input chain the ruleset holds (nft_input_chain), or empty
};

// The first tool that is present and answers, or nothing.
std::optional<HostFirewallState> host_firewall_state(const FirewallProbe& probe = {});

// One port this program receives connections on, as the host firewall's
// allow rules name it.
struct InboundPort {
  std::uint16_t port = 0;
  std::string protocol;  // "udp" or "tcp"
  friend bool operator==(const InboundPort&, const InboundPort&) = default;
};

// The commands (one a line, run as root) that allow `ports` inbound with
// `tool` ("ufw", "firewalld", "nft" into `nft_chain` — the usual "inet filter
// input" when empty — or "iptables"); none for another tool or no port.
// firewalld's list ends with its reload.
std::vector<std::string> allow_port_commands(std::string_view tool, const std::vector<InboundPort>& ports,
                                             std::string_view nft_chain = {});

// ---------------------------------------------------------------- the program's rule

// This executable's path, or nothing.
std::optional<std::string> current_program_path();
// The host firewall filters inbound traffic (false when no tool answers).
bool firewall_enabled(const FirewallProbe& probe = {});
// Always false here: the host tools keep no per-program rules.
bool allow_rule_present();
// Not supported here: the texts of kAddRuleUnsupported / kRemoveRuleUnsupported
// ("cannot resolve this program's path" when the path is unknown).
Status add_allow_rule();
Status remove_allow_rule();

}  // namespace zorva::core
