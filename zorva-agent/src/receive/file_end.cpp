#include "receive_file_parts.hpp"

#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/receive_rules.hpp>

#include <zorva/core/console_lines.hpp>
#include <zorva/core/integrity.hpp>

#include <cstdio>
#include <mutex>
#include <string>

namespace zorva::agent {

// What the job that ends a file leaves.
struct FileCompletion {
  Status flushed;
  Status synced;
  std::optional<Result<core::Hash>> root;
  std::chrono::steady_clock::time_point hash_started;
  std::chrono::steady_clock::time_point hash_ended;
  std::optional<Result<std::string>> saved;
};

// The end of a file run by the job that writes its last chunk.
struct EarlyEnd {
  std::mutex m;         // held by that job while it ends the file
  bool closed = false;  // end_file has looked: the job ends nothing any more
  std::optional<FileCompletion> done;
  std::shared_ptr<FileReceiveShared::EarlyDone> frame;  // the Done it leaves for the reader
};

namespace {

using transport::FrameKind;

std::uint8_t kind(FrameKind k) { return static_cast<std::uint8_t>(k); }

// Blocking. Syncs the partial file; with a plain root, hashes it and, when
// it matches, commits it and opens `next`. The journal is written only when
// the file may need it again: a file that is committed here deletes it, so
// writing and syncing it first would be two syncs for nothing (a crash
// before the rename finds the chunks missing and fetches them again).
FileCompletion complete_file(ResumeJournal& journal, PartialFile& partial, bool plain_root, Sink& sink, const RelPath& comps,
                        const signal::FileManifest& m, const std::optional<NextOpen>& next) {
  FileCompletion c{};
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
    (void)journal.remove_sidecar();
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




void print_flush_failure(const Status& s, const char* which) {
  if (!s)
    core::console_printf(stderr, "[recv] journal flush (%s) failed \xE2\x80\x94 resume may lose progress: %s\n", which,
                         s.error().text.c_str());
}

// A failure of this machine's partial or final file.
Unexpected<Error> local_failure(std::string text) { return fail(std::move(text), kLocalFailure); }

// A file that cannot be saved at its end: the sender is told, which would
// otherwise reconnect to a receiver that cannot save.
rt::Awaitable<Result<std::string>> end_failed_locally(FileReceiveShared& f, std::string text) {
  co_await f.control->send_error("io_error", "cannot save the file");
  co_return local_failure(std::move(text));
}

template <class F>
auto blocking(F f) {
  return rt::run_blocking(std::move(f));
}

// What end_file takes over of the job that wrote the last chunk: that job's
// end of the file, and whether a reader sent its Done already.
struct EarlyOutcome {
  std::optional<FileCompletion> done;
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
                                                  std::optional<Error> lost) {
  auto journal = f.journal;
  auto flush = [journal] { return journal->flush(); };
  if (how == FileEnd::Paused) {
    print_flush_failure(co_await blocking(flush), "pause");
    co_return fail(std::string(kPausedSentinel));
  }
  if (how == FileEnd::Failed) {
    print_flush_failure(co_await blocking(flush), "error path");
    co_await f.control->send_error(fatal->code, fatal->message);
    co_return unexpected(Error(fatal->code + ": " + fatal->message, fatal->error_code));
  }
  if (how == FileEnd::LinkLost) {
    // Nothing to tell the peer: it is gone, or the link is unusable. The
    // journal lets the next connection resume the file.
    print_flush_failure(co_await blocking(flush), "link lost");
    co_return unexpected(std::move(*lost));
  }
  print_flush_failure(co_await blocking(flush), "incomplete");
  co_await f.control->send_error("io_error", "incomplete transfer");
  co_return fail("incomplete transfer");
}

// The flush, the sync and (without chaining values) the root hash run as
// one job on the blocking pool: a folder of small files pays one hand-off
// per file for them, not three. A plain root that matches is committed in
// the same job as well, and the next file opened.
rt::Awaitable<FileCompletion> complete_in_job(EndInputs& in) {
  // The job holds the file's shared state: its manifest, journal (with the
  // sidecar's path) and partial file are read there, not copied here.
  const bool plain_root = !in.file->cv_table;
  std::optional<NextOpen> next;
  if (plain_root && in.args.next_open) next = in.args.next_open();
  auto complete = [f = in.file, plain_root, sink = in.args.sink, comps = in.components, next = std::move(next)] {
    return complete_file(*f->journal, *f->partial, plain_root, *sink, comps, f->manifest, next);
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
    if (!pf) co_return local_failure("root hash: reopen partial: " + pf.error().text);
    src.file = *pf;
  }
  auto job = [src, missing, layer = std::move(layer)]() mutable {
    return core::root_from_cvs_blocking(src, missing, layer);
  };
  Result<core::Hash> r = fail("");
  try {
    r = co_await blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return local_failure(std::string("cv root task: ") + e.what());
  }
  if (!r) co_return local_failure("root hash: " + r.error().text);
  co_return *r;
}

// A file whose root matched: committed (unless its job did), its Done sent
// (unless a reader did) and its figures noted.
rt::Awaitable<Result<std::string>> save_verified(EndInputs& in, FileCompletion& done, const core::Hash& root, bool done_sent) {
  auto& f = *in.file;
  const auto& m = f.manifest;
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Result<std::string> saved = fail("");
  if (done.saved) {
    saved = std::move(*done.saved);
  } else {
    auto commit = [journal = f.journal, sink = in.args.sink, comps = in.components] {
      (void)journal->remove_sidecar();
      return sink->commit_partial(comps);
    };
    saved = co_await blocking(std::move(commit));
  }
  if (!saved) co_return co_await end_failed_locally(f, "finalize: " + saved.error().text);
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
  // The file's time is the time its bytes moved: a wait for a link that
  // stood still (and came back) is no part of it, whichever transport
  // carried the file.
  const auto took = std::chrono::steady_clock::now() - in.started;
  const auto moving = std::max<std::chrono::nanoseconds>(took - std::chrono::nanoseconds(f.waited_ns.load()),
                                                          std::chrono::microseconds(1));
  in.args.progress->last_file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  in.args.progress->last_file_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(moving).count());
  in.args.progress->last_file_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(moving).count());
  in.args.progress->last_file_moved = f.moved_bytes.load();
  co_return *saved;
}

// A file whose root did not match: its journal and partial dropped, and the
// peer told in a failed Done and an error, back to back.
rt::Awaitable<Result<std::string>> drop_unverified(EndInputs& in, const core::Hash& root) {
  auto& f = *in.file;
  auto sink = in.args.sink;
  const RelPath comps = in.components;
  auto rm = [journal = f.journal] { return journal->remove_sidecar(); };
  if (auto s = co_await blocking(rm); !s)
    core::console_printf(stderr, "[recv] could not drop the resume journal of an unverified file: %s\n",
                         s.error().text.c_str());
  auto drop = [sink, comps] { return sink->discard_partial(comps); };
  if (auto s = co_await blocking(drop); !s)
    core::console_printf(stderr, "[recv] could not drop the unverified partial: %s\n", s.error().text.c_str());
  const std::string done = signal::done_to_json(signal::Done{false, root, "root hash mismatch"});
  co_await f.control->write_then_error(kind(FrameKind::Done), done, "hash_mismatch", "whole-file root hash mismatch");
  co_return fail("whole-file root hash mismatch");
}

}  // namespace

rt::Awaitable<Result<std::string>> end_file(EndInputs& in) {
  auto& f = *in.file;
  // A file that its last chunk's job ended (committed, or found unlike its
  // root) is taken as that job left it, whatever happened since: every chunk
  // was in.
  EarlyOutcome early = close_early_end(in.early.get());
  const bool ended_early = early.done.has_value();
  std::optional<ChunkFailure> fatal;
  if (!ended_early && !in.paused) fatal = f.take_fatal();
  std::optional<Error> lost = f.lost_link_error();
  const FileEnd how = file_end(ended_early, in.paused, fatal.has_value(), lost.has_value(), f.journal->all_done());
  if (how != FileEnd::Verify) co_return co_await end_unfinished(f, how, std::move(fatal), std::move(lost));

  FileCompletion done;
  if (ended_early)
    done = std::move(*early.done);
  else
    done = co_await complete_in_job(in);
  print_flush_failure(done.flushed, "final");
  if (!done.synced) co_return co_await end_failed_locally(f, "sync: " + done.synced.error().text);
  // A file saved already is closed on the blocking pool, as its journal
  // is: a close here would hold up the link's thread once per file. One
  // that is not closes now (a next attempt may need its lock at once).
  if (done.saved && *done.saved)
    rt::job_pool().release_later(std::move(f.partial));
  else
    f.partial.reset();
  Result<core::Hash> root = fail("");
  if (f.cv_table)
    root = co_await root_from_cvs(f, in.args.sink, in.components);
  else if (*done.root)
    root = **done.root;
  else
    root = local_failure("root hash: " + done.root->error().text);
  if (!root) co_return co_await end_failed_locally(f, std::move(root).error().text);
  const auto t1 = done.saved ? done.hash_ended : std::chrono::steady_clock::now();
  in.args.progress->verify_ns +=
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - done.hash_started).count());
  if (core::hash_equal(*root, f.manifest.root_hash)) co_return co_await save_verified(in, done, *root, early.done_sent);
  co_return co_await drop_unverified(in, *root);
}

FileEnd file_end(bool ended_early, bool paused, bool failed, bool link_lost, bool all_done) {
  if (ended_early) return FileEnd::Verify;
  if (paused) return FileEnd::Paused;
  if (failed) return FileEnd::Failed;
  if (link_lost && !all_done) return FileEnd::LinkLost;
  if (!all_done) return FileEnd::Incomplete;
  return FileEnd::Verify;
}

// A plain-root file that cannot be paused ends in the job that writes its
// last chunk: a file of one chunk then costs one job on the blocking pool
// (the open ran in the file before's).
std::shared_ptr<EarlyEnd> plan_early_end(const ReceiveFileArgs& a, FileReceiveShared& f, const RelPath& comps,
                                         const ReceiveStart& s) {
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
      early->done = complete_file(*journal, *partial, true, *sink, comps, m, next);
      const FileCompletion& c = *early->done;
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

bool ends_in_check(FileReceiveShared& f, bool paused) {
  bool failed = false;
  {
    std::lock_guard lk(f.fatal_m);
    failed = f.fatal_error.has_value();
  }
  return file_end(false, paused, failed, f.lost_link().has_value(), f.journal->all_done()) == FileEnd::Verify;
}

rt::Awaitable<void> end_turn(const ReceiveFileArgs& a, const EndInputs& end, const Result<std::string>& r) {
  if (r && a.turns && !end.turn_ended) co_await a.turns->end(a.turn);
}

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

}  // namespace zorva::agent
