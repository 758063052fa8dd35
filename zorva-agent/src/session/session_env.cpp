/*
 * Turns environment variables, network interfaces and Linux's /proc files into the values a
 * session runs on: ports, address lists, TURN servers, timeouts, test faults and load figures.
 * Settings read through env_trimmed treat an unset, blank or non-UTF-8 value alike as not set; a
 * bad number then gives way to a fallback, except the HTTPS port, which is refused with an error.
 * Addresses flow from enumerate_interfaces through usable_local_addresses_from into the selection
 * and advertising functions, whose _from forms take the list as an argument. The set of announced
 * test settings is the one thing that changes between calls, and a mutex guards it.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/atomic_file.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/turn_credentials.hpp>
#include <zorva/core/utf8.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace zorva::agent {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Blank pieces are dropped, so " a, ,b," gives "a" and "b". A trailing comma leaves start equal to
// the size, which the loop condition still admits: substr then yields an empty piece and the loop
// ends.
std::vector<std::string> split_trimmed(std::string_view v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    auto comma = v.find(',', start);
    auto piece = trim_ws(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool is_loopback(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}
bool is_link_local(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 169 && a.bytes[1] == 254;
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}
bool is_unspecified(const IpAddress& a) {
  std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (a.bytes[i] != 0) return false;
  return true;
}

std::string with_port(const IpAddress& a, std::uint16_t port) {
  return a.v6 ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Null and blank values both count as on; it takes "false", "off" or "0" to switch off. Trimming
// and ASCII lowering come first, so " OFF " works too.
bool switch_on_unless_off(const char* value) {
  if (!value) return true;
  std::string v(trim_ws(value));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(v == "false" || v == "off" || v == "0");
}

// Returns a copy, so a later change to the environment cannot reach a value already handed out.
// Callers cannot tell unset from blank or from invalid UTF-8.
std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view raw(v);
  if (!core::valid_utf8(raw)) return std::nullopt;
  auto t = trim_ws(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

IpAddress IpAddress::v4_from(std::array<std::uint8_t, 4> b) {
  IpAddress a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

// The text is copied because inet_pton needs a terminating zero, which a string_view need not
// have. The bytes stay in network order, the first part of the address first, which is_loopback
// and the comparisons rely on.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// For IPv4 just the first four bytes count, so the unused rest of the array has no say. An IPv4
// address never equals its IPv4-mapped IPv6 form.
bool operator==(const IpAddress& a, const IpAddress& b) {
  if (a.v6 != b.v6) return false;
  return std::equal(a.bytes.begin(), a.bytes.begin() + (a.v6 ? 16 : 4), b.bytes.begin());
}

// IPv4 sorts before IPv6, then by bytes from the front. It agrees with operator==, which the sort
// and unique in usable_local_addresses_from depend on.
bool operator<(const IpAddress& a, const IpAddress& b) {
  if (a.v6 != b.v6) return !a.v6;
  std::size_t n = a.v6 ? 16 : 4;
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin(), b.bytes.begin() + n);
}

// One entry per address, so an interface with several addresses appears several times under the
// same name. Nullopt means the query failed, while an empty list means it found no IP address.
std::optional<std::vector<InterfaceAddress>> enumerate_interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* p = head; p; p = p->ifa_next) {
    // getifaddrs lists an interface without an address with a null ifa_addr; reading its family
    // would crash.
    if (!p->ifa_addr) continue;
    InterfaceAddress e;
    e.name = p->ifa_name ? p->ifa_name : "";
    // if_nametoindex returns 0 when it finds no such interface, so 0 leaves the index unset.
    if (unsigned idx = p->ifa_name ? if_nametoindex(p->ifa_name) : 0; idx != 0) e.index = idx;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      std::memcpy(e.address.bytes.data(), &sin->sin_addr, 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      e.address.v6 = true;
      std::memcpy(e.address.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(head);
  return out;
}

// Looks for the markers anywhere in the lowered name: "br-1a2b" and "vEthernet (WSL)" match, a
// plain "br0" does not.
bool is_virtual_adapter(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view needle : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "vethernet", "hyper-v", "wsl"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

// Addresses on virtual adapters are a last resort: the second pass admits them when the first
// found nothing else. Loopback, link-local and unspecified addresses are dropped in both passes,
// so the result can be empty.
std::vector<IpAddress> usable_local_addresses_from(const std::optional<std::vector<InterfaceAddress>>& ifs) {
  if (!ifs) return {};
  auto pass = [&](bool skip_virtual) {
    std::vector<IpAddress> out;
    for (const auto& e : *ifs) {
      if (is_loopback(e.address) || is_link_local(e.address) || is_unspecified(e.address)) continue;
      if (skip_virtual && is_virtual_adapter(e.name)) continue;
      out.push_back(e.address);
    }
    return out;
  };
  auto out = pass(true);
  if (out.empty()) out = pass(false);
  // unique removes adjacent repeats alone, so the sort must come first. It also puts IPv4 ahead of
  // IPv6 in what advertise_addrs sends out.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Requested addresses skip the filters for loopback, link-local and virtual adapters, but one that
// no interface carries is silently left out. With no request, the usable addresses are thinned to
// one family per interface.
std::vector<SelectedInterface> select_interfaces_from(const std::vector<IpAddress>& requested,
                                                      const std::optional<std::vector<InterfaceAddress>>& ifs) {
  if (!ifs) return {};
  std::vector<IpAddress> candidates;
  if (!requested.empty()) {
    candidates = requested;
  } else {
    // One address family per interface: where an interface has IPv4, its IPv6
    // addresses would bond the same link twice.
    auto usable = usable_local_addresses_from(ifs);
    std::set<std::string> v4_names;
    for (const auto& a : usable) {
      if (a.v6) continue;
      for (const auto& e : *ifs)
        if (e.address == a) v4_names.insert(e.name);
    }
    for (const auto& a : usable) {
      if (!a.v6) {
        candidates.push_back(a);
        continue;
      }
      bool drop = false;
      for (const auto& e : *ifs)
        if (e.address == a && v4_names.count(e.name)) drop = true;
      if (!drop) candidates.push_back(a);
    }
  }
  // Repeats are removed by search, not by sorting, so the caller's order of requested addresses
  // survives.
  std::vector<IpAddress> unique;
  for (const auto& a : candidates)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  std::vector<SelectedInterface> out;
  for (const auto& a : unique) {
    // The first interface carrying the address wins; the break keeps an address found on two
    // interfaces from being listed twice.
    for (const auto& e : *ifs) {
      if (e.address == a) {
        out.push_back({e.name, e.index, a});
        break;
      }
    }
  }
  return out;
}

std::vector<IpAddress> usable_local_addresses() { return usable_local_addresses_from(enumerate_interfaces()); }

std::vector<SelectedInterface> select_interfaces(const std::vector<IpAddress>& requested) {
  return select_interfaces_from(requested, enumerate_interfaces());
}

std::string describe_interfaces(const std::vector<SelectedInterface>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    const auto& e = list[i];
    out += e.name.empty() ? "?" : e.name;
    out += " [" + e.address.to_string();
    if (e.index) out += " if#" + std::to_string(*e.index);
    out += "]";
  }
  return out;
}

// Every URL in the list gets the same user and password. Nullopt covers both an unset variable and
// one that holds nothing but commas and blanks. Missing fixed credentials do not fail here: the
// servers then carry empty strings.
std::optional<std::vector<TurnServer>> turn_config_from_env() {
  auto urls = env_trimmed("ZORVA_TURN_URL");
  if (!urls) return std::nullopt;
  std::string user, pass;
  // A secret takes precedence: once it is set, the fixed user and password are not read at all.
  if (auto secret = env_trimmed("ZORVA_TURN_SECRET")) {
    auto cred = core::turn_rest_credential(*secret, 3600, core::unix_now_secs());
    user = cred.username;
    pass = cred.password;
  } else {
    // Fixed credentials are taken as they stand (not trimmed).
    if (const char* u = std::getenv("ZORVA_TURN_USER"); u && core::valid_utf8(u)) user = u;
    if (const char* p = std::getenv("ZORVA_TURN_PASS"); p && core::valid_utf8(p)) pass = p;
  }
  std::vector<TurnServer> out;
  for (auto& url : split_trimmed(*urls)) out.push_back({std::move(url), user, pass});
  if (out.empty()) return std::nullopt;
  return out;
}

std::string relay_tcp_addr(std::string_view signal_url) {
  if (auto v = env_trimmed("ZORVA_RELAY_TCP")) return *v;
  std::string_view rest = signal_url;
  // The scheme has to go before the path is cut, or the first slash found would be one of the two
  // in "://".
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  if (auto p = rest.find('/'); p != std::string_view::npos) rest = rest.substr(0, p);
  // A bracketed IPv6 host keeps its colons ("[::1]" is no "[:" and a port).
  if (rest.starts_with('[')) {
    if (auto close = rest.find(']'); close != std::string_view::npos) rest = rest.substr(0, close + 1);
  } else if (auto p = rest.rfind(':'); p != std::string_view::npos) {
    rest = rest.substr(0, p);
  }
  return std::string(rest) + ":8443";
}

std::string advertise_addrs_from(std::uint16_t port, const std::vector<IpAddress>& usable) {
  std::vector<std::string> entries;
  if (auto v = env_trimmed("ZORVA_ADVERTISE_IP")) {
    for (const auto& piece : split_trimmed(*v)) {
      if (auto ip = IpAddress::parse(piece))
        entries.push_back(with_port(*ip, port));
      else
        entries.push_back(piece + ":" + std::to_string(port));
    }
  }
  if (entries.empty())
    for (const auto& a : usable) entries.push_back(with_port(a, port));
  if (entries.empty()) return "127.0.0.1:" + std::to_string(port);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out;
}

std::string advertise_addrs(std::uint16_t port) { return advertise_addrs_from(port, usable_local_addresses()); }

// Accepts one leading plus sign and decimal digits: "+8080" gives 8080, while "80a", "+" and
// "65536" give nothing. Zero is accepted.
std::optional<std::uint16_t> parse_port_text(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next step and 655359 after it:
    // the 32-bit value cannot wrap however long the text.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// An unset or blank variable gives port 0, the same result as a written "0". Text that is no port
// is an error instead of a silent fallback.
Result<std::uint16_t> https_port_from_env() {
  auto v = env_trimmed("ZORVA_HTTPS_PORT");
  if (!v) return std::uint16_t{0};
  if (auto port = parse_port_text(*v)) return *port;
  // A setting refused: of class Unknown whatever the value reads, and never
  // tried again.
  return core::fail_as(ErrorCode::Unknown, fmt::format(fmt::runtime(texts::kHttpsPortRefused), core::bad_port_text(*v)),
                       core::Retry::Never);
}

Error wrap_bind_error(const Error& e) { return Error(std::string(texts::kBindPrefix) + e.text, e.code); }

// Finds the local address the system would use to reach `dest`. Connecting a UDP socket sends no
// packet; it makes the kernel pick a route and source address, which getsockname reads back. No
// route or no socket gives nullopt.
std::optional<IpAddress> local_addr_toward(const transport::SocketAddress& dest) {
  bool v6 = dest.family() == AF_INET6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddress> out;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, dest.sa(), dest.len) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    IpAddress a;
    if (local.ss_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
      out = a;
    } else if (local.ss_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
      out = a;
    }
  }
  ::close(fd);
  return out;
}

bool is_real_ipv6(const IpAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return true;
  return !(a.bytes[10] == 0xFF && a.bytes[11] == 0xFF);
}

namespace {

// The value of 1 to 18 decimal digits and nothing else.
std::optional<std::uint64_t> decimal_of(std::string_view t) {
  // Eighteen digits stay below 10^18, which fits both uint64_t and int64_t, so neither the loop
  // nor test_number's cast can overflow.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Zero, a malformed number and more than 18 digits all read as the fallback: with 60, "+90" gives
// 90 while "0", "-5" and "1.5" give 60.
std::uint64_t seconds_setting(const char* name, std::uint64_t fallback) {
  auto v = env_trimmed(name);
  if (!v) return fallback;
  std::string_view t = *v;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const std::uint64_t n = decimal_of(t).value_or(0);
  return n == 0 ? fallback : n;
}

}  // namespace

std::uint64_t peer_reply_timeout_secs() { return seconds_setting("ZORVA_PEER_REPLY_TIMEOUT_SECS", 60); }
std::uint64_t peer_answer_timeout_secs() { return seconds_setting("ZORVA_PEER_ANSWER_TIMEOUT_SECS", 900); }
std::uint64_t farewell_retry_secs() { return seconds_setting("ZORVA_FAREWELL_RETRY_SECS", 120); }

std::string test_setting_warning(std::string_view name) {
  return fmt::format(fmt::runtime(texts::kTestSettingSet), name);
}

// Warns once per name in the life of the process. The lock covers just the set: the first caller
// to insert the name goes on to print after releasing it, so other threads do not wait on the
// console.
void note_test_setting(const char* name) {
  static std::mutex m;
  static std::set<std::string> told;
  {
    std::lock_guard lk(m);
    if (!told.insert(name).second) return;
  }
  core::console_write(stderr, test_setting_warning(name).c_str());
  std::fflush(stderr);
}

// The warning comes last, so a value that is malformed or outside [least, most] is ignored without
// a word. The bounds themselves are accepted.
std::optional<std::int64_t> test_number(const char* name, std::int64_t least, std::int64_t most) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view t = trim_ws(v);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const auto digits = decimal_of(t);
  if (!digits) return std::nullopt;
  const std::int64_t n = negative ? -static_cast<std::int64_t>(*digits) : static_cast<std::int64_t>(*digits);
  if (n < least || n > most) return std::nullopt;
  note_test_setting(name);
  return n;
}

namespace {

// The chunk of "corrupt-chunk" (0) or "corrupt-chunk:N"; nothing for any
// other value.
std::optional<std::uint64_t> corrupt_chunk_of(std::string_view s) {
  constexpr std::string_view kPrefix = "corrupt-chunk:";
  if (s == "corrupt-chunk") return 0;
  if (s.rfind(kPrefix, 0) != 0) return std::nullopt;
  return decimal_of(s.substr(kPrefix.size()));
}

// Compares the raw value, with no trimming or lowering: " bad-catalog" or "Bad-Catalog" is None.
PeerFault peer_fault_of(std::string_view s) {
  if (s == "withhold-catalog") return PeerFault::WithholdCatalog;
  if (s == "bad-catalog") return PeerFault::BadCatalog;
  if (s == "withhold-hello") return PeerFault::WithholdHello;
  if (corrupt_chunk_of(s)) return PeerFault::CorruptChunk;
  if (s == "bad-select") return PeerFault::BadSelect;
  return PeerFault::None;
}

}  // namespace

// Returns 0 for chunk 0 and also when no such fault is set, so the number means something only
// when peer_fault_setting gives CorruptChunk.
std::uint64_t corrupt_chunk_setting() {
  const char* v = std::getenv("ZORVA_TEST_PEER_FAULT");
  return v ? corrupt_chunk_of(v).value_or(0) : 0;
}

// The null and blank tests must come before switch_on_unless_off, which answers true for both.
bool fec_setting(const char* value) {
  // Off by default: only a value that says something switches it on.
  return value && !trim_ws(value).empty() && switch_on_unless_off(value);
}

// Borrows seconds_setting for its parsing, though the value is a count. The fallback 0 marks unset
// or bad input, and it and anything above 100000 give nullopt; the bound also makes the narrowing
// cast lossless.
std::optional<std::uint32_t> reconnect_attempts_setting() {
  const std::uint64_t n = seconds_setting("ZORVA_RECONNECT_MAX_ATTEMPTS", 0);
  if (n == 0 || n > 100000) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

PeerFault peer_fault_setting() {
  const char* v = std::getenv("ZORVA_TEST_PEER_FAULT");
  const PeerFault fault = v ? peer_fault_of(v) : PeerFault::None;
  if (fault != PeerFault::None) note_test_setting("ZORVA_TEST_PEER_FAULT");
  return fault;
}

// Reads the first and fourth fields of /proc/loadavg: "0.52 0.40 0.30 2/345 6789" gives one_minute
// 0.52 and running 2.
std::optional<LoadNow> parse_loadavg(std::string_view text) {
  const std::string t(text);
  LoadNow now;
  unsigned long total = 0;
  // The starred conversions are skipped and not counted, so full success is 3, not 5. `total` is
  // read to require the "running/total" form.
  if (std::sscanf(t.c_str(), "%lf %*f %*f %lu/%lu", &now.one_minute, &now.running, &total) != 3) return std::nullopt;
  return now;
}

// A CPU count of 0 is taken as 1, and the result never drops below zero: 8 CPUs with 2.5 busy
// leave 5.5, with 10 busy leave 0.
double cores_left(unsigned ncpu, double busy) {
  return std::max(0.0, static_cast<double>(std::max(1u, ncpu)) - busy);
}

// Text that does not parse reports no free cores, so an unreadable load figure looks like a full
// machine, not an idle one.
double free_cores_running(std::string_view text, unsigned ncpu) {
  const auto now = parse_loadavg(text);
  if (!now) return 0;
  return cores_left(ncpu, now->others_running());
}

// The command name sits in parentheses and may itself hold spaces or ")", so the search runs from
// the end: "12 (a) b) R 1" gives 'R'. Text cut short gives '\0'.
char task_state_of(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 1] != ' ') return '\0';
  return text[close + 2];
}

// Counts this process's threads in state R, the calling thread among them since it runs while it
// reads. A thread that ends between the listing and the read is skipped; an unreadable folder
// counts as 0.
unsigned long own_running_threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  unsigned long running = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Task folders are named by thread number; this passes over "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int err = 0;
    const auto stat = core::read_whole_file(std::string("/proc/self/task/") + e->d_name + "/stat", err);
    if (stat && task_state_of(*stat) == 'R') ++running;
  }
  ::closedir(dir);
  return running;
}

// Reads into a fixed buffer because /proc files report a size of 0. An empty string stands for
// failure, which parse_loadavg then turns into nullopt.
std::string loadavg_text() {
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (!f) return {};
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

}  // namespace zorva::agent
