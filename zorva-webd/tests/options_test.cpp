/*
 * Checks the decisions taken at startup, from text in to values out: the command line, the bind
 * address, opening a browser, allowed hosts, the sharing switch and the embedded server's
 * addresses. The tests walk tables of rows and stream the input as a label, so a failing row can
 * be told from its neighbours. The host helpers are checked as a chain, with the result of
 * split_host_port going straight into is_loopback_host. Expected texts are compared whole, so a
 * change of wording or of a default address has to be made here too.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

namespace zorva::webd {
namespace {

// The fallback handed to parse_command_line. Rows in which --signal has no effect expect it back
// unchanged.
constexpr const char* kDefaultSignal = "ws://127.0.0.1:8080/ws";

TEST(CommandLine, OptionsAreExactWordsWithValuesInTheNextArgument) {
  // Members after signal_addr have defaults, so a row names them only as far as the last one that
  // differs. The rows also fix the order of reading: an option takes the next word whatever it
  // looks like ("--addr", "-h" gives the address "-h" and no usage), a later option overrides an
  // earlier one, and help ends the reading, so "-h", "--console" leaves console false.
  struct Case {
    std::vector<std::string> args;
    std::string addr, signal, signal_addr;
    bool embed = false;
    OpenMode open = OpenMode::Auto;
    bool console = false, usage = false;
    bool signal_given = false;
  } cases[] = {
      {{}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080"},
      {{"--addr"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080"},
      {{"--addr=127.0.0.1:9000"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080"},
      {{"--Addr", "127.0.0.1:9000"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080"},
      {{"--addr", "-h"}, "-h", kDefaultSignal, "127.0.0.1:8080"},
      {{"--addr", "a:1", "--addr", "b:2"}, "b:2", kDefaultSignal, "127.0.0.1:8080"},
      {{"--open", "--no-open"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080", false, OpenMode::Never},
      {{"--no-open", "--open"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080", false, OpenMode::Always},
      {{"--signal-addr", "127.0.0.1:9000", "--signal", "wss://s/ws", "--embed-signal", "--console"},
       "127.0.0.1:7777", "wss://s/ws", "127.0.0.1:9000", true, OpenMode::Auto, true, false, true},
      // Without its value --signal does nothing: the account's server stays free to apply.
      {{"--signal"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080"},
      {{"--console", "--help", "--addr", "x:1"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080", false,
       OpenMode::Auto, true, true},
      {{"-h", "--console"}, "127.0.0.1:7777", kDefaultSignal, "127.0.0.1:8080", false, OpenMode::Auto, false, true},
  };
  for (const auto& c : cases) {
    const auto o = parse_command_line(c.args, kDefaultSignal);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(o.addr, c.addr) << label;
    EXPECT_EQ(o.signal, c.signal) << label;
    EXPECT_EQ(o.signal_addr, c.signal_addr) << label;
    EXPECT_EQ(o.embed_signal, c.embed) << label;
    EXPECT_EQ(o.open_mode, c.open) << label;
    EXPECT_EQ(o.keep_console, c.console) << label;
    EXPECT_EQ(o.usage, c.usage) << label;
    // Kept apart from the signal value itself: the fallback URL alone must not look like a choice
    // made by the user.
    EXPECT_EQ(o.signal_given, c.signal_given) << label;
  }
}

TEST(CommandLine, HostPartsAndTheLoopbackRule) {
  struct Case {
    std::string addr, host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:7777", "127.0.0.1", true},
      {"[::1]:7777", "::1", true},
      {"[::1", "::1", true},
      {"127.8.9.10:7777", "127.8.9.10", true},
      {"localhost:7777", "localhost", true},
      {"localhost", "localhost", true},
      {"[0:0:0:0:0:0:0:1]:1", "0:0:0:0:0:0:0:1", true},
      {"LOCALHOST:7777", "LOCALHOST", false},
      {"::1:7777", "", false},
      {"", "", false},
      {"0.0.0.0:7777", "0.0.0.0", false},
      {"[::ffff:127.0.0.1]:7777", "::ffff:127.0.0.1", false},
      {"127.0.0.01:7777", "127.0.0.01", false},
      {"192.168.1.20:7777", "192.168.1.20", false},
      {"-h", "-h", false},
  };
  for (const auto& c : cases) {
    // Brackets are stripped, even when the closing one is absent. An IPv6 address without brackets
    // cannot be divided into host and port, so "::1:7777" gives an empty host, which the next
    // check expects not to be loopback.
    EXPECT_EQ(split_host_port(c.addr), c.host) << c.addr;
    EXPECT_EQ(is_loopback_host(split_host_port(c.addr)), c.loopback) << c.addr;
  }
  EXPECT_EQ(non_loopback_refusal("0.0.0.0:7777"),
            "zorvad: refusing to bind non-loopback address 0.0.0.0:7777 without ZORVA_WEBD_ALLOWED_HOSTS set — "
            "export it to the hostname(s) you will reach the UI by (e.g. ZORVA_WEBD_ALLOWED_HOSTS=zorva-pc.local) "
            "to opt into network exposure, or bind 127.0.0.1.\n");
}

TEST(CommandLine, BrowserOpensAlwaysOrOnALoopbackAddress) {
  struct Case {
    OpenMode mode;
    std::string addr;
    bool open;
  } cases[] = {
      {OpenMode::Auto, "127.0.0.1:7777", true},   {OpenMode::Auto, "0.0.0.0:7777", false},
      {OpenMode::Always, "0.0.0.0:7777", true},   {OpenMode::Never, "127.0.0.1:7777", false},
  };
  for (const auto& c : cases) {
    // Only the mode and the address are set, the two inputs this table varies. Always wins over an
    // exposed address, and Never over a loopback one.
    DaemonOptions o;
    o.open_mode = c.mode;
    o.addr = c.addr;
    EXPECT_EQ(should_open_browser(o), c.open) << c.addr;
  }
  EXPECT_EQ(base_url("127.0.0.1:7777"), "http://127.0.0.1:7777/");
  // The brackets of an IPv6 host must survive into the URL, unlike in split_host_port.
  EXPECT_EQ(entry_url("[::1]:7", "ab"), "http://[::1]:7/?token=ab");
}

TEST(StartupValues, ATakenAddressIsAZorvadWhenItsProbeSucceedsOrAsksForTheToken) {
  const struct {
    std::optional<int> status;
    bool zorvad;
  } cases[] = {
      {std::nullopt, false}, {199, false}, {200, true}, {204, true}, {299, true},
      {300, false},          {400, false}, {401, true}, {403, false}, {500, false},
  };
  // Any status from 200 to 299 counts, and so does 401; 199 and 300 mark the edges. No status at
  // all is printed as -1 in the label.
  for (const auto& c : cases) EXPECT_EQ(answers_as_zorvad(c.status), c.zorvad) << c.status.value_or(-1);
}

TEST(StartupValues, AllowedHostsAndSharingSwitches) {
  using V = std::optional<std::string>;
  EXPECT_EQ(parse_allowed_hosts(std::nullopt), std::vector<std::string>{});
  // Blank entries are dropped after trimming, so a list of commas and spaces equals an unset one.
  EXPECT_EQ(parse_allowed_hosts(V(" , ,")), std::vector<std::string>{});
  EXPECT_EQ(parse_allowed_hosts(V(", Zorva-PC.Local ,,")), std::vector<std::string>{"zorva-pc.local"});
  // Order, ports and duplicates are kept as written; only case and surrounding space are changed.
  EXPECT_EQ(parse_allowed_hosts(V("b,a:7777,b")), (std::vector<std::string>{"b", "a:7777", "b"}));
  EXPECT_EQ(parse_allowed_hosts(V("ok,\xff")), std::vector<std::string>{});  // not UTF-8: unset

  // Three outcomes: an empty optional when the value is unset or not UTF-8, false for the exact
  // words "0", "no", "off" and "false", and true for anything else, including the empty string,
  // "FALSE" and " no".
  struct Case {
    V value;
    std::optional<bool> on;
  } cases[] = {
      {std::nullopt, std::nullopt}, {V("\xff"), std::nullopt}, {V(""), true},   {V("0"), false},
      {V("no"), false},             {V("off"), false},         {V("false"), false}, {V("FALSE"), true},
      {V(" no"), true},             {V("1"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(sharing_switch(c.value), c.on) << c.value.value_or("(unset)");
}

TEST(StartupValues, EmbeddedServerAddresses) {
  struct Case {
    std::string signal_addr, url, relay;
  } cases[] = {
      {"127.0.0.1:8080", "ws://127.0.0.1:8080/ws", "127.0.0.1:8443"},
      {"0.0.0.0:9000", "ws://0.0.0.0:9000/ws", "0.0.0.0:8443"},
      {"[::1]:9000", "ws://[::1]:9000/ws", "[::1]:8443"},
      {"localhost:8080", "ws://localhost:8080/ws", "localhost:8443"},
      {":8080", "ws://127.0.0.1:8080/ws", ":8443"},
      {"nocolon", "ws://nocolon/ws", ":8443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embedded_signal_url(c.signal_addr), c.url) << c.signal_addr;
    EXPECT_EQ(embedded_relay_addr(c.signal_addr), c.relay) << c.signal_addr;
  }
}

}  // namespace
}  // namespace zorva::webd
