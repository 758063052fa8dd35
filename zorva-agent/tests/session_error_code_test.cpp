#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace zorva::agent {
namespace {

using std::chrono::steady_clock;

struct Case {
  const char* text;
  ErrorCode code;
};

// One text per row of the classification table, in table order, each holding
// that row's needle (folded or not) and no needle of an earlier row.
const Case kRows[] = {
    {"chunk 3 hash mismatch", ErrorCode::HashMismatch},
    {"hash_mismatch: chunk 3", ErrorCode::HashMismatch},
    {"Root Hash differs", ErrorCode::HashMismatch},
    {"receiver reported root-hash mismatch", ErrorCode::HashMismatch},
    {"bad_manifest: chunk size", ErrorCode::BadManifest},
    {"Bad Manifest from sender", ErrorCode::BadManifest},
    {"version mismatch: peer", ErrorCode::VersionMismatch},
    {"version_mismatch", ErrorCode::VersionMismatch},
    {"upgradeRequired", ErrorCode::VersionMismatch},
    {"bad_catalog: duplicate", ErrorCode::BadCatalog},
    {"bad catalog", ErrorCode::BadCatalog},
    {"bad_selection", ErrorCode::BadSelection},
    {"Bad selection 7", ErrorCode::BadSelection},
    {"index 9 out of range", ErrorCode::OutOfRange},
    {"invalid file name: ..", ErrorCode::InvalidName},
    {"invalid frame kind 99", ErrorCode::InvalidFrame},
    {"peer error: bad_frame expected hello", ErrorCode::InvalidFrame},
    {"no files to send", ErrorCode::Empty},
    {"nothing selected", ErrorCode::Empty},
    {"too many name collisions for a.txt", ErrorCode::NameCollisions},
    {"peer fingerprint changed", ErrorCode::FingerprintChanged},
    {"io_error: disk full", ErrorCode::Io},
    {"IO error on write", ErrorCode::Io},
    {"address in use", ErrorCode::CodeInUse},
    {"plan limit reached", ErrorCode::PlanLimit},
    {"HTTP 401 Unauthorized", ErrorCode::AuthRequired},
    {"unauthorized", ErrorCode::AuthRequired},
    {"not authorized for this tag", ErrorCode::AuthRequired},
    {"not signed in", ErrorCode::AuthRequired},
    {"session expired", ErrorCode::AuthRequired},
    {"the security code was refused", ErrorCode::SasRejected},
    {"SAS not confirmed", ErrorCode::SasRejected},
    {"the SAS was not confirmed", ErrorCode::SasRejected},
    {"rate limited — try again shortly", ErrorCode::RateLimited},
    {"connect: the signalling server sent this side's own messages back", ErrorCode::Unknown},
    {"connection lost", ErrorCode::ConnectionLost},
    {"signal: connection closed", ErrorCode::ConnectionLost},
    {"Connection reset", ErrorCode::ConnectionLost},
    {"reset by peer", ErrorCode::ConnectionLost},
    {"operation aborted", ErrorCode::ConnectionLost},
    {"stream closed before peer answered", ErrorCode::ConnectionLost},
    {"HTTPS direct timed out", ErrorCode::Timeout},
    {"handshake timeout", ErrorCode::Timeout},
    {"QUIC handshake failed; peer error", ErrorCode::Quic},
    {"no incoming stream", ErrorCode::Quic},
    {"write: Broken pipe", ErrorCode::ConnectionLost},
    {"incomplete transfer: 3 files", ErrorCode::IncompleteTransfer},
    {"peer gone; peer error", ErrorCode::PeerGone},
    {"peer error: oops", ErrorCode::PeerError},
    {"control closed", ErrorCode::ControlStream},
    {"read select: eof", ErrorCode::ControlStream},
    {"read resume", ErrorCode::ControlStream},
    {"read hello", ErrorCode::ControlStream},
    {"read catalog", ErrorCode::ControlStream},
    {"send catalog", ErrorCode::ControlStream},
    {"send hello", ErrorCode::ControlStream},
    {"send resume", ErrorCode::ControlStream},
    {"send select", ErrorCode::ControlStream},
    {"signal: hub said no; early eof", ErrorCode::Signal},
    {"early eof", ErrorCode::Eof},
};

TEST(ErrorCodeTest, EveryTableRowClassifiesItsText) {
  ASSERT_EQ(std::size(kRows), 60u);
  for (const Case& c : kRows) EXPECT_EQ(classify_error(c.text), c.code) << c.text;
}

TEST(ErrorCodeTest, RowOrderAndFoldingDecide) {
  EXPECT_EQ(classify_error("quic handshake: plan limit"), ErrorCode::PlanLimit);
  EXPECT_EQ(classify_error("plan limit; rate limit"), ErrorCode::PlanLimit);
  EXPECT_EQ(classify_error("timed out then hash mismatch"), ErrorCode::HashMismatch);
  EXPECT_EQ(classify_error(""), ErrorCode::Unknown);
  EXPECT_EQ(classify_error("something odd"), ErrorCode::Unknown);
  // Only ASCII letters fold; the bytes of "É" stay as they are.
  EXPECT_EQ(classify_error("early EOF"), ErrorCode::Eof);
  EXPECT_EQ(classify_error("\xC3\x89OF"), ErrorCode::Unknown);
  EXPECT_EQ(classify_error("\xC3\x89"), ErrorCode::Unknown);
}

TEST(ErrorCodeTest, NamesNumbersAndTransientRange) {
  EXPECT_EQ(static_cast<int>(ErrorCode::HashMismatch), 0);
  EXPECT_EQ(static_cast<int>(ErrorCode::SasRejected), 15);
  EXPECT_EQ(static_cast<int>(ErrorCode::Unknown), 26);
  EXPECT_EQ(sizeof(ErrorCode), 1u);
  EXPECT_EQ(error_code_name(ErrorCode::HashMismatch), "HashMismatch");
  EXPECT_EQ(error_code_name(ErrorCode::FingerprintChanged), "FingerprintChanged");
  EXPECT_EQ(error_code_name(ErrorCode::RateLimited), "RateLimited");
  EXPECT_EQ(error_code_name(ErrorCode::Unknown), "Unknown");
  EXPECT_EQ(static_cast<int>(ErrorCode::NoPath), 27);
  EXPECT_EQ(error_code_name(ErrorCode::NoPath), "NoPath");
  // A number past the last class reads as Unknown.
  EXPECT_EQ(error_code_name(static_cast<ErrorCode>(core::kErrorCodeCount)), "Unknown");
  for (int n = 0; n < core::kErrorCodeCount; ++n) {
    auto code = static_cast<ErrorCode>(n);
    EXPECT_EQ(is_transient(code), n >= 16 && n <= 25) << error_code_name(code);
  }
}

TEST(ErrorCodeTest, RungOutcomesAndTheirCap) {
  auto t0 = steady_clock::now();
  auto o = rung_outcome(2, t0, Error("HTTPS direct timed out"), t0 + std::chrono::microseconds(2'500'900));
  EXPECT_EQ(o.rung, "https-relay");
  EXPECT_EQ(o.ms, 2500u);
  EXPECT_EQ(o.err, "Timeout");
  auto ok = rung_outcome(0, t0, std::nullopt, t0);
  EXPECT_EQ(ok.rung, "ice");
  EXPECT_EQ(ok.ms, 0u);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(rung_outcome(1, t0, std::nullopt, t0).rung, "https");
  EXPECT_EQ(rung_outcome(3, t0, Error(""), t0).err, "Unknown");

  std::vector<RungOutcome> list;
  for (int i = 0; i < 10; ++i) push_rung_outcome(list, {"ice", static_cast<std::uint64_t>(i), ""});
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.back().ms, 7u);
  EXPECT_EQ(saturating_ms(steady_clock::duration::max()),
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                steady_clock::duration::max()).count()));
  EXPECT_EQ(saturating_ms(-std::chrono::seconds(1)), 0u);
}

TEST(ErrorCodeTest, WireRevisionMismatch) {
  EXPECT_FALSE(wire_rev_mismatch_message(5, 0));
  EXPECT_FALSE(wire_rev_mismatch_message(5, 1));
  auto m = wire_rev_mismatch_message(3, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m,
            "version mismatch: the other side speaks p2p wire rev 2..3, this build speaks 1..1 — both "
            "sides must update zorva (https://zorva.example/download)");
  EXPECT_EQ(classify_error(*m), ErrorCode::VersionMismatch);
  auto zero = wire_rev_mismatch_message(0, 2);
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->find("rev 2..1,"), std::string::npos);
}

TEST(ErrorCodeTest, RetriesAndLadderEnds) {
  EXPECT_TRUE(is_retryable(Error("timed out waiting for peer")));
  EXPECT_FALSE(is_retryable(Error("timed out waiting for peer", kPermanentFailure)));
  // A usage error whose text happens to hold a transient needle.
  EXPECT_FALSE(is_retryable(Error("--code is too short for a public signaling server: have 5 chars, need at least 26",
                                  kPermanentFailure)));
  EXPECT_TRUE(is_retryable(Error("signal dial: connection refused", 2)));
  EXPECT_FALSE(is_retryable(Error("peer error: sas_rejected the receiver did not confirm the security code (SAS not "
                                  "confirmed)")));
  // A hosted batch ended by a file changed at the sender: the host waits
  // for the receiver's next dial.
  EXPECT_TRUE(is_retryable(Error(std::string(texts::kHostedSourceChanged))));
  for (auto c : {ErrorCode::VersionMismatch, ErrorCode::SasRejected, ErrorCode::FingerprintChanged})
    EXPECT_TRUE(ends_ladder(c)) << error_code_name(c);
  // The marks that end a ladder, a host or a reconnect at once, whatever
  // the class: a peer's refusal, a local failure, a class never tried again.
  const struct {
    Error e;
    bool marked;
  } marks[] = {
      {Error("x", kPermanentFailure), true},
      {Error("x", kLocalFailure), true},
      {core::error_as(ErrorCode::Unknown, "turn:quic.test:92038 refused", core::Retry::Never), true},
      {core::error_as(ErrorCode::Signal, "signal dial: bad url", core::Retry::Never), true},
      {core::error_as(ErrorCode::Timeout, "timed out", core::Retry::Never), true},
      {core::error_as(ErrorCode::Timeout, "timed out"), false},
      {Error("timed out waiting for peer", kPeerNeverCame), false},
      {Error("connection lost"), false},
      // The ends of a run whose peer went away or had ended before: their
      // class is their mark's, whatever a caller words them as.
      {Error("connection lost: @bob went away", kPeerDidNotComeBack), true},
      {Error("incomplete transfer: the sender stopped sharing", kPeerStopped), true},
      {Error("quic: @bob ended the transfer of this offer", kPeerEndedEarlier), true},
  };
  EXPECT_EQ(error_class(Error("connection lost: @bob went away", kPeerDidNotComeBack)), ErrorCode::PeerGone);
  EXPECT_EQ(error_class(Error("quic: @bob ended the transfer of this offer", kPeerEndedEarlier)), ErrorCode::Timeout);
  for (const auto& m : marks) {
    EXPECT_EQ(marked_never_again(m.e), m.marked) << m.e.text << " " << m.e.code;
    if (m.marked) EXPECT_FALSE(is_retryable(m.e)) << m.e.text;
  }
  EXPECT_TRUE(marked_never_again(never_again(Error("connection lost"))));
  EXPECT_TRUE(marked_never_again(route_refused("no TURN server is usable")));
  EXPECT_EQ(error_class(route_refused("version_mismatch quic timeout")), ErrorCode::NoPath);
  for (auto c : {ErrorCode::Timeout, ErrorCode::Quic, ErrorCode::CodeInUse, ErrorCode::Unknown, ErrorCode::Io})
    EXPECT_FALSE(ends_ladder(c)) << error_code_name(c);
}

// A failure of the destination is read by its own words, never by the
// folders its path runs through: the same failure in folders named with the
// words of transport failures stays what it is, and is never tried again.
TEST(ErrorCodeTest, ADestinationFailureIsReadByItsWordsNotByItsPath) {
  // @P: the file's destination path; @F: the folder's name alone.
  const Case failures[] = {
      {"create partial: refusing to follow a symlink in the destination: @P.zorva", ErrorCode::Io},
      {"resume load: refusing to follow a symlink in the destination: @P.zorva-resume", ErrorCode::Io},
      {"create partial: refusing to open a named pipe in the destination: @P.zorva", ErrorCode::Io},
      {"create partial: refusing to open a folder in the destination: @P.zorva", ErrorCode::Io},
      {"io_error: journal mark 3: refusing to follow a symlink in the destination: @P.zorva-resume.tmp",
       ErrorCode::Io},
      {"finalize: the partial file was deleted while it arrived: @P.zorva", ErrorCode::Io},
      {"create dir @P: Operation not permitted", ErrorCode::Io},
      {"stat dir @P: Permission denied", ErrorCode::Io},
      // A link or file in the way of a folder of the sender's names it by
      // the sender's component; the sender hears the same words.
      {"bad_manifest: refusing to follow a symlink in the destination: @F", ErrorCode::BadManifest},
      {"bad_manifest: destination component exists and is not a directory: @F", ErrorCode::BadManifest},
      {"peer error: bad_manifest refusing to follow a symlink in the destination: @F", ErrorCode::BadManifest},
  };
  for (const char* folder : {"plain", "quic", "Quick notes", "geoffrey", "signal", "timeout"}) {
    const std::string path = std::string("/home/me/") + folder + "/big.bin";
    for (const Case& f : failures) {
      std::string text = f.text;
      if (auto at = text.find("@P"); at != std::string::npos) text.replace(at, 2, path);
      if (auto at = text.find("@F"); at != std::string::npos) text.replace(at, 2, folder);
      EXPECT_EQ(classify_error(text), f.code) << text;
      EXPECT_FALSE(is_retryable(Error(text))) << text;
      EXPECT_FALSE(is_retryable(Error(text, kLocalFailure))) << text;
    }
  }
  // The system's words for a cause of this machine's disk may read like a
  // transport's: the kind of the failure decides, not its text.
  for (const char* text : {"create partial: Connection timed out", "sync: Input/output error",
                           "finalize: No space left on device", "resume load: Stale file handle"}) {
    const Error local(text, kLocalFailure);
    EXPECT_EQ(error_class(local), ErrorCode::Io) << text;
    EXPECT_FALSE(is_retryable(local)) << text;
  }
  EXPECT_EQ(error_class(Error("create partial: Connection timed out")), ErrorCode::Timeout);
  // Transport failures keep their class and are tried again.
  const std::pair<const char*, ErrorCode> transient[] = {
      {"connection lost: all bonded subflows dropped before completion", ErrorCode::ConnectionLost},
      {"timed out waiting for peer", ErrorCode::Timeout},
      {"connect: quic handshake failed", ErrorCode::Quic},
      {"signal: connection closed", ErrorCode::ConnectionLost},
      {"read catalog: early eof", ErrorCode::ControlStream},
  };
  for (const auto& [text, code] : transient) {
    EXPECT_EQ(error_class(Error(text)), code) << text;
    EXPECT_TRUE(is_retryable(Error(text))) << text;
  }
}

// A failure made on this machine carries its class from where it was made:
// the same failure under names that hold a classifier's words keeps one
// class, one retry rule, through every context put in front of it.
TEST(ErrorCodeTest, AFailureMadeHereKeepsItsClassWhateverItsTextNames) {
  using core::ErrorCode;
  using core::Retry;
  struct Made {
    const char* text;  // @N: the name
    int code;
    ErrorCode cls;
    bool retried;
  };
  const int net_down = core::net_failure_code(core::NetFailure::CannotConnect);
  const int net_silent = core::net_failure_code(core::NetFailure::NoReply);
  const Made made[] = {
      {"MISSING/@N.bin: No such file or directory", core::kind_code(ErrorCode::Io), ErrorCode::Io, false},
      {"manifest /home/me/@N/b.bin: Permission denied", core::kind_code(ErrorCode::Io), ErrorCode::Io, false},
      {"no integration named '@N' (see `zorva s3 ls`)", core::kind_code(ErrorCode::Unknown), ErrorCode::Unknown,
       false},
      {"unknown setting 'no@N'. Valid keys:\n  cloud_quic", core::kind_code(ErrorCode::Unknown), ErrorCode::Unknown,
       false},
      {"s3 GET missing-@N.bin: 404 NoSuchKey: The specified key does not exist.", core::kind_code(ErrorCode::Unknown),
       ErrorCode::Unknown, false},
      {"401: not signed in (@N)", core::kind_code(core::http_status_kind(401)), ErrorCode::AuthRequired, false},
      {"429: slow down (@N)", core::kind_code(core::http_status_kind(429)), ErrorCode::RateLimited, true},
      {"s3 GET @N.bin: Failed to connect to 127.0.0.1 port 9", net_down, ErrorCode::ConnectionLost, true},
      {"s3 GET @N.bin: Operation too slow", net_silent, ErrorCode::Timeout, true},
      {"signal dial: bad url: ws://@N:86537/ws", core::kind_code(ErrorCode::Signal, Retry::Never), ErrorCode::Signal,
       false},
      {"incomplete transfer: the source changed during the transfer \xe2\x80\x94 1 file(s) not delivered: @N.bin",
       core::kind_code(ErrorCode::IncompleteTransfer, Retry::Never), ErrorCode::IncompleteTransfer, false},
  };
  for (const char* name : {"plain", "quic-notes", "relay-timeout", "version_mismatch", "signal eof", "peer gone",
                           "hash mismatch"}) {
    for (const Made& m : made) {
      std::string text = m.text;
      for (auto at = text.find("@N"); at != std::string::npos; at = text.find("@N")) text.replace(at, 2, name);
      const Error e(text, m.code);
      for (const Error& seen : {e, e.with_context("batch stopped at job 1"), wrap_connect_error(Result<int>(
                                                                                 unexpected(e))).error()}) {
        EXPECT_EQ(error_class(seen), m.cls) << seen.text;
        EXPECT_EQ(is_retryable(seen), m.retried) << seen.text;
        // Made permanent, it keeps its class and is never tried again.
        EXPECT_EQ(error_class(never_again(seen)), m.cls) << seen.text;
        EXPECT_FALSE(is_retryable(never_again(seen))) << seen.text;
      }
    }
  }
  // A failure without a class of its own is marked, and classed by its words.
  const Error told = never_again(Error("peer error: bad_catalog the catalog does not parse"));
  EXPECT_EQ(told.code, kPermanentFailure);
  EXPECT_EQ(error_class(told), ErrorCode::BadCatalog);
  EXPECT_EQ(never_again(Error("create partial: x", kLocalFailure)).code, kLocalFailure);
}

// Datagrams that got stuck end the attempt as a lost link, however the
// side learns of it: the receiver that found them stuck (the file's failure
// carries the kind), its sender told by ProtoError or by the end code of the
// receiver's close. Both ends then try again, and the next attempt goes over
// streams. The words alone never make that kind.
TEST(ErrorCodeTest, StuckDatagramsEndTheAttemptAsALostLink) {
  const std::string said = "forward error correction made no progress on this path for 5s; the transfer goes on "
                           "over streams";
  const std::string body = signal::proto_error_to_json("fec_stalled", said);
  const Error seen[] = {
      Error("fec_stalled: " + said, kDatagramsStalled),
      peer_said_error(body),
      peer_end_error(LinkEnd::DatagramsStalled, false, "fec_stalled: " + said, Error("fec send: closed by peer")),
  };
  for (const Error& e : seen) {
    EXPECT_EQ(e.code, kDatagramsStalled) << e.text;
    EXPECT_EQ(error_class(e), ErrorCode::ConnectionLost) << e.text;
    EXPECT_TRUE(is_retryable(e)) << e.text;
  }
  EXPECT_EQ(link_end_of_code(link_end_code(LinkEnd::DatagramsStalled)), LinkEnd::DatagramsStalled);
  // Another refusal by ProtoError stays the peer's own.
  EXPECT_EQ(peer_said_error(signal::proto_error_to_json("io_error", said)).code, kPeerSaid);
  EXPECT_FALSE(is_retryable(Error("io_error: write chunk 3: No space left on device")));
}

// A name a text quotes is never read as its words; apostrophes inside words
// are not quotes.
TEST(ErrorCodeTest, AQuotedNameIsNeverRead) {
  const Case cases[] = {
      {"no integration named 'relay-timeout' (see `zorva s3 ls`)", ErrorCode::Unknown},
      {"'quic-notes' already exists (3 B). Re-run with --force to overwrite.", ErrorCode::Unknown},
      {"\"peer gone.bin\" (2.0 GB) exceeds your free plan limit (1.0 GB)", ErrorCode::PlanLimit},
      {"cannot offer 'Quick notes/timeout': it has no file name", ErrorCode::Unknown},
      {"the receiver's connection lost", ErrorCode::ConnectionLost},
      {"peer error: io_error the sender's files can't be read", ErrorCode::Io},
      {"unknown 'signal eof': timed out", ErrorCode::Timeout},
      {"an unclosed 'quote then timeout", ErrorCode::Timeout},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_error(c.text), c.code) << c.text;
}

TEST(ErrorCodeTest, ConnectPrefix) {
  Result<int> ok = 3;
  EXPECT_EQ(*wrap_connect_error(ok), 3);
  Result<int> bad = fail("ice: no pair");
  auto w = wrap_connect_error(bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "connect: ice: no pair");
}

TEST(PeerRefusalTest, TheRefusalInThePeersOwnWords) {
  struct Case {
    const char* error;
    const char* reason;
  };
  const Case cases[] = {
      {"peer error: sas_rejected the sender did not confirm the security code (SAS not confirmed)",
       "the sender did not confirm the security code (SAS not confirmed)"},
      {"peer error: bad_catalog catalog rejected", "catalog rejected"},
      {"peer error", "peer error"},
      {"peer error: lonely", "peer error: lonely"},
      {"closed by peer: 0 (the receiver did not confirm the security code (SAS not confirmed))",
       "the receiver did not confirm the security code (SAS not confirmed)"},
      {"closed by peer: 0", "closed by peer: 0"},
      {"expected Catalog", "expected Catalog"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_reason(c.error), c.reason) << c.error;
}

// The kind of a host's refusal, for its text in the user's words: the code
// of its ProtoError where it named one (whatever its words hold), else the
// class of what its close said; none for a refusal of no known kind.
TEST(PeerRefusalTest, TheKindOfARefusalFromItsCode) {
  struct Case {
    Error error;
    const char* key;
  };
  const Case cases[] = {
      {Error("peer error: io_error the sender cannot read the files it offers (io error)"),
       "client.refusal_cannot_read"},
      // The code decides, not the words: a host's words may say anything.
      {Error("peer error: io_error plan limit hash mismatch"), "client.refusal_cannot_read"},
      {Error("peer error: bad_catalog file exceeds this account's plan limit"), "client.refusal_offer_unfit"},
      {Error("peer error: bad_catalog no files to send"), "client.refusal_offer_unfit"},
      {Error("peer error: bad_frame the sender could not read the receiver's selection (its Select frame is "
             "malformed)"),
       "client.refusal_request_unread"},
      {Error("peer error: fingerprint_changed peer fingerprint changed: this sender is bound to the receiver it "
             "first confirmed"),
       "client.refusal_other_receiver"},
      // A close that carried only the host's reason: its words, classed.
      {Error("the sender cannot read the files it offers (io error)"), "client.refusal_cannot_read"},
      {core::error_as(ErrorCode::FingerprintChanged, "peer fingerprint changed", core::Retry::Never),
       "client.refusal_other_receiver"},
      {Error("peer error: paused paused by client"), ""},
      {Error("peer error: lonely"), ""},
      {Error("refused"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_reason_key(c.error), c.key) << c.error.text;
}

}  // namespace
}  // namespace zorva::agent
