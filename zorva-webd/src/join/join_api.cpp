// The join endpoint and the controls of running sessions: download
// selection, pause, disconnect, the peer speed tests and their link
// information, and the page's answer to a SAS prompt.
#include <cmath>
#include <future>

#include <zorva/agent/fetch_session.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/geo.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/webd/texts.hpp>

#include "events/session_registry.hpp"
#include "host/host_rules.hpp"
#include "join/join_session_task.hpp"
#include "join/sas_prompt.hpp"
#include "main/handlers.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

constexpr std::size_t kSelectionQueue = 64;
constexpr std::size_t kPauseQueue = 8;
constexpr std::chrono::milliseconds kGeoTimeout{6000};

Response no_client_session() { return Response::text(404, std::string(texts::kNoClientSession)); }
Response no_session() { return Response::text(404, std::string(texts::kNoSession)); }

// Hands a list to a joined session's selection queue, waiting for room.
rt::Awaitable<bool> send_selection(SessionRegistry& hub, const std::string& id, std::vector<std::uint64_t> list) {
  auto q = hub.find_client_session(id);
  if (!q) co_return false;
  co_return co_await q->queue->send(std::move(list));
}

}  // namespace

Reply join_start(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  const std::string code = text_of(body, "code");
  const std::string trimmed_code(core::trim_unicode_whitespace(code));
  const std::string out_dir(core::trim_unicode_whitespace(text_of(body, "outDir")));
  if (trimmed_code.empty() || out_dir.empty()) co_return Response::text(400, std::string(texts::kJoinNeedsCodeAndFolder));
  if (auto strong = check_code_strength(trimmed_code); !strong) co_return Response::text(400, strong.error().text);
  if (auto ok = co_await rt::run_blocking([&] { return require_picked_folder(*st.picked_folders, out_dir); }); !ok)
    co_return Response::text(403, std::string(texts::kNotPickedFolder) + ok.error().text);

  std::string signal_url(core::trim_unicode_whitespace(text_of(body, "signalUrl")));
  if (signal_url.empty()) signal_url = st.signal_url;
  transport::set_cipher_preference(transport::parse_cipher(text_of(body, "cipher")));

  JoinTaskArgs j;
  j.opts.interfaces = read_interfaces(texts_of(body, "interfaces"));
  if (auto turn = agent::turn_config_from_env())
    for (const auto& t : *turn) j.opts.ice_servers.push_back(agent::IceServer{t.url, t.username, t.credential});
  j.opts.wait_timeout = std::chrono::seconds(600);
  j.opts.force_relay = flag_of(body, "relay");
  j.opts.no_fallback = flag_of(body, "noFallback");
  j.opts.multiconnect = flag_of(body, "multiconnect");
  j.opts.force_turn = flag_of(body, "forceTurn");
  j.opts.lan = flag_of(body, "lan");
  j.opts.transport = parse_transport_preference(text_of(body, "transport"));
  j.transfer_id = new_transfer_id();
  j.signal_url = signal_url;
  j.code = code;
  j.out_dir = out_dir;
  j.picked_folders = st.picked_folders;
  j.registry = st.hub;
  j.ip_echo_url = st.ip_echo_url;

  const std::string id = j.transfer_id;
  register_join_queues(*st.hub, j, kSelectionQueue, kPauseQueue);
  auto ex = co_await boost::asio::this_coro::executor;
  st.hub->register_session(id, rt::spawn(ex, join_session_task(std::move(j))));
  co_return Response::json(200, json{{"transferId", id}});
}

Reply download_select(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  std::vector<std::uint64_t> list;
  for (const auto& v : body["indices"]) list.push_back(v.get<std::uint64_t>());
  const std::string id = text_of(body, "transferId");
  if (!co_await send_selection(*st.hub, id, std::move(list))) co_return no_client_session();
  co_return Response::empty(200);
}

Reply pause_file(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto q = st.hub->find_client_pause(text_of(*req.json, "transferId"));
  if (!q || !q->post()) co_return no_client_session();
  co_return Response::empty(200);
}

Reply disconnect_session(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  st.hub->disconnect(text_of(*req.json, "transferId"));
  co_return Response::empty(200);
}

Reply peer_speedtest(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::vector<std::uint64_t> marker(1, agent::kSpeedTestRequest);
  const std::string id = text_of(*req.json, "transferId");
  if (!co_await send_selection(*st.hub, id, std::move(marker)))
    co_return no_client_session();
  co_return Response::empty(200);
}

Reply host_speedtest(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto found = st.hub->find_any_session(text_of(*req.json, "transferId"));
  if (!found.progress) co_return no_session();
  if (!found.progress->peer_speed_test.load())
    co_return Response::json(409, json{{"ok", false},
                                       {"errorKey", std::string(texts::kSpeedTestPeerOldKey)},
                                       {"error", std::string(texts::kSpeedTestPeerOld)}});
  found.progress->speed_test_requested = true;
  co_return Response::empty(200);
}

Reply speedtest_cancel(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto found = st.hub->find_any_session(text_of(*req.json, "transferId"));
  if (!found.progress) co_return no_session();
  found.progress->speed_test_cancel = true;
  co_return Response::empty(200);
}

Reply speedtest_info(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto found = st.hub->find_any_session(text_of(*req.json, "transferId"));
  if (!found.progress) co_return no_session();
  std::shared_ptr<transport::QuicConnection> quic;
  bool relayed = false;
  std::optional<std::string> path_peer;
  if (auto conn = found.link ? found.link->conn.lock() : nullptr) {
    quic = conn->quic_connection();
    relayed = found.link->relayed;
    path_peer = found.link->peer_ip;
  }
  found.link.reset();
  std::optional<std::string> host_ip = found.progress->peer_public_ip();
  // The peer's end of the selected path: a QUIC connection over the ICE
  // agent's link sees only the packet socket's placeholder address.
  if (!host_ip && quic && !relayed) host_ip = path_peer;
  const std::optional<std::string> client_ip = found.progress->public_ip();
  json rtt = nullptr;
  if (quic) {
    const float ms = static_cast<float>(static_cast<double>(quic->stats().smoothed_rtt_ns) / 1e6);
    if (std::isfinite(ms)) rtt = static_cast<double>(ms);
  }
  quic.reset();

  std::optional<std::string> host_geo, client_geo;
  // The bearer token goes only where the signalling client would send it
  // (loopback or a trusted wss:// host): elsewhere no place names.
  const std::optional<std::string> base = signal::trusted_signal_http_base(st.signal_url);
  if ((host_ip || client_ip) && base) {
    // No account, or a failed refresh: no place names, and nothing is asked.
    auto token = co_await auth::refresh_access_token();
    if (token) {
      std::tie(host_geo, client_geo) = co_await rt::run_blocking([&] {
        auto other = std::async(std::launch::async, [&]() -> std::optional<std::string> {
          return client_ip ? signal::fetch_signal_geo(*base, *client_ip, *token, kGeoTimeout) : std::nullopt;
        });
        std::optional<std::string> host =
            host_ip ? signal::fetch_signal_geo(*base, *host_ip, *token, kGeoTimeout) : std::nullopt;
        return std::make_pair(host, other.get());
      });
    }
  }
  auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json out = json::object();
  out["hostIp"] = or_null(host_ip);
  out["hostGeo"] = or_null(host_geo);
  out["clientIp"] = or_null(client_ip);
  out["clientGeo"] = or_null(client_geo);
  out["rttMs"] = rtt;
  co_return Response::json(200, out);
}

Reply confirm_sas(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  if (!st.pending_sas->answer(text_of(body, "confirmId"), body["accept"].get<bool>()))
    co_return Response::text(404, std::string(texts::kNoPendingSas));
  co_return Response::empty(200);
}

}  // namespace zorva::webd
