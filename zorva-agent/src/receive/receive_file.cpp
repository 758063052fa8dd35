#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/names.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/session_env.hpp>

#include <zorva/core/base64.hpp>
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
// through an inbox: the file cannot end on this link any more.
rt::Awaitable<void> link_closed(std::shared_ptr<transport::PeerConn> link, std::shared_ptr<rt::OneShot<std::string>> out) {
  co_await link->closed();
  out->set("connection lost: link closed");
}

rt::Awaitable<void> control_ended(std::shared_ptr<ControlInbox> inbox, std::shared_ptr<rt::OneShot<std::string>> out) {
  co_await inbox->ended();
  out->set("control closed: " + inbox->end_text().value_or("control stream closed"));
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
  std::fprintf(stderr, "[recv] no chunk record for %llus on any data stream; dropping the link\n",
               static_cast<unsigned long long>(f.chunk_timeout.count()));
  f.lose_link("connection lost: no chunk record for " + std::to_string(f.chunk_timeout.count()) + "s");
}

}  // namespace

struct LinkLossWatch::State {
  std::mutex m;
  std::optional<std::string> lost;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void(const std::string&)>> subscribers;

  void fire(std::string why) {
    std::vector<std::function<void(const std::string&)>> calls;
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
  auto first = std::make_shared<rt::OneShot<std::string>>();
  std::vector<rt::Task> watchers;
  if (link) watchers.push_back(rt::spawn(ex, link_closed(link, first)));
  if (inbox) watchers.push_back(rt::spawn(ex, control_ended(inbox, first)));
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

LinkLossWatch::Subscription LinkLossWatch::subscribe(std::function<void(const std::string&)> lost) {
  std::string why;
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
  std::function<void(const std::string&)> gone;  // released outside the lock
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

// ---- end decision and completion

// What the job that ends a file leaves.
struct Completed {
  Status flushed;
  Status synced;
  std::optional<Result<core::Hash>> root;
  std::chrono::steady_clock::time_point hash_started;
  std::chrono::steady_clock::time_point hash_ended;
  std::optional<Result<std::string>> saved;
};

// Blocking. Syncs the partial file; with a plain root, hashes it and, when
// it matches, commits it and opens `next`. The journal is written only when
// the file may need it again: a file that is committed here deletes it, so
// writing and syncing it first would be two syncs for nothing (a crash
// before the rename finds the chunks missing and fetches them again).
Completed complete_file(ResumeJournal& journal, PartialFile& partial, bool plain_root, Sink& sink, const RelPath& comps,
                        const signal::FileManifest& m, const std::filesystem::path& sidecar,
                        const std::optional<NextOpen>& next) {
  Completed c{};
  if (!plain_root) {
    c.flushed = journal.flush();
    c.synced = partial.file->sync_all();
    c.hash_started = std::chrono::steady_clock::now();
    return c;
  }
  c.synced = partial.file->sync_all();
  c.hash_started = std::chrono::steady_clock::now();
  if (!c.synced) {
    c.flushed = journal.flush();
    return c;
  }
  c.root = sink.hash_partial(comps, m, *partial.file);
  c.hash_ended = std::chrono::steady_clock::now();
  if (*c.root && core::hash_equal(**c.root, m.root_hash)) {
    if (journal.sidecar_may_exist()) (void)remove_if_exists(sidecar);
    c.saved = sink.commit_partial(comps);
    if (!*c.saved)
      c.flushed = journal.flush();
    else if (next)
      *next->opened = open_partial_file(sink, next->components, next->manifest);
  } else if (*c.root) {
    // A mismatch drops the journal with the partial below.
  } else {
    c.flushed = journal.flush();
  }
  return c;
}

// The end of a file run by the job that writes its last chunk.
struct EarlyEnd {
  std::mutex m;         // held by that job while it ends the file
  bool closed = false;  // end_file has looked: the job ends nothing any more
  std::optional<Completed> done;
  std::shared_ptr<FileReceiveShared::EarlyDone> frame;  // the Done it leaves for the reader
};

struct EndInputs {
  const ReceiveFileArgs& args;
  const RelPath& components;
  std::shared_ptr<FileReceiveShared> file;
  bool paused;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<EarlyEnd> early;
  bool turn_ended = false;  // the Done went out as the turn's last frame
};

void print_flush_failure(const Status& s, const char* which) {
  if (!s)
    std::fprintf(stderr, "[recv] journal flush (%s) failed \xE2\x80\x94 resume may lose progress: %s\n", which,
                 s.error().text.c_str());
}

template <class F>
auto blocking(F f) {
  return rt::run_blocking(std::move(f));
}

// What end_file takes over of the job that wrote the last chunk: that job's
// end of the file, and whether a reader sent its Done already.
struct EarlyOutcome {
  std::optional<Completed> done;
  bool done_sent = false;  // by the last chunk's reader, with its Ack
};

// Closes the early end to its job: from here on no job ends the file and no
// reader sends its Done.
EarlyOutcome close_early_end(EarlyEnd* early) {
  EarlyOutcome out;
  if (!early) return out;
  std::lock_guard lk(early->m);
  early->closed = true;
  out.done = std::move(early->done);
  std::lock_guard flk(early->frame->m);
  out.done_sent = out.done && early->frame->taken;
  early->frame->body.reset();
  return out;
}

// A file that stops before it can be checked: its journal is flushed for
// the next attempt, and the peer told why when it is still there.
rt::Awaitable<Result<std::string>> end_unfinished(FileReceiveShared& f, FileEnd how, std::optional<ChunkFailure> fatal,
                                                  std::optional<std::string> lost) {
  auto journal = f.journal;
  auto flush = [journal] { return journal->flush(); };
  if (how == FileEnd::Paused) {
    print_flush_failure(co_await blocking(flush), "pause");
    co_return fail(std::string(kPausedSentinel));
  }
  if (how == FileEnd::Failed) {
    print_flush_failure(co_await blocking(flush), "error path");
    co_await f.control->send_error(fatal->code, fatal->message);
    co_return fail(fatal->code + ": " + fatal->message);
  }
  if (how == FileEnd::LinkLost) {
    // Nothing to tell the peer: it is gone, or the link is unusable. The
    // journal lets the next connection resume the file.
    print_flush_failure(co_await blocking(flush), "link lost");
    co_return fail(std::move(*lost));
  }
  print_flush_failure(co_await blocking(flush), "incomplete");
  co_await f.control->send_error("io_error", "incomplete transfer");
  co_return fail("incomplete transfer");
}

// The flush, the sync and (without chaining values) the root hash run as
// one job on the blocking pool: a folder of small files pays one hand-off
// per file for them, not three. A plain root that matches is committed in
// the same job as well, and the next file opened.
rt::Awaitable<Completed> complete_in_job(EndInputs& in) {
  // The job holds the file's shared state: its manifest, journal (with the
  // sidecar's path) and partial file are read there, not copied here.
  const bool plain_root = !in.file->cv_table;
  std::optional<NextOpen> next;
  if (plain_root && in.args.next_open) next = in.args.next_open();
  auto complete = [f = in.file, plain_root, sink = in.args.sink, comps = in.components, next = std::move(next)] {
    return complete_file(*f->journal, *f->partial, plain_root, *sink, comps, f->manifest, f->journal->sidecar_path(),
                         next);
  };
  if (end_joins_queue(in.args.end_behind, in.file->partial && in.file->partial->in_memory(),
                      in.args.end_jobs != nullptr))
    co_return co_await run_joined(*in.args.end_jobs, std::move(complete));
  co_return co_await blocking(std::move(complete));
}

// The root of a file received with chaining values: from the values the
// chunks left, and for chunks that left none (held from an earlier
// attempt) from the partial file.
rt::Awaitable<Result<core::Hash>> root_from_cvs(FileReceiveShared& f, std::shared_ptr<Sink> sink, RelPath comps) {
  const auto& m = f.manifest;
  std::vector<std::optional<core::Hash>> layer;
  {
    std::lock_guard lk(f.cv_table->m);
    layer = std::move(f.cv_table->entries);
  }
  std::vector<std::uint64_t> missing;
  for (std::size_t i = 0; i < layer.size(); ++i)
    if (!layer[i]) missing.push_back(i);
  core::ChunkSource src{nullptr, static_cast<std::uint64_t>(m.size), static_cast<std::uint64_t>(m.chunk_size),
                        static_cast<std::uint64_t>(m.chunk_count)};
  if (!missing.empty()) {
    auto reopen = [sink, comps] { return sink->open_partial(comps); };
    auto pf = co_await blocking(reopen);
    if (!pf) co_return fail("root hash: reopen partial: " + pf.error().text);
    src.file = *pf;
  }
  auto job = [src, missing, layer = std::move(layer)]() mutable {
    return core::root_from_cvs_blocking(src, missing, layer);
  };
  Result<core::Hash> r = fail("");
  try {
    r = co_await blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("cv root task: ") + e.what());
  }
  if (!r) co_return fail("root hash: " + r.error().text);
  co_return *r;
}

// A file whose root matched: committed (unless its job did), its Done sent
// (unless a reader did) and its figures noted.
rt::Awaitable<Result<std::string>> save_verified(EndInputs& in, Completed& done, const core::Hash& root, bool done_sent) {
  auto& f = *in.file;
  const auto& m = f.manifest;
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Result<std::string> saved = fail("");
  if (done.saved) {
    saved = std::move(*done.saved);
  } else {
    auto commit = [journal = f.journal, sink = in.args.sink, comps = in.components] {
      if (journal->sidecar_may_exist()) (void)remove_if_exists(journal->sidecar_path());
      return sink->commit_partial(comps);
    };
    saved = co_await blocking(std::move(commit));
  }
  if (!saved) co_return fail("finalize: " + saved.error().text);
  if (!done_sent) {
    // The file is saved whatever becomes of this frame: a link lost now
    // leaves the sender to learn it at the next connection, where this
    // file is no longer asked for.
    const std::string body = signal::done_to_json(signal::Done{true, root, ""});
    // The file's last frame: in a turn (the view `control` then is) it
    // ends the turn, and the frames the next files hold leave with it.
    (void)co_await f.control->write_last(kind(FrameKind::Done), body);
    in.turn_ended = in.args.turns != nullptr;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - in.started);
  in.args.progress->last_file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  in.args.progress->last_file_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
  co_return *saved;
}

// A file whose root did not match: its journal and partial dropped, and the
// peer told in a failed Done and an error, back to back.
rt::Awaitable<Result<std::string>> drop_unverified(EndInputs& in, const core::Hash& root) {
  auto& f = *in.file;
  const auto sidecar = f.journal->sidecar_path();
  auto sink = in.args.sink;
  const RelPath comps = in.components;
  auto rm = [sidecar] { return remove_if_exists(sidecar); };
  if (auto s = co_await blocking(rm); !s)
    std::fprintf(stderr, "[recv] could not drop the resume journal of an unverified file: %s\n", s.error().text.c_str());
  auto drop = [sink, comps] { return sink->discard_partial(comps); };
  if (auto s = co_await blocking(drop); !s)
    std::fprintf(stderr, "[recv] could not drop the unverified partial: %s\n", s.error().text.c_str());
  const std::string done = signal::done_to_json(signal::Done{false, root, "root hash mismatch"});
  co_await f.control->write_then_error(kind(FrameKind::Done), done, "hash_mismatch", "whole-file root hash mismatch");
  co_return fail("whole-file root hash mismatch");
}

rt::Awaitable<Result<std::string>> end_file(EndInputs& in) {
  auto& f = *in.file;
  // A file that its last chunk's job ended (committed, or found unlike its
  // root) is taken as that job left it, whatever happened since: every chunk
  // was in.
  EarlyOutcome early = close_early_end(in.early.get());
  const bool ended_early = early.done.has_value();
  std::optional<ChunkFailure> fatal;
  if (!ended_early && !in.paused) fatal = f.take_fatal();
  std::optional<std::string> lost = f.lost_link();
  const FileEnd how = file_end(ended_early, in.paused, fatal.has_value(), lost.has_value(), f.journal->all_done());
  if (how != FileEnd::Verify) co_return co_await end_unfinished(f, how, std::move(fatal), std::move(lost));

  Completed done;
  if (ended_early)
    done = std::move(*early.done);
  else
    done = co_await complete_in_job(in);
  print_flush_failure(done.flushed, "final");
  if (!done.synced) co_return fail("sync: " + done.synced.error().text);
  f.partial.reset();
  Result<core::Hash> root = fail("");
  if (f.cv_table)
    root = co_await root_from_cvs(f, in.args.sink, in.components);
  else if (*done.root)
    root = **done.root;
  else
    root = fail("root hash: " + done.root->error().text);
  if (!root) co_return unexpected(std::move(root).error());
  const auto t1 = done.saved ? done.hash_ended : std::chrono::steady_clock::now();
  in.args.progress->verify_ns +=
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - done.hash_started).count());
  if (core::hash_equal(*root, f.manifest.root_hash)) co_return co_await save_verified(in, done, *root, early.done_sent);
  co_return co_await drop_unverified(in, *root);
}

}  // namespace

Result<RelPath> file_components(const signal::FileManifest& m) {
  const std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  if (display.find('/') != std::string::npos) {
    auto parts = split_rel_path(display);
    if (!parts) return fail("bad_manifest: invalid relative path");
    return std::move(*parts);
  }
  if (!is_safe_file_name(display)) return fail("bad_manifest: invalid file name");
  return RelPath{display};
}

bool sets_partial_length(bool made_empty, std::int64_t chunk_count) { return !made_empty || chunk_count > 1; }

OpenedPartial open_partial_file(Sink& sink, const RelPath& comps, const signal::FileManifest& m) {
  if (auto held = sink.held_copy(comps, m)) return OpenedPartial{Status{}, std::nullopt, std::nullopt, std::move(held)};
  OpenedPartial o{sink.reserve(comps, m), std::nullopt, std::nullopt, std::nullopt};
  if (!o.reserved) return o;
  o.journal = sink.load_resume(comps, m);
  if (!*o.journal) return o;
  const std::uint64_t held = (**o.journal)->done_count();
  auto f = held > 0 ? sink.open_partial(comps) : sink.create_partial(comps, static_cast<std::uint64_t>(m.size));
  if (f && sets_partial_length(held == 0 && sink.made_partial(comps), m.chunk_count)) {
    const std::uint64_t len = m.size < 0 ? 0 : static_cast<std::uint64_t>(m.size);
    if (auto s = (*f)->set_len(len); !s) f = unexpected(std::move(s).error());
  }
  o.file = std::move(f);
  return o;
}

std::optional<OpenRefusal> open_refusal(const OpenedPartial& o) {
  if (!o.reserved) {
    // Its own refusals of a path name the sender's component; a local
    // failure names nothing of this machine.
    constexpr std::string_view kManifest = "bad_manifest: ";
    const std::string& text = o.reserved.error().text;
    if (text.rfind(kManifest, 0) == 0) return OpenRefusal{"bad_manifest", text.substr(kManifest.size()), o.reserved.error()};
    return OpenRefusal{"io_error", "cannot open destination", o.reserved.error()};
  }
  if (!o.journal || !*o.journal)
    return OpenRefusal{"io_error", "cannot open resume journal",
                       Error("resume load: " + (o.journal ? o.journal->error().text : std::string("not loaded")))};
  if (!o.file || !*o.file)
    return OpenRefusal{"io_error", "cannot open destination",
                       Error("create partial: " + (o.file ? o.file->error().text : std::string("not opened")))};
  return std::nullopt;
}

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

FileEnd file_end(bool ended_early, bool paused, bool failed, bool link_lost, bool all_done) {
  if (ended_early) return FileEnd::Verify;
  if (paused) return FileEnd::Paused;
  if (failed) return FileEnd::Failed;
  if (link_lost && !all_done) return FileEnd::LinkLost;
  if (!all_done) return FileEnd::Incomplete;
  return FileEnd::Verify;
}

namespace {

// The destination, journal and partial file of a file that starts, or the
// path of the copy already at its destination.
struct StartedFile {
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::optional<std::string> held;
};

// Reserving the name, loading the journal and opening the partial file run
// as one job on the blocking pool (one hand-off per file, not three), or
// ran already in the job that committed the file before. A failure is
// told to the sender, which would otherwise reconnect to a receiver that
// cannot save.
rt::Awaitable<Result<StartedFile>> start_partial(ReceiveFileArgs& a, const RelPath& comps) {
  OpenedPartial opened;
  if (a.opened && *a.opened) {
    opened = std::move(**a.opened);
    // The slot is the job's, made on the blocking pool: it goes back there.
    rt::job_pool().release_later(std::move(a.opened));
  } else {
    auto open = [sink = a.sink, comps, m = a.manifest] { return open_partial_file(*sink, comps, m); };
    opened = co_await rt::run_blocking(std::move(open));
  }
  if (opened.held) co_return StartedFile{nullptr, nullptr, std::move(opened.held)};
  if (auto refused = open_refusal(opened)) {
    co_await a.control->send_error(refused->code, refused->message);
    co_return unexpected(std::move(refused->failure));
  }
  auto partial = std::make_shared<PartialFile>(PartialFile{**opened.file, a.manifest});
  std::shared_ptr<ResumeJournal> journal = **opened.journal;
  std::shared_ptr<core::RandomAccessFile> handle = partial->file;
  journal->set_durability_hook([handle] { return handle->sync_data(); });
  co_return StartedFile{std::move(partial), std::move(journal), std::nullopt};
}

// Chunks already on this disk (only with an expected CV layer).
rt::Awaitable<std::vector<std::uint64_t>> seed_from_local(ReceiveFileArgs& a, const RelPath& comps,
                                                          const StartedFile& s) {
  std::vector<std::uint64_t> seeded;
  if (!a.cv_layer) co_return seeded;
  const auto& m = a.manifest;
  auto seed = [local = a.sink->final_path(comps), m, layer = a.cv_layer, partial = s.partial, journal = s.journal] {
    return seed_from_local_copy(local, m, *layer, *partial, *journal);
  };
  try {
    seeded = co_await rt::run_blocking(std::move(seed));
  } catch (...) {
    seeded.clear();
  }
  if (!seeded.empty())
    std::fprintf(stderr, "[receiver] content-addressed skip: seeded %zu/%lld chunk(s) of %s from a local copy\n",
                 seeded.size(), static_cast<long long>(m.chunk_count), m.name.c_str());
  co_return seeded;
}

// Chunks pulled from a web seed are reported as held.
rt::Awaitable<void> pull_from_web_seed(ReceiveFileArgs& a, const StartedFile& s) {
  if (!a.web_seed || !a.cv_layer) co_return;
  const auto& m = a.manifest;
  WebSeedPhaseArgs wp{*a.web_seed, m, a.cv_layer, s.partial, s.journal, a.ejected_seeds, a.webseed};
  auto phase = co_await run_webseed_phase(std::move(wp));
  if (!phase)
    std::fprintf(stderr, "[receiver] web-seed for %s: %s\n", m.name.c_str(), phase.error().c_str());
  else if (*phase > 0)
    std::fprintf(stderr, "[receiver] web-seed: pulled %llu/%lld chunk(s) of %s\n",
                 static_cast<unsigned long long>(*phase), static_cast<long long>(m.chunk_count), m.name.c_str());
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
    std::fprintf(stderr, "[receiver] resuming %s: %llu/%lld chunks already present\n", m.name.c_str(),
                 static_cast<unsigned long long>(n), static_cast<long long>(m.chunk_count));
    const std::uint64_t bytes = held_bytes(m, n, journal.chunk_is_done(m.chunk_count - 1));
    a.progress->add_done(n, static_cast<std::int64_t>(bytes));
    a.progress->resumed_bytes += bytes;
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
  a.progress->done_bytes += bytes;
  a.progress->resumed_bytes += bytes;
  std::fprintf(stderr, "[receiver] %s is already at %s with the same bytes: not fetched again\n",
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
std::shared_ptr<FileReceiveShared> share_file(const ReceiveFileArgs& a, const StartedFile& s) {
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
      std::fprintf(stderr, "[mc-debug] file writes %s (%.0f processors free)\n", queued ? "queued" : "on the mutex",
                   free_cores);
  }
  return f;
}

// A plain-root file that cannot be paused ends in the job that writes its
// last chunk: a file of one chunk then costs one job on the blocking pool
// (the open ran in the file before's).
std::shared_ptr<EarlyEnd> plan_early_end(const ReceiveFileArgs& a, FileReceiveShared& f, const RelPath& comps,
                                         const StartedFile& s) {
  if (a.end_behind) {
    // The end runs behind the next file instead; the job that writes the
    // last chunk only opens the next file when its hello is in and no job
    // the session started has opened it (see EarlyHello). A file held in
    // memory has its chunks written without a job (writes_chunk_here).
    const bool in_memory = s.partial && s.partial->in_memory();
    if (a.next_open && !a.fec && !in_memory)
      f.end_in_last_job = [sink = a.sink, next_open = a.next_open] {
        std::function<void()> job = [sink, next_open] {
          if (auto next = next_open()) *next->opened = open_partial_file(*sink, next->components, next->manifest);
        };
        return job;
      };
    return nullptr;
  }
  if (f.cv_table || a.file_controls || a.fec) return nullptr;
  auto early = std::make_shared<EarlyEnd>();
  early->frame = f.early_done = std::make_shared<FileReceiveShared::EarlyDone>();
  f.end_in_last_job = [early, journal = s.journal, partial = s.partial, sink = a.sink, comps, m = a.manifest,
                       next_open = a.next_open] {
    std::function<void()> job = [early, journal, partial, sink, comps, m, next_open] {
      std::lock_guard lk(early->m);
      if (early->closed) return;
      // The next hello is looked for here, as late as can be: it is often
      // on its way with this file's last chunk.
      std::optional<NextOpen> next;
      if (next_open) next = next_open();
      early->done = complete_file(*journal, *partial, true, *sink, comps, m, journal->sidecar_path(), next);
      const Completed& c = *early->done;
      // Committed and matching: the file's Done is known now.
      if (c.saved && *c.saved && c.root && *c.root && core::hash_equal(**c.root, m.root_hash)) {
        std::lock_guard flk(early->frame->m);
        early->frame->body = signal::done_to_json(signal::Done{true, **c.root, ""});
      }
    };
    return job;
  };
  return early;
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
  loss.emplace(link_watch->subscribe([f, events](const std::string& why) {
    f->lose_link(why);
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

namespace {

// Whether the receive phase left the file to be checked (every chunk in,
// no failure, not paused): its end may then run behind.
bool ends_in_check(FileReceiveShared& f, bool paused) {
  bool failed = false;
  {
    std::lock_guard lk(f.fatal_m);
    failed = f.fatal_error.has_value();
  }
  return file_end(false, paused, failed, f.lost_link().has_value(), f.journal->all_done()) == FileEnd::Verify;
}

// A saved file's last frame is out (or held in its turn): the files after
// it may write theirs.
rt::Awaitable<void> end_turn(const ReceiveFileArgs& a, const EndInputs& end, const Result<std::string>& r) {
  if (r && a.turns && !end.turn_ended) co_await a.turns->end(a.turn);
}

// A file's end that has a path saved it (see FileReceiveShared::saved).
void note_saved(const EndInputs& end, const Result<std::string>& r) {
  if (r && end.file) end.file->saved.store(true, std::memory_order_relaxed);
}

rt::Awaitable<void> end_behind(ReceiveFileArgs a, RelPath comps, std::shared_ptr<FileReceiveShared> f,
                               std::chrono::steady_clock::time_point started,
                               std::shared_ptr<rt::OneShot<Result<std::string>>> out) {
  // The next file was opened by the last chunk's job, if at all; the
  // session reads its hello meanwhile, so nothing here takes one.
  a.next_open = nullptr;
  EndInputs end{a, comps, std::move(f), false, started, nullptr};
  Result<std::string> r = co_await end_file(end);
  note_saved(end, r);
  end.file.reset();
  co_await end_turn(a, end, r);
  out->set(std::move(r));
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
  StartedFile s = std::move(*opened);
  if (s.held) co_return co_await keep_held(a, std::move(*s.held));
  // (Without a chunk layer neither has anything to do: no frame for them.)
  std::vector<std::uint64_t> seeded;
  if (a.cv_layer) seeded = co_await seed_from_local(a, comps, s);
  if (a.cv_layer && a.web_seed) co_await pull_from_web_seed(a, s);
  if (auto sent = co_await send_resume_state(a, *s.journal, seeded); !sent) co_return unexpected(std::move(sent).error());
  if (a.open_next_ahead) std::exchange(a.open_next_ahead, nullptr)();
  auto f = share_file(a, s);
  auto early = plan_early_end(a, *f, comps, s);
  s = StartedFile{};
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
