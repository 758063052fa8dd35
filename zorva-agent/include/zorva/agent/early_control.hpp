// The control stream of a link while this side's user still compares the
// security code: taken (a receiver) or opened (a host) before the question,
// and its first frame read on a task of its own, so that a peer that refuses
// meanwhile is heard at once. Over the HTTPS transport the stream stands
// from the link's start and a refusal told on it is all the peer says; over
// QUIC nothing reaches a host before it has written on the stream itself, so
// a receiver whose host has opened none yet says it by the close alone.
#pragma once

#include <zorva/agent/link_end.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorva::agent {

// The task that holds the stream is cancelled when this goes. The session
// after the question reads the stream from its first frame, as if it had
// just taken it.
class EarlyControl {
 public:
  struct First {
    std::optional<Error> failed;         // the stream could not be had, or its first frame not read
    std::optional<std::string> refusal;  // the body of a ProtoError that came first
  };
  // A receiver's: the stream its host opens, taken as soon as it shows.
  static std::shared_ptr<EarlyControl> start(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn);
  // A host's: the stream opened at once. Nothing goes to the receiver before
  // this side writes on it (its catalog, or its refusal).
  static std::shared_ptr<EarlyControl> open(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn);
  // Once the first frame has been read, or that failed.
  rt::Awaitable<First> first();
  // The stream (or the failure of its accept or open). A receiver's comes
  // once first() is known, its first frame still to read; a host's as soon
  // as it is open, its receive half reading from the first frame once that
  // has come. For one taker.
  rt::Awaitable<Result<transport::BiStream>> take();
  // This side's refusal told on the stream, as refuse_conn tells it (the
  // peer reads it first, in place of anything it waits for), within `wait`;
  // the link is closed with the refusal's end when it returns. A receiver
  // whose host has opened no stream yet closes at once: over QUIC nothing
  // else could carry its words to a host that is still asking its own
  // question, and the close carries the refusal's end and words.
  rt::Awaitable<void> refuse(Refusal refusal, std::chrono::milliseconds wait = kRefusalWait);

  struct Held;

 private:
  static std::shared_ptr<EarlyControl> begin(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn,
                                             bool receiver);
  bool receiver_ = true;
  std::shared_ptr<transport::PeerConn> conn_;
  std::shared_ptr<Held> held_;
  rt::Task task_;
};

// This side's SAS question (`ask`, or the handler's for `q`) on a link whose
// peer may end it or refuse meanwhile (also by its first frame, read by
// `early`, when there is one): the answer, or the failure the link ended
// with, its question then gone (its task cancelled). `refused` is the end
// of a refusal the peer told before any close said one. An answer that
// comes once the link has ended (a question withdrawn because it did) is
// the link's end, not this side's refusal.
struct SasOutcome {
  bool confirmed = false;
  std::optional<Error> link_closed;
  LinkEnd refused = LinkEnd::None;
};
rt::Awaitable<SasOutcome> ask_sas_hearing_peer(std::function<rt::Awaitable<bool>()> ask,
                                               std::shared_ptr<transport::PeerConn> conn,
                                               std::shared_ptr<EarlyControl> early);
rt::Awaitable<SasOutcome> ask_sas_hearing_peer(SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                               std::shared_ptr<EarlyControl> early);

// The failure of a question that `answer` says the peer ended (link_closed
// set): the end its refusal named, else the end its close names
// (peer_link_end_after_failure), as this side (`receiver`) goes on with it
// (peer_end_error); else the failure the link ended with.
rt::Awaitable<Error> question_failure(std::shared_ptr<transport::PeerConn> conn, bool receiver, SasOutcome answer);

}  // namespace zorva::agent
