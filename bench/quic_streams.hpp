// The stream transfer the QUIC benchmarks time: the receiving side drains
// every stream of the first connection it accepts, the sending side splits
// the bytes over several streams of one connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <zorva/transport/peer_stream.hpp>
#include <zorva/transport/quic_endpoint.hpp>

namespace zorva::bench {

namespace asio = boost::asio;
namespace zt = zorva::transport;

inline constexpr std::size_t kBlock = 1u << 20;

inline asio::awaitable<std::uint64_t> drain(zt::QuicRecvStream& r) {
  std::vector<std::uint8_t> buf(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// Accepts one connection and `streams` streams on it; each stream is drained
// into `received`, then its send half is finished, which tells the sender
// that everything arrived.
inline void serve_streams(asio::io_context& io, std::shared_ptr<zt::QuicEndpoint> server, int streams,
                          std::atomic<std::uint64_t>& received) {
  asio::co_spawn(
      io,
      [&io, server, streams, &received]() -> asio::awaitable<void> {
        auto c = co_await server->accept();
        if (!c) co_return;
        for (int i = 0; i < streams; ++i) {
          auto s = co_await (*c)->accept_bi();
          if (!s) co_return;
          auto recv = std::shared_ptr<zt::QuicRecvStream>(std::move(s->recv));
          auto send = std::shared_ptr<zt::QuicSendStream>(std::move(s->send));
          asio::co_spawn(io, [&received, recv, send]() -> asio::awaitable<void> {
            received += co_await drain(*recv);
            co_await send->finish();
          }, asio::detached);
        }
        co_await (*c)->closed();
      },
      asio::detached);
}

// Writes `bytes` over `streams` streams of `conn` (the first takes the
// remainder); each stream counts into `done` once the receiver has finished
// its side, or at once when it cannot be opened.
inline void send_streams(asio::io_context& io, std::shared_ptr<zt::QuicConnection> conn, std::uint64_t bytes,
                         int streams, std::atomic<int>& done) {
  auto block = std::make_shared<std::vector<std::uint8_t>>(kBlock);
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<std::uint8_t>(i * 7);
  for (int k = 0; k < streams; ++k) {
    const std::uint64_t share = bytes / streams + (k == 0 ? bytes % streams : 0);
    asio::co_spawn(io, [conn, block, share, &done]() -> asio::awaitable<void> {
      auto s = co_await conn->open_bi();
      if (!s) {
        std::fprintf(stderr, "open: %s\n", s.error().text.c_str());
        ++done;
        co_return;
      }
      for (std::uint64_t left = share; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block->size()));
        auto w = co_await zt::write_all(*s->send, zt::ByteSpan(block->data(), n));
        if (!w) {
          std::fprintf(stderr, "write: %s\n", w.error().text.c_str());
          break;
        }
        left -= n;
      }
      co_await s->send->finish();
      std::vector<std::uint8_t> tail(16);
      co_await s->recv->read(tail);  // end of stream once the receiver has everything
      ++done;
    }, asio::detached);
  }
}

}  // namespace zorva::bench
