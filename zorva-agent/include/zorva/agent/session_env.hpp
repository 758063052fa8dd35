// What the transfer session reads of its surroundings: the local interfaces a
// bonded transfer may use, the configured TURN servers, the TCP rendezvous
// relay, the addresses and port of the HTTPS listener, and the local address
// toward a destination. The environment is read on every call (no caching);
// every function may run on any task and touches no shared state.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

// An IPv4 (first 4 bytes used) or IPv6 address by value.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_from(std::array<std::uint8_t, 4> b);
  static std::optional<IpAddress> parse(std::string_view text);  // "192.0.2.1", "2001:db8::1"
  std::string to_string() const;  // IPv6 without brackets
  friend bool operator==(const IpAddress& a, const IpAddress& b);
  friend bool operator<(const IpAddress& a, const IpAddress& b);  // IPv4 first, then by bytes
};

// One address of one enumerated interface.
struct InterfaceAddress {
  std::string name;
  std::optional<std::uint32_t> index;
  IpAddress address;
};

struct SelectedInterface {
  std::string name;  // may be empty when unknown
  std::optional<std::uint32_t> index;
  IpAddress address;
  friend bool operator==(const SelectedInterface&, const SelectedInterface&) = default;
};

struct TurnServer {
  std::string url;
  std::string username;
  std::string credential;
  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

// The machine's interfaces and addresses (getifaddrs); nothing when the
// enumeration fails.
std::optional<std::vector<InterfaceAddress>> enumerate_interfaces();

// True for names of virtual adapters (docker, bridges, veth, VM host-only nets,
// WSL), compared ASCII-lower-cased.
bool is_virtual_adapter(std::string_view name);

// Pure forms over a given enumeration (tests use them); the plain forms
// enumerate the machine.
std::vector<IpAddress> usable_local_addresses_from(const std::optional<std::vector<InterfaceAddress>>& ifs);
std::vector<SelectedInterface> select_interfaces_from(const std::vector<IpAddress>& requested,
                                                      const std::optional<std::vector<InterfaceAddress>>& ifs);
std::vector<IpAddress> usable_local_addresses();
std::vector<SelectedInterface> select_interfaces(const std::vector<IpAddress>& requested);

// "eth0 [192.0.2.1 if#2], ? [::1]" for logs.
std::string describe_interfaces(const std::vector<SelectedInterface>& list);

// From ZORVA_TURN_URL (comma-separated) with ZORVA_TURN_SECRET (time-limited
// credentials, one hour) or else ZORVA_TURN_USER / ZORVA_TURN_PASS.
std::optional<std::vector<TurnServer>> turn_config_from_env();

// ZORVA_RELAY_TCP, or the signalling server's host with port 8443.
std::string relay_tcp_addr(std::string_view signal_url);

// ZORVA_ADVERTISE_IP entries (or the usable local addresses, or 127.0.0.1),
// each with `port`, joined by ",".
std::string advertise_addrs(std::uint16_t port);
std::string advertise_addrs_from(std::uint16_t port, const std::vector<IpAddress>& usable);

// ZORVA_HTTPS_PORT as an unsigned 16-bit decimal with one optional "+"; 0
// (any free port) when unset or blank. Any other value is refused with a
// text naming it (`kHttpsPortRefused`), never taken for 0.
Result<std::uint16_t> https_port_from_env();
std::optional<std::uint16_t> parse_port_text(std::string_view trimmed);

// "https: cannot bind a listener: " + the system's text.
Error wrap_bind_error(const Error& e);

// The local IP address the system would use toward `dest` (a connected UDP
// socket; nothing is sent), or nothing.
std::optional<IpAddress> local_addr_toward(const transport::SocketAddress& dest);

// False for IPv4 and for IPv4-mapped IPv6 addresses.
bool is_real_ipv6(const IpAddress& a);

// The environment variable trimmed of white space; nothing when unset, blank
// or not valid UTF-8.
std::optional<std::string> env_trimmed(const char* name);
std::string_view trim_ws(std::string_view s);
// A switch that is on unless its trimmed value is "false", "off" or "0" in
// any case (unset and empty leave it on).
bool switch_on_unless_off(const char* value);

// Seconds from ZORVA_PEER_REPLY_TIMEOUT_SECS (trimmed, optional "+"); 60
// when unset, invalid or 0. The bound of a wait for a control frame that the
// peer sends at once (the catalog once the control stream is open).
std::uint64_t peer_reply_timeout_secs();
// Seconds from ZORVA_PEER_ANSWER_TIMEOUT_SECS (the same form); 900 when
// unset, invalid or 0. The bound of a wait for an answer that may take the
// peer long: its selection (a person may be picking files) and a file's
// resume state (it may first copy chunks from a local copy).
std::uint64_t peer_answer_timeout_secs();
// Seconds from ZORVA_FAREWELL_RETRY_SECS (the same form); 120 when unset,
// invalid or 0. How long a side that ended a transfer its peer may not have
// seen end keeps trying to leave its farewell at the hub (its network may be
// gone for a while), before it exits.
std::uint64_t farewell_retry_secs();
// The most attempts of a transfer run from ZORVA_RECONNECT_MAX_ATTEMPTS (the
// same form, 1 to 100000), in place of its reconnect policy's; nothing when
// unset or anything else.
std::optional<std::uint32_t> reconnect_attempts_setting();
// ZORVA_FEC: on unless unset, empty, "0", "off" or "false" (any case).
bool fec_setting(const char* value);

// The test-only settings break transfers on purpose, so that tests of the
// other side's reactions run against the real programs. Only a value that
// means a seam arms it: unset, blank, a word or a number out of range
// leaves it off, without a word. The first time a process arms one it says
// so on standard error in one line naming it (`note_test_setting`).
// ZORVA_TEST_FEC_DROP_EVERY is read by `fec_drop_every`.
//
// A number-valued one (ZORVA_TEST_KILL_SUBFLOW_AFTER, ZORVA_TEST_KILL_SUBFLOW_ONCE,
// ZORVA_TEST_STALL_LAST_CHUNK, ZORVA_TEST_STOP_AFTER_CHUNKS,
// ZORVA_TEST_UNREADABLE_CHUNK): its value when it is a decimal number
// (blanks around it and one leading "+" or "-" allowed, at most 18 digits)
// from `least` to `most`; nothing otherwise.
std::optional<std::int64_t> test_number(const char* name, std::int64_t least,
                                        std::int64_t most = std::numeric_limits<std::int64_t>::max());
// Says once per process that the test setting `name` is armed, with
// `test_setting_warning`.
void note_test_setting(const char* name);
// That line: "warning: {name} is set ...".
std::string test_setting_warning(std::string_view name);

// Test seam, ZORVA_TEST_PEER_FAULT: this side breaks the peer protocol the
// way a faulty or hostile peer would, so that tests of the other side's
// refusals run against the real programs. Values (exact): "withhold-catalog"
// (the sender opens its control stream and writes nothing), "bad-catalog"
// (its Catalog does not parse), "withhold-hello" (it sends no hello),
// "corrupt-chunk" or "corrupt-chunk:N" (chunk 0, or chunk N, of a file goes
// out with one byte changed after hashing), "bad-select" (the receiver's
// Select does not parse). Anything else: none ("corrupt-chunk:" with no
// number after it included).
enum class PeerFault : std::uint8_t { None, WithholdCatalog, BadCatalog, WithholdHello, CorruptChunk, BadSelect };
PeerFault peer_fault_setting();
// The chunk that "corrupt-chunk" changes (0 unless ":N" names another).
std::uint64_t corrupt_chunk_setting();

// /proc/loadavg's text now ("1.02 0.80 0.61 3/812 4711"); empty when it
// cannot be read. The rules that weigh how busy the machine is parse it.
std::string loadavg_text();
// What those rules read of it: the one-minute load average and the threads
// running at that moment (the reader among them).
struct LoadNow {
  double one_minute = 0;
  unsigned long running = 0;
  // The threads running other than `own` of this process's (the reader
  // among them, so at least one), at least 0.
  double others_running(unsigned long own = 1) const {
    own = std::max(own, 1ul);
    return running > own ? static_cast<double>(running - own) : 0.0;
  }
};
// The processors of `ncpu` (at least one) that `busy` of them leave, at
// least 0. Pure.
double cores_left(unsigned ncpu, double busy);
// loadavg_text()'s fields; nothing when the text does not read. Pure.
std::optional<LoadNow> parse_loadavg(std::string_view text);
// Processors free at this moment by loadavg_text()'s `text` ("1.02 0.80 0.61
// 3/812 4711"): `ncpu` less the threads running other than the reader, at
// least 0; 0 when the text does not read. Unlike the one-minute load it does
// not lag a load that has just ended (after a build it still read 40 on 15
// processors with none busy).
double free_cores_running(std::string_view text, unsigned ncpu);
// The scheduler state of a thread from its /proc/<pid>/task/<tid>/stat
// `text` ("4711 (name) R 1 ..."): the field after the last ')' (a name may
// hold spaces and parentheses); '\0' when the text does not read. Pure.
char task_state_of(std::string_view text);
// This process's threads that are running or runnable now (state R in
// /proc/self/task), the caller among them; 0 when they cannot be read.
unsigned long own_running_threads();

}  // namespace zorva::agent
