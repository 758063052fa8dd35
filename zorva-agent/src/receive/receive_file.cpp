#include "receive_file_parts.hpp"

#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/names.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/transport/quic_endpoint.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zorva::agent {

namespace {

using transport::FrameKind;

std::uint8_t kind(FrameKind k) { return static_cast<std::uint8_t>(k); }

// One wake-up of the receive phase's wait, funnelled from its sources.
struct Event {
  enum class Kind { Stream, QueueClosed, Stop, Pause, ReadersDone, LinkLost, Idle, AcceptFailed } kind;
  std::unique_ptr<transport::PeerRecv> stream;
  std::string text;  // AcceptFailed: the error
};
using Events = rt::Channel<Event>;

rt::Awaitable<void> forward_pause(std::shared_ptr<FileControls> fc, std::shared_ptr<Events> out) {
  (void)co_await fc->recv();  // a request, or the channel's closing
  out->try_send(Event{Event::Kind::Pause, nullptr, {}});
}

// A pause asked for on the routed path: noted, and the wait on the stream
// queue woken by an empty entry.
rt::Awaitable<void> wake_on_pause(std::shared_ptr<FileControls> fc, std::shared_ptr<std::atomic<bool>> asked,
                                  std::shared_ptr<StreamRouter::StreamQueue> q) {
  (void)co_await fc->recv();  // a request, or the channel's closing
  asked->store(true);
  q->try_send(nullptr);
}

rt::Awaitable<void> forward_readers_done(std::shared_ptr<FileReceiveShared> f, std::shared_ptr<Events> out) {
  (void)co_await f->readers_running.wait_until([](std::int64_t n) { return n <= 0; });
  out->try_send(Event{Event::Kind::ReadersDone, nullptr, {}});
}

// The end of the link, or of the control stream when the caller reads it
// through an inbox: the file cannot end on this link any more. A link whose
// peer stopped answering (its idle timeout, or the path under it) has timed
// out, and is said so.
rt::Awaitable<void> link_closed(std::shared_ptr<transport::PeerConn> link, std::shared_ptr<rt::OneShot<Error>> out) {
  co_await link->closed();
  if (link_went_silent(*link))
    out->set(Error(std::string(texts::kLinkTimedOut), core::kind_code(core::ErrorCode::Timeout)));
  else
    out->set(Error("connection lost: link closed"));
}

// A control stream ends with its link as well (the connection closed under
// it), and the two ends come in either order: the link's watcher is given a
// moment to say so, as the stream's own words would only be "closed".
constexpr auto kLinkEndGrace = std::chrono::milliseconds(250);

rt::Awaitable<void> control_ended(std::shared_ptr<ControlInbox> inbox, bool link_watched,
                                  std::shared_ptr<rt::OneShot<Error>> out) {
  co_await inbox->ended();
  if (link_watched) co_await rt::sleep_for(kLinkEndGrace);
  out->set(Error("control closed: " + inbox->end_text().value_or("control stream closed")));
}

// Streams that never deliver a record (a path that is up but carries
// nothing, or lanes dialled again and again) do not hold the file for ever:
// when no reader has had a chunk record for the chunk time-out, the link is
// taken as lost. The point at which that happens unless a record comes:
rt::TimePoint idle_deadline(const FileReceiveShared& f) {
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(f.chunk_timeout);
  return rt::TimePoint(std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(f.last_record_ns.load()) + limit));
}

void drop_idle_link(FileReceiveShared& f) {
  core::console_printf(stderr, "[recv] no chunk record for %llus on any data stream; dropping the link\n",
                       static_cast<unsigned long long>(f.chunk_timeout.count()));
  // A link that carries nothing for so long has timed out, whatever words
  // say that it is taken as lost.
  f.lose_link("connection lost: no chunk record for " + std::to_string(f.chunk_timeout.count()) + "s",
              core::kind_code(core::ErrorCode::Timeout));
}

}  // namespace

struct LinkLossWatch::State {
  std::mutex m;
  std::optional<Error> lost;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void(const Error&)>> subscribers;

  void fire(Error why) {
    std::vector<std::function<void(const Error&)>> calls;
    {
      std::lock_guard lk(m);
      if (lost) return;
      lost = why;
      for (auto& [id, call] : subscribers) calls.push_back(call);
    }
    for (auto& call : calls) call(why);
  }
};

namespace {

rt::Awaitable<void> watch_link_loss(std::shared_ptr<transport::PeerConn> link, std::shared_ptr<ControlInbox> inbox,
                                    std::shared_ptr<LinkLossWatch::State> st) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto first = std::make_shared<rt::OneShot<Error>>();
  std::vector<rt::Task> watchers;
  if (link) watchers.push_back(rt::spawn(ex, link_closed(link, first)));
  if (inbox) watchers.push_back(rt::spawn(ex, control_ended(inbox, link != nullptr, first)));
  if (watchers.empty()) co_return;
  auto why = co_await first->wait();
  if (why) st->fire(std::move(*why));
}

}  // namespace

std::shared_ptr<LinkLossWatch> LinkLossWatch::start(rt::Executor ex, std::shared_ptr<transport::PeerConn> link,
                                                    std::shared_ptr<ControlInbox> inbox) {
  std::shared_ptr<LinkLossWatch> w(new LinkLossWatch());
  w->st_ = std::make_shared<State>();
  w->task_ = rt::spawn(std::move(ex), watch_link_loss(std::move(link), std::move(inbox), w->st_));
  return w;
}

LinkLossWatch::Subscription LinkLossWatch::subscribe(std::function<void(const Error&)> lost) {
  Error why;
  {
    std::lock_guard lk(st_->m);
    if (!st_->lost) {
      const std::uint64_t id = st_->next_id++;
      st_->subscribers.emplace(id, std::move(lost));
      return Subscription(st_, id);
    }
    why = *st_->lost;
  }
  lost(why);
  return Subscription();
}

LinkLossWatch::Subscription::~Subscription() {
  if (!st_) return;
  std::function<void(const Error&)> gone;  // released outside the lock
  std::lock_guard lk(st_->m);
  if (auto it = st_->subscribers.find(id_); it != st_->subscribers.end()) {
    gone = std::move(it->second);
    st_->subscribers.erase(it);
  }
}

namespace {

rt::Awaitable<void> accept_event(std::shared_ptr<transport::PeerConn> link, std::shared_ptr<Events> out) {
  auto r = co_await link->accept_bi();
  if (!r) {
    out->try_send(Event{Event::Kind::AcceptFailed, nullptr, r.error().text});
    co_return;
  }
  r->send.reset();
  out->try_send(Event{Event::Kind::Stream, std::move(r->recv), {}});
}

// Waits up to `limit` for every reader to end, then aborts the rest.
rt::Awaitable<void> join_readers(std::shared_ptr<FileReceiveShared> f, std::vector<rt::Task>& readers,
                                 std::chrono::seconds limit) {
  if (f->readers_running.get() > 0) {
    const auto deadline = rt::SteadyClock::now() + limit;
    (void)co_await f->readers_running.wait_until([](std::int64_t n) { return n <= 0; }, deadline);
  }
  readers.clear();  // aborts readers still running
}

std::uint64_t chunk_len(const signal::FileManifest& m, std::int64_t i) {
  const auto cs = static_cast<std::uint64_t>(m.chunk_size);
  return i == m.chunk_count - 1 ? static_cast<std::uint64_t>(m.size) - static_cast<std::uint64_t>(i) * cs : cs;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> reported_bitmap(std::optional<std::vector<std::uint8_t>> held,
                                                         const std::vector<std::uint64_t>& seeded) {
  if (!held || seeded.empty()) return held;
  for (auto i : seeded)
    if (i / 8 < held->size()) (*held)[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  if (std::all_of(held->begin(), held->end(), [](std::uint8_t b) { return b == 0; })) held.reset();
  return held;
}

std::uint64_t held_bytes(const signal::FileManifest& m, std::uint64_t held, bool last_held) {
  std::uint64_t bytes = static_cast<std::uint64_t>(m.chunk_size) * held;
  if (last_held) bytes = bytes - static_cast<std::uint64_t>(m.chunk_size) + chunk_len(m, m.chunk_count - 1);
  return bytes;
}

bool end_may_run_behind(bool agreed, std::uint64_t size, const BehindLimits& limits) {
  return agreed && size <= limits.bytes;
}

bool may_start_next(std::size_t running, std::uint64_t running_bytes, const BehindLimits& limits) {
  return running == 0 || (running < limits.files && running_bytes < limits.bytes);
}

bool end_joins_queue(bool runs_behind, bool in_memory, bool has_queue) { return runs_behind && in_memory && has_queue; }

std::size_t files_to_open_ahead(std::size_t current, std::size_t next_untaken, std::size_t count, bool job_running,
                                const OpenAheadLimits& limits) {
  if (job_running || count == 0) return 0;
  const std::size_t first = std::max(next_untaken, current + 1);
  if (first - current - 1 >= limits.refill) return 0;
  const std::size_t last = std::min(current + limits.files, count - 1);
  return last >= first ? last - first + 1 : 0;
}

namespace {

// Chunks pulled from a web seed are reported as held.
rt::Awaitable<void> pull_from_web_seed(ReceiveFileArgs& a, const ReceiveStart& s) {
  if (!a.web_seed || !a.cv_layer) co_return;
  const auto& m = a.manifest;
  WebSeedPhaseArgs wp{*a.web_seed, m, a.cv_layer, s.partial, s.journal, a.ejected_seeds, a.webseed};
  auto phase = co_await run_webseed_phase(std::move(wp));
  if (!phase)
    core::console_printf(stderr, "[receiver] web-seed for %s: %s\n", m.name.c_str(), phase.error().c_str());
  else if (*phase > 0)
    core::console_printf(stderr, "[receiver] web-seed: pulled %llu/%lld chunk(s) of %s\n",
                         static_cast<unsigned long long>(*phase), static_cast<long long>(m.chunk_count),
                         m.name.c_str());
}

// Tells the sender what is held (chunks seeded just now count as missing)
// and counts what an earlier attempt left as done.
rt::Awaitable<Status> send_resume_state(ReceiveFileArgs& a, const ResumeJournal& journal,
                                        const std::vector<std::uint64_t>& seeded) {
  const auto& m = a.manifest;
  const std::string body =
      signal::resume_state_to_json(signal::ResumeState{reported_bitmap(journal.have_bitmap_snapshot(), seeded)});
  if (auto w = co_await a.control->write(kind(FrameKind::ResumeState), body); !w)
    co_return fail("send resume: " + w.error().text);
  if (const std::uint64_t n = journal.done_count(); n > 0) {
    core::console_printf(stderr, "[receiver] resuming %s: %llu/%lld chunks already present\n", m.name.c_str(),
                         static_cast<unsigned long long>(n), static_cast<long long>(m.chunk_count));
    // Done, and never moved over this link.
    const std::uint64_t bytes = held_bytes(m, n, journal.chunk_is_done(m.chunk_count - 1));
    // Resumed before done: a reader that takes the done count first and
    // then the resumed one never sees these bytes as moved.
    a.progress->resumed_bytes += bytes;
    a.progress->done_chunks += n;
    a.progress->done_bytes += bytes;
  }
  co_return Status{};
}

// Every chunk of a file of `chunks` chunks as held, in the resume state's
// bit order; none for a file without chunks.
std::optional<std::vector<std::uint8_t>> all_chunks_bitmap(std::int64_t chunks) {
  if (chunks <= 0) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(chunks);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((n + 7) / 8), 0xff);
  if (const unsigned rest = static_cast<unsigned>(n % 8); rest != 0)
    bits.back() = static_cast<std::uint8_t>(0xff00u >> rest);
  return bits;
}

// A file already at its destination with the bytes the sender offers (an
// earlier run received it): nothing of it is fetched or written. The sender
// is told that every chunk is here, as for a file its journal holds whole,
// so it sends none and waits for the file's Done, which follows at once.
// Streams the sender opened for it anyway end unread: on the direct path
// those its hello announced are taken (so the next file's are not), routed
// ones are closed by the router.
rt::Awaitable<Result<ReceivedFile>> keep_held(ReceiveFileArgs& a, std::string path) {
  const auto& m = a.manifest;
  const std::string resume = signal::resume_state_to_json(signal::ResumeState{all_chunks_bitmap(m.chunk_count)});
  if (auto w = co_await a.control->write(kind(FrameKind::ResumeState), resume); !w)
    co_return fail("send resume: " + w.error().text);
  // Done, and held already: nothing of it moves.
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  a.progress->done_chunks += static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
  a.progress->resumed_bytes += bytes;
  a.progress->done_bytes += bytes;
  core::console_printf(stderr, "[receiver] %s is already at %s with the same bytes: not fetched again\n",
                       (m.rel_path.empty() ? m.name : m.rel_path).c_str(), path.c_str());
  if (a.open_next_ahead) std::exchange(a.open_next_ahead, nullptr)();
  if (a.file_tag && !a.fec) {
    if (a.router) a.router->unregister_file_streams(*a.file_tag);
  } else if (!a.fec && a.link) {
    auto ex = co_await rt::asio::this_coro::executor;
    auto events = std::make_shared<Events>(0);
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(a.stream_count, 1); ++i) {
      rt::Task acceptor = rt::spawn(ex, accept_event(a.link, events));
      auto got = co_await events->recv_until(rt::SteadyClock::now() + a.accept_timeout);
      if (!got.ok() || got.value->kind != Event::Kind::Stream) break;
    }
  }
  const std::string done = signal::done_to_json(signal::Done{true, m.root_hash, ""});
  // The file's last frame: in a turn it ends the turn. The file is at its
  // place whatever becomes of the frame.
  (void)co_await a.control->write_last(kind(FrameKind::Done), done);
  co_return ReceivedFile{std::move(path)};
}

// The objects shared with the chunk readers.
std::shared_ptr<FileReceiveShared> share_file(const ReceiveFileArgs& a, const ReceiveStart& s) {
  const auto& m = a.manifest;
  auto f = std::make_shared<FileReceiveShared>();
  f->manifest = m;
  f->codec = a.codec;
  f->partial = s.partial;
  f->journal = s.journal;
  if (a.cv || a.cv_layer) {
    f->cv_table = std::make_shared<CvTable>();
    f->cv_table->entries.resize(m.chunk_count > 0 ? static_cast<std::size_t>(m.chunk_count) : 0);
  }
  f->cv_layer = a.cv_layer;
  f->progress = a.progress;
  f->control = a.control;
  f->stop_after_chunks = stop_after_chunks_setting();
  f->chunk_timeout = std::chrono::seconds(chunk_timeout_secs());
  const bool quic_bond = a.link && a.link->quic_connection() && a.link->subflow_count() >= 2;
  f->hold_limit = stream_hold_limit(a.stream_count, quic_bond);
  // Read only for a large file held in memory: /proc/loadavg costs a few
  // microseconds, which a folder of small files would pay per file.
  if (s.partial && s.partial->file && file_writes_may_queue(s.partial->in_memory(), m.chunk_count, a.stream_count)) {
    const double free_cores = free_cores_running(loadavg_text(), std::thread::hardware_concurrency());
    const bool queued = file_writes_queue_now(free_cores);
    s.partial->file->take_queued_writes(queued);
    if (std::getenv("ZORVA_DEBUG_MC"))
      core::console_printf(stderr, "[mc-debug] file writes %s (%.0f processors free)\n",
                           queued ? "queued" : "on the mutex", free_cores);
  }
  return f;
}


// What the receive phase of a file has to go with.
struct Phase {
  ReceiveFileArgs& a;
  rt::Executor ex;
  std::shared_ptr<FileReceiveShared> f;
  std::shared_ptr<Events> events;
  std::optional<LinkLossWatch::Subscription>& loss;
};

// Datagram path: the chunks arrive as FEC datagrams tagged with the file.
rt::Awaitable<Result<bool>> receive_fec(Phase& p) {
  auto& a = p.a;
  if (!a.datagrams || !a.file_tag) {
    co_await a.control->send_error("bad_frame", "invalid fec mode");
    co_return fail("bad_frame: invalid fec mode");
  }
  const bool paused = co_await fec_receive_file(p.f, a.datagrams, *a.file_tag, a.file_controls);
  if (paused) co_await a.control->send_error("paused", "paused by client");
  co_return paused;
}

// Routed path: streams that begin with this file's tag.
rt::Awaitable<Result<bool>> receive_routed(Phase& p, std::shared_ptr<StreamRouter> router) {
  auto& a = p.a;
  auto& f = *p.f;
  f.hand_back = router;
  auto queue = router->register_file_streams(*a.file_tag);
  // One wait, on the stream queue, with the chunk time-out as its
  // deadline: the file's stop (its last chunk written, a failure, the
  // link's loss) and a pause wake it with an empty entry.
  f.on_stop([weak = std::weak_ptr<StreamRouter::StreamQueue>(queue)] {
    if (auto q = weak.lock()) q->try_send(nullptr);
  });
  std::shared_ptr<std::atomic<bool>> pause_asked;  // only for a file that can be paused
  std::vector<rt::Task> forwarders;
  if (a.file_controls) {
    pause_asked = std::make_shared<std::atomic<bool>>(false);
    forwarders.push_back(rt::spawn(p.ex, wake_on_pause(a.file_controls, pause_asked, queue)));
  }
  std::vector<rt::Task> readers;
  bool paused = false;
  while (!f.journal->all_done() && !f.stop_signal.get()) {
    if (pause_asked && pause_asked->load()) {
      paused = true;
      break;
    }
    auto got = co_await queue->recv_until(idle_deadline(f));
    if (got.status == rt::RecvStatus::Closed) break;
    if (got.status == rt::RecvStatus::Timeout) {
      if (rt::SteadyClock::now() < idle_deadline(f)) continue;  // a record came meanwhile
      drop_idle_link(f);
      break;
    }
    if (!*got.value) continue;  // a wake-up: the checks above
    std::erase_if(readers, [](const rt::Task& t) { return t.done(); });
    readers.push_back(spawn_chunk_reader(p.ex, std::move(*got.value), p.f));
  }
  router->unregister_file_streams(*a.file_tag);
  forwarders.clear();
  p.loss.reset();
  f.raise_stop();
  if (paused) co_await a.control->send_error("paused", "paused by client");
  co_await join_readers(p.f, readers, a.join_timeout);
  co_return paused;
}

// Direct path: the expected number of streams accepted from the link. A
// link lost while they are awaited leaves the streams accepted so far.
rt::Awaitable<Result<bool>> accept_streams(Phase& p, std::vector<rt::Task>& readers) {
  auto& a = p.a;
  bool lost = false;
  for (std::uint64_t i = 0; i < std::max<std::uint64_t>(a.stream_count, 1) && !lost; ++i) {
    rt::Task acceptor = rt::spawn(p.ex, accept_event(a.link, p.events));
    const auto deadline = rt::SteadyClock::now() + a.accept_timeout;
    bool accepted = false;
    while (!accepted && !lost) {
      auto got = co_await p.events->recv_until(deadline);
      if (!got.ok()) break;  // time-out: go on with the streams already accepted
      auto& ev = *got.value;
      if (ev.kind == Event::Kind::AcceptFailed) co_return fail(std::move(ev.text));
      if (ev.kind == Event::Kind::LinkLost) lost = true;
      if (ev.kind != Event::Kind::Stream) continue;
      readers.push_back(spawn_chunk_reader(p.ex, std::move(ev.stream), p.f));
      accepted = true;
    }
    if (!accepted) break;
  }
  co_return lost;
}

rt::Awaitable<Result<bool>> receive_direct(Phase& p) {
  auto& a = p.a;
  std::vector<rt::Task> readers;
  auto accepted = co_await accept_streams(p, readers);
  if (!accepted) co_return unexpected(std::move(accepted).error());
  bool lost = *accepted;
  bool paused = false;
  std::vector<rt::Task> forwarders;
  if (!lost) {
    forwarders.push_back(rt::spawn(p.ex, forward_readers_done(p.f, p.events)));
    if (a.file_controls) forwarders.push_back(rt::spawn(p.ex, forward_pause(a.file_controls, p.events)));
    for (;;) {
      auto ev = co_await p.events->recv();
      if (!ev || ev->kind == Event::Kind::ReadersDone) break;
      if (ev->kind == Event::Kind::LinkLost) {
        lost = true;
        break;
      }
      if (ev->kind == Event::Kind::Pause) {
        paused = true;
        break;
      }
    }
  }
  forwarders.clear();
  p.loss.reset();
  if (paused) co_await a.control->send_error("paused", "paused by client");
  if (paused || lost) co_await join_readers(p.f, readers, a.join_timeout);
  readers.clear();
  co_return paused;
}

// Runs the file's receive phase on the path its hello chose; true when the
// file was paused.
rt::Awaitable<Result<bool>> receive_phase(ReceiveFileArgs& a, std::shared_ptr<FileReceiveShared> f) {
  auto ex = co_await rt::asio::this_coro::executor;
  std::optional<RouterGuard> own_router;
  auto router = a.router;
  if (!router && a.file_tag && !a.fec) {
    own_router = spawn_stream_router(ex, a.link);
    router = own_router->router;
  }
  // Only the direct path waits on events; the others wake on the file's stop.
  std::shared_ptr<Events> events;
  if (!a.fec && !router) events = std::make_shared<Events>(0);
  // Both paths end early when the link or the control stream goes away.
  f->note_record();
  // A caller without a watch of its own gets one for this file.
  auto link_watch = a.link_watch ? a.link_watch : LinkLossWatch::start(ex, a.link, a.control_inbox);
  std::optional<LinkLossWatch::Subscription> loss;
  loss.emplace(link_watch->subscribe([f, events](const Error& why) {
    f->lose_link(why.text, why.code);
    if (events) events->try_send(Event{Event::Kind::LinkLost, nullptr, {}});
  }));
  Phase p{a, ex, f, events, loss};
  Result<bool> paused = false;
  if (a.fec)
    paused = co_await receive_fec(p);
  else if (router)
    paused = co_await receive_routed(p, router);
  else
    paused = co_await receive_direct(p);
  own_router.reset();
  loss.reset();
  co_return paused;
}

}  // namespace

rt::Awaitable<Result<std::string>> FileEnding::result() {
  if (!result_->peek()) co_await task_.join();
  auto r = result_->peek();
  if (!r) co_return fail("the file's end did not finish");
  co_return std::move(*r);
}

rt::Awaitable<Result<std::string>> receive_file(ReceiveFileArgs a) {
  a.end_behind = false;
  auto r = co_await receive_file_ahead(std::move(a));
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::get<std::string>(std::move(*r));
}

rt::Awaitable<Result<ReceivedFile>> receive_file_ahead(ReceiveFileArgs a) {
  // A pause asked for before this file started does not pause it.
  if (a.file_controls)
    while (a.file_controls->try_recv()) {
    }
  const auto started = std::chrono::steady_clock::now();
  const signal::FileManifest& m = a.manifest;
  a.progress->set_file_name(m.rel_path.empty() ? m.name : m.rel_path);
  // Nothing a peer names may leave the destination (checked by the job
  // that opened the file early, and here unless it was that of the file
  // before's end job).
  auto named = a.components ? Result<RelPath>(std::move(*a.components)) : file_components(m);
  if (!named) co_return unexpected(std::move(named).error());
  const RelPath comps = std::move(*named);
  auto opened = co_await start_partial(a, comps);
  if (!opened) co_return unexpected(std::move(opened).error());
  ReceiveStart s = std::move(*opened);
  if (s.held) co_return co_await keep_held(a, std::move(*s.held));
  // The name it arrives under, as the sink chose it, for every reader of
  // the record.
  if (!s.saved_as.empty()) a.progress->set_file_saved_as(std::move(s.saved_as));
  // (Without a chunk layer neither has anything to do: no frame for them.)
  std::vector<std::uint64_t> seeded;
  if (a.cv_layer) seeded = co_await seed_from_local(a, comps, s);
  if (a.cv_layer && a.web_seed) co_await pull_from_web_seed(a, s);
  if (auto sent = co_await send_resume_state(a, *s.journal, seeded); !sent) co_return unexpected(std::move(sent).error());
  if (a.open_next_ahead) std::exchange(a.open_next_ahead, nullptr)();
  auto f = share_file(a, s);
  auto early = plan_early_end(a, *f, comps, s);
  s = ReceiveStart{};
  auto paused = co_await receive_phase(a, f);
  if (!paused) co_return unexpected(std::move(paused).error());
  if (a.end_behind && ends_in_check(*f, *paused)) {
    auto ex = co_await rt::asio::this_coro::executor;
    auto out = std::make_shared<rt::OneShot<Result<std::string>>>();
    const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
    // Beside the session: the end mostly waits for its job on the blocking
    // pool, and its frames go out through the session's control stream, so
    // a strand of its own would only add a hand-off between threads per file.
    rt::Task task = rt::spawn_beside(ex, end_behind(std::move(a), comps, std::move(f), started, out));
    co_return ReceivedFile{std::make_shared<FileEnding>(std::move(task), std::move(out), bytes)};
  }
  // Bound to a name: a braced temporary inside co_await is destroyed twice by g++ 12.
  EndInputs end{a, comps, f, *paused, started, std::move(early)};
  f.reset();
  Result<std::string> r = co_await end_file(end);
  note_saved(end, r);
  co_await end_turn(a, end, r);
  if (!r) co_return unexpected(std::move(r).error());
  co_return ReceivedFile{std::move(*r)};
}

}  // namespace zorva::agent
