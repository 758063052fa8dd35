// A side that ends a link on purpose closes it with a code and its words:
// what a side reads of its peer's close, and what it goes on with.
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace zorva::agent {
namespace {

// A link whose peer's close is given (or none), that records this side's.
class ClosedConn final : public transport::PeerConn {
 public:
  ClosedConn(std::optional<std::uint32_t> code, std::optional<std::string> reason)
      : code_(code), reason_(std::move(reason)) {}
  rt::Awaitable<Result<transport::BiStream>> open_bi() override { co_return fail("closed"); }
  rt::Awaitable<Result<transport::BiStream>> accept_bi() override { co_return fail("closed"); }
  rt::Awaitable<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override { co_return fail("closed"); }
  rt::Awaitable<Result<std::unique_ptr<transport::PeerRecv>>> accept_uni() override { co_return fail("closed"); }
  rt::Awaitable<void> closed() override { co_return; }
  void close(std::uint32_t code, transport::ByteSpan reason) override {
    own_code = code;
    own_reason.assign(reinterpret_cast<const char*>(reason.data()), reason.size());
  }
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<std::uint8_t, 32>> export_keying_material() override { return fail("none"); }
  std::optional<std::string> peer_close_reason() const override { return reason_; }
  std::optional<std::uint32_t> peer_close_code() const override { return code_; }

  std::optional<std::uint32_t> own_code;
  std::string own_reason;

 private:
  std::optional<std::uint32_t> code_;
  std::optional<std::string> reason_;
};

// The codes are wire format, and each goes with words a person (or a peer
// that reads no code) understands.
TEST(LinkEnd, EachEndClosesWithItsCodeAndWords) {
  struct Case {
    LinkEnd end;
    std::uint32_t code;
    const char* words;
  } cases[] = {
      {LinkEnd::SenderStopped, 1, "the sender stopped sharing"},
      {LinkEnd::ReceiverStopped, 2, "the receiver stopped receiving"},
      {LinkEnd::SasRejected, 3, "SAS not confirmed"},
      {LinkEnd::FingerprintChanged, 4, "peer fingerprint changed"},
      {LinkEnd::SourceChanged, 5,
       "connection closed: a file changed at the sender while it was sent; the receiver dials again for the rest"},
      {LinkEnd::Refused, 6, "refused"},
      {LinkEnd::Failed, 7, "transfer failed"},
      {LinkEnd::Done, 8, "done"},
      {LinkEnd::TakenOver, 9, "the receiver takes these files through another transfer of the same files"},
      {LinkEnd::DatagramsStalled, 10,
       "forward error correction made no progress on this path; the transfer goes on over streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ClosedConn conn(std::nullopt, std::nullopt);
    close_link_with(conn, c.end);
    EXPECT_EQ(conn.own_code, std::optional<std::uint32_t>(c.code));
    EXPECT_EQ(conn.own_reason, c.words);
    EXPECT_EQ(link_end_of_code(c.code), std::optional<LinkEnd>(c.end));
  }
  // A refusal's own message goes in place of the end's words.
  ClosedConn conn(std::nullopt, std::nullopt);
  close_link_with(conn, refusal_end("io_error"), "the sender cannot read the files it offers (io error)");
  EXPECT_EQ(conn.own_code, std::optional<std::uint32_t>(6));
  EXPECT_EQ(conn.own_reason, "the sender cannot read the files it offers (io error)");
  EXPECT_EQ(refusal_end("sas_rejected"), LinkEnd::SasRejected);
  EXPECT_EQ(refusal_end("fingerprint_changed"), LinkEnd::FingerprintChanged);
  EXPECT_EQ(link_end_of_code(0), std::optional<LinkEnd>(LinkEnd::None));
  EXPECT_EQ(link_end_of_code(11), std::nullopt);
}

// The owner of a run ends its links from outside: the one standing closes
// with the end's code and words, and every later link of the run closes as
// soon as it stands; one the run has let go of is left alone.
TEST(LinkEnd, ALiveLinkEndedFromOutsideClosesThisAndEveryLaterLink) {
  const auto words = std::string(link_end_reason(LinkEnd::TakenOver));
  LiveLink slot;
  auto gone = std::make_shared<ClosedConn>(std::nullopt, std::nullopt);
  slot.set(gone);
  slot.clear();
  auto standing = std::make_shared<ClosedConn>(std::nullopt, std::nullopt);
  slot.set(standing);
  EXPECT_EQ(standing->own_code, std::nullopt);
  slot.end(LinkEnd::TakenOver);
  EXPECT_EQ(gone->own_code, std::nullopt);
  EXPECT_EQ(standing->own_code, std::optional<std::uint32_t>(9));
  EXPECT_EQ(standing->own_reason, words);
  slot.clear();
  auto later = std::make_shared<ClosedConn>(std::nullopt, std::nullopt);
  slot.set(later);
  EXPECT_EQ(later->own_code, std::optional<std::uint32_t>(9));
  EXPECT_EQ(later->own_reason, words);
}

// The code decides, whatever the words say; a close with code 0 (an older
// build, or a peer of the protocol that sends no code) is read by the words
// such peers send, and by nothing else.
TEST(LinkEnd, ThePeersEndIsItsCodeOrElseTheWordsOlderBuildsSent) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> code;
    std::optional<std::string> reason;
    std::optional<LinkEnd> end;
  } cases[] = {
      {"link standing", std::nullopt, std::nullopt, std::nullopt},
      {"coded, other words", 1, "der Sender hat die Freigabe beendet", LinkEnd::SenderStopped},
      {"coded, no words", 5, std::nullopt, LinkEnd::SourceChanged},
      {"coded receiver stop with the sender's words", 2, "the sender stopped sharing", LinkEnd::ReceiverStopped},
      {"unknown code", 4000, "the sender stopped sharing", std::nullopt},
      {"older sender stop", 0, "the sender stopped sharing", LinkEnd::SenderStopped},
      {"older receiver stop", 0, "the receiver stopped receiving", LinkEnd::ReceiverStopped},
      {"older source change", 0,
       "connection closed: a file changed at the sender while it was sent; the receiver dials again for the rest",
       LinkEnd::SourceChanged},
      {"older words, changed case", 0, "The sender stopped sharing", std::nullopt},
      {"uncoded security code refused", 0, "SAS not confirmed", LinkEnd::SasRejected},
      {"uncoded failure", 0, "transfer failed", LinkEnd::Failed},
      {"uncoded refusal, changed case", 0, "SAS Not Confirmed", std::nullopt},
      {"uncoded end of a session", 0, "bye", std::nullopt},
      {"older other words", 0, "refused", std::nullopt},
      {"closed with no code or words", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClosedConn conn(c.code, c.reason);
    EXPECT_EQ(peer_link_end(conn), c.end);
  }
}

// What a side goes on with once its peer ended the link: the peer's
// reason, with the class of that end and whether another attempt follows.
TEST(LinkEnd, TheFailureARunGoesOnWithNamesThePeersEnd) {
  const Error lost("connection lost: link closed");
  // Read from the peer's ProtoError, as the sessions make it.
  const Error told("peer error: sas_rejected the sender did not confirm the security code (SAS not confirmed)",
                   kPeerSaid);
  struct Case {
    const char* name;
    LinkEnd end;
    bool receiver;
    const char* reason;
    Error failed;
    const char* text;
    ErrorCode kind;
    bool retried;
  } cases[] = {
      {"host stopped", LinkEnd::SenderStopped, true, "whatever it said", lost,
       "incomplete transfer: the sender stopped sharing before every file arrived (its program was stopped) \xe2\x80\x94 "
       "what arrived is kept: start both sides again with the same code to go on, and the receiver resumes from what "
       "it has",
       ErrorCode::IncompleteTransfer, false},
      {"receiver stopped", LinkEnd::ReceiverStopped, false, "", lost,
       "incomplete transfer: the receiver stopped receiving before every file arrived (its program was stopped) "
       "\xe2\x80\x94 start both sides again with the same code to go on, and the receiver resumes from what it has",
       ErrorCode::IncompleteTransfer, false},
      {"a file changed at the host", LinkEnd::SourceChanged, true, "", Error("peer error: closed connection closed: x"),
       "the sender closed the link: a file changed at the sender while it was sent \xe2\x80\x94 dialling again for the "
       "rest",
       ErrorCode::ConnectionLost, true},
      {"sas refused, the link lost", LinkEnd::SasRejected, true,
       "the sender did not confirm the security code (SAS not confirmed)", lost,
       "the sender did not confirm the security code (SAS not confirmed)", ErrorCode::SasRejected, false},
      {"sas refused in the bare words of a peer that sends no code", LinkEnd::SasRejected, true, "SAS not confirmed",
       lost, "the sender did not confirm the security code (SAS not confirmed)", ErrorCode::SasRejected, false},
      {"sas refused by a receiver that said nothing", LinkEnd::SasRejected, false, "", lost,
       "the receiver did not confirm the security code (SAS not confirmed)", ErrorCode::SasRejected, false},
      {"sas refused, its refusal read", LinkEnd::SasRejected, true, "ignored", told, told.text.c_str(),
       ErrorCode::SasRejected, false},
      {"sas refused, its refusal read behind a context", LinkEnd::SasRejected, true, "ignored",
       told.with_context("read hello"), "read hello: peer error: sas_rejected the sender did not confirm the security "
                                        "code (SAS not confirmed)",
       ErrorCode::SasRejected, false},
      {"fingerprint, reworded", LinkEnd::FingerprintChanged, false, "ein anderer Empfänger", lost,
       "ein anderer Empfänger", ErrorCode::FingerprintChanged, false},
      {"refused, the words hold no class", LinkEnd::Refused, true, "the sender refuses this", lost,
       "the sender refuses this", ErrorCode::Unknown, false},
      {"refused, this side's own failure worded like a peer's", LinkEnd::Refused, true, "the sender refuses this",
       core::error_as(ErrorCode::Io, "peer error.bin: permission denied", core::Retry::Never),
       "the sender refuses this", ErrorCode::Unknown, false},
      {"refused, io", LinkEnd::Refused, true, "the sender cannot read the files it offers (io error)", lost,
       "the sender cannot read the files it offers (io error)", ErrorCode::Io, false},
      {"peer failed, link lost", LinkEnd::Failed, false, "transfer failed", lost,
       "the receiver closed the link: its side of the transfer failed", ErrorCode::ConnectionLost, true},
      {"peer failed, its error read", LinkEnd::Failed, true, "transfer failed",
       Error("peer error: io_error the disk is full", kPeerSaid), "peer error: io_error the disk is full", ErrorCode::Io,
       false},
      {"done", LinkEnd::Done, true, "done", lost, "connection lost: link closed", ErrorCode::ConnectionLost, true},
      // The receiver takes the files through another transfer of the same
      // bytes: its sender ends, dialling no more, whatever the words.
      {"taken over", LinkEnd::TakenOver, false, "whatever it said", lost,
       "the receiver takes these files through another transfer of the same files, which goes on from what arrived "
       "\xe2\x80\x94 this one ends here",
       ErrorCode::Unknown, false},
      {"taken over, told to a receiver", LinkEnd::TakenOver, true, "", lost, "connection lost: link closed",
       ErrorCode::ConnectionLost, true},
      {"own role's end", LinkEnd::ReceiverStopped, true, "", lost, "connection lost: link closed",
       ErrorCode::ConnectionLost, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = peer_end_error(c.end, c.receiver, c.reason, c.failed);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(error_class(e), c.kind);
    EXPECT_EQ(is_retryable(e), c.retried);
    // A peer's stop is marked as one, for the callers that speak of it.
    EXPECT_EQ(e.code == kPeerStopped,
              (c.end == LinkEnd::SenderStopped && c.receiver) || (c.end == LinkEnd::ReceiverStopped && !c.receiver));
  }
}

TEST(LinkEnd, AFailedSessionWaitsAMomentForThePeersClose) {
  rt::Runtime rt(1);
  const auto got = rt.block_on([]() -> rt::Awaitable<std::optional<LinkEnd>> {
    auto conn = std::make_shared<ClosedConn>(1, "the sender stopped sharing");
    co_return co_await peer_link_end_after_failure(conn, std::chrono::milliseconds(10));
  }());
  EXPECT_EQ(got, std::optional<LinkEnd>(LinkEnd::SenderStopped));
  const auto none = rt.block_on([]() -> rt::Awaitable<std::optional<LinkEnd>> {
    co_return co_await peer_link_end_after_failure(nullptr);
  }());
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace zorva::agent
