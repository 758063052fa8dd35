// The JSON headers in front of a speed-test or cloud QUIC request: the TCP+TLS
// plane's `TcpHeader` and the QUIC plane's `StreamHeader`. Pure readers; the
// error is the strict JSON reader's text (with line and column).
//
// Both read as an object (unknown keys skipped, a repeated known key is an
// error, null counts as absent) or as an array of the fields in order; only
// white space may follow. Unsigned members take non-negative integers that
// fit 64 bits; a negative number is an invalid value, a fraction, exponent
// or any other token an invalid type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>
#include <zorva/server/ip.hpp>

namespace zorva::json {
class Reader;
}

namespace zorva::server::speedtest {

// `null` gives nothing; otherwise the reader's u64 rules.
std::optional<std::uint64_t> read_optional_u64(json::Reader& r);

// The TCP+TLS plane's header: {"op", "secs"} or exactly [op, secs].
struct TcpHeader {
  std::optional<std::string> op;
  std::optional<std::uint64_t> secs;
};
Result<TcpHeader> parse_tcp_header(std::string_view text);

// The cloud QUIC plane's header: {"op", "secs", "token", "path", "size"} or
// an array of those five in order.
struct StreamHeader {
  std::optional<std::string> op;
  std::optional<std::uint64_t> secs;
  std::optional<std::string> token;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};
Result<StreamHeader> parse_stream_header(std::string_view text);

// The source address (canonical) of a PROXY protocol v1 line given without
// its line feed: trailing carriage returns dropped, fields split at single
// spaces, the third field read as an IP address; nothing when it is absent
// or no address.
std::optional<IpAddr> proxy_v1_source(std::string_view line);

}  // namespace zorva::server::speedtest
