/*
 * Checks that an error's integer code carries its class, and that this code decides whether a new
 * try is offered. Errors are built by the library's helpers or from a network failure or server
 * refusal, and their codes are then read back through kind_of_code, never_retried and the refusal
 * lookups. The later tests go from HTTP status to class, and from there to is_transient and
 * retry_can_help. The tests share no state and can run in any order.
 */
#include <zorva/core/error_kind.hpp>
#include <zorva/core/net_failure.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace zorva::core {
namespace {

TEST(ErrorKind, EveryClassGoesWithItsCodeAndThroughAContext) {
  for (int n = 0; n < kErrorCodeCount; ++n) {
    const auto kind = static_cast<ErrorCode>(n);
    // The class and the mark against retrying travel in one number, so the same class must come
    // back with the mark and without it.
    for (const Retry retry : {Retry::ByClass, Retry::Never}) {
      const Error e = error_as(kind, "no integration named 'quic-notes'", retry);
      EXPECT_EQ(kind_of_code(e.code), kind) << n;
      EXPECT_EQ(never_retried(e.code), retry == Retry::Never) << n;
      // Each with_context puts its words and ": " in front, so the context added last is read
      // first. The code must come through both layers, since callers decide by it and not by the
      // text.
      const Error wrapped = e.with_context("s3 list").with_context("batch stopped at job 2");
      EXPECT_EQ(kind_of_code(wrapped.code), kind) << n;
      EXPECT_EQ(wrapped.text, "batch stopped at job 2: s3 list: no integration named 'quic-notes'");
    }
  }
  EXPECT_EQ(kind_of_code(fail_local("read a: Permission denied").error.code), ErrorCode::Io);
  EXPECT_EQ(kind_of_code(fail_usage("unknown setting 'x'").error.code), ErrorCode::Unknown);
}

// No class is a different answer from ErrorCode::Unknown: the bare number 404 gives none, while
// http_status_kind(404) gives Unknown.
TEST(ErrorKind, OtherCodesCarryNoClassButANetworkFailuresKind) {
  // errno values, HTTP statuses, the transfer engine's own marks (-1, -3) and other numbers.
  for (int code : {0, ENOENT, EACCES, ESTALE, 409, 404, -1, -2, -3, -999, -1200, 7100, 7106})
    EXPECT_FALSE(kind_of_code(code)) << code;
  // Zero and the negative codes must not read as marked, and neither must a class or network code
  // made without Retry::Never.
  for (int code : {0, -1, -2, kind_code(ErrorCode::Timeout), net_failure_code(NetFailure::NoReply)})
    EXPECT_FALSE(never_retried(code)) << code;
  // Secure and CutOff share the class Unknown, yet the retry table below expects false for the
  // first and true for the second. The class alone therefore cannot settle a retry; the kind of
  // network failure counts too.
  const std::pair<NetFailure, ErrorCode> net[] = {
      {NetFailure::CannotConnect, ErrorCode::ConnectionLost},
      {NetFailure::NotResolved, ErrorCode::ConnectionLost},
      {NetFailure::NoReply, ErrorCode::Timeout},
      {NetFailure::Secure, ErrorCode::Unknown},
      {NetFailure::CutOff, ErrorCode::Unknown},
  };
  for (const auto& [kind, cls] : net) EXPECT_EQ(kind_of_code(net_failure_code(kind)), cls);
  // A server's refusal of a known kind: class Unknown, as the statuses it
  // comes with; no network failure, never a mark of "never again".
  const std::pair<ServerRefusal, const char*> refusals[] = {
      {ServerRefusal::WrongKeys, "neterr.wrong_keys"},
      {ServerRefusal::AccessDenied, "neterr.access_denied"},
      {ServerRefusal::NoSuchBucket, "neterr.no_such_bucket"},
  };
  for (const auto& [refusal, key] : refusals) {
    // The refusal must come back from its code while the network lookup finds None in it, so the
    // two sets of numbers may not overlap.
    const int code = server_refusal_code(refusal);
    EXPECT_EQ(kind_of_code(code), ErrorCode::Unknown) << key;
    EXPECT_FALSE(never_retried(code)) << key;
    EXPECT_EQ(net_failure_of_code(code), NetFailure::None) << key;
    EXPECT_EQ(server_refusal_of_code(code), refusal) << key;
    EXPECT_EQ(server_refusal_key(refusal), key);
  }
  EXPECT_EQ(server_refusal_code(ServerRefusal::None), 0);
  EXPECT_TRUE(server_refusal_key(ServerRefusal::None).empty());
  // A bare 403 is not AccessDenied: a refusal is recognised only by its own code, not by the HTTP
  // status or the class Unknown.
  for (int code : {0, 7100, 7101, 7200, 7204, 403, kind_code(ErrorCode::Unknown), net_failure_code(NetFailure::Secure)})
    EXPECT_EQ(server_refusal_of_code(code), ServerRefusal::None) << code;
}

TEST(ErrorKind, AServersReplyIsClassedByItsStatusAlone) {
  // The 5xx statuses are classed one by one: 502 and 503 are ConnectionLost, 504 is Timeout, 507
  // is PlanLimit, and 500, 501 and 505 stay Unknown. A rule for the whole range would fail here.
  const std::pair<long, ErrorCode> table[] = {
      {401, ErrorCode::AuthRequired}, {429, ErrorCode::RateLimited}, {408, ErrorCode::Timeout},
      {504, ErrorCode::Timeout},      {507, ErrorCode::PlanLimit},   {400, ErrorCode::Unknown},
      {403, ErrorCode::Unknown},      {404, ErrorCode::Unknown},     {409, ErrorCode::Unknown},
      {500, ErrorCode::Unknown},      {0, ErrorCode::Unknown},       {501, ErrorCode::Unknown},
      // "Try again later": a gateway that lost its server, a server that cannot serve now.
      {502, ErrorCode::ConnectionLost}, {503, ErrorCode::ConnectionLost}, {505, ErrorCode::Unknown},
  };
  for (const auto& [status, cls] : table) EXPECT_EQ(http_status_kind(status), cls) << status;
  EXPECT_TRUE(is_transient(http_status_kind(502)));
  EXPECT_TRUE(is_transient(http_status_kind(503)));
  for (auto c : {ErrorCode::ConnectionLost, ErrorCode::Timeout, ErrorCode::RateLimited, ErrorCode::Signal})
    EXPECT_TRUE(is_transient(c));
  // Io is not transient, although retry_can_help accepts a local failure. The two functions answer
  // different questions and cannot stand in for each other.
  for (auto c : {ErrorCode::Io, ErrorCode::Unknown, ErrorCode::AuthRequired, ErrorCode::PlanLimit})
    EXPECT_FALSE(is_transient(c));
}

// Retry is offered by a failure's class, never by its words: a passing
// fault of the network or the server and a local one the user can mend,
// not a refusal that a new try meets again.
TEST(ErrorKind, RetryCanHelpOnlyWhereANewTryMeetsSomethingElse) {
  // The 403 row has "timeout" in its text to prove that words are not consulted. Retry::Never
  // outweighs ConnectionLost, which would otherwise allow a new try, and a code with no class,
  // such as ENOENT, allows one.
  const struct {
    const char* what;
    Error error;
    bool helps;
  } table[] = {
      {"404 of a missing object", error_as(http_status_kind(404), "head gone.bin: 404 Not Found"), false},
      {"403", error_as(http_status_kind(403), "get a.bin: 403 Forbidden (timeout)"), false},
      {"401", error_as(http_status_kind(401), "get a.bin: 401"), false},
      {"a full plan", error_as(http_status_kind(507), "quota"), false},
      {"a bucket that is not there", Error("NoSuchBucket", server_refusal_code(ServerRefusal::NoSuchBucket)), false},
      {"a failure made never to be retried", error_as(ErrorCode::ConnectionLost, "x", Retry::Never), false},
      {"TLS", Error("handshake", net_failure_code(NetFailure::Secure)), false},
      {"503", error_as(http_status_kind(503), "get a.bin: 503 Slow Down"), true},
      {"429", error_as(http_status_kind(429), "get a.bin: 429"), true},
      {"a store that cannot be reached", Error("connect", net_failure_code(NetFailure::CannotConnect)), true},
      {"a store that stopped answering", Error("stalled", net_failure_code(NetFailure::NoReply)), true},
      {"a reply cut off midway", Error("body ended early", net_failure_code(NetFailure::CutOff)), true},
      {"a local folder that cannot be written", fail_local("write a.bin: No space left on device").error, true},
      {"a failure with no class", Error("something else", ENOENT), true},
  };
  for (const auto& c : table) EXPECT_EQ(retry_can_help(c.error), c.helps) << c.what;
}

}  // namespace
}  // namespace zorva::core
