// In-memory stream halves and a synchronous runner for codec tests.
#pragma once

#include <zorva/transport/peer_stream.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace zorva::transport::testing {

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// Reads from fixed bytes, at most `max_read` per call; counts read calls.
class MemRecv final : public PeerRecv {
 public:
  explicit MemRecv(Bytes data, std::size_t max_read = SIZE_MAX)
      : data_(std::move(data)), max_read_(max_read) {}
  explicit MemRecv(std::string_view s, std::size_t max_read = SIZE_MAX)
      : MemRecv(Bytes(s.begin(), s.end()), max_read) {}
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) override {
    ++reads;
    std::size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t position() const { return pos_; }
  std::size_t reads = 0;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// Appends everything written; may accept at most `max_write` per call, or
// fail every write with a stream error.
class MemSend final : public PeerSend {
 public:
  explicit MemSend(std::size_t max_write = SIZE_MAX) : max_write_(max_write) {}
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf) override {
    ++writes;
    if (fail_with) co_return unexpected(io_error(IoKind::Stream, *fail_with));
    std::size_t n = std::min(buf.size(), max_write_);
    data.insert(data.end(), buf.begin(), buf.begin() + n);
    co_return n;
  }
  asio::awaitable<Status> flush() override { co_return Status{}; }
  asio::awaitable<Status> shutdown() override { co_return Status{}; }
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override {
    co_return co_await write(first_non_empty(bufs));
  }
  bool is_write_vectored() const override { return false; }
  asio::awaitable<Status> finish() override {
    finished = true;
    co_return Status{};
  }
  Bytes data;
  std::size_t writes = 0;
  bool finished = false;
  std::optional<std::string> fail_with;

 private:
  std::size_t max_write_;
};

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

}  // namespace zorva::transport::testing
