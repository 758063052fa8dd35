#include <zorva/core/error_kind.hpp>
#include <zorva/core/net_failure.hpp>

#include <utility>

namespace zorva::core {
namespace {

constexpr int kByClassBase = kind_code(ErrorCode::HashMismatch);
constexpr int kNeverBase = kind_code(ErrorCode::HashMismatch, Retry::Never);
constexpr int kClasses = kErrorCodeCount;

std::optional<ErrorCode> in_range(int code, int base) {
  const int n = base - code;
  if (n < 0 || n >= kClasses) return std::nullopt;
  return static_cast<ErrorCode>(n);
}

}  // namespace

bool is_transient(ErrorCode code) {
  auto n = static_cast<std::uint8_t>(code);
  return n >= static_cast<std::uint8_t>(ErrorCode::ConnectionLost) &&
         n <= static_cast<std::uint8_t>(ErrorCode::RateLimited);
}

std::optional<ErrorCode> kind_of_code(int code) {
  if (auto k = in_range(code, kByClassBase)) return k;
  if (auto k = in_range(code, kNeverBase)) return k;
  switch (net_failure_of_code(code)) {
    case NetFailure::CannotConnect:
    case NetFailure::NotResolved: return ErrorCode::ConnectionLost;
    case NetFailure::NoReply: return ErrorCode::Timeout;
    // A storage transfer's body that broke off was of class Unknown before
    // it carried its kind, and stays so (never by the words of a key).
    case NetFailure::Secure:
    case NetFailure::CutOff: return ErrorCode::Unknown;
    case NetFailure::None: break;
  }
  if (server_refusal_of_code(code) != ServerRefusal::None) return ErrorCode::Unknown;
  return std::nullopt;
}

bool never_retried(int code) { return in_range(code, kNeverBase).has_value(); }

bool retry_can_help(const Error& error) {
  if (never_retried(error.code)) return false;
  // A reply that broke off midway: a new try goes on from what arrived.
  if (net_failure_of_code(error.code) == NetFailure::CutOff) return true;
  const std::optional<ErrorCode> kind = kind_of_code(error.code);
  if (!kind) return true;
  return is_transient(*kind) || *kind == ErrorCode::Io;
}

Error error_as(ErrorCode kind, std::string text, Retry retry) { return Error(std::move(text), kind_code(kind, retry)); }

Unexpected<Error> fail_as(ErrorCode kind, std::string text, Retry retry) {
  return {error_as(kind, std::move(text), retry)};
}

Unexpected<Error> fail_local(std::string text) { return fail_as(ErrorCode::Io, std::move(text)); }

Unexpected<Error> fail_local(std::string text, LocalFault fault) {
  Error e = error_as(ErrorCode::Io, std::move(text));
  e.local = std::move(fault);
  return {std::move(e)};
}

Unexpected<Error> fail_usage(std::string text) { return fail_as(ErrorCode::Unknown, std::move(text)); }

ErrorCode http_status_kind(long status) {
  switch (status) {
    case 401: return ErrorCode::AuthRequired;
    case 429: return ErrorCode::RateLimited;
    case 408:
    case 504: return ErrorCode::Timeout;
    case 507: return ErrorCode::PlanLimit;
    // A proxy that could not reach the server behind it, a server that
    // cannot serve now (starting, busy, in maintenance): try again later.
    case 502:
    case 503: return ErrorCode::ConnectionLost;
    default: return ErrorCode::Unknown;
  }
}

}  // namespace zorva::core
