/*
 * Turns zorvad's arguments, address texts and environment values into start-up choices, using only
 * the values passed in. `parse_command_line` builds the `DaemonOptions`, and `should_open_browser`
 * later joins its `addr` and `open_mode` by way of `split_host_port` and `is_loopback_host`. The
 * remaining functions don't depend on one another: they build URLs and messages or read one value,
 * and keep no state.
 */
#include "main/options.hpp"

#include <zorva/core/utf8.hpp>
#include <zorva/server/ip.hpp>
#include <zorva/webd/texts.hpp>

namespace zorva::webd {

DaemonOptions parse_command_line(const std::vector<std::string>& args, std::string default_signal) {
  DaemonOptions o;
  o.signal = std::move(default_signal);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& field) {
      // Advances the loop's own index, so a value is not read again as an option: `--addr --open`
      // stores "--open" in `addr` and leaves `open_mode` alone.
      if (i + 1 < args.size()) field = args[++i];
    };
    if (a == "--addr") {
      value(o.addr);
    } else if (a == "--signal") {
      // Has to be tested before `value` moves `i`: for a closing `--signal x` the same test
      // afterwards would be false.
      if (i + 1 < args.size()) o.signal_given = true;
      value(o.signal);
    } else if (a == "--signal-addr") {
      value(o.signal_addr);
    } else if (a == "--embed-signal") {
      o.embed_signal = true;
    } else if (a == "--open") {
      o.open_mode = OpenMode::Always;
    } else if (a == "--no-open") {
      o.open_mode = OpenMode::Never;
    } else if (a == "--console") {
      o.keep_console = true;
    } else if (a == "-h" || a == "--help") {
      o.usage = true;
      break;
    }
  }
  return o;
}

std::string_view split_host_port(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    addr.remove_prefix(1);
    return addr.substr(0, addr.find(']'));
  }
  // An IPv6 address needs its brackets: "[::1]:7777" gives "::1", but a bare "::1:7777" has its
  // first ":" at 0 and gives an empty host.
  return addr.substr(0, addr.find(':'));
}

bool is_loopback_host(std::string_view host) {
  if (host == "::1" || host == "localhost" || host == "127.0.0.1") return true;
  if (auto v4 = server::IpAddr::parse_v4(host)) return v4->bytes[0] == 127;
  if (auto v6 = server::IpAddr::parse_v6(host)) return *v6 == *server::IpAddr::parse_v6("::1");
  return false;
}

std::string non_loopback_refusal(std::string_view addr) {
  return std::string(texts::kRefuseNonLoopback) + std::string(addr) + std::string(texts::kRefuseNonLoopbackEnd);
}

std::vector<std::string> parse_allowed_hosts(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value || !core::valid_utf8(*value)) return out;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    std::string piece(core::trim_unicode_whitespace(rest.substr(0, comma)));
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!piece.empty()) out.push_back(std::move(piece));
    // Leaves before `remove_prefix`, because `npos + 1` wraps to 0 and the last piece would be
    // read forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<bool> sharing_switch(const std::optional<std::string>& value) {
  if (!value || !core::valid_utf8(*value)) return std::nullopt;
  return !(*value == "0" || *value == "no" || *value == "off" || *value == "false");
}

std::string embedded_signal_url(std::string_view signal_addr) {
  if (!signal_addr.empty() && signal_addr.front() == ':') return "ws://127.0.0.1" + std::string(signal_addr) + "/ws";
  return "ws://" + std::string(signal_addr) + "/ws";
}

std::string embedded_relay_addr(std::string_view signal_addr) {
  auto colon = signal_addr.rfind(':');
  std::string host = colon == std::string_view::npos ? std::string() : std::string(signal_addr.substr(0, colon));
  // "[::1]:8080" becomes "[::1]:8443"; cutting at the first ":" would leave only "[" of the host.
  return host + ":8443";
}

bool should_open_browser(const DaemonOptions& o) {
  return o.open_mode == OpenMode::Always ||
         (o.open_mode == OpenMode::Auto && is_loopback_host(split_host_port(o.addr)));
}

bool answers_as_zorvad(std::optional<int> probe_status) {
  return probe_status && ((*probe_status >= 200 && *probe_status < 300) || *probe_status == 401);
}

std::string base_url(std::string_view addr) { return "http://" + std::string(addr) + "/"; }

std::string entry_url(std::string_view addr, std::string_view token) {
  return "http://" + std::string(addr) + "/?token=" + std::string(token);
}

}  // namespace zorva::webd
