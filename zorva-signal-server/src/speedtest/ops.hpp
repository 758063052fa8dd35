// The speed-test operations that run on one stream of the TCP+TLS and the
// QUIC planes (ping, down, up), their refusal reply, and a timed exact read
// for the headers in front of them.
//
// Replies: a status byte (0x01 accepted, 0x00 refused); a refusal is
// followed by {"error":<text>,"ok":false,"status":<code>} and the end of the
// sending side. `down` sends the payload pass after pass for the test
// duration; `up` reports the running total of received bytes as 8-byte
// big-endian numbers at least one report interval apart, then a final one.
//
// Coroutines run on the caller's executor; the halves are used by the
// calling task alone (`up` hands the receive half to a reader task of its
// own, which keeps it until it ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/ip.hpp>
#include <zorva/transport/peer_stream.hpp>

#include "speedtest/limits.hpp"

namespace zorva::server::speedtest {

enum class Op { Ping, Down, Up };
// "ping", "down", "up" (exactly, case-sensitive).
std::optional<Op> parse_op(std::string_view op);
// "unknown speedtest op '<op>'".
std::string unknown_op_text(std::string_view op);

// The test duration: `secs` clamped to 1..20 seconds.
std::uint64_t clamp_secs(std::uint64_t secs);

// {"error":<text>,"ok":false,"status":<code>}, compact, keys in order.
std::string error_object(std::uint16_t status, std::string_view text);
// 0x00, the error object, then the end of the sending side. The outcome of
// the writes (callers on the QUIC plane ignore it).
boost::asio::awaitable<Status> send_speedtest_error(transport::PeerSend& out, std::uint16_t status,
                                                    std::string_view text);

// Runs one accepted operation for `client` (the caller holds its stream
// slot). `down` and `up` first test the daily budget (refusal 429 "speedtest
// daily budget spent"). The error is the transport's text when the status
// byte (or, for ping, the end of the sending side) could not be written;
// later failures end the operation as a success.
boost::asio::awaitable<Status> run_speedtest_op(Op op, std::uint64_t secs, transport::PeerSend& out,
                                                std::unique_ptr<transport::PeerRecv> in,
                                                std::shared_ptr<SpeedtestLimits> limits, IpAddr client);

// An exact read under one time limit for the whole of it. The receive half
// travels into a reader task and back with the outcome; after a timeout it
// stays with that task, which is cancelled, and `in` is left empty.
struct TimedRead {
  enum class Kind { Ok, Timeout, Failed } kind = Kind::Ok;
  std::vector<std::uint8_t> bytes;  // Ok: exactly the asked count
  std::string error;                // Failed: the transport's text ("early eof" at a short end)
};
boost::asio::awaitable<TimedRead> read_exact_within(std::unique_ptr<transport::PeerRecv>& in, std::size_t count,
                                                    std::chrono::milliseconds limit);

}  // namespace zorva::server::speedtest
