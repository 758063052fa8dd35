// One-to-many hosting: the sender keeps a lobby connection to the hub in the
// room of its code with fan-out allowed; the hub answers each arriving
// receiver with an `assign` naming a room of its own, and the lobby starts a
// receiver session (fanout.hpp) there. Each session reports once, when its
// link is up.
#pragma once

#include <zorva/agent/fanout.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <functional>
#include <memory>
#include <string>

namespace zorva::agent {

struct FanoutReceiverReport {
  std::string room;  // the room the hub assigned to this receiver
  std::string sas;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<transport::PeerConn> link;
  bool relayed = false;
};

struct FanoutLobbyArgs {
  RouteOptions opts;  // copied with allow_fanout cleared for every session
  std::string code;
  std::string signal_url;
  std::shared_ptr<const transport::TlsIdentity> identity;
  // Bytes per second for the host's whole upload, shared by all its
  // receivers at once (one bucket); 0: none.
  std::uint64_t bandwidth_limit = 0;
  std::shared_ptr<HostedFiles> hosted;
  std::uint8_t codec = 0;
  std::uint8_t level = 1;
  // Called on the lobby's task for every report; must return at once.
  std::function<void(FanoutReceiverReport)> on_report;
  // Each receiver's security-code question, with its link; empty: the
  // engine's confirmation gate as it is.
  std::function<rt::Awaitable<bool>(SasConfirmRequest, std::shared_ptr<transport::PeerConn>)> confirm_sas;
};

// The lobby's end: the join's error, "signal closed: fanout lobby connection
// lost" (the unfinished receiver sessions are cancelled), a receiver's route
// refused for good (`marked_never_again`, told to `opts.on_refusal` when it
// is a RouteRefusal: no receiver can be served with these options; the
// sessions are cancelled), or "signal: " and the hub's error text (they run
// on). It never ends with success; dropping it leaves the receiver sessions
// running.
rt::Awaitable<Error> run_fanout_lobby(FanoutLobbyArgs args);

// The part of a room name after its last "#" (the whole name without one).
std::string fanout_room_tag(std::string_view room);

}  // namespace zorva::agent
