// End-to-end transfer helpers: a real zorva_signal hub on loopback, the built
// `zorva send` / `zorva recv` programs each with a configuration root of its
// own, a sample folder tree and a byte-for-byte comparison of two trees.
#pragma once

#include <zorva/core/base64.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorva::cli::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::Process;
using zorva::test::TempDir;
using zorva::test::bind_loopback;
using zorva::test::loopback_address;

// zorva_signal on 127.0.0.1 (or `ip`, run under the `wrap` command words,
// e.g. "ip netns exec NAME") with the WebSocket relay and the TCP rendezvous
// relay on ports the kernel picks (both read from its banner).
class SignalHub {
 public:
  explicit SignalHub(const std::vector<std::string>& extra = {}, const std::vector<std::string>& wrap = {},
                     std::string ip = "127.0.0.1", std::map<std::string, std::string> env = {})
      : ip_(std::move(ip)) {
    start(extra, wrap, std::move(env), true);
  }
  // A hub whose data relays are off (no -enable-relay): no TCP rendezvous
  // relay, and its WebSocket relay refuses what it is given.
  struct NoRelay {};
  explicit SignalHub(NoRelay) : ip_("127.0.0.1") { start({}, {}, {}, false); }
  // The same on `ip`, run under the `wrap` command words.
  SignalHub(NoRelay, std::string ip, const std::vector<std::string>& wrap) : ip_(std::move(ip)) {
    start({}, wrap, {}, false);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string url() const { return "ws://" + ip_ + ":" + std::to_string(port_) + "/ws"; }
  std::uint16_t port() const { return port_; }
  std::string relay_tcp() const { return ip_ + ":" + std::to_string(relay_port_); }
  std::uint16_t relay_port() const { return relay_port_; }
  // Everything the hub printed so far, after reading for `wait`.
  std::string log(std::chrono::milliseconds wait) {
    proc_->drain(wait);
    return proc_->output();
  }

 private:
  std::string ip_;
  std::optional<Process> proc_;
  std::uint16_t port_ = 0;
  std::uint16_t relay_port_ = 0;
  std::string error_;

  void start(const std::vector<std::string>& extra, const std::vector<std::string>& wrap,
             std::map<std::string, std::string> env, bool relays) {
    const auto prog = zorva::test::program("zorva_signal");
    if (!fs::exists(prog)) {
      error_ = "zorva_signal is not built at " + prog.string();
      return;
    }
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {prog.string(), "-addr", ip_ + ":0"});
    if (relays)
      argv.insert(argv.end(), {"-enable-relay", "-relay-tcp-addr", ip_ + ":0", "-relay-bytes-per-sec", "1000000000"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process::Options o;
    o.env = std::move(env);
    proc_.emplace(Process::spawn(argv, o));
    std::smatch m;
    const std::regex port_re("listening on " + std::regex_replace(ip_, std::regex("\\."), "\\.") + ":([0-9]+)");
    auto line = proc_->wait_for_line("zorva-signal listening on ", 20s);
    if (line && std::regex_search(*line, m, port_re)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    if (relays) {
      line = proc_->wait_for_line("TCP rendezvous relay listening on ", 20s);
      if (line && std::regex_search(*line, m, port_re)) relay_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    if (!port_ || (relays && !relay_port_)) error_ = "zorva_signal did not start:\n" + proc_->output();
  }
};

// A TCP forwarder on 127.0.0.1 in front of another loopback port. cut()
// drops every connection it carries at once, as a failing path would, while
// both ends stay up; hold() makes them fall silent instead (bytes are read
// and dropped, nothing is closed), as a path that stops carrying anything
// would. New connections are forwarded as before. With `bytes_per_sec`, each
// direction of each connection is paced to that rate (a slow path); with
// delay_replies(), what the target sends reaches each client that much later
// (a slow way back, the way toward the target as fast as before).
class TcpCutter {
 public:
  explicit TcpCutter(std::uint16_t target, std::size_t bytes_per_sec = 0)
      : target_(target), bytes_per_sec_(bytes_per_sec) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const std::uint16_t port = bind_loopback(listen_fd_);
    if (port == 0 || ::listen(listen_fd_, 64) != 0) return;
    port_ = port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  TcpCutter(const TcpCutter&) = delete;
  TcpCutter& operator=(const TcpCutter&) = delete;
  ~TcpCutter() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    cut();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lk(m_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    std::lock_guard lk(m_);
    for (int fd : fds_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool ok() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections forwarded so far.
  int connections() const { return accepted_.load(); }
  // Ends every forwarded connection (both directions, both sides).
  void cut() {
    std::lock_guard lk(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Silences every connection forwarded so far.
  void hold() { held_below_ = accepted_.load(); }
  // Once `bytes` in all have gone to the target from the clients whose
  // connections begin with `prefix`, nothing more reaches those clients (it
  // is read and dropped; the connections stay open and the clients' bytes
  // still go through): a path whose way back fails for one side.
  void mute_replies_after(std::uint64_t bytes, std::string prefix = {}) {
    {
      std::lock_guard lk(m_);
      mute_prefix_ = std::move(prefix);
    }
    mute_after_ = bytes;
  }
  bool replies_muted() const { return muted_.load(); }
  std::uint64_t forwarded_to_target() const { return to_target_.load(); }
  // From the connections made after this call on: the target's bytes leave
  // for the client `delay` after they came, in order.
  void delay_replies(std::chrono::milliseconds delay) { reply_delay_ms_ = delay.count(); }

 private:
  static bool send_all(int to, const char* data, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
      const ssize_t w = ::send(to, data + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  // Sends each chunk handed over `delay` after it came, in order, from a
  // thread of its own, so that the reading side goes on meanwhile. Going
  // away, it sends what it holds first.
  class DelayLine {
   public:
    DelayLine(int to, std::chrono::milliseconds delay) : to_(to), delay_(delay), writer_([this] { run(); }) {}
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;
    ~DelayLine() {
      {
        std::lock_guard lk(m_);
        ended_ = true;
      }
      cv_.notify_all();
      writer_.join();
    }
    void push(const char* data, std::size_t n) {
      {
        std::lock_guard lk(m_);
        queue_.emplace_back(std::chrono::steady_clock::now() + delay_, std::string(data, n));
      }
      cv_.notify_all();
    }
    // A send failed: nothing more goes out.
    bool failed() const { return failed_.load(); }

   private:
    void run() {
      for (;;) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto [due, bytes] = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        std::this_thread::sleep_until(due);
        if (!failed_ && !send_all(to_, bytes.data(), bytes.size())) failed_ = true;
      }
    }
    const int to_;
    const std::chrono::milliseconds delay_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> queue_;  // guarded by m_
    bool ended_ = false;                                                               // guarded by m_
    std::atomic<bool> failed_{false};
    std::thread writer_;  // last: it starts once the rest is made
  };

  void accept_loop() {
    while (!stopping_) {
      const int in = ::accept(listen_fd_, nullptr, nullptr);
      if (in < 0) {
        if (stopping_) return;
        continue;
      }
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t = loopback_address(target_);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      const int serial = accepted_++;
      std::lock_guard lk(m_);
      fds_.push_back(in);
      fds_.push_back(out);
      const std::size_t rate = bytes_per_sec_;
      const std::chrono::milliseconds delay(reply_delay_ms_.load());
      pumps_.emplace_back([this, in, out, serial, rate] { pump(in, out, serial, rate, false); });
      pumps_.emplace_back([this, in, out, serial, rate, delay] { pump(out, in, serial, rate, true, delay); });
    }
  }
  // Copies one direction until it ends: an end of stream is passed on as
  // one (the other direction goes on), a failure ends both.
  void pump(int from, int to, int serial, std::size_t rate, bool toward_client,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::vector<char> buf(rate ? std::clamp<std::size_t>(rate / 50, 512, 16 * 1024) : 64 * 1024);
    std::optional<DelayLine> line;
    if (delay.count() > 0) line.emplace(to, delay);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    for (;;) {
      if (rate) {
        const auto due = start + std::chrono::microseconds(total * 1'000'000 / rate);
        std::this_thread::sleep_until(due);
      }
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (serial < held_below_.load()) {
        if (n > 0) continue;  // held: dropped, and the connection stays open
        return;
      }
      if (n > 0) total += static_cast<std::uint64_t>(n);
      if (n > 0 && !toward_client) {
        bool counts = false;
        {
          // The connection's first bytes decide whether it is one the mute is for.
          std::lock_guard lk(m_);
          auto [it, fresh] = chosen_.try_emplace(serial, false);
          if (fresh)
            it->second = std::string_view(buf.data(), static_cast<std::size_t>(n)).rfind(mute_prefix_, 0) == 0;
          counts = it->second;
        }
        if (counts) {
          const std::uint64_t sum = to_target_.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n);
          if (mute_after_.load() != 0 && sum >= mute_after_.load()) muted_ = true;
        }
      }
      if (n > 0 && toward_client && muted_.load()) {
        std::lock_guard lk(m_);
        auto it = chosen_.find(serial);
        if (it != chosen_.end() && it->second) continue;
      }
      if (n == 0) {
        line.reset();  // what it holds goes first
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (n < 0) break;
      if (line) {
        if (line->failed()) break;
        line->push(buf.data(), static_cast<std::size_t>(n));
      } else if (!send_all(to, buf.data(), static_cast<std::size_t>(n))) {
        break;
      }
    }
    line.reset();
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t target_;
  std::size_t bytes_per_sec_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> held_below_{0};  // connections with a lower serial are held
  std::atomic<std::uint64_t> mute_after_{0};
  std::string mute_prefix_;           // guarded by m_
  std::map<int, bool> chosen_;        // by serial: begins with mute_prefix_ (guarded by m_)
  std::atomic<std::uint64_t> to_target_{0};
  std::atomic<bool> muted_{false};
  std::atomic<std::int64_t> reply_delay_ms_{0};
  std::mutex m_;
  std::vector<int> fds_;  // closed when the cutter goes away
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// A UDP forwarder on 127.0.0.1 in front of another loopback UDP port (a
// TURN server, say) that holds every datagram, either way, for `delay`: a
// long path to that server for the programs pointed at it. Each client
// address gets a socket of its own toward the target, so the target tells
// the clients apart as it would without it.
class UdpDelay {
 public:
  UdpDelay(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(front_);
    if (port_ == 0) return;
    worker_ = std::thread([this] { run(); });
  }
  UdpDelay(const UdpDelay&) = delete;
  UdpDelay& operator=(const UdpDelay&) = delete;
  ~UdpDelay() {
    stopping_ = true;
    if (worker_.joinable()) worker_.join();
    for (const auto& [fd, client] : clients_) ::close(fd);
    if (front_ >= 0) ::close(front_);
  }
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    int fd;          // the socket it leaves from
    sockaddr_in to;  // unset (port 0) for a connected upstream socket
    std::string bytes;
  };
  static bool same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  // The upstream socket of `client` (made on its first datagram).
  int upstream_of(const sockaddr_in& client) {
    for (const auto& [fd, c] : clients_)
      if (same(c, client)) return fd;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in t = loopback_address(target_);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::close(fd);
      return -1;
    }
    clients_.emplace_back(fd, client);
    return fd;
  }
  void run() {
    std::deque<Held> held;  // in the order they came, so also by due time
    std::vector<char> buf(64 * 1024);
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        const Held& h = held.front();
        if (h.to.sin_port == 0)
          (void)::send(h.fd, h.bytes.data(), h.bytes.size(), 0);
        else
          (void)::sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to),
                         sizeof h.to);
        held.pop_front();
      }
      int wait_ms = 20;
      if (!held.empty())
        wait_ms = std::clamp<int>(int(std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count()),
                                  0, 20);
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (const auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
      const auto came = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        Held h{came + delay_, -1, {}, std::string(buf.data(), static_cast<std::size_t>(n))};
        if (i == 0) {
          h.fd = upstream_of(from);  // toward the target
        } else {
          h.fd = front_;  // back to the client this socket serves
          h.to = clients_[i - 1].second;
        }
        if (h.fd >= 0) held.push_back(std::move(h));
      }
    }
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::pair<int, sockaddr_in>> clients_;  // upstream socket, client (the worker's alone)
  std::thread worker_;
};

// The sample tree under `root`/tree: nested folders, an empty folder, an
// empty file, a small file and a file of several chunks (4 MiB chunks, the
// last one short) of pseudo-random bytes.
inline constexpr std::size_t kBigFileSize = 30'000'000;
inline constexpr std::size_t kChunkSize = 4'194'304;

inline fs::path make_sample_tree(const fs::path& root, std::size_t big_size = kBigFileSize) {
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "empty");
  zorva::test::write_file(tree / "small.txt", "hello from zorva\n");
  zorva::test::write_file(tree / "a" / "zero.bin", "");
  zorva::test::write_file(tree / "a" / "b" / "c" / "note.txt", "a note three folders down\n");
  zorva::test::write_file(tree / "a" / "b" / "big.bin", zorva::test::random_bytes(big_size, 2026));
  return tree;
}

// Where the receiver keeps the big file while it arrives.
inline fs::path big_partial(const fs::path& out) { return out / "tree" / "a" / "b" / "big.bin.zorva"; }
inline fs::path big_journal(const fs::path& out) { return out / "tree" / "a" / "b" / "big.bin.zorva-resume"; }

// Empty when the two trees hold the same folders and files with the same
// bytes; otherwise a description of every difference.
inline std::string tree_difference(const fs::path& want, const fs::path& got) {
  auto list = [](const fs::path& root) {
    std::map<std::string, bool> entries;  // relative path -> is a folder
    if (!fs::is_directory(root)) return entries;
    for (const auto& e : fs::recursive_directory_iterator(root))
      entries[fs::relative(e.path(), root).generic_string()] = e.is_directory();
    return entries;
  };
  const auto a = list(want), b = list(got);
  if (b.empty()) return "nothing at " + got.string();
  std::string diff;
  for (const auto& [rel, dir] : a) {
    auto it = b.find(rel);
    if (it == b.end()) {
      diff += "missing: " + rel + "\n";
    } else if (it->second != dir) {
      diff += "kind differs: " + rel + "\n";
    } else if (!dir) {
      const std::string x = zorva::test::read_file(want / rel), y = zorva::test::read_file(got / rel);
      if (x.size() != y.size()) {
        diff += "size differs: " + rel + " (" + std::to_string(x.size()) + " != " + std::to_string(y.size()) + ")\n";
      } else if (x != y) {
        const auto at = std::mismatch(x.begin(), x.end(), y.begin()).first - x.begin();
        diff += "bytes differ: " + rel + " from offset " + std::to_string(at) + "\n";
      }
    }
  }
  for (const auto& [rel, dir] : b)
    if (!a.count(rel)) diff += "unexpected: " + rel + "\n";
  return diff;
}

// Every regular file below `root`, by relative path, with its bytes (a
// large one with their BLAKE3 hash instead).
inline std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string bytes = zorva::test::read_file(e.path());
    if (bytes.size() > 200) bytes = "blake3 " + core::hash_hex(core::blake3_hash(bytes));
    out[e.path().lexically_relative(root).generic_string()] = std::move(bytes);
  }
  return out;
}

// The chunk indices a resume journal (sidecar) marks as held.
inline std::vector<std::int64_t> journal_held_chunks(const fs::path& sidecar) {
  std::vector<std::int64_t> held;
  const auto j = nlohmann::json::parse(zorva::test::read_file(sidecar), nullptr, false);
  if (!j.is_object() || !j.contains("haveBitmap") || !j["haveBitmap"].is_string()) return held;
  auto bits = core::base64_decode(j["haveBitmap"].get<std::string>());
  if (!bits) return held;
  for (std::size_t i = 0; i < bits->size() * 8; ++i)
    if ((*bits)[i / 8] & (0x80u >> (i % 8))) held.push_back(static_cast<std::int64_t>(i));
  return held;
}

// Waits while `p` runs until the journal at `sidecar` holds a chunk: the one
// made with the partial file holds none, its first write by the way (5 s or
// 64 MiB into the file) does. False when `p` ended first or at the timeout.
inline bool wait_for_held_chunk(Process& p, const fs::path& sidecar, std::chrono::milliseconds timeout) {
  auto held = [&] {
    try {
      return fs::exists(sidecar) && !journal_held_chunks(sidecar).empty();
    } catch (const std::exception&) {
      return false;  // gone or replaced while it was read
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (held()) return true;
    if (p.wait(100ms)) return false;
  }
  return held();
}

// Outcome of a zorva program that was waited for.
struct Ended {
  std::optional<int> status;  // nothing: still running at the deadline (then killed)
  std::string output;
};

// How one program of a run starts, where it differs from the usual.
struct Launch {
  bool yes = true;                     // --yes: the SAS is confirmed without a prompt
  std::optional<std::string> input;    // standard input (an answer to the SAS prompt)
  std::optional<std::string> signal;   // --signal, instead of the hub's address
  std::string wait = "45";             // --wait, seconds
  std::map<std::string, std::string> env = {};  // settings of this program only
  std::vector<std::string> wrap = {};  // command words it runs under (e.g. "ip netns exec NAME")
  std::optional<fs::path> config_root;  // a prepared configuration root instead of a fresh one
  bool usage_stats = false;            // without --no-usage-stats
};

// Runs `zorva send` and `zorva recv` against one hub, each process with a
// fresh configuration root (and so a fresh identity). Every process is ended
// by its process id when this object goes away.
class E2eRun {
 public:
  E2eRun(const SignalHub& hub, std::string code, std::map<std::string, std::string> env = {})
      : hub_(hub), code_(std::move(code)), env_(std::move(env)) {}

  Process& start_sender(const std::vector<fs::path>& paths, const std::vector<std::string>& flags,
                        const Launch& launch = {}) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), flags.begin(), flags.end());
    for (const auto& p : paths) args.push_back(p.string());
    return start(args, launch);
  }
  Process& start_receiver(const fs::path& out, const std::vector<std::string>& flags, const Launch& launch = {}) {
    std::vector<std::string> args{"recv", "--out", out.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return start(args, launch);
  }

 private:
  Process& start(std::vector<std::string> args, const Launch& launch) {
    roots_.push_back(std::make_unique<TempDir>());
    const fs::path root = launch.config_root.value_or(roots_.back()->path());
    std::vector<std::string> argv = launch.wrap;
    argv.push_back(zorva::test::program("zorva").string());
    argv.insert(argv.end(), args.begin(), args.end());
    if (launch.yes) argv.push_back("--yes");
    std::vector<std::string> common{"--signal", launch.signal.value_or(hub_.url()), "--code", code_, "--wait",
                                    launch.wait};
    if (!launch.usage_stats) common.insert(common.begin(), "--no-usage-stats");
    argv.insert(argv.end(), common.begin(), common.end());
    Process::Options o;
    o.env = env_;
    for (const auto& [k, v] : launch.env) o.env[k] = v;
    o.stdin_data = launch.input;
    o.env["ZORVA_CONFIG_ROOT"] = root.string();
    o.env["HOME"] = root.string();
    if (!o.env.count("ZORVA_RELAY_TCP")) o.env["ZORVA_RELAY_TCP"] = hub_.relay_tcp();
    // Never the public STUN server: a loopback port (silent unless the test
    // runs one there).
    if (!o.env.count("ZORVA_STUN_URL"))
      o.env["ZORVA_STUN_URL"] = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
    // No DNS query for NAT64 discovery leaves the machine.
    if (!o.env.count("ZORVA_NAT64_DISCOVERY")) o.env["ZORVA_NAT64_DISCOVERY"] = "off";
    procs_.push_back(std::make_unique<Process>(Process::spawn(argv, o)));
    return *procs_.back();
  }

  const SignalHub& hub_;
  std::string code_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<TempDir>> roots_;
  std::vector<std::unique_ptr<Process>> procs_;  // after roots_: ended first
};

// Waits for the end of a program (reading its output meanwhile); kills it at
// the deadline.
inline Ended finish(Process& p, std::chrono::milliseconds timeout) {
  Ended e;
  e.status = p.wait(timeout);
  p.drain(2s);
  if (!e.status) p.kill();
  e.output = p.output();
  return e;
}

// Waits for the ends of a sender and a receiver; kills what still runs at
// the deadline. Whether a case can run at all is decided before it starts
// (from what the machine and the build offer), never from what the
// programs print.
struct PairEnded {
  Ended sender, receiver;
};

inline PairEnded finish_pair(Process& sender, Process& receiver, std::chrono::milliseconds timeout) {
  PairEnded r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> s, v;
  while (std::chrono::steady_clock::now() < deadline && (!s || !v)) {
    if (!s) s = sender.wait(100ms);
    if (!v) v = receiver.wait(100ms);
  }
  sender.drain(1s);
  receiver.drain(1s);
  if (!s) sender.kill();
  if (!v) receiver.kill();
  r.sender = Ended{s, sender.output()};
  r.receiver = Ended{v, receiver.output()};
  return r;
}

// Waits until `path` exists while `p` runs; false when it ended first or at
// the timeout.
inline bool wait_for_file(Process& p, const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    if (p.wait(100ms)) return false;
  }
  return fs::exists(path);
}

// Waits until the partial file at `partial` holds at least `bytes` on disk
// (its allocated blocks: the file is laid out at its full size at once), or
// until the receiver or the sender ends, or `timeout` passes. Whether it
// holds them.
inline bool wait_for_partial_bytes(Process& receiver, Process& sender, const fs::path& partial, std::uint64_t bytes,
                                   std::chrono::milliseconds timeout) {
  auto holds = [&] {
    struct stat st {};
    return ::stat(partial.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds() && std::chrono::steady_clock::now() < deadline)
    if (receiver.wait(20ms) || sender.wait(1ms)) break;
  return holds();
}

// The "error" event of a --json run's output, when it wrote one.
inline std::optional<nlohmann::json> error_event(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "error") return j;
  }
  return std::nullopt;
}

// Sanitizer reports of a program (the CI build runs with ASan and UBSan;
// leak checks are off there).
inline void expect_clean(const std::string& output) {
  EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
  EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
}

// Both programs of a run ended with status 0 (fatal: a test that cannot go
// on otherwise calls it in ASSERT_NO_FATAL_FAILURE), with no sanitizer
// report.
inline void assert_both_ended_ok(const PairEnded& e) {
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  ASSERT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output << "\nreceiver:\n"
                                                    << e.receiver.output;
  ASSERT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
}

// The flags of a run over QUIC (direct, no relay to fall back to) or HTTPS.
inline std::vector<std::string> transport_flags(bool quic) {
  if (quic) return {"--transport", "quic", "--no-relay-fallback"};
  return {"--transport", "https"};
}

// A test of runs on loopback over the transport its case names (the case's
// `quic`): the programs' settings `env_` advertise 127.0.0.1 and, over QUIC,
// name a STUN server of the test's own (`coturn_`); skipped where coturn is
// not installed.
// `kStun` names the case's member that asks for the STUN server, where it
// is not `quic`.
template <class Case, bool Case::*kStun = &Case::quic>
class LoopbackE2e : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    env_["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    if (this->GetParam().*kStun) {
      if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
      coturn_.emplace();
      env_["ZORVA_STUN_URL"] = coturn_->stun_url();
    }
  }
  std::vector<std::string> flags() const { return transport_flags(this->GetParam().quic); }
  std::optional<zorva::test::Coturn> coturn_;
  std::map<std::string, std::string> env_;
};

inline void expect_delivered(const PairEnded& e) {
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
  EXPECT_NE(e.sender.output.find("send complete\n"), std::string::npos) << e.sender.output;
  EXPECT_NE(e.receiver.output.find("receive complete (4 file(s)):\n"), std::string::npos) << e.receiver.output;
}

// The "verification code (SAS): NNNNNNNN" value a program printed, or empty.
inline std::string sas_of(const std::string& output) {
  std::smatch m;
  if (std::regex_search(output, m, std::regex("verification code \\(SAS\\): ([0-9]{8})"))) return m[1];
  return {};
}

// A folder nothing can be made in: without write permission and, for root
// (whom no mode stops), immutable as well. Writable again when it goes.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    if (::geteuid() == 0) immutable_ = set_immutable(true);
  }
  ~UnwritableFolder() {
    if (immutable_) set_immutable(false);
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  // False for root on a file system without the immutable flag.
  bool ok() const { return ::geteuid() != 0 || immutable_; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // FS_IOC_GETFLAGS and FS_IOC_SETFLAGS name a long (_IOR('f', 1, long)):
    // a file system that copies the request's size (FUSE) moves 8 bytes,
    // ext4 4 of them (the low half here).
    long flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path dir_;
  bool immutable_ = false;
};

}  // namespace zorva::cli::testing
