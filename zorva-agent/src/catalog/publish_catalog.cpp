/*
 * Sends the hosted catalog on a fresh one-way stream after each wake-up for a new generation,
 * until the connection closes or no stream can be opened; write failures are ignored.
 */
#include <zorva/agent/hosted_files.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zorva::agent {

rt::Awaitable<void> publish_catalog(std::string transfer_id, std::shared_ptr<transport::PeerConn> conn,
                                    std::shared_ptr<HostedFiles> hosted, std::vector<std::string> more_features) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiter = hosted->watch_generation();
  for (;;) {
    auto r = co_await (conn->closed() || waiter.changed());
    if (r.index() == 0) co_return;
    // Marked before the catalog is serialised, so a change that arrives during the write still
    // wakes the next wait.
    waiter.mark_seen();
    auto stream = co_await conn->open_uni();
    if (!stream) co_return;
    const std::string body = hosted->serialize_catalog(transfer_id, more_features);
    const auto bytes = core::as_bytes(body);
    (void)co_await transport::write_frame(**stream, transport::FrameKind::Catalog, bytes);
    (void)co_await (*stream)->finish();
  }
}

}  // namespace zorva::agent
