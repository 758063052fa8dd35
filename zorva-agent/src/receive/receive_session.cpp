#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/fec.hpp>
#include <zorva/agent/idle_memory.hpp>
#include <zorva/agent/receipts.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/receive_checks.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/transport/texts.hpp>
#include <zorva/signal/limits.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

using transport::FrameKind;
constexpr std::uint8_t kind(FrameKind k) { return static_cast<std::uint8_t>(k); }

std::string_view as_text(const transport::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The peer ended its side of the stream itself, in its own words (a TLS
// lane's close_notify, a QUIC stream's FIN): not a connection that broke off,
// nor a relay that closed it ("non-properly terminated").
bool clean_end(const Error& e) {
  return e.code == static_cast<int>(transport::IoKind::UnexpectedEof) && e.text == transport::texts::kEarlyEof;
}

// Reads and drops what the sender still writes, until it closes or 5 s pass;
// true when it closed its side (the end of its stream, not a failure).
rt::Awaitable<bool> linger(std::shared_ptr<ControlInbox> inbox) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto drain = [](std::shared_ptr<ControlInbox> in) -> rt::Awaitable<bool> {
    for (;;) {
      auto fr = co_await in->next();
      if (!fr) co_return clean_end(fr.error());
    }
  };
  auto r = co_await (drain(std::move(inbox)) || rt::sleep_for(std::chrono::seconds(5)));
  co_return r.index() == 0 && std::get<0>(r);
}

// The control stream of an attempt, kept for its end.
struct ControlHold {
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<ControlInbox> inbox;
};

rt::Awaitable<Result<std::vector<std::string>>> run_receive_session(ReceiveSessionArgs a, ControlHold& hold) {
  PeerLink& link = *a.link;
  auto ex = co_await rt::asio::this_coro::executor;
  a.sink->reset_reservations();
  auto bi = co_await link.transport->accept_bi();
  if (!bi) co_return unexpected(std::move(bi).error());
  auto control = std::make_shared<ControlChannel>(std::move(bi->send));
  // One task reads the control stream for the whole attempt, so that its end
  // is noticed also while a file is being received.
  auto inbox = ControlInbox::start(ex, std::move(bi->recv));
  hold = ControlHold{control, inbox};
  // The link's and the control stream's end, watched once for all files.
  auto link_watch = LinkLossWatch::start(ex, link.transport, inbox);

  // The sender writes its catalog as soon as the control stream is open.
  const auto catalog_wait = peer_reply_timeout_secs();
  auto waited = co_await inbox->next_until(rt::SteadyClock::now() + std::chrono::seconds(catalog_wait));
  if (!waited)
    co_return fail("read catalog: the sender sent no catalog within " + std::to_string(catalog_wait) + "s");
  auto first = std::move(*waited);
  if (!first) co_return fail("read catalog: " + first.error().text);
  if (first->kind == kind(FrameKind::ProtoError)) co_return fail(read_control_ack(as_text(first->body)));
  if (first->kind != kind(FrameKind::Catalog)) {
    co_await control->send_error("bad_frame", "expected catalog");
    co_return fail("expected Catalog");
  }
  auto cat = signal::parse_catalog(as_text(first->body));
  if (!cat) co_return unexpected(std::move(cat).error());
  switch (check_catalog(*cat)) {
    case CatalogCheck::BadFiles:
      co_await control->send_error("bad_catalog", "catalog rejected");
      co_return fail("bad catalog");
    case CatalogCheck::BadEmptyDirs:
      co_await control->send_error("bad_catalog", "catalog rejected");
      co_return fail("bad catalog (empty dirs)");
    case CatalogCheck::Ok:
      break;
  }
  if (auto plan = signal::plan_slot(); plan && plan->max_bytes != 0) {
    for (const auto& f : cat->files) {
      if (static_cast<std::uint64_t>(f.size) <= plan->max_bytes) continue;
      co_await control->send_error("bad_manifest", "file exceeds this account's plan limit");
      co_return fail(fmt::format("offered file \"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)",
                                 f.rel_path.empty() ? f.name : f.rel_path, f.size, plan->plan, plan->max_bytes));
    }
  }

  {
    std::lock_guard lk(a.completed->m);
    a.completed->transfer_id = cat->transfer_id;
    a.completed->sender_ended = false;
  }
  auto ask = [sel = a.select, files = cat->files] { return sel(files); };
  auto selected = co_await rt::run_blocking(std::move(ask));
  std::vector<std::uint64_t> wanted;
  for (auto i : selected)
    if (i < cat->files.size()) wanted.push_back(i);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // A file that changed at the sender since the transfer started is not
  // received: what an earlier attempt left of it (the partial file and its
  // journal) belongs to bytes no longer offered.
  std::vector<signal::FileManifest> stale;
  {
    std::lock_guard lk(a.completed->m);
    for (const auto& c : a.completed->changes)
      if (a.completed->cleaned.insert(c.first_index).second) stale.push_back(c.was);
  }
  if (!stale.empty()) {
    auto drop = [sink = a.sink, stale] {
      for (const auto& m : stale)
        if (auto comps = file_components(m)) (void)sink->forget_partial(*comps);
    };
    co_await rt::run_blocking(std::move(drop));
  }

  {
    signal::Select sel;
    for (auto i : wanted) sel.indices.push_back(static_cast<std::int64_t>(i));
    sel.all = false;
    sel.features = signal::receiver_capabilities();
    // Tagged streams go through the router, which also takes them back.
    if (has_feature(cat->features, "redial"))
      for (auto& f : signal::without_disabled({kLaneReuseFeature})) sel.features.push_back(std::move(f));
    // Files started ahead: their hellos wait in the inbox and their streams
    // in the router until this side takes them, one after another.
    if (has_feature(cat->features, "redial") && has_feature(cat->features, kPipelineFeature) && pipeline_setting())
      for (auto& f : signal::without_disabled({kPipelineFeature})) sel.features.push_back(std::move(f));
    const std::string body = signal::select_to_json(sel);
    auto w = co_await control->write(kind(FrameKind::Select), body);
    if (!w) co_return fail("send select: " + w.error().text);
  }
  if (!cat->empty_dirs.empty()) {
    auto make = [sink = a.sink, dirs = cat->empty_dirs] { return sink->create_empty_dirs(dirs); };
    auto notices = co_await rt::run_blocking(std::move(make));
    a.progress->add_notices(notices);
  }
  if (wanted.empty()) {
    co_await control->finish();
    // The sender ends as soon as it reads that nothing is asked for.
    std::lock_guard lk(a.completed->m);
    a.completed->sender_ended = true;
    co_return std::vector<std::string>{};
  }
  a.progress->total_chunks = selected_chunk_total(wanted, cat->files);
  a.progress->total_bytes = selected_byte_total(wanted, cat->files);

  // Streams the sender dials again during the transfer reach their file by
  // its tag.
  std::optional<RouterGuard> router;
  if (has_feature(cat->features, "redial")) router = spawn_stream_router(ex, link.transport);
  auto ejected = std::make_shared<EjectedSeeds>();

  std::vector<std::string> saved;
  std::uint64_t largest_chunk = 0, last_streams = 0;
  const auto started = std::chrono::steady_clock::now();
  // A hello already queued when the file before is committed: that file's
  // commit job opens its file as well, and the frame is taken here next.
  // The job looks for it on the blocking pool; it holds this state, not the
  // session's frame.
  struct EarlyHello {
    std::mutex m;
    std::optional<transport::Frame> taken;
    std::optional<NextOpen> opened;
  };
  auto early_hello = std::make_shared<EarlyHello>();
  auto take_next_hello = [early_hello, inbox](const signal::FileManifest& next) -> std::optional<NextOpen> {
    auto& e = *early_hello;
    std::lock_guard lk(e.m);
    if (e.taken) return e.opened;  // asked again: the same frame
    for (;;) {
      auto fr = inbox->try_next();
      if (!fr) return std::nullopt;
      if (fr->kind == 12) continue;
      e.taken = std::move(*fr);
      break;
    }
    auto m = early_open_manifest(*e.taken, next);
    if (!m) return std::nullopt;
    auto comps = file_components(*m);
    if (!comps) return std::nullopt;
    e.opened = NextOpen{std::move(*comps), std::move(*m)};
    return e.opened;
  };
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const auto index = wanted[k];
    std::optional<transport::Frame> hello_frame;
    std::optional<NextOpen> opened;
    {
      std::lock_guard lk(early_hello->m);
      hello_frame = std::exchange(early_hello->taken, std::nullopt);
      opened = std::exchange(early_hello->opened, std::nullopt);
    }
    while (!hello_frame) {
      auto fr = co_await inbox->next();
      if (!fr) co_return fail("read hello: " + fr.error().text);
      if (fr->kind == 12) continue;
      hello_frame = std::move(*fr);
      break;
    }
    if (hello_frame->kind == kind(FrameKind::ProtoError)) co_return fail(read_control_ack(as_text(hello_frame->body)));
    if (hello_frame->kind != kind(FrameKind::Hello)) {
      co_await control->send_error("bad_frame", "expected hello");
      co_return fail("expected Hello");
    }
    auto hello = signal::parse_hello(as_text(hello_frame->body));
    if (!hello) co_return unexpected(std::move(hello).error());
    if (hello->version != 1) {
      co_await control->send_error("version_mismatch", "version mismatch");
      co_return fail("protocol version mismatch");
    }
    const signal::FileManifest& m = hello->manifest;
    if (!hello_matches_catalog(m, cat->files[index])) {
      co_await control->send_error("bad_manifest", "hello does not match catalog");
      co_return fail("server shipped a file that differs from the catalog");
    }
    const std::uint64_t streams = file_stream_count(m.chunk_size, hello->streams);
    last_streams = streams;
    largest_chunk = std::max(largest_chunk, static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0)));
    const auto nonce = parse_file_nonce(hello->file_nonce);
    const Codec codec = parse_codec(hello->codec);
    if (hello->cv && !cv_mode_fits(m)) {
      co_await control->send_error("bad_frame", "invalid cv mode for manifest");
      co_return fail("sender requested cv mode on an incompatible manifest");
    }
    if (hello->fec && !fec_check_hello(nonce.has_value(), link.datagrams != nullptr, codec != Codec::None,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0)))) {
      co_await control->send_error("bad_frame", "invalid fec mode");
      co_return fail("sender requested fec mode without its prerequisites");
    }
    std::shared_ptr<const std::vector<core::Hash>> layer;
    if (hello->cv_layer) {
      auto l = co_await read_cv_layer(*control, *inbox, m);
      if (!l) co_return unexpected(std::move(l).error());
      layer = std::move(*l);
    }
    std::function<Status(const std::string&)> check = a.webseed.check_seed_host;
    auto seed = co_await pick_web_seed(*cat, index, wanted.size(), std::move(check));

    ReceiveFileArgs rf;
    rf.web_seed = std::move(seed);
    rf.ejected_seeds = ejected;
    rf.webseed = a.webseed;
    rf.link = link.transport;
    rf.control = control;
    rf.control_inbox = inbox;
    rf.link_watch = link_watch;
    rf.sink = a.sink;
    rf.manifest = m;
    rf.progress = a.progress;
    rf.stream_count = streams;
    rf.cv_layer = layer;
    if (nonce && router) rf.router = router->router;
    rf.file_tag = nonce;
    rf.cv = hello->cv;
    rf.fec = hello->fec;
    if (hello->fec) rf.datagrams = link.datagrams;
    rf.codec = codec;
    if (opened) rf.opened = opened->opened;
    if (k + 1 < wanted.size())
      rf.next_open = [take_next_hello, next = cat->files[wanted[k + 1]]] { return take_next_hello(next); };
    auto r = co_await receive_file(std::move(rf));
    if (!r) co_return unexpected(std::move(r).error());
    {
      std::lock_guard lk(a.completed->m);
      a.completed->done.insert(a.completed->first_index(index));
      a.completed->saved.push_back(*r);
    }
    saved.push_back(std::move(*r));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  TransferSummary summary;
  summary.bottleneck = note_bottleneck(*a.progress, elapsed, false);
  note_adapter_hint(*a.progress, adapter_hint_wanted(link), !link.relayed);
  summary.seconds = elapsed;
  summary.bytes = attempt_moved_bytes(*a.progress);
  summary.chunk_size = largest_chunk;
  summary.streams = last_streams;
  record_transfer_row(link, *a.progress, std::move(summary));
  co_await control->finish();
  const bool ended = co_await linger(inbox);
  {
    std::lock_guard lk(a.completed->m);
    a.completed->sender_ended = ended;
  }
  if (auto dir = receipt_dir_from_env()) {
    std::vector<std::pair<signal::FileManifest, std::string>> files;
    for (std::size_t i = 0; i < std::min(wanted.size(), saved.size()); ++i)
      files.emplace_back(cat->files[wanted[i]], saved[i]);
    const auto receipt = build_delivery_receipt(link, cat->transfer_id, files);
    auto write = [d = *dir, receipt] { return write_delivery_receipt(d, receipt); };
    auto written = co_await rt::run_blocking(std::move(write));
    std::fputs(receipt_outcome_line(written).c_str(), stderr);
  }
  co_return saved;
}

}  // namespace

rt::Awaitable<Result<std::vector<std::string>>> receive_session(ReceiveSessionArgs a) {
  ControlHold hold;
  auto r = co_await run_receive_session(std::move(a), hold);
  if (!r && hold.control && hold.control->error_sent()) {
    // The sender is told why this side ends; the link closes only once it
    // has the frame (it closes the stream, or 5 s pass), else the closing
    // can overtake the frame and the sender sees only a closed link.
    co_await hold.control->finish();
    (void)co_await linger(hold.inbox);
  }
  release_idle_memory();
  co_return r;
}

}  // namespace zorva::agent
