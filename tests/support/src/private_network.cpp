/*
 * Shapes the network a test runs in and records what reaches it. It adds addresses on a veth pair,
 * slows one port on loopback, and listens on given addresses, keeping the head of each request.
 * The first two run ip and tc and report failure as text, while HeadLog throws when it cannot
 * listen. HeadLog serves from one thread, shares its State with it and stops it through a pipe.
 */
#include <zorva/test/private_network.hpp>
#include <zorva/test/support.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zorva::test {

// Returns an empty string when the address is up, else what went wrong, with ip's own message. The
// interface is made only if it is not there yet, so a second call just adds its address.
std::string add_private_address(const std::string& cidr) {
  if (!have_program("ip")) return "the ip program (iproute2) is not installed";
  // One interface per namespace, a veth whose peer stays beside it (not
  // every kernel has dummy interfaces); a second address joins it.
  const auto r = run_command(
      "( (ip link show zpriv0 >/dev/null 2>&1 || ip link add zpriv0 type veth peer name zpriv1) && ip addr add " + cidr +
      " dev zpriv0 && ip link set zpriv0 up && ip link set zpriv1 up ) 2>&1");
  return r.status == 0 ? std::string() : "ip: " + r.out;
}

SlowPort::SlowPort(std::uint16_t port, const std::string& rate) {
  if (!have_program("tc")) {
    error = "the tc program (iproute2) is not installed";
    return;
  }
  // One class of the rate for the port's two directions; the rest passes a
  // class too wide to hold anything. Bursts cover loopback's 64 KiB packets.
  const std::string p = std::to_string(port);
  // Traffic that no filter matches goes to class 1:10 by default. One filter matches the port as
  // destination and one as source, so requests and replies share the same rate in 1:20. The
  // filters see IPv4 only, and adding the root fails when lo already has such a queue.
  const auto r = run_command("( tc qdisc add dev lo root handle 1: htb default 10 && "
                             "tc class add dev lo parent 1: classid 1:10 htb rate 100gbit && "
                             "tc class add dev lo parent 1: classid 1:20 htb rate " + rate + " ceil " + rate +
                             " burst 256kb cburst 256kb && "
                             "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + p +
                             " 0xffff flowid 1:20 && "
                             "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " + p +
                             " 0xffff flowid 1:20 ) 2>&1");
  if (r.status != 0) error = "tc: " + r.out;
}

// Deleting the root takes its classes and filters along, including those of a setup that stopped
// halfway.
SlowPort::~SlowPort() { (void)run_command("tc qdisc del dev lo root 2>/dev/null"); }

// Shared by the object and its thread. The mutex guards `seen` alone, since the listeners and the
// pipe do not change while the thread runs.
struct HeadLog::State {
  std::vector<int> listeners;
  int wake[2] = {-1, -1};
  mutable std::mutex m;
  std::vector<Seen> seen;
  std::thread loop;
};

namespace {

// The head of one request (up to the blank line, at most 64 KiB, 5 s),
// answered with a 404 that carries a JSON error.
std::string serve_one(int fd) {
  std::string head;
  // One deadline for the whole head, so a client that sends a byte now and then cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // The size is checked only before a read, so a head can pass the limit a little: 65535 bytes
    // and one full read make 69631.
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Cuts off the blank line and any body bytes read with it. A head that never ended is still
  // returned as far as it came.
  if (auto end = head.find("\r\n\r\n"); end != std::string::npos) head.resize(end);
  static constexpr std::string_view kReply =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
      "{\"error\":\"not found\"}";
  (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return head;
}

std::string where_of(int listener) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

HeadLog::HeadLog(const std::vector<std::pair<std::string, std::uint16_t>>& endpoints)
    : state_(std::make_shared<State>()) {
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  for (const auto& [address, port] : endpoints) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      // Taken before the close calls, which may change errno.
      const std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      for (int l : state_->listeners) ::close(l);
      throw std::runtime_error("listen on " + address + ":" + std::to_string(port) + ": " + why);
    }
    state_->listeners.push_back(fd);
  }
  // Connections are served one after another, so a slow client can hold up the others for up to 5
  // s. The thread has its own share of the state.
  state_->loop = std::thread([s = state_] {
    std::vector<pollfd> polled;
    for (int l : s->listeners) polled.push_back({l, POLLIN, 0});
    // The pipe must stay last: the loop looks for the stop signal in the last entry and for
    // connections in all before it.
    polled.push_back({s->wake[0], POLLIN, 0});
    for (;;) {
      // A poll cut short by a signal may leave old results in place, which would then be read as
      // new ones.
      for (auto& p : polled) p.revents = 0;
      if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
      if (polled.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        const int c = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The request is served before the lock is taken, so seen() does not wait for a client.
        Seen seen{where_of(polled[i].fd), serve_one(c)};
        std::lock_guard lk(s->m);
        s->seen.push_back(std::move(seen));
      }
    }
  });
}

HeadLog::~HeadLog() {
  const char stop = 1;
  (void)::write(state_->wake[1], &stop, 1);
  // The join must come before the closes, or the thread could poll descriptors that are closed or
  // already reused.
  if (state_->loop.joinable()) state_->loop.join();
  for (int l : state_->listeners) ::close(l);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

std::vector<HeadLog::Seen> HeadLog::seen() const {
  std::lock_guard lk(state_->m);
  return state_->seen;
}

std::vector<HeadLog::Seen> HeadLog::with_authorization() const {
  std::vector<Seen> out;
  for (auto& s : seen()) {
    // Header names may come in any case, so a lowered copy is searched and the head is returned as
    // it was sent. The line break in the search keeps "Proxy-Authorization:" from matching.
    std::string lower = s.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("\r\nauthorization:") != std::string::npos) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zorva::test
