/*
 * Reads the command line into the flags and the server configuration, and supplies the usage text.
 */
#include <zorva/server/env.hpp>
#include <zorva/server/server_config.hpp>
#include <zorva/server/texts.hpp>

namespace zorva::server {

std::vector<std::string> usage_lines() {
  return {texts::kUsage1, texts::kUsage2, texts::kUsage3};
}

// Flags work with one or two dashes. A later flag overrides an earlier one, and nothing is
// reported as an error: a missing or unreadable number leaves the limits as they were, but sets
// the chaos values to zero.
void read_flags(const std::vector<std::string>& args, Flags& flags, ServerConfig& config) {
  auto is = [](const std::string& a, const char* name) {
    return a == std::string("-") + name || a == std::string("--") + name;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "-h" || a == "--help") {
      flags.usage = true;
      // Flags before the help flag have been applied by now; those after it are not read.
      return;
    }
    if (is(a, "enable-relay")) {
      config.enable_relay = true;
    } else if (is(a, "addr")) {
      if (value) flags.listen_addr = *value;
    } else if (is(a, "relay-bytes-per-sec")) {
      if (value)
        if (auto v = parse_signed(*value)) config.relay_bytes_per_sec = *v;
    } else if (is(a, "max-conns")) {
      if (value)
        if (auto v = parse_unsigned(*value)) config.max_conns = *v;
    } else if (is(a, "max-conns-per-ip")) {
      if (value)
        if (auto v = parse_unsigned(*value)) config.max_conns_per_ip = *v;
    } else if (is(a, "relay-tcp-addr")) {
      // Without a value this clears the address, and run() then fills in its default if the relay
      // is enabled.
      config.relay_tcp_addr = value ? std::optional<std::string>(*value) : std::nullopt;
    } else if (is(a, "chaos-loss")) {
      config.chaos_loss = value ? parse_float(*value).value_or(0.0) : 0.0;
    } else if (is(a, "chaos-dup")) {
      config.chaos_dup = value ? parse_float(*value).value_or(0.0) : 0.0;
    } else if (is(a, "chaos-delay-ms")) {
      config.chaos_delay_ms = value ? parse_unsigned(*value).value_or(0) : 0;
    } else if (is(a, "max-rooms") || is(a, "allow-origin")) {
      // Accepted for compatibility: the value is taken and dropped.
    } else {
      // An unknown argument is skipped alone, so the next one is still examined as a flag. run()
      // looks for its own flags, such as -migrate-sqlite, in the same list.
      continue;
    }
    // Every flag but -enable-relay consumed the next argument.
    if (!is(a, "enable-relay") && value) ++i;
  }
}

}  // namespace zorva::server
