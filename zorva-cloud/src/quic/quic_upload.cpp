#include <zorva/cloud/quic_upload.hpp>
#include <zorva/cloud/texts.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>

#include "client/frame.hpp"
#include "records/read_record.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace zorva::cloud {

namespace tr = ::zorva::transport;

namespace {

constexpr std::string_view kAlpn = "zorva-cloud/1";
constexpr std::string_view kStoredLabel = "QUIC (UDP, BBR)";
constexpr std::string_view kDone = "done";

QuicInfo read_info_record(json::Reader& r) {
  QuicInfo info;
  detail::read_record(r, "Info", {"enabled", "addr", "certSha256"}, 0b1, [&](std::size_t i, json::Reader& v) {
    if (i == 0) info.enabled = v.read_bool();
    if (i == 1) info.addr = v.read_string();
    if (i == 2) info.cert_sha256 = v.read_string();
  });
  return info;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first address of the system resolver's answer (a literal needs none).
std::optional<tr::SocketAddress> resolve_first(const std::string& host, std::uint16_t port) {
  if (auto literal = tr::SocketAddress::parse(host, port)) return literal;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  tr::SocketAddress out{};
  std::memcpy(&out.storage, res->ai_addr, std::min<std::size_t>(res->ai_addrlen, sizeof out.storage));
  out.len = static_cast<socklen_t>(res->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

tr::ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

rt::Awaitable<Status> send_all(tr::QuicSendStream& out, std::string_view data) {
  const tr::ByteSpan bytes = bytes_of(data);
  co_return co_await tr::write_all(out, bytes);
}

// Everything until the peer finishes the stream; false past `limit` bytes.
rt::Awaitable<std::optional<std::string>> read_reply(tr::QuicRecvStream& in, std::size_t limit) {
  std::string reply;
  std::vector<std::uint8_t> buf(16'384);
  for (;;) {
    auto n = co_await in.read(tr::MutByteSpan(buf));
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return reply;
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (reply.size() > limit) co_return std::nullopt;
  }
}

// Gives the closing connection up to `limit` to say goodbye.
rt::Awaitable<void> wait_closed(std::shared_ptr<tr::QuicConnection> conn, rt::Duration limit) {
  auto done = std::make_shared<rt::OneShot<bool>>();
  auto body = [](std::shared_ptr<tr::QuicConnection> c, std::shared_ptr<rt::OneShot<bool>> d) -> rt::Awaitable<void> {
    co_await c->closed();
    d->set(true);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  rt::Task task = rt::spawn(ex, body(std::move(conn), done));
  (void)co_await done->wait_for(limit);
}

}  // namespace

Result<QuicInfo> read_quic_info(std::string_view body) { return json::read_text<QuicInfo>(body, read_info_record); }

std::string quic_stream_header(std::string_view path, std::uint64_t size, std::string_view token) {
  json::Writer w;
  w.begin_object();
  w.key("path").string(path);
  w.key("size").u64(size);
  w.key("token").string(token);
  w.end_object();
  const std::string header = w.take();
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24 & 0xff));
  out.push_back(static_cast<char>(n >> 16 & 0xff));
  out.push_back(static_cast<char>(n >> 8 & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  return out + header;
}

CloudResult<bool> quic_reply_outcome(std::string_view reply) {
  auto parsed = json::parse(reply);
  const json::Value v = parsed ? std::move(*parsed) : json::Value(nullptr);
  if (v.is_object()) {
    if (auto ok = v.find("ok"); ok != v.end() && ok->is_boolean() && ok->get<bool>()) return true;
  }
  std::uint16_t status = 500;
  std::string error = "upload failed";
  if (v.is_object()) {
    if (auto s = v.find("status"); s != v.end() && s->is_number_integer()) {
      if (s->is_number_unsigned())
        status = static_cast<std::uint16_t>(s->get<std::uint64_t>() & 0xffff);
      else if (s->get<std::int64_t>() >= 0)
        status = static_cast<std::uint16_t>(s->get<std::int64_t>() & 0xffff);
    }
    if (auto e = v.find("error"); e != v.end() && e->is_string()) error = e->get<std::string>();
  }
  switch (status) {
    case 401: return unexpected(CloudClientError::not_signed_in(error));
    case 429: return unexpected(CloudClientError{CloudClientError::Kind::MonthlyLimit, "traffic", 0, 0});
    case 507: return unexpected(CloudClientError{CloudClientError::Kind::Quota, "", 0, 0});
    default: return unexpected(CloudClientError::other(error));
  }
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr) {
  // Read as a dial reads it: "h:1:2" is two ports (never a host "h:1"), and
  // a bracket left open or inside a host is no name to look up.
  if (core::socket_host_refusal(addr)) return std::nullopt;
  const auto written = core::socket_port_text(addr);
  if (!written || written->empty()) return std::nullopt;
  const std::string_view host = core::socket_host_text(addr);
  const std::string_view port_text = *written;
  if (host.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<std::shared_ptr<const tr::QuicClientConfig>> cloud_quic_client_config(std::string_view cert_sha256) {
  auto base = tr::quic_client_config_no_auth(lower_ascii(cert_sha256), kAlpn);
  if (!base) return unexpected(std::move(base).error());
  auto c = std::make_shared<tr::QuicClientConfig>(**base);
  c->server_name = "zorva-cloud";
  tr::QuicTransportSettings& t = c->transport;
  t.stream_receive_window = 16'777'216;
  t.receive_window = 67'108'864;
  t.send_window = 67'108'864;
  t.keep_alive = std::chrono::seconds(10);
  t.congestion = tr::CongestionControl::Bbr;
  t.initial_window = 240'000;
  t.idle_timeout = std::chrono::seconds(30);
  // Without an answer the handshake ends with the idle timeout.
  t.handshake_timeout = std::chrono::seconds(30);
  return std::shared_ptr<const tr::QuicClientConfig>(std::move(c));
}

rt::Awaitable<CloudResult<bool>> cloud_quic_upload(CloudClient client, std::shared_ptr<PositionalFile> source,
                                                   std::string path, std::uint64_t size, ProgressFn progress,
                                                   QuicUploadSettings settings) {
  auto token = co_await bearer_token(client);
  if (!token) co_return unexpected(std::move(token).error());

  std::string route = "/quic-info";
  std::function<QuicInfo(json::Reader&)> read = read_info_record;
  auto info = co_await get_cloud_json<QuicInfo>(client, std::move(route), std::move(read));
  if (!info) {
    detail::debug_line("quic: quic-info fetch: " + cloud_limit_text(info.error()) + "\n");
    co_return false;
  }
  if (!info->enabled || info->addr.empty() || info->cert_sha256.empty()) {
    detail::debug_line(fmt::format("quic: not enabled (enabled={} addr='{}')\n", info->enabled, info->addr));
    co_return false;
  }
  auto hp = split_host_port(info->addr);
  if (!hp) co_return false;
  auto to = co_await rt::run_blocking([&] { return resolve_first(hp->first, hp->second); });
  if (!to) co_return false;
  const bool dbg = env_flag_on(texts::kCloudQuicDebugVariable);
  auto say = [dbg](const std::string& line) {
    if (dbg) detail::debug_line(line, true);
  };

  auto ex = co_await boost::asio::this_coro::executor;
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
  auto endpoint = tr::quic_endpoint(io, std::nullopt);
  if (!endpoint) {
    say("quic: endpoint bind: " + endpoint.error().text + "\n");
    co_return false;
  }
  auto config = cloud_quic_client_config(info->cert_sha256);
  if (!config) {
    say("quic: TLS provider config lacks a QUIC initial suite\n");
    co_return false;
  }
  std::shared_ptr<tr::QuicEndpoint> ep = *endpoint;
  struct Closer {
    std::shared_ptr<tr::QuicEndpoint> ep;
    ~Closer() { ep->close(); }
  } closer{ep};
  auto conn = co_await ep->connect(*to, *config);
  if (!conn) {
    say("quic: handshake: " + conn.error().text + "\n");
    co_return false;
  }
  std::shared_ptr<tr::QuicConnection> c = *conn;
  std::optional<std::string> reply;
  {
    auto stream = co_await c->open_bi();
    if (!stream) co_return false;
    const std::string header = quic_stream_header(path, size, *token);
    if (!co_await send_all(*stream->send, header)) co_return false;
    std::uint64_t offset = 0;
    while (offset < size) {
      const std::uint64_t n = std::min<std::uint64_t>(settings.body_chunk, size - offset);
      auto chunk = co_await read_upload_chunk(source, offset, n);
      if (!chunk) co_return false;
      if (!co_await send_all(*stream->send, *chunk)) co_return false;
      offset += n;
      if (progress) progress(offset, size);
    }
    if (!co_await stream->send->finish()) co_return false;
    reply = co_await read_reply(*stream->recv, settings.reply_limit);
  }
  if (!reply) co_return false;
  auto outcome = quic_reply_outcome(*reply);
  c->close(0, bytes_of(kDone));
  co_await wait_closed(c, settings.close_wait);
  if (!outcome) co_return unexpected(std::move(outcome).error());
  if (progress) progress(size, size);
  {
    std::lock_guard lk(client.protocol->m);
    client.protocol->text = std::string(kStoredLabel);
  }
  co_return true;
}

}  // namespace zorva::cloud
