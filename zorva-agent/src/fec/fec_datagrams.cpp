/*
 * Connects the packet code to a QUIC connection and to a hosted file. Sending builds a chunk's
 * datagrams with its blocks interleaved, charges their total to the bandwidth limit, then passes
 * them one by one to the link. The file source supplies the geometry and the positional reads that
 * the chunk jobs use.
 */
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/transport/quic_endpoint.hpp>

namespace zorva::agent {

namespace {

class QuicDatagramLink final : public DatagramLink {
 public:
  explicit QuicDatagramLink(std::shared_ptr<transport::QuicConnection> conn) : conn_(std::move(conn)) {}
  std::size_t max_datagram_size() const override { return conn_->max_datagram_size(); }
  rt::Awaitable<Status> send_datagram(transport::ByteSpan datagram) override {
    return conn_->send_datagram_wait(datagram);
  }
  rt::Awaitable<Status> send_datagram_behind(transport::ByteSpan datagram, std::size_t queued_at_most) override {
    return conn_->send_datagram_wait(datagram, queued_at_most);
  }
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() override { return conn_->read_datagram(); }
  std::optional<std::chrono::nanoseconds> round_trip() const override {
    const std::uint64_t ns = conn_->stats().smoothed_rtt_ns;
    // Both values are taken as no measurement yet, so callers get nothing rather than a zero or
    // huge delay.
    if (ns == 0 || ns == UINT64_MAX) return std::nullopt;
    // Clamped first, because a larger unsigned value would turn negative in the signed cast.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX)));
  }

 private:
  std::shared_ptr<transport::QuicConnection> conn_;
};

}  // namespace

std::shared_ptr<DatagramLink> quic_datagram_link(std::shared_ptr<transport::QuicConnection> conn) {
  if (!conn) return nullptr;
  return std::make_shared<QuicDatagramLink>(std::move(conn));
}

rt::Awaitable<Status> send_fec_datagrams(DatagramLink& link, TransferProgress* progress, const FecNonce& nonce,
                                         std::uint64_t chunk_index, const FecPacketBatch& batch,
                                         std::uint64_t drop_every, std::size_t queued_at_most) {
  // Built first, then charged once: the bandwidth limit covers what the
  // chunk would cost even when the test switch discards some of it. The
  // blocks of the chunk take turns on the wire (fec_send_order).
  const auto datagrams = fec_batch_datagrams_in(nonce, chunk_index, batch, fec_send_order(batch));
  std::uint64_t total = 0;
  for (const auto& d : datagrams) total += d.size();
  if (progress) co_await progress->throttle(total);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    // Positions count from 1 in sending order, after the interleaving: with drop_every 4, the 4th
    // and 8th datagrams are skipped.
    if (drop_every != 0 && (i + 1) % drop_every == 0) continue;
    const Status sent = co_await link.send_datagram_behind(datagrams[i], queued_at_most);
    if (!sent) co_return fail("fec send: " + sent.error().text);
    // Only datagrams the link accepted are counted, so this can stay below the total charged
    // above.
    if (progress) progress->net_bytes += datagrams[i].size();
  }
  co_return Status{};
}

FileFecSource::FileFecSource(std::shared_ptr<const FileSource> src) : src_(std::move(src)) {
  // The geometry is copied once, so src must not be null and later changes to its chunk layout are
  // not seen here.
  geometry_.size = src_->chunks.size;
  geometry_.chunk_size = src_->chunks.chunk_size;
  geometry_.chunk_count = src_->chunks.chunk_count;
}

Result<std::size_t> FileFecSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return src_->chunks.file->read_at(out, offset);
}

}  // namespace zorva::agent
