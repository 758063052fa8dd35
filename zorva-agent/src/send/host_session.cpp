#include "send/file_send_state.hpp"

#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/early_control.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/send_file.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/source_changes.hpp>
#include <zorva/signal/limits.hpp>


#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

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

// The manifest of catalog entry `i` once hashed, waited for as long as the
// host lets a batch wait; none for a file removed meanwhile or still
// hashing then.
rt::Awaitable<std::optional<ManifestReady>> wait_manifest(const HostSessionArgs& a, std::uint64_t i) {
  const auto deadline = rt::SteadyClock::now() + a.manifest_wait;
  auto waiter = a.hosted->watch_generation();
  for (;;) {
    auto look = a.hosted->manifest_at(static_cast<std::size_t>(i));
    if (auto* r = std::get_if<ManifestReady>(&look)) co_return std::move(*r);
    if (std::holds_alternative<ManifestAbsent>(look)) co_return std::nullopt;
    const auto now = rt::SteadyClock::now();
    if (now >= deadline) co_return std::nullopt;
    (void)co_await waiter.changed_for(deadline - now);
  }
}

// The files of one batch of the hosted list. A file starts ahead only when
// its manifest is ready (the run of files ahead ends at the first one still
// hashing); one not started ahead is looked up again when its turn comes,
// waited for as long as the host lets a batch wait, and left out when it is
// not ready then or no longer hosted.
struct BatchOrder final : SendOrder {
  BatchOrder(const HostSessionArgs& host, std::vector<std::uint64_t> o, SendFileArgs t, bool layer)
      : a(host), order(std::move(o)), common(std::move(t)), cv_layer(layer) {}
  const HostSessionArgs& a;
  std::vector<std::uint64_t> order;  // catalog positions, ascending
  SendFileArgs common;    // what every file of the batch shares
  bool cv_layer = false;  // the receiver takes each file's chaining-value layer
  bool all_sent = true;
  std::map<std::size_t, ManifestReady> ready;  // by position, once seen ready

  SendFileArgs args(std::size_t k, const ManifestReady& r) const {
    SendFileArgs f = common;
    f.manifest = r.manifest;
    f.source = r.source;
    if (f.cv && cv_layer && r.source->cv_layer) f.file_cvs = *r.source->cv_layer;
    f.offer_cvs = r.source->cv_layer;
    f.catalog_index = static_cast<std::uint32_t>(order[k]);
    return f;
  }
  std::size_t size() const override { return order.size(); }
  rt::Awaitable<std::optional<SendFileArgs>> file_when_due(std::size_t k) override {
    ready.erase(ready.begin(), ready.upper_bound(k));
    auto r = co_await wait_manifest(a, order[k]);
    if (!r) {
      all_sent = false;
      co_return std::nullopt;
    }
    co_return args(k, *r);
  }
  std::size_t ahead_end(std::size_t k) override {
    ready.erase(ready.begin(), ready.upper_bound(k));
    const auto size_of = [&](std::size_t j) -> std::optional<std::uint64_t> {
      auto it = ready.find(j);
      if (it == ready.end()) {
        auto look = a.hosted->manifest_at(static_cast<std::size_t>(order[j]));
        auto* r = std::get_if<ManifestReady>(&look);
        if (!r) return std::nullopt;
        it = ready.emplace(j, std::move(*r)).first;
      }
      return static_cast<std::uint64_t>(std::max<std::int64_t>(it->second.manifest.size, 0));
    };
    return agent::ahead_end(k, order.size(), size_of, common.ahead);
  }
  SendFileArgs file_ahead(std::size_t k) override { return args(k, ready.at(k)); }
  std::optional<SendFileArgs> file_past_ahead(std::size_t k) override {
    const auto it = ready.find(k);
    if (it == ready.end()) return std::nullopt;
    return args(k, it->second);
  }
  void delivered(std::size_t) override {}
};

// After a batch that failed: a file of it that was written, replaced or
// removed while it was sent ends the batch so (the file's watch, or its
// source that refuses to send bytes its hash does not cover). The link
// closes at once, saying why, so that the receiver hears it now and dials
// again; every hosted file that moved is hashed again meanwhile, those of
// the batch are named in the notices, and the receiver's next catalog
// offers them as they are now, which it names too. True when a file of the
// batch was named.
rt::Awaitable<bool> name_moved_sources(Session& s, const std::vector<std::uint64_t>& order) {
  auto& a = s.a;
  std::set<std::uint64_t> batch_ids;
  {
    const auto listed = a.hosted->snapshot();
    for (auto i : order)
      if (i < listed.size()) batch_ids.insert(listed[i].id);
  }
  if (batch_ids.empty()) co_return false;
  // Whether one of them moved, before the link goes: a batch that failed
  // otherwise ends as it did.
  auto look = [hosted = a.hosted, batch_ids] {
    for (const auto& r : hosted->ready_sources())
      if (batch_ids.count(r.id) != 0 && !source_unmoved(*r.source)) return true;
    return false;
  };
  if (!co_await rt::run_blocking(std::move(look))) co_return false;
  close_link_with(*a.conn, LinkEnd::SourceChanged);
  // Named before it is awaited: a capturing temporary in an await
  // expression is destroyed twice by GCC 12 (the list's count went wrong).
  auto rehash = [hosted = a.hosted] { return rehash_moved_sources(hosted); };
  const auto moved = co_await rt::run_blocking(std::move(rehash));
  std::vector<Notice> notices;
  for (const auto& m : moved)
    if (batch_ids.count(m.id) != 0) notices.push_back(source_change_record(SourceChange{0, m.was, m.now}));
  const bool named = !notices.empty();
  a.progress->add_notice_records(notices);
  co_return named;
}

// Runs one batch; an error ends the session.
rt::Awaitable<Status> run_batch(Session& s, const signal::Select& sel) {
  auto& a = s.a;
  auto& progress = *a.progress;
  progress.peer_speed_test = has_feature(sel.features, "st-invite");
  // Agreed as the command line's sender agrees them; of this side's catalog
  // features only the files ahead are among the terms.
  const Codec requested = a.codec_preference == 1 ? Codec::Zstd : a.codec_preference == 2 ? Codec::Lz4 : Codec::None;
  const auto peer = a.conn->peer_fingerprint();
  const bool stalled_before = a.stalled_paths && peer && a.stalled_paths->marked(*peer);
  const SessionTerms terms = session_terms(sel.features, pipeline_offer(), requested,
                                           fec_setting(std::getenv("ZORVA_FEC")) && !a.relayed && !stalled_before);

  const auto entries = a.hosted->catalog_sizes();
  auto order = resolve_selection(sel, entries.size());
  if (!order) co_return unexpected(std::move(order).error());

  progress.reset_progress();
  std::uint64_t chunks = 0, bytes = 0;
  for (auto i : *order) {
    chunks += static_cast<std::uint64_t>(entries[i].chunk_count);
    bytes += static_cast<std::uint64_t>(entries[i].size);
  }
  progress.total_chunks = chunks;
  progress.total_bytes = bytes;

  SendFileArgs common;
  common.conn = a.conn;
  common.datagrams = a.datagrams;
  common.transfer_id = s.transfer_id;
  common.streams_per_subflow = s.streams;
  common.control_send = s.control_send.get();
  common.control = s.events;
  common.progress = a.progress;
  common.link_stats = std::make_shared<LinkStats>();
  common.turns = std::make_shared<WriteTurns>();
  common.codec = terms.codec;
  common.level_index = a.compress_level;
  common.redial = terms.redial;
  common.cv = terms.cv;
  common.fec = terms.fec;
  // A receiver that takes streams back gets the batch's files on the first
  // files' streams (tagged streams only).
  if (terms.lane_reuse) common.idle_lanes = std::make_shared<IdleLanes>();
  common.ahead = terms.ahead;
  common.strays = std::make_shared<std::vector<LaneDone>>();

  BatchOrder batch(a, *order, std::move(common), terms.cv_layer);
  auto r = co_await send_in_order(batch);
  bool all_sent = batch.all_sent;
  if (!r) {
    all_sent = false;
    if (terms.fec && a.stalled_paths && peer && datagrams_stalled(r.error(), *a.conn)) {
      // This receiver's next links carry the rest over streams.
      a.stalled_paths->mark(*peer);
      say_datagrams_stalled();
    }
    const bool transient = a.keep_on_transient && is_retryable(r.error());
    if (r.error().text != kPausedSentinel && !transient) {
      // However the batch's end showed itself, a changed file is what
      // ended it: a host follows the receiver's next dial.
      if (co_await name_moved_sources(s, *order))
        co_return unexpected(Error(std::string(texts::kHostedSourceChanged), kClosedForSourceChange));
      co_return r;
    }
  }
  if (all_sent && !order->empty() && order->size() == entries.size()) progress.finished_transfers += 1;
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
    if (auto bps = host_speed_test_rate(size, progress.done_bytes.load(), elapsed)) progress.speed_test_bps = *bps;
  } else {
    for (auto& t : tasks) t.detach();
  }
  progress.speed_test_active = false;
  progress.reset_progress();
  if (open_error) co_return unexpected(std::move(*open_error));
  co_return Status{};
}

}  // namespace

std::optional<std::uint64_t> host_speed_test_rate(std::uint64_t size, std::uint64_t sent, double elapsed) {
  if (!(elapsed > 0.05) && !(elapsed > 0 && size > 0 && sent >= size)) return std::nullopt;
  const double bps = static_cast<double>(size) / elapsed;
  if (bps >= 9.2233720368547758e18) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::uint64_t>(bps);
}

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

namespace {
std::optional<std::uint64_t> streams_value(const char* value) {
  if (!value) return std::nullopt;
  std::string_view s(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v >= 1 && v <= 32) return v;
  return std::nullopt;
}
}  // namespace

std::uint64_t streams_setting(const char* value) { return streams_value(value).value_or(8); }

bool streams_fixed(const char* value) { return streams_value(value).has_value(); }

rt::Awaitable<Status> host_session(HostSessionArgs a) {
  auto& progress = *a.progress;
  auto ex = co_await boost::asio::this_coro::executor;
  // 1. SAS confirmation. The control stream is opened first and read from
  // then on: a receiver that refuses while this side's user compares says
  // so there over HTTPS, and the question goes at once.
  std::shared_ptr<EarlyControl> early;
  bool confirmed = false;
  if (a.confirm_sas) {
    if (a.conn) early = EarlyControl::open(ex, a.conn);
    auto answer = co_await ask_sas_hearing_peer(a.confirm_sas, a.conn, early);
    if (answer.link_closed) {
      auto failure = co_await question_failure(a.conn, false, std::move(answer));
      // A receiver that refused waits for this side's end before it goes.
      close_link_with(*a.conn, LinkEnd::Failed);
      co_return unexpected(std::move(failure));
    }
    confirmed = answer.confirmed;
  }
  if (!confirmed) {
    // A refusal of this side's user is told first, so that the receiver
    // ends as well instead of taking the closed link for a lost one.
    if (early) {
      Refusal refusal{std::string(texts::kSasRejectedCode),
                      std::string(a.role == 1 ? texts::kSasRejectedByReceiver : texts::kSasRejectedBySender)};
      co_await early->refuse(std::move(refusal));
    } else {
      close_link_with(*a.conn, LinkEnd::SasRejected);
    }
    co_return unexpected(sas_abort_error(a.role, static_cast<bool>(a.confirm_sas)));
  }
  // 2. Plan limit of the signed-in account.
  if (auto plan = signal::plan_slot(); plan && plan->max_bytes != 0) {
    const auto removed = a.hosted->remove_larger_than(plan->max_bytes);
    progress.add_notices(plan_limit_notices(removed, plan->plan, plan->max_bytes));
  }
  // A file written since it was hashed (between two receivers, say) is
  // offered as it is now: hashed again before the catalog names it.
  auto rehash = [hosted = a.hosted] { return rehash_moved_sources(hosted); };
  (void)co_await rt::run_blocking(std::move(rehash));
  Session s{a};
  s.streams = streams_setting(std::getenv("ZORVA_STREAMS"));
  s.transfer_id = random_transfer_id();
  Result<transport::BiStream> bi = fail("no control stream");
  if (early)
    bi = co_await early->take();
  else
    bi = co_await a.conn->open_bi();
  if (!bi) co_return unexpected(std::move(bi).error());
  s.control_send = std::move(bi->send);
  {
    const std::string body = a.hosted->serialize_catalog(s.transfer_id, pipeline_offer());
    auto w = co_await transport::write_frame(*s.control_send, transport::FrameKind::Catalog, core::as_bytes(body));
    if (!w) co_return fail("send catalog: " + w.error().text);
  }
  if (a.on_transfer_id) a.on_transfer_id(s.transfer_id);
  rt::Task publisher = rt::spawn(ex, publish_catalog(s.transfer_id, a.conn, a.hosted, pipeline_offer()));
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
        co_return fail_peer_said(body);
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
