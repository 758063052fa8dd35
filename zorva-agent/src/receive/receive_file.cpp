#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/names.hpp>
#include <zorva/agent/receive_file.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/integrity.hpp>

#include <cstdio>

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
  c.root = sink.hash_partial(comps, m);
  c.hash_ended = std::chrono::steady_clock::now();
  if (*c.root && core::hash_equal(**c.root, m.root_hash)) {
    (void)remove_if_exists(sidecar);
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

rt::Awaitable<Result<std::string>> end_file(EndInputs& in) {
  auto& f = *in.file;
  auto& m = f.manifest;
  auto journal = f.journal;
  auto flush = [journal] { return journal->flush(); };
  // A file that its last chunk's job ended (committed, or found unlike its
  // root) is taken as that job left it, whatever happened since: every chunk
  // was in.
  std::optional<Completed> early_done;
  bool done_sent = false;  // by the last chunk's reader, with its Ack
  if (in.early) {
    std::lock_guard lk(in.early->m);
    in.early->closed = true;
    early_done = std::move(in.early->done);
    std::lock_guard flk(in.early->frame->m);
    done_sent = early_done && in.early->frame->taken;
    in.early->frame->body.reset();  // no reader sends it from now on
  }
  if (early_done) {
    // Ended already.
  } else if (in.paused) {
    print_flush_failure(co_await blocking(flush), "pause");
    co_return fail(std::string(kPausedSentinel));
  } else if (auto fatal = f.take_fatal()) {
    print_flush_failure(co_await blocking(flush), "error path");
    co_await f.control->send_error(fatal->code, fatal->message);
    co_return fail(fatal->code + ": " + fatal->message);
  } else if (auto lost = f.lost_link(); lost && !journal->all_done()) {
    // Nothing to tell the peer: it is gone, or the link is unusable. The
    // journal lets the next connection resume the file.
    print_flush_failure(co_await blocking(flush), "link lost");
    co_return fail(std::move(*lost));
  } else if (!journal->all_done()) {
    print_flush_failure(co_await blocking(flush), "incomplete");
    co_await f.control->send_error("io_error", "incomplete transfer");
    co_return fail("incomplete transfer");
  }
  // The flush, the sync and (without chaining values) the root hash run as
  // one job on the blocking pool: a folder of small files pays one hand-off
  // per file for them, not three. A plain root that matches is committed in
  // the same job as well, and the next file opened; for a file whose last
  // chunk's job did all this already, no job is left.
  auto partial = f.partial;
  auto sink = in.args.sink;
  const RelPath comps = in.components;
  const bool plain_root = !f.cv_table;
  const auto sidecar = journal->sidecar_path();
  Completed done;
  if (early_done) {
    done = std::move(*early_done);
  } else {
    std::optional<NextOpen> next;
    if (plain_root && in.args.next_open) next = in.args.next_open();
    auto complete = [journal, partial, plain_root, sink, comps, m, sidecar, next] {
      return complete_file(*journal, *partial, plain_root, *sink, comps, m, sidecar, next);
    };
    done = co_await blocking(std::move(complete));
  }
  print_flush_failure(done.flushed, "final");
  if (!done.synced) co_return fail("sync: " + done.synced.error().text);
  f.partial.reset();
  partial.reset();
  const auto t0 = done.hash_started;
  core::Hash root{};
  if (f.cv_table) {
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
    root = *r;
  } else {
    auto& r = *done.root;
    if (!r) co_return fail("root hash: " + r.error().text);
    root = *r;
  }
  const auto t1 = done.saved ? done.hash_ended : std::chrono::steady_clock::now();
  in.args.progress->verify_ns +=
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  if (core::hash_equal(root, m.root_hash)) {
    auto commit = [sidecar, sink, comps] {
      (void)remove_if_exists(sidecar);
      return sink->commit_partial(comps);
    };
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Result<std::string> saved = fail("");
    if (done.saved)
      saved = std::move(*done.saved);
    else
      saved = co_await blocking(commit);
    if (!saved) co_return fail("finalize: " + saved.error().text);
    if (!done_sent) {
      // The file is saved whatever becomes of this frame: a link lost now
      // leaves the sender to learn it at the next connection, where this
      // file is no longer asked for.
      const std::string body = signal::done_to_json(signal::Done{true, root, ""});
      (void)co_await f.control->write(kind(FrameKind::Done), body);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - in.started);
    in.args.progress->last_file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
    in.args.progress->last_file_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
    co_return *saved;
  }
  auto rm = [sidecar] { return remove_if_exists(sidecar); };
  if (auto s = co_await blocking(rm); !s)
    std::fprintf(stderr, "[recv] could not drop the resume journal of an unverified file: %s\n", s.error().text.c_str());
  auto drop = [sink, comps] { return sink->discard_partial(comps); };
  if (auto s = co_await blocking(drop); !s)
    std::fprintf(stderr, "[recv] could not drop the unverified partial: %s\n", s.error().text.c_str());
  {
    auto permit = co_await f.control->lock();
    const std::string done = signal::done_to_json(signal::Done{false, root, "root hash mismatch"});
    (void)co_await f.control->write_locked(kind(FrameKind::Done), done);
    co_await f.control->send_error_locked("hash_mismatch", "whole-file root hash mismatch");
  }
  co_return fail("whole-file root hash mismatch");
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

OpenedPartial open_partial_file(Sink& sink, const RelPath& comps, const signal::FileManifest& m) {
  OpenedPartial o{sink.reserve(comps, m), std::nullopt, std::nullopt};
  if (!o.reserved) return o;
  o.journal = sink.load_resume(comps, m);
  if (!*o.journal) return o;
  const std::uint64_t held = (**o.journal)->done_count();
  auto f = held > 0 ? sink.open_partial(comps) : sink.create_partial(comps, static_cast<std::uint64_t>(m.size));
  if (f) {
    const std::uint64_t len = m.size < 0 ? 0 : static_cast<std::uint64_t>(m.size);
    if (auto s = (*f)->set_len(len); !s) f = unexpected(std::move(s).error());
  }
  o.file = std::move(f);
  return o;
}

rt::Awaitable<Result<std::string>> receive_file(ReceiveFileArgs a) {
  auto ex = co_await rt::asio::this_coro::executor;
  // 1. A pause asked for before this file started does not pause it.
  if (a.file_controls)
    while (a.file_controls->try_recv()) {
    }
  const signal::FileManifest m = a.manifest;
  const auto started = std::chrono::steady_clock::now();
  const std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  a.progress->set_file_name(display);

  // 3. Name check: nothing a peer names may leave the destination.
  auto named = file_components(m);
  if (!named) co_return unexpected(std::move(named).error());
  const RelPath comps = std::move(*named);
  auto sink = a.sink;
  // Reserving the name, loading the journal and opening the partial file run
  // as one job on the blocking pool (one hand-off per file, not three), or
  // ran already in the job that committed the file before.
  OpenedPartial opened;
  if (a.opened && *a.opened) {
    opened = std::move(**a.opened);
  } else {
    auto open = [sink, comps, m] { return open_partial_file(*sink, comps, m); };
    opened = co_await rt::run_blocking(std::move(open));
  }
  if (!opened.reserved) {
    // The sender would otherwise reconnect to a receiver that cannot save.
    // Its own refusals of a path name the sender's component; a local
    // failure names nothing of this machine.
    constexpr std::string_view kManifest = "bad_manifest: ";
    const std::string& text = opened.reserved.error().text;
    const bool manifest = text.rfind(kManifest, 0) == 0;
    const std::string message = manifest ? text.substr(kManifest.size()) : "cannot open destination";
    co_await a.control->send_error(manifest ? "bad_manifest" : "io_error", message);
    co_return unexpected(std::move(opened.reserved).error());
  }
  auto& journal_r = *opened.journal;
  if (!journal_r) {
    co_await a.control->send_error("io_error", "cannot open resume journal");
    co_return fail("resume load: " + journal_r.error().text);
  }
  std::shared_ptr<ResumeJournal> journal = *journal_r;
  auto& file_r = *opened.file;
  if (!file_r) {
    co_await a.control->send_error("io_error", "cannot open destination");
    co_return fail("create partial: " + file_r.error().text);
  }
  auto partial = std::make_shared<PartialFile>(PartialFile{*file_r, m});
  {
    std::shared_ptr<core::RandomAccessFile> handle = partial->file;
    journal->set_durability_hook([handle] { return handle->sync_data(); });
  }

  // 11. Chunks already on this disk (only with an expected CV layer).
  std::vector<std::uint64_t> seeded;
  if (a.cv_layer) {
    const auto local = sink->final_path(comps);
    auto layer = a.cv_layer;
    auto seed = [local, m, layer, partial, journal] {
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
  }

  // 12. Chunks pulled from a web seed are reported as held.
  if (a.web_seed && a.cv_layer) {
    WebSeedPhaseArgs wp{*a.web_seed, m, a.cv_layer, partial, journal, a.ejected_seeds, a.webseed};
    auto phase = co_await run_webseed_phase(std::move(wp));
    if (!phase)
      std::fprintf(stderr, "[receiver] web-seed for %s: %s\n", m.name.c_str(), phase.error().c_str());
    else if (*phase > 0)
      std::fprintf(stderr, "[receiver] web-seed: pulled %llu/%lld chunk(s) of %s\n",
                   static_cast<unsigned long long>(*phase), static_cast<long long>(m.chunk_count), m.name.c_str());
  }

  // 13-15. Tell the sender what is held (chunks seeded just now count as missing).
  {
    auto permit = co_await a.control->lock();
    auto snapshot = journal->have_bitmap_snapshot();
    if (snapshot && !seeded.empty()) {
      for (auto i : seeded)
        if (i / 8 < snapshot->size()) (*snapshot)[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
      if (std::all_of(snapshot->begin(), snapshot->end(), [](std::uint8_t b) { return b == 0; })) snapshot.reset();
    }
    const std::string body = signal::resume_state_to_json(signal::ResumeState{snapshot});
    if (auto w = co_await a.control->write_locked(kind(FrameKind::ResumeState), body); !w)
      co_return fail("send resume: " + w.error().text);
  }
  if (const std::uint64_t n = journal->done_count(); n > 0) {
    std::fprintf(stderr, "[receiver] resuming %s: %llu/%lld chunks already present\n", m.name.c_str(),
                 static_cast<unsigned long long>(n), static_cast<long long>(m.chunk_count));
    std::uint64_t bytes = static_cast<std::uint64_t>(m.chunk_size) * n;
    if (journal->chunk_is_done(m.chunk_count - 1))
      bytes = bytes - static_cast<std::uint64_t>(m.chunk_size) + chunk_len(m, m.chunk_count - 1);
    a.progress->add_done(n, static_cast<std::int64_t>(bytes));
    a.progress->resumed_bytes += bytes;
  }

  // 16-18. Objects shared with the chunk readers.
  auto f = std::make_shared<FileReceiveShared>();
  f->manifest = m;
  f->codec = a.codec;
  f->partial = partial;
  f->journal = journal;
  if (a.cv || a.cv_layer) {
    f->cv_table = std::make_shared<CvTable>();
    f->cv_table->entries.resize(m.chunk_count > 0 ? static_cast<std::size_t>(m.chunk_count) : 0);
  }
  f->cv_layer = a.cv_layer;
  f->progress = a.progress;
  f->control = a.control;
  f->stop_after_chunks = stop_after_chunks_setting();
  f->chunk_timeout = std::chrono::seconds(chunk_timeout_secs());
  f->hold_limit = stream_hold_limit(a.stream_count);
  // A plain-root file that cannot be paused ends in the job that writes its
  // last chunk: a file of one chunk then costs one job on the blocking pool
  // (the open ran in the file before's).
  std::shared_ptr<EarlyEnd> early;
  if (!f->cv_table && !a.file_controls && !a.fec) {
    early = std::make_shared<EarlyEnd>();
    early->frame = f->early_done = std::make_shared<FileReceiveShared::EarlyDone>();
    f->end_in_last_job = [early, journal, partial, sink, comps, m, next_open = a.next_open] {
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
  }
  partial.reset();

  std::optional<RouterGuard> own_router;
  auto router = a.router;
  if (!router && a.file_tag && !a.fec) {
    own_router = spawn_stream_router(ex, a.link);
    router = own_router->router;
  }
  std::vector<rt::Task> readers;
  bool paused = false;
  auto events = std::make_shared<Events>(0);
  std::vector<rt::Task> forwarders;
  // Both paths end early when the link or the control stream goes away.
  f->note_record();
  // A caller without a watch of its own gets one for this file.
  auto link_watch = a.link_watch ? a.link_watch : LinkLossWatch::start(ex, a.link, a.control_inbox);
  std::optional<LinkLossWatch::Subscription> loss;
  loss.emplace(link_watch->subscribe([f, events](const std::string& why) {
    f->lose_link(why);
    events->try_send(Event{Event::Kind::LinkLost, nullptr, {}});
  }));

  if (a.fec) {
    // Datagram path: the chunks arrive as FEC datagrams tagged with the file.
    if (!a.datagrams || !a.file_tag) {
      co_await a.control->send_error("bad_frame", "invalid fec mode");
      co_return fail("bad_frame: invalid fec mode");
    }
    paused = co_await fec_receive_file(f, a.datagrams, *a.file_tag, a.file_controls);
    if (paused) co_await a.control->send_error("paused", "paused by client");
  } else if (router) {
    // Routed path: streams that begin with this file's tag.
    f->hand_back = router;
    auto queue = router->register_file_streams(*a.file_tag);
    // One wait, on the stream queue, with the chunk time-out as its
    // deadline: the file's stop (its last chunk written, a failure, the
    // link's loss) and a pause wake it with an empty entry.
    f->on_stop([weak = std::weak_ptr<StreamRouter::StreamQueue>(queue)] {
      if (auto q = weak.lock()) q->try_send(nullptr);
    });
    auto pause_asked = std::make_shared<std::atomic<bool>>(false);
    if (a.file_controls) forwarders.push_back(rt::spawn(ex, wake_on_pause(a.file_controls, pause_asked, queue)));
    while (!journal->all_done() && !f->stop_signal.get()) {
      if (pause_asked->load()) {
        paused = true;
        break;
      }
      auto got = co_await queue->recv_until(idle_deadline(*f));
      if (got.status == rt::RecvStatus::Closed) break;
      if (got.status == rt::RecvStatus::Timeout) {
        if (rt::SteadyClock::now() < idle_deadline(*f)) continue;  // a record came meanwhile
        drop_idle_link(*f);
        break;
      }
      if (!*got.value) continue;  // a wake-up: the checks above
      std::erase_if(readers, [](const rt::Task& t) { return t.done(); });
      readers.push_back(spawn_chunk_reader(ex, std::move(*got.value), f));
    }
    router->unregister_file_streams(*a.file_tag);
    forwarders.clear();
    loss.reset();
    f->raise_stop();
    if (paused) co_await a.control->send_error("paused", "paused by client");
    co_await join_readers(f, readers, a.join_timeout);
  } else {
    // Direct path: the expected number of streams accepted from the link.
    bool lost = false;
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(a.stream_count, 1) && !lost; ++i) {
      rt::Task acceptor = rt::spawn(ex, accept_event(a.link, events));
      const auto deadline = rt::SteadyClock::now() + a.accept_timeout;
      bool accepted = false;
      while (!accepted && !lost) {
        auto got = co_await events->recv_until(deadline);
        if (!got.ok()) break;  // time-out: go on with the streams already accepted
        auto& ev = *got.value;
        if (ev.kind == Event::Kind::AcceptFailed) co_return fail(std::move(ev.text));
        if (ev.kind == Event::Kind::LinkLost) lost = true;
        if (ev.kind != Event::Kind::Stream) continue;
        readers.push_back(spawn_chunk_reader(ex, std::move(ev.stream), f));
        accepted = true;
      }
      if (!accepted) break;
    }
    if (!lost) {
      forwarders.push_back(rt::spawn(ex, forward_readers_done(f, events)));
      if (a.file_controls) forwarders.push_back(rt::spawn(ex, forward_pause(a.file_controls, events)));
      for (;;) {
        auto ev = co_await events->recv();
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
    loss.reset();
    if (paused) co_await a.control->send_error("paused", "paused by client");
    if (paused || lost) co_await join_readers(f, readers, a.join_timeout);
    readers.clear();
  }
  own_router.reset();
  loss.reset();
  link_watch.reset();
  // Bound to a name: a braced temporary inside co_await is destroyed twice by g++ 12.
  EndInputs end{a, comps, f, paused, started, std::move(early)};
  f.reset();
  co_return co_await end_file(end);
}

}  // namespace zorva::agent
