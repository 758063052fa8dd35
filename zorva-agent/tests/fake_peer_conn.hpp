// A peer connection that carries nothing and reports a fixed number of
// subflows with their byte counts (for tests of what reads a link's shape),
// and the code of the peer's close once a test sets it.
#pragma once

#include <zorva/transport/peer_conn.hpp>

#include <atomic>
#include <string>
#include <utility>

namespace zorva::test {

class CountingPeerConn final : public transport::PeerConn {
 public:
  CountingPeerConn(std::size_t subflows, transport::LinkCounts counts)
      : subflows_(subflows), counts_(std::move(counts)) {}

  boost::asio::awaitable<Result<transport::BiStream>> open_bi() override { co_return fail("no streams"); }
  boost::asio::awaitable<Result<transport::BiStream>> accept_bi() override { co_return fail("no streams"); }
  boost::asio::awaitable<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override {
    co_return fail("no streams");
  }
  boost::asio::awaitable<Result<std::unique_ptr<transport::PeerRecv>>> accept_uni() override {
    co_return fail("no streams");
  }
  boost::asio::awaitable<void> closed() override { co_return; }
  void close(std::uint32_t, transport::ByteSpan) override {}
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<std::uint8_t, 32>> export_keying_material() override { return fail("none"); }
  transport::LinkCounts link_counters() const override { return counts_; }
  std::size_t subflow_count() const override { return subflows_; }
  // Nothing until peer_closed_with.
  std::optional<std::uint32_t> peer_close_code() const override {
    const std::uint32_t code = peer_close_code_.load();
    return code == 0 ? std::nullopt : std::optional<std::uint32_t>(code);
  }
  // The peer closed the link with `code` (not 0).
  void peer_closed_with(std::uint32_t code) { peer_close_code_.store(code); }
  // Nothing until went_silent: then the link ended as its peer stopped
  // answering.
  bool timed_out() const override { return timed_out_.load(); }
  void went_silent() { timed_out_.store(true); }

 private:
  std::size_t subflows_;
  transport::LinkCounts counts_;
  std::atomic<std::uint32_t> peer_close_code_{0};
  std::atomic<bool> timed_out_{false};
};

}  // namespace zorva::test
