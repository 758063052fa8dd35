// zorvad's command line and the start-up rules on its addresses and
// environment values. Pure: nothing here reads the environment or the clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::webd {

enum class OpenMode { Never, Always, Auto };

struct DaemonOptions {
  std::string addr = "127.0.0.1:7777";
  std::string signal;  // the built-in default signalling address unless given
  // `--signal` came with a value: the account's own server (its settings,
  // its seal marker) does not replace `signal` then.
  bool signal_given = false;
  std::string signal_addr = "127.0.0.1:8080";
  bool embed_signal = false;
  OpenMode open_mode = OpenMode::Auto;
  bool keep_console = false;
  bool usage = false;  // -h or --help: print the usage line and end with 0
};

// The arguments after the program name, by hand: exact words, a value in the
// next argument (taken whatever it looks like; none left: the option does
// nothing), the last occurrence wins, unknown arguments are skipped, and
// nothing after -h/--help is read.
DaemonOptions parse_command_line(const std::vector<std::string>& args, std::string default_signal);

// The host part of an address text: between "[" and the first "]" (or the
// end), else before the first ":" (or the whole text). Nothing is checked.
std::string_view split_host_port(std::string_view addr);

// "::1", "localhost", "127.0.0.1" (exactly), or a strict IPv4 text with first
// octet 127, or an IPv6 text equal to ::1. IPv4-mapped forms are not.
bool is_loopback_host(std::string_view host);

// The start-up refusal of a non-loopback --addr, as one console line.
std::string non_loopback_refusal(std::string_view addr);

// ZORVA_WEBD_ALLOWED_HOSTS (nothing: unset or not UTF-8): split at ",",
// pieces trimmed, empty ones dropped, ASCII letters lower-cased, order and
// duplicates kept. No port is removed.
std::vector<std::string> parse_allowed_hosts(const std::optional<std::string>& value);

// ZORVA_SHARE_USAGE / ZORVA_SHARE_DIAGNOSTICS: off for exactly "0", "no",
// "off" or "false", on for any other value; nothing when unset or not UTF-8
// (the setting decides then).
std::optional<bool> sharing_switch(const std::optional<std::string>& value);

// The embedded server's signalling URL, "ws://<signal_addr>/ws"; a text that
// begins with ":" (all interfaces) is dialled on the loopback address.
std::string embedded_signal_url(std::string_view signal_addr);
// The embedded TCP relay's address: the text up to its last ":" with port
// 8443 (":8443" for a text without ":").
std::string embedded_relay_addr(std::string_view signal_addr);

// Whether the browser opens at start: Always, or Auto on a loopback --addr.
bool should_open_browser(const DaemonOptions& o);

// Whether what answers the status probe at a taken address is a zorvad: a
// 2xx or a 401 (a daemon that holds another access token). No answer is not.
bool answers_as_zorvad(std::optional<int> probe_status);

// "http://<addr>/" and "http://<addr>/?token=<token>", addr unchanged.
std::string base_url(std::string_view addr);
std::string entry_url(std::string_view addr, std::string_view token);

}  // namespace zorva::webd
