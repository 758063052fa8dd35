// Whole-buffer helpers on stream halves and the counting send half.
#include <zorva/transport/peer_stream.hpp>
#include <zorva/transport/texts.hpp>

namespace zorva::transport {

// Repeats short writes until the span is used up; an empty one writes nothing. A write of 0 bytes
// is an error, since retrying it could go on forever. The bytes must stay valid until this
// completes.
asio::awaitable<Status> write_all(PeerSend& out, ByteSpan buf) {
  while (!buf.empty()) {
    auto n = co_await out.write(buf);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(io_error(IoKind::WriteZero, std::string(texts::kWriteZero)));
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return Status{};
}

asio::awaitable<Status> read_exact(PeerRecv& in, MutByteSpan buf) { return in.read_exact(buf); }

asio::awaitable<Status> PeerRecv::read_exact(MutByteSpan buf) {
  while (!buf.empty()) {
    auto n = co_await read(buf);
    if (!n) co_return unexpected(std::move(n).error());
    // The stream ended before `buf` was full; bytes already read stay consumed.
    if (*n == 0) co_return unexpected(io_error(IoKind::UnexpectedEof, std::string(texts::kEarlyEof)));
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return Status{};
}

// Default for streams without in-place access. `parts` is emptied so that no spans of an earlier
// call are left in it.
asio::awaitable<Result<std::size_t>> PeerRecv::borrow(std::size_t max, std::vector<ByteSpan>& parts) {
  (void)max;
  parts.clear();
  co_return unexpected(io_error(IoKind::Other, std::string(texts::kNotInPlace)));
}

asio::awaitable<Result<std::size_t>> PeerSend::write_in_place(std::size_t max, const Fill& fill) {
  (void)max;
  (void)fill;
  co_return unexpected(io_error(IoKind::Other, std::string(texts::kNotInPlace)));
}

asio::awaitable<Status> PeerSend::end_taken() { co_return Status{}; }

asio::awaitable<Status> CountedSend::end_taken() { co_return co_await inner_->end_taken(); }

// Counts what the inner half accepted: a short write adds only its part, a failed one nothing.
// Relaxed order loses no addition but orders no other memory.
asio::awaitable<Result<std::size_t>> CountedSend::write(ByteSpan buf) {
  auto n = co_await inner_->write(buf);
  if (n) counter_->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<Status> CountedSend::flush() { co_return co_await inner_->flush(); }
asio::awaitable<Status> CountedSend::shutdown() { co_return co_await inner_->shutdown(); }

// Passes on one buffer only, through write(), which does the counting. The result can be less than
// the total, and the caller sends the rest.
asio::awaitable<Result<std::size_t>> CountedSend::write_vectored(std::span<const ByteSpan> bufs) {
  co_return co_await write(first_non_empty(bufs));
}

asio::awaitable<Result<std::size_t>> CountedSend::write_in_place(std::size_t max, const Fill& fill) {
  auto n = co_await inner_->write_in_place(max, fill);
  if (n) counter_->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<Status> CountedSend::finish() { co_return co_await inner_->finish(); }

}  // namespace zorva::transport
