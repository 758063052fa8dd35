/*
 * Serves one peer stream from its header to a single JSON reply. A four-byte length and a JSON
 * header are read under a time limit, and the header's fields then choose between a speed test and
 * an object upload. An upload passes the token check, then the path, plan and size checks, and the
 * storage engine then pulls the body from the same stream piece by piece. Its failures travel as
 * text, and the status sent to the peer is worked out from the words of that text. Header timeouts
 * and failed header reads get no reply; they end as a failed Status, which the outermost task
 * logs.
 */
#include "cloud_quic/stream.hpp"

#include <algorithm>

#include <zorva/core/json.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/speedtest_texts.hpp>
#include <zorva/server/texts.hpp>

#include "cloud/cloud.hpp"
#include "cloud/engine.hpp"
#include "session/hub_util.hpp"
#include "speedtest/headers.hpp"
#include "speedtest/ops.hpp"

namespace zorva::server::cloud_quic {

namespace asio = boost::asio;
namespace zt = zorva::transport;
namespace st = zorva::server::speedtest;
namespace stt = zorva::server::speedtest::texts;

namespace {

// Checked before the header is read, so the peer's length cannot ask for a larger buffer: 65536 is
// accepted, 65537 gets a 400.
constexpr std::uint32_t kMaxHeaderLen = 65536;
constexpr std::size_t kBodyPiece = 1048576;

zt::ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// `json` is taken by value so that it lives in the coroutine frame: the span handed to write_all
// points into it while the write is suspended.
asio::awaitable<Status> send_json_reply(zt::PeerSend& out, std::string json) {
  if (auto w = co_await zt::write_all(out, bytes_of(json)); !w) co_return fail(stt::kReplyPrefix + w.error().text);
  if (auto f = co_await out.finish(); !f) co_return fail(stt::kFinishPrefix + f.error().text);
  co_return Status{};
}

// The status travels inside the JSON object. A refusal that was delivered yields a successful
// Status, so cloud_stream_task does not log it as a stream error.
asio::awaitable<Status> send_error_reply(zt::PeerSend& out, std::uint16_t status, std::string_view text) {
  co_return co_await send_json_reply(out, st::error_object(status, text));
}

// The upload body: exactly `size` bytes of the stream in pieces of at most
// 1 MiB; nothing beyond them is read. A read failure is kept for the reply.
class QuicBody final : public BodyStream {
 public:
  QuicBody(zt::PeerRecv& in, std::uint64_t size) : in_(in), left_(size) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    // The minimum is taken in 64 bits before narrowing. With 2500000 bytes declared and every read
    // filled, the pieces are 1048576, 1048576 and 402848 bytes.
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kBodyPiece)), '\0');
    auto n = co_await in_.read(zt::MutByteSpan(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
    if (!n) {
      read_error = n.error().text;
      co_return unexpected(n.error());
    }
    // The caller sees the same end mark as after a full body, though left_ is still above zero;
    // only a count against the declared size tells the two apart.
    if (*n == 0) co_return std::optional<std::string>();  // the peer ended early
    // A read may return less than was asked for. Without the trim, the zero filler would be passed
    // on as content.
    piece.resize(*n);
    left_ -= *n;
    co_return std::optional<std::string>(std::move(piece));
  }
  std::optional<std::string> read_error;

 private:
  zt::PeerRecv& in_;
  std::uint64_t left_;
};

// The plane's text of an engine refusal: the quota and monthly refusals as
// "quota <used>/<limit>" and "<kind> <used>/<limit>", others as their error.
std::string upload_error_text(const Response& r) {
  // Parsing without exceptions turns a malformed body into a discarded value, which is no object
  // and so gives the general backend text.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object()) return cloud::texts::kBackendError;
  // A missing, negative or fractional number counts as 0 instead of throwing.
  auto num = [&](const char* k) { return body.contains(k) && body[k].is_number_unsigned() ? body[k].get<std::uint64_t>() : 0; };
  if (r.status == 507 && body.contains("used"))
    return cloud::cloud_error_text(cloud::CloudError::quota(num("used"), num("limit")));
  if (r.status == 429 && body.contains("kind") && body["kind"].is_string())
    return cloud::cloud_error_text(cloud::CloudError::monthly(body["kind"].get<std::string>(), num("used"), num("limit")));
  if (body.contains("error") && body["error"].is_string()) return body["error"].get<std::string>();
  return cloud::texts::kBackendError;
}

// The object at the caller's path, through the storage engine (reservation,
// store write, settlement as for an HTTPS upload). The failure text.
asio::awaitable<Result<void>> receive_quic_upload(std::shared_ptr<cloud::CloudConfig> c, std::string sub,
                                                  cloud::Plan plan, std::string path, std::uint64_t size,
                                                  zt::PeerRecv& in) {
  // These refusals all come before any body byte is read. Their order decides which text a request
  // with several faults gets: path, then plan, then size.
  if (cloud::names_a_folder(path)) co_return fail(cloud::texts::kFolderPathForFile);
  auto cleaned = cloud::clean_path(path, false);
  if (!cleaned) co_return unexpected(cleaned.error());
  if (plan == cloud::Plan::Free) co_return fail(cloud::texts::kFreePlan);
  if (size == 0) co_return fail(cloud::texts::kSizeZero);
  QuicBody body(in, size);
  cloud::UploadActor actor = cloud::UserActor{sub};
  std::string key_path = *cleaned;
  auto r = co_await cloud::stream_body_to_object(c, actor, key_path, body, size, plan);
  if (r) co_return Result<void>{};
  // Asked before the engine's response, because a broken stream reaches the engine as a failed
  // body and the read error names the actual cause.
  if (body.read_error) co_return fail(stt::kReadPrefix + *body.read_error);
  co_return fail(upload_error_text(r.error()));
}

asio::awaitable<Status> handle_upload(std::shared_ptr<AppState> s, std::string token, std::string path,
                                      std::uint64_t size, zt::PeerSend& out, zt::PeerRecv& in) {
  // The token is checked first, also on a server without cloud storage.
  if (!s->auth.validator)
    co_return co_await send_error_reply(out, 401, std::string(stt::kInvalidTokenPrefix) + "token validation" +
                                                      server::texts::kNotInThisBuild);
  auto claims = co_await s->auth.validator->validate(token);
  if (!claims) co_return co_await send_error_reply(out, 401, stt::kInvalidTokenPrefix + claims.error().text);
  if (claims->sub.empty()) co_return co_await send_error_reply(out, 401, stt::kTokenNoSubject);
  const cloud::Plan plan = cloud::parse_plan(claims->plan);
  if (!s->cloud) co_return co_await send_error_reply(out, 503, stt::kCloudNotConfigured);
  auto done = co_await receive_quic_upload(s->cloud, claims->sub, plan, std::move(path), size, in);
  if (!done) co_return co_await send_error_reply(out, status_for_upload_error(done.error().text), done.error().text);
  // Logged before the reply, so a stored upload is recorded even when the peer is gone by then.
  // The user appears only as a hash.
  log_event(Level::Info, stt::kQuicLogTarget,
            {{"event", stt::kEvUploadQuic}, {"user", log_user_hash(claims->sub)}, {"bytes", size},
             {"plan", std::string(cloud::plan_name(plan))}});
  co_return co_await send_json_reply(out, "{\"ok\":true,\"size\":" + std::to_string(size) + "}");
}

asio::awaitable<Status> handle_speedtest_stream(std::shared_ptr<st::SpeedtestLimits> limits, std::string op,
                                                std::uint64_t secs, IpAddr client, zt::PeerSend& out,
                                                std::unique_ptr<zt::PeerRecv> in) {
  // The slot stays in this frame until the awaited test has ended, so it covers the whole run and
  // not just its start.
  auto slot = limits->try_acquire_stream(client);
  if (!slot) {
    (void)co_await st::send_speedtest_error(out, 429, stt::kTooManyStreams);
    co_return Status{};
  }
  auto parsed = st::parse_op(op);
  if (!parsed) {
    (void)co_await st::send_speedtest_error(out, 400, st::unknown_op_text(op));
    co_return Status{};
  }
  co_return co_await st::run_speedtest_op(*parsed, secs, out, std::move(in), limits, client);
}

}  // namespace

// Depends on the wording of the error texts, so rewording one can change its status. The prefixes
// are tested first: "ingress 12/10" gives 429, while a text with "path" anywhere in it gives 400.
std::uint16_t status_for_upload_error(std::string_view text) {
  if (text.starts_with("quota")) return 507;
  if (text.starts_with("ingress") || text.starts_with("egress")) return 429;
  for (std::string_view word : {"path", "reserved", "size"})
    if (text.find(word) != std::string_view::npos) return 400;
  return 500;
}

asio::awaitable<Status> handle_cloud_stream(std::shared_ptr<AppState> s, zt::PeerSend& send,
                                            std::unique_ptr<zt::PeerRecv> recv, IpAddr client) {
  // The limit applies to each of the two header reads separately.
  const auto limit = s->speedtest->timings.header;
  auto len = co_await st::read_exact_within(recv, 4, limit);
  if (len.kind == st::TimedRead::Kind::Timeout) co_return fail(stt::kHeaderLenTimeout);
  if (len.kind == st::TimedRead::Kind::Failed) co_return fail(stt::kHeaderLenPrefix + len.error);
  // The length is big-endian: bytes 0, 0, 1, 44 give 300. Widening each byte before the shift
  // keeps a high first byte out of the sign bit of an int.
  const std::uint32_t n = (std::uint32_t{len.bytes[0]} << 24) | (std::uint32_t{len.bytes[1]} << 16) |
                          (std::uint32_t{len.bytes[2]} << 8) | std::uint32_t{len.bytes[3]};
  if (n == 0 || n > kMaxHeaderLen) co_return co_await send_error_reply(send, 400, stt::kBadHeaderLength);
  auto head = co_await st::read_exact_within(recv, n, limit);
  if (head.kind == st::TimedRead::Kind::Timeout) co_return fail(stt::kHeaderTimeout);
  if (head.kind == st::TimedRead::Kind::Failed) co_return fail(stt::kHeaderPrefix + head.error);
  auto h = st::parse_stream_header(
      std::string_view(reinterpret_cast<const char*>(head.bytes.data()), head.bytes.size()));
  if (!h) co_return fail(stt::kHeaderJsonPrefix + h.error().text);
  // `op` wins even when upload fields are present too; without `secs` the test is given 10.
  if (h->op)
    co_return co_await handle_speedtest_stream(s->speedtest, *h->op, h->secs.value_or(10), client, send,
                                               std::move(recv));
  // Only presence is tested here; a size of 0 passes and is refused in receive_quic_upload.
  if (!h->token || !h->path || !h->size) co_return co_await send_error_reply(send, 400, stt::kMissingUploadFields);
  co_return co_await handle_upload(s, std::move(*h->token), std::move(*h->path), *h->size, send, *recv);
}

// Owns both stream halves by value, so the references passed down stay valid until handling ends.
asio::awaitable<void> cloud_stream_task(std::shared_ptr<AppState> s, std::unique_ptr<zt::PeerSend> send,
                                        std::unique_ptr<zt::PeerRecv> recv, IpAddr client) {
  auto done = co_await handle_cloud_stream(s, *send, std::move(recv), client);
  if (!done)
    log_event(Level::Debug, stt::kQuicLogTarget, {{"event", stt::kEvStreamErr}, {"reason", done.error().text}});
}

}  // namespace zorva::server::cloud_quic
