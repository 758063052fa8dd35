// A scripted HTTP/1.1 server on loopback for faults a real server does not
// show on demand: each request (its head and body read whole) gets the
// bytes the script returns for it, then the connection is closed (a reply
// shorter than its Content-Length is a cut).
#pragma once

#include <zorva/test/support.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorva::test {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One connection per request; the requests seen are kept in order.
class ScriptServer {
 public:
  using Seen = SeenRequest;
  using Script = std::function<std::string(const Seen&)>;
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(fd_);
    if (port_ == 0 || ::listen(fd_, 64) != 0) throw std::runtime_error("script server: bind");
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }
  // After the first `at` bytes of every reply longer than that, `pause` is
  // called with the request, and the rest goes out once it returns (a body
  // that stops for as long as the test wants). Set before any request.
  void pause_after(std::size_t at, std::function<void(const Seen&)> pause) {
    pause_at_ = at;
    pause_ = std::move(pause);
  }

  // A whole reply: the status, Content-Length (the body's, or `declared`),
  // "Connection: close", the extra header lines (each ending in "\r\n").
  static std::string reply(int status, const std::string& body, const std::string& extra_headers = "",
                           std::optional<std::size_t> declared = std::nullopt) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(declared.value_or(body.size())) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    Seen s;
    std::size_t need = 0;
    for (;;) {
      if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::istringstream lines(in.substr(0, head_end));
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        first >> s.method >> s.target;
        while (std::getline(lines, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string k = line.substr(0, colon);
          for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          s.headers[k] = v;
        }
        if (auto it = s.headers.find("content-length"); it != s.headers.end()) need = std::stoull(it->second);
      }
    }
    s.body = in.substr(head_end + 4, need);
    {
      std::lock_guard lk(m_);
      seen_.push_back(s);
    }
    const std::string out = script_(s);
    const std::size_t first = pause_ && out.size() > pause_at_ ? pause_at_ : out.size();
    auto send_range = [&](std::size_t k, std::size_t end) {
      while (k < end) {
        const ssize_t n = ::send(c, out.data() + k, end - k, MSG_NOSIGNAL);
        if (n <= 0) return false;
        k += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (send_range(0, first) && first < out.size()) {
      pause_(s);
      send_range(first, out.size());
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Script script_;
  std::size_t pause_at_ = 0;
  std::function<void(const Seen&)> pause_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

}  // namespace zorva::test
