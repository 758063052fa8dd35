#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/send_file.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/signal/limits.hpp>


#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

namespace zorva::agent {

namespace {

using namespace std::chrono_literals;

std::string_view body_text(const transport::Frame& f) {
  return {reinterpret_cast<const char*>(f.body.data()), f.body.size()};
}

rt::Awaitable<void> speed_test_stream(std::unique_ptr<transport::PeerSend> send, std::uint64_t share,
                                      std::shared_ptr<TransferProgress> progress) {
  const std::vector<std::uint8_t> buf(262144, 0x5A);
  std::uint64_t left = share;
  while (left > 0 && !progress->speed_test_cancel.load()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto w = co_await transport::write_all(*send, transport::ByteSpan(buf.data(), n));
    if (!w) co_return;
    left -= n;
    progress->done_bytes += n;
    progress->moved_bytes += n;
  }
  (void)co_await send->finish();
}

struct Session {
  HostSessionArgs& a;
  std::string transfer_id;
  std::uint64_t streams = 8;
  std::unique_ptr<transport::PeerSend> control_send;
  std::shared_ptr<ControlChannel> events;
  bool pub_ip_sent = false;
};

// Runs one batch; an error ends the session.
rt::Awaitable<Status> run_batch(Session& s, const signal::Select& sel) {
  auto& a = s.a;
  auto& progress = *a.progress;
  const auto has = [&](std::string_view t) {
    return std::find(sel.features.begin(), sel.features.end(), t) != sel.features.end();
  };
  const bool redial = has("redial"), cv = has("cv"), cvlayer = has("cvlayer");
  const bool fec = has("fec") && fec_setting(std::getenv("ZORVA_FEC")) && !a.relayed;
  Codec codec = Codec::None;
  if (has("zstd") && a.codec_preference == 1) codec = Codec::Zstd;
  if (has("lz4") && a.codec_preference == 2) codec = Codec::Lz4;
  progress.peer_speed_test = has("st-invite");

  const auto entries = a.hosted->catalog_sizes();
  const auto n = static_cast<std::int64_t>(entries.size());
  std::vector<std::int64_t> order;
  if (sel.all) {
    for (std::int64_t i = 0; i < n; ++i) order.push_back(i);
  } else {
    std::set<std::int64_t> seen;
    for (auto i : sel.indices) {
      if (i < 0 || i >= n) co_return fail(fmt::format("index {} out of range 0..{}", i, n));
      if (seen.insert(i).second) order.push_back(i);
    }
    std::sort(order.begin(), order.end());
  }

  progress.reset_progress();
  std::uint64_t chunks = 0, bytes = 0;
  for (auto i : order) {
    chunks += static_cast<std::uint64_t>(entries[i].chunk_count);
    bytes += static_cast<std::uint64_t>(entries[i].size);
  }
  progress.total_chunks = chunks;
  progress.total_bytes = bytes;
  bool all_sent = true;
  auto link_stats = std::make_shared<LinkStats>();
  // A receiver that takes streams back gets the batch's files on the first
  // files' streams (tagged streams only).
  auto idle_lanes = redial && has(kLaneReuseFeature) ? std::make_shared<IdleLanes>() : nullptr;

  for (auto i : order) {
    std::optional<ManifestReady> ready;
    const auto deadline = rt::SteadyClock::now() + a.manifest_wait;
    auto waiter = a.hosted->watch_generation();
    for (;;) {
      auto look = a.hosted->manifest_at(static_cast<std::size_t>(i));
      if (auto* r = std::get_if<ManifestReady>(&look)) {
        ready = std::move(*r);
        break;
      }
      if (std::holds_alternative<ManifestAbsent>(look)) break;
      const auto now = rt::SteadyClock::now();
      if (now >= deadline) break;
      (void)co_await waiter.changed_for(deadline - now);
    }
    if (!ready) {
      all_sent = false;
      continue;
    }
    SendFileArgs f;
    f.conn = a.conn;
    f.datagrams = a.datagrams;
    f.manifest = ready->manifest;
    f.source = ready->source;
    if (cv && cvlayer && ready->source->cv_layer) f.file_cvs = *ready->source->cv_layer;
    f.offer_cvs = ready->source->cv_layer;
    f.transfer_id = s.transfer_id;
    f.streams_per_subflow = s.streams;
    f.catalog_index = static_cast<std::uint32_t>(i);
    f.control_send = s.control_send.get();
    f.control = s.events;
    f.progress = a.progress;
    f.link_stats = link_stats;
    f.codec = codec;
    f.level_index = a.compress_level;
    f.redial = redial;
    f.cv = cv;
    f.fec = fec;
    f.idle_lanes = idle_lanes;
    auto r = co_await send_file(std::move(f));
    if (r) continue;
    if (r.error().text == kPausedSentinel) {
      all_sent = false;
      break;
    }
    if (a.keep_on_transient && a.is_transient && a.is_transient(r.error().text)) {
      all_sent = false;
      break;
    }
    co_return r;
  }
  if (all_sent && !order.empty() && static_cast<std::int64_t>(order.size()) == n) progress.finished_transfers += 1;
  progress.reset_progress();
  co_return Status{};
}

// Runs one peer speed test; an error (a stream that cannot be opened) ends
// the session.
rt::Awaitable<Status> run_speed_test(Session& s, const signal::SpeedTest& t) {
  auto& progress = *s.a.progress;
  const std::uint64_t size = static_cast<std::uint64_t>(std::clamp<std::int64_t>(t.size, 0, 1073741824));
  const std::uint64_t n = static_cast<std::uint64_t>(std::clamp<std::int64_t>(t.streams, 1, 16));
  progress.reset_progress();
  progress.total_chunks = 0;
  progress.total_bytes = size;
  progress.speed_test_active = true;
  const auto start = rt::SteadyClock::now();
  progress.speed_test_cancel = false;
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::Task> tasks;
  std::optional<Error> open_error;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t share = i + 1 == n ? size - (n - 1) * (size / n) : size / n;
    auto bi = co_await s.a.conn->open_bi();
    if (!bi) {
      open_error = bi.error();
      break;
    }
    bi->recv.reset();
    tasks.push_back(rt::spawn(ex, speed_test_stream(std::move(bi->send), share, s.a.progress)));
  }
  if (!open_error) {
    for (auto& t : tasks) co_await t.join();
    const double elapsed = std::chrono::duration<double>(rt::SteadyClock::now() - start).count();
    if (elapsed > 0.05) {
      const double bps = static_cast<double>(size) / elapsed;
      progress.speed_test_bps = bps >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                               : static_cast<std::uint64_t>(bps);
    }
  } else {
    for (auto& t : tasks) t.detach();
  }
  progress.speed_test_active = false;
  progress.reset_progress();
  if (open_error) co_return unexpected(std::move(*open_error));
  co_return Status{};
}

}  // namespace

std::string format_bytes(std::uint64_t n) {
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", d / 1024.0);
  if (n < 1073741824) return fmt::format("{:.1f} MB", d / 1048576.0);
  return fmt::format("{:.1f} GB", d / 1073741824.0);
}

std::vector<std::string> plan_limit_notices(const std::vector<std::pair<std::string, std::uint64_t>>& removed,
                                            const std::string& plan, std::uint64_t max_bytes) {
  std::vector<std::string> out;
  for (const auto& [name, size] : removed)
    out.push_back(fmt::format("{} ({}) was not offered: the {} plan sends files up to {} each", name,
                              format_bytes(size), plan.empty() ? "current" : plan, format_bytes(max_bytes)));
  return out;
}

std::uint64_t streams_setting(const char* value) {
  if (!value) return 8;
  std::string_view s(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return 8;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 8;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v >= 1 && v <= 32 ? v : 8;
}

bool fec_setting(const char* value) {
  if (!value) return false;
  std::string s(value);
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return false;
  s = s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s != "0" && s != "off" && s != "false";
}

rt::Awaitable<Status> host_session(HostSessionArgs a) {
  auto& progress = *a.progress;
  // 1. SAS confirmation.
  bool confirmed = false;
  if (a.confirm_sas) confirmed = co_await a.confirm_sas();
  if (!confirmed) {
    const std::string reason = "SAS not confirmed";
    a.conn->close(0, core::as_bytes(reason));
    co_return fail(sas_abort_message(a.role, static_cast<bool>(a.confirm_sas)));
  }
  // 2. Plan limit of the signed-in account.
  if (auto plan = signal::plan_slot(); plan && plan->max_bytes != 0) {
    const auto removed = a.hosted->remove_larger_than(plan->max_bytes);
    progress.add_notices(plan_limit_notices(removed, plan->plan, plan->max_bytes));
  }
  Session s{a};
  s.streams = streams_setting(std::getenv("ZORVA_STREAMS"));
  s.transfer_id = random_transfer_id();
  auto bi = co_await a.conn->open_bi();
  if (!bi) co_return unexpected(std::move(bi).error());
  s.control_send = std::move(bi->send);
  {
    const std::string body = a.hosted->serialize_catalog(s.transfer_id);
    auto w = co_await transport::write_frame(*s.control_send, transport::FrameKind::Catalog, core::as_bytes(body));
    if (!w) co_return fail("send catalog: " + w.error().text);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  rt::Task publisher = rt::spawn(ex, publish_catalog(s.transfer_id, a.conn, a.hosted));
  s.events = std::make_shared<ControlChannel>(0);
  rt::Task reader = spawn_control_reader(ex, std::move(bi->recv), s.events);

  auto end_ok = [&]() -> rt::Awaitable<Status> {
    (void)co_await s.control_send->finish();
    publisher.cancel();
    co_return Status{};
  };

  for (;;) {
    // Announcements: an invitation the user asked for, or this side's public
    // address for a receiver that accepts invitations.
    if (progress.speed_test_requested.exchange(false)) {
      if (progress.peer_speed_test) {
        const std::string body = "{}";
        if (!co_await transport::write_frame(*s.control_send, transport::FrameKind::SpeedTestRequest,
                                             core::as_bytes(body)))
          co_return co_await end_ok();
      }
      continue;
    }
    if (!s.pub_ip_sent && progress.peer_speed_test) {
      if (auto ip = progress.public_ip()) {
        const std::string body = signal::pub_ip_to_json(*ip);
        if (!co_await transport::write_frame(*s.control_send, transport::FrameKind::PubIp, core::as_bytes(body)))
          co_return co_await end_ok();
        s.pub_ip_sent = true;
        continue;
      }
    }
    auto r = co_await s.events->recv_for(200ms);
    if (r.status == rt::RecvStatus::Timeout) continue;
    if (r.status == rt::RecvStatus::Closed) co_return co_await end_ok();
    auto* fr = std::get_if<Result<transport::Frame>>(&*r.value);
    if (!fr) continue;  // a lane of an earlier file
    if (!*fr) co_return co_await end_ok();
    const auto& frame = **fr;
    const auto body = body_text(frame);
    switch (frame.kind) {
      case 5:
        if (is_pause_reply(body)) break;
        publisher.cancel();
        co_return fail(read_control_ack(body));
      case 7: {
        auto sel = signal::parse_select(body);
        if (!sel) {
          publisher.cancel();
          co_return unexpected(std::move(sel).error());
        }
        auto st = co_await run_batch(s, *sel);
        if (!st) {
          publisher.cancel();
          co_return st;
        }
        break;
      }
      case 8: {
        auto t = signal::parse_speed_test(body);
        if (!t) break;
        auto st = co_await run_speed_test(s, *t);
        if (!st) {
          publisher.cancel();
          co_return st;
        }
        break;
      }
      case 12: {
        auto p = signal::parse_pub_ip(body);
        if (p && is_ip_address(p->pub_ip)) progress.set_peer_public_ip(p->pub_ip);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace zorva::agent
