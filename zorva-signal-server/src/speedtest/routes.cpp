/*
 * Answers the speed test's HTTP requests: a ping, an info object, a timed download and a timed
 * upload. Down and up go through cloud_auth first and then through admit, which yields a stream
 * slot or a finished 429 reply; the address from client_of is the key for the slot as well as for
 * the byte charges. A download moves its slot into a DownloadStream that is drained through
 * next(), while an upload keeps the slot in the handler's frame and counts piece sizes that a
 * reader task sends through a channel.
 */
#include "speedtest/routes.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/geo.hpp>
#include <zorva/server/speedtest_texts.hpp>

#include "session/hub_util.hpp"
#include "speedtest/limits.hpp"
#include "speedtest/ops.hpp"

namespace zorva::server::speedtest {

namespace asio = boost::asio;
using Reply = asio::awaitable<Response>;
using Clock = rt::SteadyClock;

namespace {

constexpr std::uint64_t kDownChunk = 262144;
// An upload is charged once its uncharged bytes reach 1 MiB. Pieces of 400,000 bytes thus lead to
// one charge of 1,200,000 after the third piece, and counting starts again at 0.
constexpr std::uint64_t kUpBatch = 1048576;
constexpr std::uint64_t kDefaultDownSecs = 10;
// An upload takes no secs parameter: its window is fixed at 25 units of timings.second, above the
// 20 a download can get.
constexpr std::uint64_t kUpReadSecs = 25;

// A request without a peer address enters the resolution as 0.0.0.0.
IpAddr client_of(const AppState& s, const Request& req) {
  IpAddr peer = req.peer ? req.peer->ip : IpAddr::v4_from(0, 0, 0, 0);
  return resolve_client_ip(peer, req.headers, s.config.trust_proxy, s.config.trusted_proxies).canonical();
}

// An absent value becomes a JSON null, so the key stays in the reply.
nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The body of one download: 256 KiB slices of the payload, each charged
// before it is produced, until the deadline or the budget ends it. Holds the
// download's stream slot until the shell drops it.
class DownloadStream final : public ResponseStream {
 public:
  DownloadStream(StreamSlot slot, std::shared_ptr<SpeedtestLimits> limits, IpAddr client, Clock::time_point deadline)
      : slot_(std::move(slot)), limits_(std::move(limits)), client_(client), deadline_(deadline) {}
  // An empty optional ends the body normally, for the deadline and for the spent budget alike. The
  // deadline is looked at only between slices, so a slice once begun is handed out whole.
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (Clock::now() >= deadline_) co_return std::optional<std::string>();
    if (!limits_->charge_daily_bytes(client_, kDownChunk)) co_return std::optional<std::string>();
    const auto payload = speedtest_payload();
    const std::size_t len = std::min<std::size_t>(kDownChunk, payload.size() - offset_);
    std::string chunk(reinterpret_cast<const char*>(payload.data()) + offset_, len);
    // A slice stops at the payload's end and the next one starts again at 0. A payload of 300,000
    // bytes gives slices of 262,144 and 37,856 bytes, then 262,144 once more.
    offset_ = offset_ + len == payload.size() ? 0 : offset_ + len;
    co_return std::optional<std::string>(std::move(chunk));
  }

 private:
  StreamSlot slot_;
  std::shared_ptr<SpeedtestLimits> limits_;
  IpAddr client_;
  Clock::time_point deadline_;
  std::size_t offset_ = 0;
};

// The stream cap and the budget test shared by down and up: the slot, or
// the refusal.
std::variant<StreamSlot, Response> admit(SpeedtestLimits& limits, const IpAddr& client) {
  auto slot = limits.try_acquire_stream(client);
  if (!slot) return speedtest_error_reply(texts::kTooManyStreams);
  // Charging zero bytes adds nothing to the account and only asks whether the budget is spent. The
  // slot is still a local here, so this refusal does not hand it out.
  if (!limits.charge_daily_bytes(client, 0)) return speedtest_error_reply(texts::kBudgetSpent);
  return std::move(*slot);
}

}  // namespace

Response speedtest_error_reply(std::string_view text) {
  return Response::json_error(429, text).header("cache-control", "no-store");
}

Handler ping_route() {
  return [](Request&) -> Reply {
    co_return Response::json(200, nlohmann::json{{"ok", true}}).header("cache-control", "no-store");
  };
}

Handler info_route(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> Reply {
    // Both are read once into locals, so the null tests and the fields below work on the same
    // values.
    auto tcp = s->speedtest_tcp_info.get();
    auto quic = s->quic_info.get();
    if (!tcp && !quic) co_return Response::json(200, nlohmann::json{{"enabled", false}});
    const IpAddr client = client_of(*s, req);
    auto [country, city] = lookup_country_city(s->geo.get(), client);
    // nlohmann objects keep their keys in ascending order.
    nlohmann::json body;
    body["enabled"] = true;
    body["name"] = env_trimmed("ZORVA_SPEEDTEST_NAME").value_or(texts::kDefaultName);
    body["clientIp"] = client.to_string();
    body["clientCountry"] = text_or_null(country);
    body["clientCity"] = text_or_null(city);
    body["serverLocation"] = text_or_null(env_trimmed("ZORVA_SPEEDTEST_LOCATION"));
    body["quic"] = quic ? nlohmann::json(quic->addr) : nlohmann::json(nullptr);
    body["tcp"] = tcp ? nlohmann::json(tcp->addr) : nlohmann::json(nullptr);
    body["tcpAlt"] = tcp ? text_or_null(env_trimmed("ZORVA_SPEEDTEST_TCP_ALT")) : nlohmann::json(nullptr);
    body["tcpAltSni"] = text_or_null(env_trimmed("ZORVA_SPEEDTEST_TCP_ALT_SNI"));
    body["quicAlt"] = quic ? text_or_null(env_trimmed("ZORVA_SPEEDTEST_QUIC_ALT")) : nlohmann::json(nullptr);
    // The TCP plane's digest wins when both planes are there. Without TCP, quic cannot be null
    // here, because the case of neither plane has returned above.
    body["certSha256"] = tcp ? tcp->cert_sha256 : quic->cert_sha256;
    body["alpnTcp"] = texts::kTcpAlpn;
    // Has to agree with the upper bound of clamp_secs.
    body["maxSecs"] = 20;
    body["maxStreams"] = 16;
    co_return Response::json(200, body);
  };
}

Handler down_route(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> Reply {
    std::optional<std::uint64_t> secs;
    // A missing secs, or one that parse_unsigned rejects, leaves the optional empty and leads to
    // the default of 10. A parsed 0 becomes 1 and 500 becomes 20 in clamp_secs.
    if (auto it = req.query_fields.find("secs"); it != req.query_fields.end())
      if (auto v = parse_unsigned(it->second)) secs = *v;
    auto gate = co_await cloud_auth(s, req.headers);
    if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
    const IpAddr client = client_of(*s, req);
    auto admitted = admit(*s->speedtest, client);
    if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
    const auto deadline = Clock::now() + clamp_secs(secs.value_or(kDefaultDownSecs)) * s->speedtest->timings.second;
    Response r;
    r.status = 200;
    r.header("content-type", "application/octet-stream");
    // Asks an nginx proxy not to buffer the body; otherwise the client would measure the proxy's
    // buffering along with the line.
    r.header("x-accel-buffering", "no");
    r.header("cache-control", "no-store");
    // The slot moves into the stream because the body is produced after this handler has returned;
    // left in the frame, it would end before the first slice.
    r.stream = std::make_shared<DownloadStream>(std::move(std::get<StreamSlot>(admitted)), s->speedtest, client,
                                                deadline);
    co_return r;
  };
}

Handler up_route(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> Reply {
    auto gate = co_await cloud_auth(s, req.headers);
    if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
    const IpAddr client = client_of(*s, req);
    auto admitted = admit(*s->speedtest, client);
    if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
    SpeedtestLimits& limits = *s->speedtest;
    const auto start = Clock::now();
    const auto deadline = start + kUpReadSecs * limits.timings.second;
    std::uint64_t total = 0, pending = 0;
    // The body's pieces come from a reader task through a channel, so that
    // the deadline never interrupts a read of the connection.
    auto pieces = std::make_shared<rt::Channel<std::uint64_t>>();
    // The lambda captures nothing and takes the body and the channel as parameters: those are
    // copied into the coroutine's frame, whereas captures would die with the temporary closure at
    // the end of this statement.
    auto reader = rt::spawn(co_await asio::this_coro::executor,
                            [](std::shared_ptr<BodyStream> body,
                               std::shared_ptr<rt::Channel<std::uint64_t>> out) -> asio::awaitable<void> {
                              // A request without a body skips the loop, closes the channel at
                              // once and is reported as 0 bytes.
                              while (body) {
                                auto piece = co_await body->next();
                                if (!piece || !*piece || !out->try_send((*piece)->size())) break;
                              }
                              // Wakes the receiving loop when the body ends early; without it the
                              // loop would wait until the deadline.
                              out->close();
                            }(req.stream, pieces));
    for (;;) {
      auto r = co_await pieces->recv_until(deadline);
      if (r.status != rt::RecvStatus::Ok) break;
      total += *r.value;
      pending += *r.value;
      if (pending >= kUpBatch) {
        const bool within = limits.charge_daily_bytes(client, pending);
        pending = 0;
        // A spent budget ends the upload but not the reply: the client still gets a 200 with the
        // bytes counted so far.
        if (!within) break;
      }
    }
    // The reader may be waiting inside next() when the loop ends at the deadline, so it is
    // cancelled first and then awaited; a join alone could wait on a client that has stopped
    // sending.
    reader.cancel();
    co_await reader.join();
    // Charges the rest that never filled a batch. The transfer is over, so the answer no longer
    // matters.
    if (pending > 0) (void)limits.charge_daily_bytes(client, pending);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    co_return Response::json(200, nlohmann::json{{"bytes", total}, {"ms", static_cast<std::uint64_t>(ms)}})
        .header("cache-control", "no-store");
  };
}

}  // namespace zorva::server::speedtest
