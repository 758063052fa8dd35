// Addresses of a private network namespace (`enter_private_network`,
// services.hpp) that are not loopback, and a witness of what reaches them:
// `add_private_address` puts an address on an interface of its own, the same in
// every test without a clash; `HeadLog` is an HTTP server on such addresses
// that answers every request with 404 and keeps the head of each request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorva::test {

// Adds `cidr` (for example "10.77.0.1/24") on an interface of the current
// namespace; empty on success, otherwise the `ip` program's words.
std::string add_private_address(const std::string& cidr);

// A slow link to one server: while it lives, the loopback traffic to and
// from TCP port `port` of the current namespace (a private one:
// `enter_private_network`) is held to `rate` (tc's words, "40mbit"), the
// rest left as it is. `error` says why it could not be set up (no `tc`, no
// rights), empty when it holds.
class SlowPort {
 public:
  SlowPort(std::uint16_t port, const std::string& rate);
  ~SlowPort();
  SlowPort(const SlowPort&) = delete;
  SlowPort& operator=(const SlowPort&) = delete;
  std::string error;
};

class HeadLog {
 public:
  struct Seen {
    std::string where;  // "<address>:<port>" it was sent to
    std::string head;   // request line and headers, as received
  };
  // Listens on each (address, port) until the object goes away. Throws when
  // an address cannot be bound.
  explicit HeadLog(const std::vector<std::pair<std::string, std::uint16_t>>& endpoints);
  ~HeadLog();
  HeadLog(const HeadLog&) = delete;
  HeadLog& operator=(const HeadLog&) = delete;

  // Every request seen so far, in arrival order.
  std::vector<Seen> seen() const;
  // Those whose head carries an Authorization header (any case).
  std::vector<Seen> with_authorization() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorva::test
