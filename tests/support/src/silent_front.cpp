#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorva::test {

struct SilentFront::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint16_t> target{0};
  std::atomic<int> target_ns{-1};  // the namespace of the target, -1: this one
  std::atomic<bool> keep_held{false};  // forwarding leaves the silent ones be
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> silent_bytes{0};
  // `hold` asks, the loop answers once the forwarded connections ended.
  std::atomic<unsigned> holds{0};
  std::atomic<unsigned> holds_done{0};
  std::atomic<std::uint64_t> cut_after{0};  // 0: no connection is cut
  std::atomic<std::uint64_t> served{0};     // server to client, every connection
  std::thread loop;  // owns every connection
};

namespace {

// A TCP socket of the namespace `ns` (-1: the calling thread's): made there
// and used from here, as a socket keeps the namespace it was made in.
int socket_in(int ns) {
  if (ns < 0) return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) return -1;
  int fd = -1;
  if (::setns(ns, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // the thread must not stay there
  }
  ::close(own);
  return fd;
}

int connect_loopback(std::uint16_t port, int ns = -1) {
  const int fd = socket_in(ns);
  if (fd < 0) return -1;
  sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Copies both ways until either side ends or the front stops; a side that
// ends its sending half passes that on. `b` is the server: what it sends is
// counted in `served`, and once as many bytes of it went as `cut` says
// when they come (0: no limit), both sides are closed.
void pump(const std::shared_ptr<std::atomic<bool>>& stop, int a, int b, std::atomic<std::uint64_t>& served,
          const std::atomic<std::uint64_t>& cut_at) {
  std::uint64_t sent_back = 0;
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[16384];
  while (!stop->load() && (open[0] || open[1])) {
    p[0].events = open[0] ? POLLIN : 0;
    p[1].events = open[1] ? POLLIN : 0;
    if (::poll(p, 2, 100) < 0) break;
    bool fail = false;
    for (int i = 0; i < 2 && !fail; ++i) {
      if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open[i] = false;
        ::shutdown(p[1 - i].fd, SHUT_WR);
        if (n < 0) fail = true;
        continue;
      }
      const std::uint64_t cut = i == 1 ? cut_at.load() : 0;
      const bool cut_here = cut > 0 && sent_back + static_cast<std::uint64_t>(n) >= cut;
      if (cut_here) n = static_cast<ssize_t>(cut > sent_back ? cut - sent_back : 0);
      if (i == 1) {
        sent_back += static_cast<std::uint64_t>(n);
        served += static_cast<std::uint64_t>(n);
      }
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          fail = true;
          break;
        }
        off += w;
      }
      if (cut_here) fail = true;
    }
    if (fail) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

SilentFront::SilentFront(std::uint16_t port) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listener, 64) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s.listener >= 0) ::close(s.listener);
    throw std::runtime_error("silent front: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  s.port = ntohs(a.sin_port);
  s.loop = std::thread([st = state_] {
    State& s = *st;
    auto pumps_stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<int> held;  // silent connections
    std::vector<std::thread> pumps;
    while (!s.stop.load()) {
      if (const unsigned asked = s.holds.load(); asked != s.holds_done.load()) {
        pumps_stop->store(true);
        for (auto& t : pumps) t.join();
        pumps.clear();
        pumps_stop = std::make_shared<std::atomic<bool>>(false);
        s.holds_done.store(asked);
      }
      // Once the front forwards, the connections held silent end.
      if (s.target.load() != 0 && !s.keep_held.load()) {
        for (int fd : held) ::close(fd);
        held.clear();
      }
      std::vector<pollfd> all{{s.listener, POLLIN, 0}};
      for (int fd : held) all.push_back({fd, POLLIN, 0});
      if (::poll(all.data(), all.size(), 100) < 0) break;
      // What a silent connection sends is read and dropped; one that ends
      // is closed.
      for (std::size_t i = 1; i < all.size(); ++i) {
        if ((all[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(all[i].fd, buf, sizeof buf);
        if (n > 0) {
          s.silent_bytes += static_cast<std::size_t>(n);
          continue;
        }
        std::erase(held, all[i].fd);
        ::close(all[i].fd);
      }
      if ((all[0].revents & POLLIN) == 0) continue;
      const int c = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++s.accepted;
      const std::uint16_t target = s.target.load();
      if (target == 0) {
        held.push_back(c);
        continue;
      }
      const int up = connect_loopback(target, s.target_ns.load());
      if (up < 0) {
        ::close(c);
        continue;
      }
      pumps.emplace_back([pumps_stop, c, up, st] { pump(pumps_stop, c, up, st->served, st->cut_after); });
    }
    pumps_stop->store(true);
    for (auto& t : pumps) t.join();
    for (int fd : held) ::close(fd);
  });
}

SilentFront::~SilentFront() {
  state_->stop.store(true);
  if (state_->loop.joinable()) state_->loop.join();
  ::close(state_->listener);
  if (const int ns = state_->target_ns.load(); ns >= 0) ::close(ns);
}

std::uint16_t SilentFront::port() const { return state_->port; }

std::string SilentFront::address() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::size_t SilentFront::accepted() const { return state_->accepted.load(); }

std::size_t SilentFront::silent_bytes() const { return state_->silent_bytes.load(); }

void SilentFront::forward_to(std::uint16_t port) {
  state_->keep_held.store(false);
  state_->target.store(port);
}

void SilentFront::forward_into(const std::string& netns, std::uint16_t port) {
  const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) throw std::runtime_error("silent front: cannot open " + netns);
  if (const int before = state_->target_ns.exchange(ns); before >= 0) ::close(before);
  forward_to(port);
}

void SilentFront::forward_new_to(std::uint16_t port) {
  state_->keep_held.store(true);
  state_->target.store(port);
}

void SilentFront::hold() {
  state_->target.store(0);
  const unsigned asked = ++state_->holds;
  while (state_->holds_done.load() != asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SilentFront::cut_after(std::uint64_t n) { state_->cut_after.store(n); }

std::uint64_t SilentFront::served_bytes() const { return state_->served.load(); }

}  // namespace zorva::test
