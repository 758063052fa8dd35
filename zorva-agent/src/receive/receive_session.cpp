#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/fec.hpp>
#include <zorva/agent/idle_memory.hpp>
#include <zorva/agent/receipts.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/receive_checks.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/transport/texts.hpp>
#include <zorva/signal/limits.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <limits>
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

// The catalog the sender writes as soon as the control stream is open,
// checked: its manifests, its folders, and its sizes against the plan.
rt::Awaitable<Result<signal::Catalog>> read_catalog(ControlInbox& inbox, ControlChannel& control) {
  const auto catalog_wait = peer_reply_timeout_secs();
  auto waited = co_await inbox.next_until(rt::SteadyClock::now() + std::chrono::seconds(catalog_wait));
  if (!waited)
    co_return fail("read catalog: the sender sent no catalog within " + std::to_string(catalog_wait) + "s");
  auto first = std::move(*waited);
  if (!first) co_return fail("read catalog: " + first.error().text);
  if (first->kind == kind(FrameKind::ProtoError)) co_return fail(read_control_ack(as_text(first->body)));
  if (first->kind != kind(FrameKind::Catalog)) {
    co_await control.send_error("bad_frame", "expected catalog");
    co_return fail("expected Catalog");
  }
  auto cat = signal::parse_catalog(as_text(first->body));
  if (!cat) co_return unexpected(std::move(cat).error());
  switch (check_catalog(*cat)) {
    case CatalogCheck::BadFiles:
      co_await control.send_error("bad_catalog", "catalog rejected");
      co_return fail("bad catalog");
    case CatalogCheck::BadEmptyDirs:
      co_await control.send_error("bad_catalog", "catalog rejected");
      co_return fail("bad catalog (empty dirs)");
    case CatalogCheck::Ok:
      break;
  }
  if (auto plan = signal::plan_slot(); plan && plan->max_bytes != 0) {
    if (auto over = over_plan_limit(cat->files, plan->max_bytes)) {
      const auto& f = cat->files[*over];
      co_await control.send_error("bad_manifest", "file exceeds this account's plan limit");
      co_return fail(fmt::format("offered file \"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)",
                                 f.rel_path.empty() ? f.name : f.rel_path, f.size, plan->plan, plan->max_bytes));
    }
  }
  co_return std::move(*cat);
}

// A file that changed at the sender since the transfer started is not
// received: what an earlier attempt left of it (the partial file and its
// journal) belongs to bytes no longer offered.
rt::Awaitable<void> forget_changed_files(const ReceiveSessionArgs& a) {
  std::vector<signal::FileManifest> stale;
  {
    std::lock_guard lk(a.completed->m);
    for (const auto& c : a.completed->changes)
      if (a.completed->cleaned.insert(c.first_index).second) stale.push_back(c.was);
  }
  if (stale.empty()) co_return;
  auto drop = [sink = a.sink, stale] {
    for (const auto& m : stale)
      if (auto comps = file_components(m)) (void)sink->forget_partial(*comps);
  };
  co_await rt::run_blocking(std::move(drop));
}

std::vector<std::string> asked_of(const signal::Catalog& cat) {
  return signal::without_disabled(asked_features(cat.features, pipeline_setting()));
}

// Files ahead agreed: the sender offered them and this side names them.
bool asks_files_ahead(const signal::Catalog& cat) { return has_feature(asked_of(cat), kPipelineFeature); }

rt::Awaitable<Status> send_select(ControlChannel& control, const signal::Catalog& cat,
                                  const std::vector<std::uint64_t>& wanted) {
  signal::Select sel;
  for (auto i : wanted) sel.indices.push_back(static_cast<std::int64_t>(i));
  sel.all = false;
  sel.features = signal::receiver_capabilities();
  for (auto& f : asked_of(cat)) sel.features.push_back(std::move(f));
  const std::string body = signal::select_to_json(sel);
  auto w = co_await control.write(kind(FrameKind::Select), body);
  if (!w) co_return fail("send select: " + w.error().text);
  co_return Status{};
}

// A hello already queued while the file before is received: its file is
// opened by a job of its own, started as the file before starts (so that
// the open is mostly done when the file's turn comes), or else by the job
// that writes the file before's last chunk; the frame is taken here next.
// The jobs look for it on the blocking pool; they hold this state, not the
// session's frame.
class EarlyHello {
 public:
  explicit EarlyHello(std::shared_ptr<ControlInbox> inbox) : inbox_(std::move(inbox)) {}

  // Called by an opening job for file `k` of the session: the file to open,
  // if its hello is queued; once per file (nothing when asked again, or
  // once the session has taken file `k` itself).
  std::optional<NextOpen> take(std::size_t k, const signal::FileManifest& next) {
    std::lock_guard lk(m_);
    if (k < next_claim_ || handed_) return std::nullopt;
    if (!taken_) {
      for (;;) {
        auto fr = inbox_->try_next();
        if (!fr) return std::nullopt;
        if (fr->kind == kind(FrameKind::PubIp)) continue;
        taken_ = std::move(*fr);
        break;
      }
      auto m = early_open_manifest(*taken_, next);
      if (!m) return std::nullopt;
      auto comps = file_components(*m);
      if (!comps) return std::nullopt;
      opened_ = NextOpen{std::move(*comps), std::move(*m)};
    }
    if (!opened_) return std::nullopt;
    handed_ = true;
    return opened_;
  }

  // Starts the job that opens file `k` (whose catalog entry is `next`) if
  // its hello is queued by the time the job runs.
  void open_ahead(std::size_t k, const signal::FileManifest& next, std::shared_ptr<Sink> sink,
                  std::shared_ptr<EarlyHello> self) {
    auto settled = std::make_shared<rt::OneShot<bool>>();
    {
      std::lock_guard lk(m_);
      settled_ = settled;
    }
    boost::asio::post(rt::blocking_pool(), [self = std::move(self), k, next, sink = std::move(sink), settled] {
      try {
        if (auto n = self->take(k, next)) *n->opened = open_partial_file(*sink, n->components, n->manifest);
      } catch (...) {
        // The file's start opens it then.
      }
      settled->set(true);
    });
  }

  // File `k`'s turn: the job opening it (if one runs) is waited for; then
  // the frame a job took, and what it opened with it. No job looks for
  // this file's hello after this.
  rt::Awaitable<std::pair<std::optional<transport::Frame>, std::optional<NextOpen>>> claim(std::size_t k) {
    std::shared_ptr<rt::OneShot<bool>> settled;
    {
      std::lock_guard lk(m_);
      settled = std::exchange(settled_, nullptr);
    }
    if (settled) (void)co_await settled->wait();
    std::lock_guard lk(m_);
    next_claim_ = k + 1;
    handed_ = false;
    co_return std::pair{std::exchange(taken_, std::nullopt), std::exchange(opened_, std::nullopt)};
  }

  // The session's end: a job still opening is waited for, and none opens a
  // file after this. A file opened for a turn that never came (the session
  // ended at a file before it) is dropped again: nothing of it was received.
  rt::Awaitable<void> close(std::shared_ptr<Sink> sink) {
    auto left = co_await claim(std::numeric_limits<std::size_t>::max() - 1);
    auto& next = left.second;
    if (!next || !*next->opened || !(*next->opened)->reserved) co_return;
    auto drop = [sink, comps = next->components, opened = std::move(*next->opened)]() mutable {
      // Only a partial file made just now: one that holds chunks of an
      // earlier attempt is kept for the next.
      const bool made_now = opened->file && *opened->file && opened->journal && *opened->journal &&
                            (**opened->journal)->done_count() == 0;
      opened.reset();  // its descriptors closed first
      if (made_now) (void)sink->discard_partial(comps);
    };
    co_await rt::run_blocking(std::move(drop));
  }

 private:
  std::shared_ptr<ControlInbox> inbox_;
  std::mutex m_;
  std::optional<transport::Frame> taken_;
  std::optional<NextOpen> opened_;
  bool handed_ = false;        // opened_ went to a job
  std::size_t next_claim_ = 0;  // the session has taken the files before this one
  std::shared_ptr<rt::OneShot<bool>> settled_;  // the open started for the next file
};

// One file's hello (the frame the commit job took, else the next from the
// inbox), checked against the catalog entry asked for.
rt::Awaitable<Result<signal::Hello>> read_hello(ControlInbox& inbox, ControlChannel& control,
                                                std::optional<transport::Frame> frame, const signal::FileManifest& entry,
                                                bool datagrams) {
  while (!frame) {
    auto fr = co_await inbox.next();
    if (!fr) co_return fail("read hello: " + fr.error().text);
    if (fr->kind == kind(FrameKind::PubIp)) continue;
    frame = std::move(*fr);
  }
  if (frame->kind == kind(FrameKind::ProtoError)) co_return fail(read_control_ack(as_text(frame->body)));
  if (frame->kind != kind(FrameKind::Hello)) {
    co_await control.send_error("bad_frame", "expected hello");
    co_return fail("expected Hello");
  }
  auto hello = signal::parse_hello(as_text(frame->body));
  if (!hello) co_return unexpected(std::move(hello).error());
  if (auto refused = hello_refusal(*hello, entry, datagrams)) {
    co_await control.send_error(refused->code, refused->message);
    co_return fail(std::move(refused->failure));
  }
  co_return std::move(*hello);
}

// What every file of one attempt is received with.
struct SessionFiles {
  ReceiveSessionArgs& a;
  const signal::Catalog& cat;
  const std::vector<std::uint64_t>& wanted;
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<ControlInbox> inbox;
  std::shared_ptr<LinkLossWatch> link_watch;
  std::shared_ptr<StreamRouter> router;  // with tagged streams
  std::shared_ptr<EjectedSeeds> ejected;
  std::shared_ptr<EarlyHello> early_hello;
  // The files' turns on the control stream, and whether both peers agreed
  // on files ahead (the ends of small files then run behind the next).
  std::shared_ptr<ControlTurns> turns;
  bool ahead = false;
  std::uint64_t largest_chunk = 0;
  std::uint64_t last_streams = 0;
};

// The arguments of file `k`, whose frames go through `control`, its turn's
// view of the control stream.
rt::Awaitable<ReceiveFileArgs> file_args(SessionFiles& s, std::size_t k, const signal::Hello& hello,
                                         std::shared_ptr<ControlChannel> control) {
  PeerLink& link = *s.a.link;
  const auto index = s.wanted[k];
  const signal::FileManifest& m = hello.manifest;
  const auto nonce = parse_file_nonce(hello.file_nonce);
  ReceiveFileArgs rf;
  std::function<Status(const std::string&)> check = s.a.webseed.check_seed_host;
  rf.web_seed = co_await pick_web_seed(s.cat, index, s.wanted.size(), std::move(check));
  rf.ejected_seeds = s.ejected;
  rf.webseed = s.a.webseed;
  rf.link = link.transport;
  rf.turns = s.turns;
  rf.turn = k;
  rf.control = std::move(control);
  rf.end_behind = end_may_run_behind(s.ahead, static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)));
  rf.control_inbox = s.inbox;
  rf.link_watch = s.link_watch;
  rf.sink = s.a.sink;
  rf.manifest = m;
  rf.progress = s.a.progress;
  rf.stream_count = file_stream_count(m.chunk_size, hello.streams);
  if (nonce && s.router) rf.router = s.router;
  rf.file_tag = nonce;
  rf.cv = hello.cv;
  rf.fec = hello.fec;
  if (hello.fec) rf.datagrams = link.datagrams;
  rf.codec = parse_codec(hello.codec);
  if (k + 1 < s.wanted.size())
    rf.next_open = [early = s.early_hello, k, next = s.cat.files[s.wanted[k + 1]]] { return early->take(k + 1, next); };
  co_return rf;
}

// The files received so far, in order, the oldest of them perhaps still
// ending (see ReceiveFileArgs::end_behind).
class FilesInOrder {
 public:
  explicit FilesInOrder(SessionFiles& s) : s_(s) {}

  void add(std::size_t k, ReceivedFile file) { files_.push_back(Entry{k, std::move(file)}); }

  // Notes the files at the front that have ended, in order; the first
  // failure among them (the files after it stay).
  rt::Awaitable<Status> take_ended() {
    while (!files_.empty()) {
      auto* ending = std::get_if<std::shared_ptr<FileEnding>>(&files_.front().file);
      if (ending && !(*ending)->done()) break;
      if (auto r = co_await take_front(); !r) co_return r;
    }
    co_return Status{};
  }

  // Waits, oldest first, until the next file may start.
  rt::Awaitable<Status> make_room() {
    for (;;) {
      if (auto r = co_await take_ended(); !r) co_return r;
      std::size_t running = 0;
      std::uint64_t bytes = 0;
      for (const auto& e : files_)
        if (auto* ending = std::get_if<std::shared_ptr<FileEnding>>(&e.file)) {
          ++running;
          bytes += (*ending)->bytes();
        }
      if (may_start_next(running, bytes)) co_return Status{};
      if (auto r = co_await take_front(); !r) co_return r;
    }
  }

  // Waits for every end. Each file saved is noted, also after a failure
  // (it is on disk: a later attempt must not ask for it again); the first
  // failure in the files' order is the result.
  rt::Awaitable<Status> settle() {
    Status first;
    while (!files_.empty()) {
      auto r = co_await take_front();
      if (first && !r) first = std::move(r);
    }
    co_return first;
  }

  std::vector<std::string> take_saved() { return std::move(saved_); }

 private:
  struct Entry {
    std::size_t k;
    ReceivedFile file;
  };

  rt::Awaitable<Status> take_front() {
    Entry e = std::move(files_.front());
    files_.pop_front();
    Result<std::string> r = fail("");
    if (auto* path = std::get_if<std::string>(&e.file))
      r = std::move(*path);
    else
      r = co_await std::get<std::shared_ptr<FileEnding>>(e.file)->result();
    if (!r) co_return unexpected(std::move(r).error());
    {
      std::lock_guard lk(s_.a.completed->m);
      s_.a.completed->done.insert(s_.a.completed->first_index(s_.wanted[e.k]));
      s_.a.completed->saved.push_back(*r);
    }
    saved_.push_back(std::move(*r));
    co_return Status{};
  }

  SessionFiles& s_;
  std::deque<Entry> files_;
  std::vector<std::string> saved_;
};

// One file: its hello (and chunk verification layer) read, and the file
// received; its end may still run.
rt::Awaitable<Result<ReceivedFile>> receive_one(SessionFiles& s, std::size_t k) {
  const auto index = s.wanted[k];
  // Frames about this file wait for the files before it.
  auto control = s.turns->channel(k);
  auto claimed = co_await s.early_hello->claim(k);
  std::optional<NextOpen> opened = std::move(claimed.second);
  auto hello = co_await read_hello(*s.inbox, *control, std::move(claimed.first), s.cat.files[index],
                                   s.a.link->datagrams != nullptr);
  if (!hello) co_return unexpected(std::move(hello).error());
  const signal::FileManifest& m = hello->manifest;
  s.last_streams = file_stream_count(m.chunk_size, hello->streams);
  s.largest_chunk = std::max(s.largest_chunk, static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0)));
  std::shared_ptr<const std::vector<core::Hash>> layer;
  if (hello->cv_layer) {
    auto l = co_await read_cv_layer(*control, *s.inbox, m);
    if (!l) co_return unexpected(std::move(l).error());
    layer = std::move(*l);
  }
  ReceiveFileArgs rf = co_await file_args(s, k, *hello, std::move(control));
  rf.cv_layer = layer;
  if (opened) rf.opened = opened->opened;
  // With files ahead the next hello is mostly queued already: once this
  // file has started, the next one is opened on the blocking pool while this
  // one arrives, so that its start waits for no job there.
  if (s.ahead && k + 1 < s.wanted.size())
    rf.open_next_ahead = [early = s.early_hello, k, next = s.cat.files[s.wanted[k + 1]], sink = s.a.sink] {
      early->open_ahead(k + 1, next, sink, early);
    };
  co_return co_await receive_file_ahead(std::move(rf));
}

// Receives the files asked for in order (the end of a small file may run
// while the next one arrives); their saved paths.
rt::Awaitable<Result<std::vector<std::string>>> receive_files_in_order(SessionFiles& s) {
  FilesInOrder files(s);
  for (std::size_t k = 0; k < s.wanted.size(); ++k) {
    if (auto room = co_await files.make_room(); !room) {
      (void)co_await files.settle();  // files after the one that failed
      co_return unexpected(std::move(room).error());
    }
    auto r = co_await receive_one(s, k);
    if (!r) {
      // A file before this one that failed is the session's failure.
      auto before = co_await files.settle();
      if (!before) co_return unexpected(std::move(before).error());
      co_return unexpected(std::move(r).error());
    }
    files.add(k, std::move(*r));
  }
  if (auto done = co_await files.settle(); !done) co_return unexpected(std::move(done).error());
  co_return files.take_saved();
}

rt::Awaitable<Result<std::vector<std::string>>> receive_files(SessionFiles& s) {
  auto r = co_await receive_files_in_order(s);
  co_await s.early_hello->close(s.a.sink);
  co_return r;
}

// The attempt's end once every file is in: its figures noted, the control
// stream closed (the sender's end awaited) and the delivery receipt written.
rt::Awaitable<void> end_session(SessionFiles& s, std::chrono::steady_clock::time_point started,
                                const std::vector<std::string>& saved) {
  PeerLink& link = *s.a.link;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  TransferSummary summary;
  summary.bottleneck = note_bottleneck(*s.a.progress, elapsed, false);
  note_adapter_hint(*s.a.progress, adapter_hint_wanted(link), !link.relayed);
  summary.seconds = elapsed;
  summary.bytes = attempt_moved_bytes(*s.a.progress);
  summary.chunk_size = s.largest_chunk;
  summary.streams = s.last_streams;
  record_transfer_row(link, *s.a.progress, std::move(summary));
  co_await s.control->finish();
  const bool ended = co_await linger(s.inbox);
  {
    std::lock_guard lk(s.a.completed->m);
    s.a.completed->sender_ended = ended;
  }
  if (auto dir = receipt_dir_from_env()) {
    std::vector<std::pair<signal::FileManifest, std::string>> files;
    for (std::size_t i = 0; i < std::min(s.wanted.size(), saved.size()); ++i)
      files.emplace_back(s.cat.files[s.wanted[i]], saved[i]);
    const auto receipt = build_delivery_receipt(link, s.cat.transfer_id, files);
    auto write = [d = *dir, receipt] { return write_delivery_receipt(d, receipt); };
    auto written = co_await rt::run_blocking(std::move(write));
    std::fputs(receipt_outcome_line(written).c_str(), stderr);
  }
}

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
  auto cat = co_await read_catalog(*inbox, *control);
  if (!cat) co_return unexpected(std::move(cat).error());
  {
    std::lock_guard lk(a.completed->m);
    a.completed->transfer_id = cat->transfer_id;
    a.completed->sender_ended = false;
  }
  auto ask = [sel = a.select, files = cat->files] { return sel(files); };
  const auto selected = co_await rt::run_blocking(std::move(ask));
  const auto wanted = wanted_files(selected, cat->files.size());
  co_await forget_changed_files(a);
  if (auto sent = co_await send_select(*control, *cat, wanted); !sent) co_return unexpected(std::move(sent).error());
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
  SessionFiles files{a, *cat, wanted, control, inbox, link_watch, router ? router->router : nullptr,
                     std::make_shared<EjectedSeeds>(), std::make_shared<EarlyHello>(inbox),
                     std::make_shared<ControlTurns>(*control), asks_files_ahead(*cat)};
  const auto started = std::chrono::steady_clock::now();
  auto saved = co_await receive_files(files);
  if (!saved) co_return unexpected(std::move(saved).error());
  co_await end_session(files, started, *saved);
  co_return std::move(*saved);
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
