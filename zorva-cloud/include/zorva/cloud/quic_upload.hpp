// Uploads over the server's cloud QUIC plane: one bidirectional stream per
// file on a connection of its own, trusting only the certificate that
// `/quic-info` names. Stream format: a 4-byte big-endian length, the JSON
// header {"path","size","token"}, then exactly `size` body bytes; the server
// answers with one JSON object ({"ok":true,"size":N} or
// {"error":…,"ok":false,"status":N}) and finishes the stream.
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/core/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::transport {
struct QuicClientConfig;
}

namespace zorva::cloud {

// The reply of GET /quic-info: "enabled" is required, "addr" ("host:port")
// and "certSha256" (hex SHA-256 of the plane certificate's DER) default to "".
struct QuicInfo {
  bool enabled = false;
  std::string addr, cert_sha256;
  friend bool operator==(const QuicInfo&, const QuicInfo&) = default;
};
Result<QuicInfo> read_quic_info(std::string_view body);

// The length-prefixed stream header the client writes before the body.
std::string quic_stream_header(std::string_view path, std::uint64_t size, std::string_view token);

// What a read reply means: true when "ok" is the boolean true; otherwise the
// error by "status" (low 16 bits of a non-negative integer, else 500) and
// "error" (else "upload failed"): 401 NotSignedIn(error), 429
// MonthlyLimit("traffic", 0, 0), 507 Quota(0, 0), else Other(error).
// A reply that is not JSON counts as null.
CloudResult<bool> quic_reply_outcome(std::string_view reply);

// "host:port" or "[v6]:port"; none when the port is missing or not a number.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr);

// Fixed values of the plane's client.
struct QuicUploadSettings {
  std::size_t body_chunk = 131'072;
  std::size_t reply_limit = 65'536;
  std::chrono::milliseconds close_wait{2'000};  // for the endpoint after "done"
};

// The plane's client configuration: the project's TLS 1.3 client pinned to
// `cert_sha256` (ASCII letters lower-cased; nothing else is normalised),
// offering only "zorva-cloud/1"; BBR from a 240,000-byte window, 16 MiB
// stream and 64 MiB connection windows, keep-alive 10 s, idle 30 s.
// Error: the TLS builder's text (no QUIC initial suite included).
Result<std::shared_ptr<const transport::QuicClientConfig>> cloud_quic_client_config(std::string_view cert_sha256);

// Stores `size` bytes of `source` at `path` over the plane. true: stored (the
// label becomes "QUIC (UDP, BBR)"); false: the plane is unavailable for this
// upload (the caller goes on by HTTPS; also after a body was sent but no
// reply read); an error: a sign-in failure before any network work, or the
// server's refusal. With ZORVA_CLOUD_QUIC_DEBUG on, steps that give false
// write a "quic: …" line to standard error. Progress counts bytes the stream
// accepted; after an "ok" reply it is called once more with (size, size).
rt::Awaitable<CloudResult<bool>> cloud_quic_upload(CloudClient client, std::shared_ptr<PositionalFile> source,
                                                   std::string path, std::uint64_t size, ProgressFn progress = {},
                                                   QuicUploadSettings settings = {});

}  // namespace zorva::cloud
