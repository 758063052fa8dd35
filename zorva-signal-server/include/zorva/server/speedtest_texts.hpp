// The fixed texts of the speed-test service and the cloud QUIC plane: the
// refusals clients read on every plane, start lines, and log event names.
#pragma once

namespace zorva::server::speedtest::texts {

// Refusals shared by the HTTP, TCP+TLS and QUIC planes.
inline constexpr const char* kTooManyStreams = "too many speedtest streams from this address";
inline constexpr const char* kBudgetSpent = "speedtest daily budget spent";
inline constexpr const char* kMissingOp = "missing op";
// "unknown speedtest op '<op>'".
inline constexpr const char* kUnknownOpPrefix = "unknown speedtest op '";
inline constexpr const char* kUnknownOpSuffix = "'";

// The speed-test information route.
inline constexpr const char* kDefaultName = "zorva server";
inline constexpr const char* kTcpAlpn = "zorva-st/1";

// The TCP+TLS plane's operator lines.
inline constexpr const char* kTcpTlsPrefix = "zorva-signal: speedtest tcp: tls: ";
inline constexpr const char* kTcpBindPrefix = "zorva-signal: speedtest tcp: bind ";
inline constexpr const char* kTcpRegisterPrefix = "zorva-signal: speedtest tcp: ";

// The cloud QUIC stream protocol: replies.
inline constexpr const char* kBadHeaderLength = "bad header length";
inline constexpr const char* kMissingUploadFields = "missing token/path/size";
inline constexpr const char* kCloudNotConfigured = "cloud storage is not configured";
inline constexpr const char* kTokenNoSubject = "token has no subject";
inline constexpr const char* kInvalidTokenPrefix = "invalid token: ";
// Its log reasons (the text after the prefix is the transport's or parser's).
inline constexpr const char* kHeaderLenTimeout = "header len: timeout";
inline constexpr const char* kHeaderLenPrefix = "header len: ";
inline constexpr const char* kHeaderTimeout = "header: timeout";
inline constexpr const char* kHeaderPrefix = "header: ";
inline constexpr const char* kHeaderJsonPrefix = "header json: ";
inline constexpr const char* kReplyPrefix = "reply: ";
inline constexpr const char* kFinishPrefix = "finish: ";
inline constexpr const char* kReadPrefix = "read: ";

// Log events.
// The target of the QUIC plane's events.
inline constexpr const char* kQuicLogTarget = "zorva_signal_server::cloud_quic";
inline constexpr const char* kEvStreamErr = "cloud_quic_stream_err";
inline constexpr const char* kEvHandshake = "cloud_quic_handshake";
inline constexpr const char* kEvUploadQuic = "cloud_upload_quic";

}  // namespace zorva::server::speedtest::texts
