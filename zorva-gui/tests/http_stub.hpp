// A loopback HTTP/1.1 server for the update tests: fixed answers by path,
// one request per connection, on an ephemeral port of 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zorva::gui::testing {

// Its own thread runs serve() from construction to destruction and answers connections one after
// another, while the test calls the public methods. mutex_ guards answers_ and last_head_, which
// both threads touch; the flag and the counter are atomic instead.
class HttpStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  HttpStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("http stub: cannot listen");
    // bind was given port 0, so the kernel picked a free one; it has to be read back before url()
    // can name it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // Set before the shutdown: the accept that then fails sends serve() back to its loop test,
    // which must see true, or join() would not return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Answer answer) {
    std::lock_guard lk(mutex_);
    answers_[path] = std::move(answer);
  }
  int requests() const { return requests_.load(); }
  // The request line and headers of the last request.
  std::string last_head() {
    std::lock_guard lk(mutex_);
    return last_head_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mutex_);
        last_head_ = req.substr(0, req.find("\r\n\r\n"));
      }
      // Counted, like the head, before the answer goes out, so a client holding its answer finds
      // its own request in both.
      ++requests_;
      // For "GET /a HTTP/1.1" sp is 3 and sp2 is 6, so the path is the 2 characters from index 4.
      // A query string stays part of the key.
      const auto sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      Answer a{404, "not found"};
      {
        std::lock_guard lk(mutex_);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                              std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
      for (std::size_t at = 0; at < out.size();) {
        // MSG_NOSIGNAL makes a client that hung up an error return instead of a SIGPIPE that could
        // end the test process.
        const auto n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::string last_head_;
  std::thread thread_;
};

}  // namespace zorva::gui::testing
