// The classes of failure every program reacts to (try again, end, ask the
// user to update), and the failures that carry their class from where they
// are made. A failure's text names the user's files, folders, object keys,
// integrations and settings: its class is never read from those words. Only
// what a peer or a transport sends is classed by its text (the transfer
// engine's `classify_error`).
#pragma once

#include <zorva/core/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zorva::core {

// Stored in one byte; the numbers are part of the wire and event formats.
enum class ErrorCode : std::uint8_t {
  HashMismatch = 0,
  BadManifest = 1,
  VersionMismatch = 2,
  BadCatalog = 3,
  BadSelection = 4,
  OutOfRange = 5,
  InvalidName = 6,
  InvalidFrame = 7,
  Empty = 8,
  NameCollisions = 9,
  FingerprintChanged = 10,
  Io = 11,
  CodeInUse = 12,
  PlanLimit = 13,
  AuthRequired = 14,
  SasRejected = 15,
  ConnectionLost = 16,
  Timeout = 17,
  Quic = 18,
  PeerError = 19,
  PeerGone = 20,
  IncompleteTransfer = 21,
  ControlStream = 22,
  Signal = 23,
  Eof = 24,
  RateLimited = 25,
  Unknown = 26,
  // No path between the two sides is one that their settings, and the
  // hub's, allow (their forced transports share none, a forced relay on a
  // hub that relays nothing, a forced TURN relay with no usable server or
  // no path through it): no attempt mends it until a setting changes.
  NoPath = 27,
};
// The number of classes (every code below it is one).
inline constexpr int kErrorCodeCount = 28;

// True exactly for ConnectionLost..RateLimited: the codes a reconnect driver
// retries. Every other code ends the transfer.
bool is_transient(ErrorCode code);

// Whether a failure made with its class may be tried again: as its class
// says, or never (an address or setting that no new attempt can mend,
// whatever the class of its kind of failure).
enum class Retry : std::uint8_t { ByClass, Never };

// The `Error::code` of a failure whose class is known where it is made: a
// file or folder of this machine (Io), what the user gave (an argument, a
// setting, a name that names no integration, share or offer: Unknown), a
// server's reply (`http_status_kind`). The class goes with the failure
// whatever its text holds, through every context put in front of the text.
// These codes lie in -1199..-1000 (-1000 - class as its class says, -1100 -
// class never); no other code of the system falls there.
constexpr int kind_code(ErrorCode kind, Retry retry = Retry::ByClass) {
  return (retry == Retry::Never ? -1100 : -1000) - static_cast<int>(kind);
}

// The class an error's code carries: that of a kind code, or that of a
// network failure of a request (`net_failure_code`): a server that cannot
// be reached or whose name does not resolve is ConnectionLost, one that
// does not answer in time Timeout, a failed TLS handshake or certificate
// check Unknown; a server's refusal of a known kind (`server_refusal_code`)
// Unknown. Nothing for every other code.
std::optional<ErrorCode> kind_of_code(int code);

// Whether the code is a kind code made with `Retry::Never`.
bool never_retried(int code);

// Whether running a failed job again (a user's Retry) can mend `error`, by
// its class alone: a passing fault of a network or a server (the transient
// classes, a reply that broke off midway), or a local file or folder the
// user can mend (Io); never a
// refusal that no new try changes (a missing object, a refused key: class
// Unknown, AuthRequired, PlanLimit, …) nor a failure made `Retry::Never`.
// A failure made without a class is not known to be vain: true.
bool retry_can_help(const Error& error);

// The error `text` with the class `kind`.
Error error_as(ErrorCode kind, std::string text, Retry retry = Retry::ByClass);
Unexpected<Error> fail_as(ErrorCode kind, std::string text, Retry retry = Retry::ByClass);
// A failure of a file or folder of this machine: class Io; with the fault
// that made it, which the error keeps (`Error::local`).
Unexpected<Error> fail_local(std::string text);
Unexpected<Error> fail_local(std::string text, LocalFault fault);
// A failure of what the user gave (an argument, a setting, a name that names
// nothing): class Unknown.
Unexpected<Error> fail_usage(std::string text);

// The class of a server's error reply by its status alone (never by the
// words of its body or the address asked): 401 AuthRequired, 429
// RateLimited, 408 and 504 Timeout, 502 and 503 (a gateway that lost its
// server, a server that cannot serve now) ConnectionLost, 507 (storage
// full) PlanLimit; every other status Unknown.
ErrorCode http_status_kind(long status);

}  // namespace zorva::core
