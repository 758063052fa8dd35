// Several QUIC connections between the same two peers bonded into one
// `PeerConn`. Slot 0 (the control subflow) carries the control stream; data
// streams go round-robin over the other live subflows.
//
// The dialer opens streams and counts the bytes written per subflow; the
// listener runs two accept tasks per subflow that feed one queue of
// bidirectional and one of unidirectional streams.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>

namespace boost::asio {
class io_context;
}

namespace zorva::transport {

namespace detail {
struct BondedShared;
}

class BondedQuicConn final : public PeerConn, public std::enable_shared_from_this<BondedQuicConn> {
 public:
  ~BondedQuicConn() override;

  asio::awaitable<Result<BiStream>> open_bi() override;
  asio::awaitable<Result<BiStream>> accept_bi() override;
  asio::awaitable<Result<std::unique_ptr<PeerSend>>> open_uni() override;
  asio::awaitable<Result<std::unique_ptr<PeerRecv>>> accept_uni() override;
  // Completes once the control subflow has ended.
  asio::awaitable<void> closed() override;
  // Closes every subflow with the same code and reason (does not wait).
  void close(std::uint32_t code, ByteSpan reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  Result<std::array<std::uint8_t, 32>> export_keying_material() override;
  LinkCounts link_counters() const override;
  std::size_t subflow_count() const override;
  // The subflows' connections, in slot order (the control subflow first).
  std::vector<std::shared_ptr<QuicConnection>> subflows() const;
  std::shared_ptr<QuicConnection> quic_connection() const override { return control_; }
  std::optional<std::string> peer_close_reason() const override { return control_->peer_close_reason(); }
  std::optional<std::uint32_t> peer_close_code() const override { return control_->peer_close_code(); }
  asio::awaitable<Result<SlotStream>> open_bi_with_slot() override;
  asio::awaitable<Result<SlotStream>> open_bi_on(std::size_t slot) override;

  // Adds a subflow (the next slot). After the control subflow has ended the
  // connection is refused: closed with code 0 and reason "session ending".
  // On the listener it starts the subflow's accept tasks.
  void add_subflow(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicEndpoint> endpoint,
                   std::string label);

  bool is_dialer() const { return is_dialer_; }

  struct Private;
  BondedQuicConn(Private, boost::asio::io_context* io, bool dialer);

 private:
  struct Choice {
    std::shared_ptr<QuicConnection> conn;
    LinkCounter counter;
    std::size_t slot = 0;
  };
  std::optional<Choice> choose_subflow();
  void start_pumps(const std::shared_ptr<QuicConnection>& conn, bool control);
  friend std::shared_ptr<BondedQuicConn> bonded_dialer(
      std::vector<std::shared_ptr<QuicConnection>>, std::vector<std::shared_ptr<QuicEndpoint>>,
      std::vector<std::string>);
  friend std::shared_ptr<BondedQuicConn> bonded_listener(
      boost::asio::io_context&, std::vector<std::shared_ptr<QuicConnection>>,
      std::vector<std::shared_ptr<QuicEndpoint>>);

  struct Link {
    std::string label;
    LinkCounter counter;
  };

  boost::asio::io_context* io_;  // listener only: runs the accept tasks
  const bool is_dialer_;
  std::shared_ptr<QuicConnection> control_;
  mutable std::mutex mu_;  // subflows_, endpoints_, links_, pumps_
  std::vector<std::shared_ptr<QuicConnection>> subflows_;
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints_;
  std::vector<Link> links_;
  std::vector<std::shared_ptr<void>> pumps_;  // task handles; dropping cancels
  std::atomic<std::uint64_t> next_subflow_{0};
  std::atomic<bool> control_opened_{false};
  std::shared_ptr<detail::BondedShared> shared_;  // listener queues and control slot
};

// Dialer role. `connections` must not be empty (entry 0 is the control subflow);
// one endpoint and normally one label per connection.
std::shared_ptr<BondedQuicConn> bonded_dialer(std::vector<std::shared_ptr<QuicConnection>> connections,
                                              std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                                              std::vector<std::string> labels);
// Listener role; starts the accept tasks on `io`.
std::shared_ptr<BondedQuicConn> bonded_listener(boost::asio::io_context& io,
                                                std::vector<std::shared_ptr<QuicConnection>> connections,
                                                std::vector<std::shared_ptr<QuicEndpoint>> endpoints);

}  // namespace zorva::transport
