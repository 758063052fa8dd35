// The two halves of a peer stream: an asynchronous byte sink (`PeerSend`) and
// an asynchronous byte source (`PeerRecv`). QUIC streams, TLS lanes and
// in-memory pipes all present themselves through these, and the frame layer
// reads and writes on them.
#pragma once

#include <zorva/core/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zorva::transport {

namespace asio = boost::asio;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutByteSpan = std::span<std::uint8_t>;

// I/O error categories, carried in `Error::code` of the errors that stream
// halves and the frame layer return. Stream implementations report their own
// failures as `Stream` (or `Other` when no finer kind applies); the frame
// layer adds `UnexpectedEof` ("early eof") and `WriteZero`.
enum class IoKind : int {
  Other = 1,
  UnexpectedEof = 2,
  WriteZero = 3,
  Stream = 4,  // an error of the underlying socket, TLS session or QUIC stream
  // The socket's peer stopped answering: the kernel gave up on bytes left
  // unacknowledged, or on its keep-alive probes.
  TimedOut = 5,
};

inline Error io_error(IoKind kind, std::string text) {
  return Error(std::move(text), static_cast<int>(kind));
}
inline IoKind io_kind(const Error& e) { return static_cast<IoKind>(e.code); }

// Asynchronous byte sink, owned by the one task that writes it. Operations of
// one object never overlap: the owner awaits each before starting the next.
// Any executor may drive it.
class PeerSend {
 public:
  virtual ~PeerSend() = default;
  // Accepts a prefix of `buf` (the bytes stay the caller's; the call copies
  // what it accepts before it completes). Returns the count accepted; 0 only
  // for an empty buffer or a sink that can take no more.
  virtual asio::awaitable<Result<std::size_t>> write(ByteSpan buf) = 0;
  // Pushes buffered bytes out to the transport.
  virtual asio::awaitable<Status> flush() = 0;
  // Ends the sending direction (same effect as `finish` on every transport of
  // this library).
  virtual asio::awaitable<Status> shutdown() = 0;
  // Writes from a list of buffers; may accept fewer bytes than the first
  // buffer holds, and never more than the implementation says.
  virtual asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) = 0;
  virtual bool is_write_vectored() const = 0;
  // Marks the end of the sending direction; the peer reads end of stream
  // after the last byte written. Reading on the other half goes on.
  virtual asio::awaitable<Status> finish() = 0;
  // Waits until the peer has the end marked by `finish` for sure, where the
  // transport can tell and the end could still be lost: a QUIC stream's
  // FIN, resent until acknowledged, is lost with the connection closed
  // before then (on a stream of both directions, this waits for the peer's
  // end as well). Transports whose end the kernel delivers on its own (TLS
  // over TCP) complete at once. Callers bound the wait.
  virtual asio::awaitable<Status> end_taken();
  // In-place writes, for a sink that buffers what it accepts (takes_in_place()
  // true): waits for room as `write` does, then lends `fill` room for up to
  // `max` bytes in the sink's own buffer; `fill` writes its bytes there and
  // returns how many (an error or 0 accepts nothing; the error is returned).
  // Returns the count accepted. A sink that does not take bytes in place
  // fails every call.
  using Fill = std::function<Result<std::size_t>(MutByteSpan)>;
  virtual bool takes_in_place() const { return false; }
  virtual asio::awaitable<Result<std::size_t>> write_in_place(std::size_t max, const Fill& fill);
};

// Asynchronous byte source, owned by the one task that reads it.
class PeerRecv {
 public:
  virtual ~PeerRecv() = default;
  // Reads into `buf`; returns the count read, 0 at the end of the stream
  // (or for an empty buffer).
  virtual asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) = 0;
  // Reads exactly `buf.size()` bytes, as the free read_exact below does
  // (the default is that loop over `read`). A source may wait for larger
  // parts at once, since the caller is known to want them all.
  virtual asio::awaitable<Status> read_exact(MutByteSpan buf);
  // In-place reads, for a source that keeps what it received in buffers of
  // its own (lends() true): `borrow` lends the next bytes where they lie,
  // as consecutive parts into `parts`, up to `max` of them (it may wait for
  // all `max`, as read_exact does; at least one byte, 0 at the end of the
  // stream). They stay valid, and the stream's position stays before them,
  // until `consume(n)` drops the first n of them (any more lent are lent
  // again by the next borrow); no other read comes in between. A source
  // that does not lend fails every borrow.
  virtual bool lends() const { return false; }
  virtual asio::awaitable<Result<std::size_t>> borrow(std::size_t max, std::vector<ByteSpan>& parts);
  virtual void consume(std::size_t n) { (void)n; }
};

// Writes all of `buf`, retrying short writes. A write that accepts zero bytes
// of a non-empty rest fails with IoKind::WriteZero ("write zero").
asio::awaitable<Status> write_all(PeerSend& out, ByteSpan buf);

// Reads exactly `buf.size()` bytes. An end of stream before that fails with
// IoKind::UnexpectedEof and the text "early eof".
asio::awaitable<Status> read_exact(PeerRecv& in, MutByteSpan buf);

// Bytes written on one link (a subflow or a lane), shared by the connection's
// link list and every `CountedSend` of that link. Read without a lock.
using LinkCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline LinkCounter make_link_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// A send half that adds every byte its inner half accepts to a link counter
// (one atomic addition per completed write; failed writes add nothing).
// Vectored writes write the first non-empty buffer only.
class CountedSend final : public PeerSend {
 public:
  CountedSend(std::unique_ptr<PeerSend> inner, LinkCounter counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf) override;
  asio::awaitable<Status> flush() override;
  asio::awaitable<Status> shutdown() override;
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override;
  bool is_write_vectored() const override { return false; }
  asio::awaitable<Status> finish() override;
  asio::awaitable<Status> end_taken() override;
  bool takes_in_place() const override { return inner_->takes_in_place(); }
  asio::awaitable<Result<std::size_t>> write_in_place(std::size_t max, const Fill& fill) override;

 private:
  std::unique_ptr<PeerSend> inner_;
  LinkCounter counter_;
};

// The first non-empty buffer of a list, or an empty span when there is none:
// what every non-vectored half writes for a vectored write.
inline ByteSpan first_non_empty(std::span<const ByteSpan> bufs) {
  for (const auto& b : bufs)
    if (!b.empty()) return b;
  return {};
}

}  // namespace zorva::transport
