#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/fec.hpp>
#include <zorva/agent/fetch_session.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/public_ip.hpp>
#include <zorva/agent/receive_checks.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/speedtest_receiver.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/limits.hpp>

#include <zorva/agent/error_code.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

namespace zorva::agent {

namespace {

using transport::FrameKind;
std::uint8_t kind(FrameKind k) { return static_cast<std::uint8_t>(k); }

std::string_view as_text(const transport::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The catalog in force, replaced whole by every accepted update. Readers
// share the one in force (a Hello looks at one entry of thousands).
struct CatalogSlot {
  std::mutex m;
  std::shared_ptr<const signal::Catalog> catalog = std::make_shared<const signal::Catalog>();
  std::shared_ptr<const signal::Catalog> get() {
    std::lock_guard lk(m);
    return catalog;
  }
  std::size_t file_count() {
    std::lock_guard lk(m);
    return catalog->files.size();
  }
};

struct FetchEvent {
  enum class Kind { Frame, ControlClosed, Request, RequestsClosed, Tick } kind;
  transport::Frame frame;
  std::vector<std::uint64_t> request;
};
using FetchEvents = rt::Channel<FetchEvent>;

void apply_catalog(CatalogSlot& slot, signal::Catalog c, const FetchSessionArgs& a) {
  auto files = c.files;
  if (a.memory) {
    std::lock_guard lk(a.memory->m);
    a.memory->offered = c.files;
    a.memory->empty_dirs = c.empty_dirs;
  }
  {
    std::lock_guard lk(slot.m);
    slot.catalog = std::make_shared<const signal::Catalog>(std::move(c));
  }
  if (a.on_catalog) a.on_catalog(std::move(files));
}

// Catalog updates arrive one per one-way stream; valid ones replace the
// catalog at once, anything else is dropped without a reply.
rt::Awaitable<void> catalog_stream_task(std::shared_ptr<transport::PeerConn> link, std::shared_ptr<CatalogSlot> slot,
                                        FetchSessionArgs a) {
  for (;;) {
    auto uni = co_await link->accept_uni();
    if (!uni) co_return;
    auto fr = co_await transport::read_frame(**uni);
    uni->reset();
    if (!fr || fr->kind != kind(FrameKind::Catalog)) continue;
    auto c = signal::parse_catalog(as_text(fr->body));
    if (!c || check_catalog(*c) != CatalogCheck::Ok) continue;
    apply_catalog(*slot, std::move(*c), a);
  }
}

rt::Awaitable<void> control_reader_task(std::shared_ptr<ControlInbox> inbox, std::shared_ptr<FetchEvents> out) {
  for (;;) {
    auto fr = co_await inbox->next();
    if (!fr) break;
    FetchEvent ev{FetchEvent::Kind::Frame, std::move(*fr), {}};
    if (!co_await out->send(std::move(ev))) co_return;
  }
  FetchEvent end{FetchEvent::Kind::ControlClosed, {}, {}};
  (void)co_await out->send(std::move(end));
}

rt::Awaitable<void> request_reader_task(std::shared_ptr<FetchRequests> in, std::shared_ptr<FetchEvents> out) {
  for (;;) {
    auto r = co_await in->recv();
    if (!r) break;
    FetchEvent ev{FetchEvent::Kind::Request, {}, std::move(*r)};
    if (!co_await out->send(std::move(ev))) co_return;
  }
  FetchEvent end{FetchEvent::Kind::RequestsClosed, {}, {}};
  (void)co_await out->send(std::move(end));
}

rt::Awaitable<void> tick_task(std::chrono::milliseconds period, std::shared_ptr<FetchEvents> out) {
  for (;;) {
    co_await rt::sleep_for(period);
    FetchEvent ev{FetchEvent::Kind::Tick, {}, {}};
    if (!co_await out->send(std::move(ev))) co_return;
  }
}

// How long a receiver that is done waits for the host to end its side.
constexpr auto kHostEndWait = std::chrono::seconds(2);

// Drops events until the host's control stream ends (or the deadline).
rt::Awaitable<void> wait_for_host_end(FetchEvents& events, rt::Duration bound) {
  const auto deadline = rt::SteadyClock::now() + bound;
  for (;;) {
    auto r = co_await events.recv_until(deadline);
    if (r.status != rt::RecvStatus::Ok || r.value->kind == FetchEvent::Kind::ControlClosed) co_return;
  }
}

struct Session {
  FetchSessionArgs a;
  std::shared_ptr<CatalogSlot> catalog = std::make_shared<CatalogSlot>();
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<ControlInbox> inbox;  // after the Catalog; its end also ends a file being received
  std::deque<std::uint64_t> fetch_queue;
  std::optional<std::uint64_t> requested;
  bool busy = false;
  // Files paused before they arrived, by index, until one arrives after all.
  std::vector<std::uint64_t> paused;
  bool invite_capable = false;
  // A host whose catalog does not offer "st-invite" (the command line's
  // send) reads one Select, sends what it names in ascending order and ends
  // the transfer. Such a host is asked once for everything wanted so far;
  // what is asked for after that cannot reach it and ends the session with
  // a reason instead of being left waiting.
  bool one_selection = false;
  bool selection_sent = false;
  std::deque<std::uint64_t> batch;       // one-selection host: files still to come, in its order
  std::vector<std::uint64_t> unserved;   // asked for after the one selection went out
  // A one-selection host that offers files ahead (and this side agrees):
  // their hellos wait in the control inbox, their streams in the one router
  // of the session until the file before has ended.
  bool pipeline = false;
  std::optional<RouterGuard> router;
  bool public_ip_sent = false;
  std::shared_ptr<EjectedSeeds> ejected_seeds = std::make_shared<EjectedSeeds>();

  // Whether a file asked for has not arrived: on its way, waiting its turn,
  // or paused before it came (a stop pauses the file on its way first).
  bool still_wanted() const { return busy || !fetch_queue.empty() || !batch.empty() || !paused.empty(); }

  // The kept list of files wanted: a request adds each file it names (once),
  // a file saved or paused leaves it.
  void remember(const std::vector<std::uint64_t>& indices) {
    if (!a.memory || indices.empty()) return;
    const auto in_force = catalog->get();
    std::lock_guard lk(a.memory->m);
    auto& wanted = a.memory->wanted;
    for (auto i : indices) {
      if (i >= in_force->files.size()) continue;
      const auto& f = in_force->files[i];
      const bool known = std::any_of(wanted.begin(), wanted.end(),
                                     [&](const signal::FileManifest& w) { return same_offered_file(w, f); });
      if (!known) wanted.push_back(f);
    }
  }
  void forget(const signal::FileManifest& f) {
    if (!a.memory) return;
    std::lock_guard lk(a.memory->m);
    auto& wanted = a.memory->wanted;
    auto it = std::find_if(wanted.begin(), wanted.end(),
                           [&](const signal::FileManifest& w) { return same_offered_file(w, f); });
    if (it != wanted.end()) wanted.erase(it);
  }

  // A new link's first catalog: the files still wanted are queued at their
  // places in it, those that changed or went are told first, once what an
  // earlier link left of them (partial file, journal) is gone. True when any
  // file was queued.
  rt::Awaitable<bool> resume_wanted(const std::string& transfer_id, const std::vector<signal::FileManifest>& files) {
    if (!a.memory) co_return false;
    WantedAgain again;
    {
      std::lock_guard lk(a.memory->m);
      a.memory->transfer_id = transfer_id;
      again = wanted_again(a.memory->wanted, files);
      a.memory->wanted.clear();
      for (auto i : again.indices) a.memory->wanted.push_back(files[i]);
    }
    std::vector<signal::FileManifest> stale;
    for (const auto& c : again.changes) stale.push_back(c.was);
    co_await forget_partials(a.sink, std::move(stale));
    if (a.on_source_change)
      for (const auto& c : again.changes) a.on_source_change(c);
    for (auto i : again.indices)
      if (std::find(fetch_queue.begin(), fetch_queue.end(), i) == fetch_queue.end()) fetch_queue.push_back(i);
    co_return !fetch_queue.empty();
  }

  enum class Asked { Nothing, Asked, WriteFailed };
  rt::Awaitable<Asked> request_next_file() {
    if (busy) co_return Asked::Nothing;
    const std::size_t count = catalog->file_count();
    if (one_selection) co_return co_await request_one_selection(count);
    while (!fetch_queue.empty() && fetch_queue.front() >= count) fetch_queue.pop_front();
    if (fetch_queue.empty()) co_return Asked::Nothing;
    const std::uint64_t index = fetch_queue.front();
    fetch_queue.pop_front();
    signal::Select sel{{static_cast<std::int64_t>(index)}, false, signal::receiver_capabilities()};
    const std::string body = signal::select_to_json(sel);
    if (!co_await control->write(kind(FrameKind::Select), body)) co_return Asked::WriteFailed;
    busy = true;
    requested = index;
    co_return Asked::Asked;
  }

  // The one Select of a one-selection host: every index queued so far, in
  // the ascending order the host sends them. Later requests are kept as
  // unserved.
  rt::Awaitable<Asked> request_one_selection(std::size_t count) {
    std::vector<std::uint64_t> wanted;
    for (auto i : fetch_queue)
      if (i < count && std::find(wanted.begin(), wanted.end(), i) == wanted.end()) wanted.push_back(i);
    fetch_queue.clear();
    if (wanted.empty()) co_return Asked::Nothing;
    if (selection_sent) {
      for (auto i : wanted)
        if (std::find(unserved.begin(), unserved.end(), i) == unserved.end()) unserved.push_back(i);
      co_return Asked::Nothing;
    }
    std::sort(wanted.begin(), wanted.end());
    signal::Select sel;
    sel.all = false;
    sel.features = signal::receiver_capabilities();
    if (pipeline)
      for (auto& f : signal::without_disabled({kPipelineFeature})) sel.features.push_back(std::move(f));
    for (auto i : wanted) sel.indices.push_back(static_cast<std::int64_t>(i));
    const std::string body = signal::select_to_json(sel);
    if (!co_await control->write(kind(FrameKind::Select), body)) co_return Asked::WriteFailed;
    selection_sent = true;
    a.progress->peer_selection_taken = true;
    batch.assign(wanted.begin(), wanted.end());
    busy = true;
    requested = batch.front();
    co_return Asked::Asked;
  }

  // The host closed its control stream: the end of the transfer, unless a
  // one-selection host left out files it was asked for.
  Status host_ended() const {
    if (!batch.empty())
      return fail(fmt::format("incomplete transfer: the host ended before sending {} of the selected files",
                              batch.size()));
    if (!unserved.empty())
      return fail(fmt::format("the host sends one selection per transfer \xe2\x80\x94 {} file(s) asked for after it "
                              "were not sent; receive them in a new transfer",
                              unserved.size()),
                  kPermanentFailure);
    return {};
  }

  // The Hello procedure; a value ends the session with it, none goes on.
  rt::Awaitable<std::optional<Status>> on_hello(std::string_view body) {
    auto hello = signal::parse_hello(body);
    if (!hello) co_return Status(fail(sanitize_peer_text(hello.error().text, 256)));
    if (hello->version != kPeerProtocolVersion) {
      co_await control->send_error("version_mismatch", "version mismatch");
      co_return Status(fail("protocol version mismatch"));
    }
    const auto in_force = catalog->get();
    const signal::Catalog& cat = *in_force;
    if (!requested || *requested >= cat.files.size()) {
      co_await control->send_error("bad_frame", "unrequested hello");
      co_return Status(fail("host shipped a file we did not request"));
    }
    const auto& m = hello->manifest;
    const signal::FileManifest entry = cat.files[*requested];
    if (!hello_matches_catalog(m, entry)) {
      co_await control->send_error("bad_manifest", "hello does not match catalog");
      co_return Status(fail("host shipped a file that differs from the one we requested"));
    }
    if (a.plan_byte_limit > 0 && static_cast<std::uint64_t>(m.size) > a.plan_byte_limit) {
      co_await control->send_error("bad_manifest", "file exceeds this account's plan limit");
      co_return Status(fail("\"" + m.name + "\" (" + std::to_string(m.size) + " bytes) exceeds your " + a.plan_name +
                            " plan limit (" + std::to_string(a.plan_byte_limit) + " bytes)"));
    }
    a.progress->reset_progress();
    a.progress->total_chunks = static_cast<std::uint64_t>(m.chunk_count);
    a.progress->total_bytes = static_cast<std::uint64_t>(m.size);
    const std::uint64_t streams = file_stream_count(m.chunk_size, hello->streams);
    auto nonce = parse_file_nonce(hello->file_nonce);
    const Codec codec = parse_codec(hello->codec);
    if (hello->cv && !cv_mode_fits(m)) {
      co_await control->send_error("bad_frame", "invalid cv mode for manifest");
      co_return Status(fail("host requested cv mode on an incompatible manifest"));
    }
    if (hello->fec && !fec_check_hello(nonce.has_value(), a.datagrams != nullptr, codec != Codec::None,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0)))) {
      co_await control->send_error("bad_frame", "invalid fec mode");
      co_return Status(fail("host requested fec mode without its prerequisites"));
    }
    std::optional<std::string> seed;
    if (*requested < cat.web_seeds.size() && a.webseed.check_seed_host) {
      std::string url(core::trim_unicode_whitespace(cat.web_seeds[*requested]));
      if (!url.empty()) {
        auto check = [c = a.webseed.check_seed_host, url] { return c(url); };
        bool allowed = false;
        try {
          allowed = static_cast<bool>(co_await rt::run_blocking(std::move(check)));
        } catch (...) {
          allowed = false;
        }
        if (allowed) seed = std::move(url);
      }
    }
    ReceiveFileArgs rf;
    rf.web_seed = std::move(seed);
    rf.webseed = a.webseed;
    rf.ejected_seeds = ejected_seeds;
    rf.link = a.link;
    rf.control = control;
    rf.control_inbox = inbox;
    rf.sink = a.sink;
    rf.manifest = m;
    rf.progress = a.progress;
    // A one-selection host cannot resume a paused file: it ends the
    // transfer instead, so its files are not paused.
    rf.file_controls = one_selection ? nullptr : a.file_controls;
    rf.stream_count = streams;
    rf.file_tag = nonce;
    if (nonce && router) rf.router = router->router;
    rf.cv = hello->cv;
    rf.fec = hello->fec;
    if (hello->fec) rf.datagrams = a.datagrams;
    rf.codec = codec;
    const std::uint64_t index = *requested;
    auto result = co_await receive_file(std::move(rf));
    std::erase(paused, index);
    if (result) {
      forget(entry);
      if (a.on_file_ready) {
        if (auto comps = file_components(m)) a.on_file_ready(saved_file(*a.sink, *comps, m, *result));
      }
    } else if (result.error().text != kPausedSentinel) {
      co_return Status(unexpected(std::move(result).error()));
    } else {
      forget(entry);
      paused.push_back(index);
    }
    a.progress->ended_files += 1;
    a.progress->reset_progress();
    if (one_selection && !batch.empty()) batch.pop_front();
    if (one_selection && !batch.empty()) {
      // The host goes on with the next file of its one selection.
      requested = batch.front();
      co_return std::nullopt;
    }
    busy = false;
    requested.reset();
    if (co_await request_next_file() == Asked::WriteFailed) co_return Status{};
    co_return std::nullopt;
  }

  // A value ends the session with it.
  rt::Awaitable<std::optional<Status>> on_frame(transport::Frame fr) {
    const std::string_view body = as_text(fr.body);
    switch (static_cast<FrameKind>(fr.kind)) {
      case FrameKind::Hello:
        co_return co_await on_hello(body);
      case FrameKind::ProtoError:
        co_return Status(fail_peer_said(body));
      case FrameKind::Catalog: {
        auto c = signal::parse_catalog(body);
        if (c && check_catalog(*c) == CatalogCheck::Ok) apply_catalog(*catalog, std::move(*c), a);
        co_return std::nullopt;
      }
      case FrameKind::PubIp: {
        auto ip = signal::parse_pub_ip(body);
        if (ip && is_ip_address(ip->pub_ip)) a.progress->set_peer_public_ip(ip->pub_ip);
        co_return std::nullopt;
      }
      case FrameKind::SpeedTestRequest:
        co_return co_await speed_test();
      default:
        co_return std::nullopt;
    }
  }

  rt::Awaitable<std::optional<Status>> on_request(const std::vector<std::uint64_t>& req) {
    if (req.size() == 1 && req[0] == kSpeedTestRequest) co_return co_await speed_test();
    const std::size_t count = catalog->file_count();
    std::vector<std::uint64_t> kept;
    for (auto i : req) {
      if (i >= count) continue;
      if (std::find(kept.begin(), kept.end(), i) != kept.end()) continue;
      if (std::find(fetch_queue.begin(), fetch_queue.end(), i) != fetch_queue.end()) continue;
      // The file on its way already (asked for again after a new link's
      // catalog, say).
      if (requested && *requested == i) continue;
      kept.push_back(i);
    }
    std::sort(kept.begin(), kept.end());
    remember(kept);
    if (!kept.empty()) {
      const auto dirs = catalog->get()->empty_dirs;
      if (!dirs.empty()) {
        auto sink = a.sink;
        auto make = [sink, dirs] { return sink->create_empty_dirs(dirs); };
        auto notices = co_await rt::run_blocking(std::move(make));
        a.progress->add_notices(notices);
      }
    }
    fetch_queue.insert(fetch_queue.end(), kept.begin(), kept.end());
    if (co_await request_next_file() == Asked::WriteFailed) co_return Status{};
    co_return std::nullopt;
  }

  // Only while idle, and only of a host that offers it ("st-invite"): the
  // plan goes to the host, then its streams are drained. A host without it
  // would read the plan as a broken selection and end the transfer.
  rt::Awaitable<std::optional<Status>> speed_test() {
    if (!invite_capable || busy || !fetch_queue.empty()) co_return std::nullopt;
    const std::string body = signal::speed_test_to_json(kSpeedTestRequestBytes, kSpeedTestRequestStreams);
    if (!co_await control->write(kind(FrameKind::SpeedTest), body)) co_return Status{};
    co_await receive_speedtest(kSpeedTestRequestBytes, kSpeedTestRequestStreams, a.link, a.progress);
    a.progress->reset_progress();
    co_return std::nullopt;
  }

  rt::Awaitable<std::optional<Status>> on_tick() {
    if (!invite_capable || public_ip_sent || busy || !fetch_queue.empty()) co_return std::nullopt;
    auto ip = a.progress->public_ip();
    if (!ip) co_return std::nullopt;
    const std::string body = signal::pub_ip_to_json(*ip);
    if (!co_await control->write(kind(FrameKind::PubIp), body)) co_return Status{};
    public_ip_sent = true;
    co_return std::nullopt;
  }
};

}  // namespace

rt::Awaitable<Status> fetch_session(FetchSessionArgs a) {
  auto ex = co_await rt::asio::this_coro::executor;
  a.sink->reset_reservations();
  Result<transport::BiStream> bi = fail("no control stream");
  if (a.early_control)
    bi = co_await a.early_control->take();
  else
    bi = co_await a.link->accept_bi();
  if (!bi) co_return unexpected(std::move(bi).error());
  Session s;
  s.a = a;
  s.control = std::make_shared<ControlChannel>(std::move(bi->send));
  auto first = co_await transport::read_frame(*bi->recv);
  if (!first) co_return fail("read catalog: " + first.error().text);
  // A host that refuses this receiver for good (its user did not confirm
  // the SAS, it cannot read its files) says why in place of the catalog.
  if (first->kind == kind(FrameKind::ProtoError)) co_return fail_peer_said(as_text(first->body));
  if (first->kind != kind(FrameKind::Catalog)) {
    co_await s.control->send_error("bad_frame", "expected catalog");
    co_return fail("expected Catalog");
  }
  auto cat = signal::parse_catalog(as_text(first->body));
  if (!cat) co_return unexpected(std::move(cat).error());
  // Both users hear why.
  if (auto refused = catalog_refusal(*cat)) {
    co_await s.control->send_error("bad_catalog", refused->reason);
    co_return fail("bad_catalog: " + refused->reason);
  }
  s.invite_capable = std::find(cat->features.begin(), cat->features.end(), "st-invite") != cat->features.end();
  s.one_selection = !s.invite_capable;
  a.progress->host_offers_speed_test = s.invite_capable;
  a.progress->peer_one_selection = s.one_selection;
  a.progress->peer_selection_taken = false;
  s.pipeline = s.one_selection && has_feature(cat->features, "redial") && has_feature(cat->features, kPipelineFeature) &&
               pipeline_setting();
  const std::string transfer_id = cat->transfer_id;
  std::vector<signal::FileManifest> offered;
  if (a.memory) offered = cat->files;
  // The files wanted that changed or went are told before the list that
  // no longer offers them as they were: no page shows them coming meanwhile.
  const bool resumed = co_await s.resume_wanted(transfer_id, offered);
  apply_catalog(*s.catalog, std::move(*cat), a);

  auto events = std::make_shared<FetchEvents>(1);
  std::vector<rt::Task> tasks;
  tasks.push_back(rt::spawn(ex, catalog_stream_task(a.link, s.catalog, a)));
  s.inbox = ControlInbox::start(ex, std::move(bi->recv));
  if (s.pipeline) s.router = spawn_stream_router(ex, a.link);
  tasks.push_back(rt::spawn(ex, control_reader_task(s.inbox, events)));
  tasks.push_back(rt::spawn(ex, request_reader_task(a.fetch_requests, events)));
  if (s.invite_capable) {
    tasks.push_back(rt::spawn(ex, tick_task(a.public_ip_poll, events)));
    signal::Select sel{{}, false, signal::receiver_capabilities()};
    const std::string body = signal::select_to_json(sel);
    (void)co_await s.control->write(kind(FrameKind::Select), body);
  }
  // The link went before the files still wanted could be asked for: the
  // next link asks.
  if (resumed && co_await s.request_next_file() == Session::Asked::WriteFailed)
    co_return fail("send select: the link closed before the files still wanted were asked for");
  struct Closer {
    std::shared_ptr<FetchEvents> ev;
    ~Closer() { ev->close(); }
  } closer{events};

  for (;;) {
    auto ev = co_await events->recv();
    if (!ev || ev->kind == FetchEvent::Kind::ControlClosed) co_return s.host_ended();
    std::optional<Status> end;
    switch (ev->kind) {
      case FetchEvent::Kind::Frame:
        end = co_await s.on_frame(std::move(ev->frame));
        break;
      case FetchEvent::Kind::Request:
        end = co_await s.on_request(ev->request);
        break;
      case FetchEvent::Kind::Tick:
        end = co_await s.on_tick();
        break;
      case FetchEvent::Kind::RequestsClosed: {
        // Told to stop while files asked for have not arrived. On the
        // HTTPS transport nothing the link says can follow the end of the
        // control stream, so the word that this side stopped would never
        // reach the host: the link closes saying so at once, as a stop by
        // a signal does (the word follows every frame sent before it on
        // the control stream, so the host still reads them all).
        if (!a.link->quic_connection() && s.still_wanted()) {
          close_link_with(*a.link, LinkEnd::ReceiverStopped);
          co_return Status{};
        }
        co_await s.control->finish();
        // Closing the connection drops whatever the host has not read yet,
        // the last Done among it: let the host read to the end of the
        // control stream and end its own first, within a bound.
        co_await wait_for_host_end(*events, kHostEndWait);
        close_link_with(*a.link, LinkEnd::ReceiverStopped);
        co_return Status{};
      }
      case FetchEvent::Kind::ControlClosed:
        break;
    }
    if (end) co_return std::move(*end);
  }
}

}  // namespace zorva::agent
