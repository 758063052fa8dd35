/*
 * Serves one fan-out receiver from route to finished host session, printing failures to stderr
 * because its caller gets no result.
 */
#include <zorva/agent/fanout.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/proto.hpp>

#include <cstdio>

namespace zorva::agent {

rt::Awaitable<void> fanout_receiver_session(FanoutReceiverArgs a) {
  // Log lines carry this hash in place of the room code itself.
  const std::string session_id = core::hash_hex(core::blake3_hash(a.code));
  auto route = co_await a.choose_route(a.code);
  // Ends this receiver alone; the lobby's route callback reports permanent refusals itself.
  if (!route) {
    core::console_printf(stderr, "[fanout] receiver session %s failed to connect: %s\n", session_id.c_str(),
                         route.error().text.c_str());
    co_return;
  }
  auto progress = std::make_shared<TransferProgress>();
  // A shared bucket takes precedence, so the limit covers all receivers together rather than each
  // one.
  if (a.bandwidth)
    progress->share_bandwidth(a.bandwidth);
  else
    progress->set_bandwidth_limit(a.bandwidth_limit);
  // Sent before the host session starts, so the SAS can be reported while confirmation is pending;
  // a failed send is ignored.
  if (a.announcements)
    (void)a.announcements->try_send(
        FanoutAnnouncement{a.code, route->sas_peer_material, progress, route->link, route->relayed, route->sas});
  HostSessionArgs h;
  h.conn = route->link;
  h.datagrams = route->datagrams;
  h.hosted = a.hosted;
  h.progress = progress;
  h.codec_preference = a.codec_preference;
  h.compress_level = a.compress_level;
  h.relayed = route->relayed;
  h.stalled_paths = a.stalled_paths;
  h.confirm_sas = route->confirm_sas;
  auto st = co_await host_session(std::move(h));
  if (!st)
    core::console_printf(stderr, "[fanout] receiver session %s ended: %s\n", session_id.c_str(),
                         st.error().text.c_str());
}

}  // namespace zorva::agent
