// A server that accepts connections and never answers a byte (a hub or a
// store that hangs), and that can become a plain TCP front of a working
// server later, so that a program keeps the one address it was given: from
// `forward_to` on, every new connection is joined byte for byte to the
// server's port on 127.0.0.1; the connections it held silent are closed then
// (or, with `forward_new_to`, kept silent). A forwarded connection can be
// cut once the server has sent so much through it, and the front counts
// what the servers sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorva::test {

class SilentFront {
 public:
  // Listens on 127.0.0.1, on `port` or an ephemeral one. Throws when it
  // cannot listen.
  explicit SilentFront(std::uint16_t port = 0);
  ~SilentFront();
  SilentFront(const SilentFront&) = delete;
  SilentFront& operator=(const SilentFront&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>".
  std::string address() const;
  // Connections accepted so far (silent ones and forwarded ones).
  std::size_t accepted() const;
  // Bytes received so far on the connections held silent.
  std::size_t silent_bytes() const;

  // New connections go to 127.0.0.1:`port` from now on.
  void forward_to(std::uint16_t port);
  // The same, while the connections held silent stay so until their client
  // ends them (a request sent while the server was silent still gets no
  // answer).
  void forward_new_to(std::uint16_t port);
  // New connections go to 127.0.0.1:`port` inside the network namespace
  // `netns` ("/run/netns/<name>"), which this front reaches whatever that
  // namespace's other links do (a page of a program whose network is cut).
  // Throws when the namespace cannot be opened.
  void forward_into(const std::string& netns, std::uint16_t port);
  // Silent again: the forwarded connections end and new ones are held.
  void hold();

  // From now on a forwarded connection is closed, both ways and at once,
  // once `n` bytes of the server's have gone through it to its client since
  // it was opened (a reply cut in the middle of its body); 0: none is cut.
  void cut_after(std::uint64_t n);
  // The bytes the servers sent their clients through the front so far.
  std::uint64_t served_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorva::test
