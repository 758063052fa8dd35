#include <zorva/agent/fec_pump.hpp>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include <zorva/agent/fec_texts.hpp>

namespace zorva::agent {
namespace {

std::string format_text(std::string_view pattern, const auto&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---------------------------------------------------------------- sender

struct SendEvent {
  enum class Kind { Frame, FrameError, WorkerEnd } kind = Kind::Frame;
  FecControlFrame frame;
  bool ok = true;
  std::string text;
};

struct SendShared {
  SendShared(const FecGeometry& g, std::uint32_t overhead_pct, std::deque<std::uint64_t> queue)
      : core(g, overhead_pct, std::move(queue)) {}
  std::mutex mu;  // guards core; never held across a wait
  FecSenderCore core;
  // Window permits as tokens: a worker takes one per chunk, an Ack puts one back.
  rt::Channel<char> window;
  rt::Channel<SendEvent> events;
  std::atomic<bool> stopped{false};
};

rt::Awaitable<void> send_worker(std::shared_ptr<SendShared> sh, FecSendIo& io,
                                std::shared_ptr<const FecChunkSource> source, std::uint64_t drop_every) {
  auto end = [&](bool ok, std::string text) {
    if (!sh->stopped) sh->events.try_send(SendEvent{SendEvent::Kind::WorkerEnd, {}, ok, std::move(text)});
  };
  for (;;) {
    const auto token = co_await sh->window.recv();
    if (!token || sh->stopped) co_return;
    std::optional<std::uint64_t> index;
    std::uint32_t r = 0;
    {
      std::lock_guard lock(sh->mu);
      index = sh->core.poll_chunk();
      if (index) r = sh->core.repair_count(*index);
    }
    if (!index) {
      sh->window.try_send(1);
      end(true, {});
      co_return;
    }
    std::optional<Result<FecEncodedChunk>> job;
    std::exception_ptr crashed;
    try {
      // Only trivially copyable captures: g++ 12 may destroy a temporary
      // closure inside a co_await expression twice.
      const FecChunkSource* src = source.get();
      job = co_await rt::run_blocking(
          [src, i = static_cast<std::int64_t>(*index), r] { return encode_chunk_job(*src, i, r); });
    } catch (...) {
      crashed = std::current_exception();
    }
    if (sh->stopped) co_return;
    if (crashed) {
      end(false, format_text(fec_texts::kEncodeTask, exception_text(crashed)));
      co_return;
    }
    if (!*job) {
      const Error& e = job->error();
      end(false, e.code == FEC_JOB_ABNORMAL ? format_text(fec_texts::kEncodeTask, e.text)
                                            : format_text(fec_texts::kReadChunk, *index, e.text));
      co_return;
    }
    {
      std::lock_guard lock(sh->mu);
      sh->core.on_first_batch(*index);
    }
    const Status sent = co_await io.send_batch(*index, (*job)->packets, drop_every);
    if (sh->stopped) co_return;
    if (!sent) {
      end(false, sent.error().text);
      co_return;
    }
    io.on_chunk_sent(*index, (*job)->length);
    // The token stays with the chunk until the receiver acknowledges one.
  }
}

rt::Awaitable<void> control_reader(std::shared_ptr<SendShared> sh, FecSendIo& io) {
  for (;;) {
    Result<FecControlFrame> frame = co_await io.read_frame();
    if (sh->stopped) co_return;
    if (!frame) {
      sh->events.try_send(SendEvent{SendEvent::Kind::FrameError, {}, false, frame.error().text});
      co_return;
    }
    // The receiver's Done or error ends the file: what follows on the stream
    // (the next file's frames, the receiver's end of the stream) is not read
    // here but left to the session, which waits for it.
    const bool last = frame->kind == FEC_FRAME_DONE || frame->kind == FEC_FRAME_PROTO_ERROR;
    sh->events.try_send(SendEvent{SendEvent::Kind::Frame, std::move(*frame), true, {}});
    if (last) co_return;
  }
}

rt::Awaitable<Status> serve_repairs(FecSendIo& io, const FecChunkSource& source,
                                    const std::vector<FecRepairRequest>& repairs) {
  for (const FecRepairRequest& req : repairs) {
    std::optional<Result<FecPacketBatch>> batch;
    std::exception_ptr crashed;
    try {
      batch = co_await rt::run_blocking(
          [&source, req] { return repair_chunk_job(source, req.index, req.start, req.count); });
    } catch (...) {
      crashed = std::current_exception();
    }
    if (crashed) co_return fail(format_text(fec_texts::kRepairTask, exception_text(crashed)));
    if (!*batch) {
      const Error& e = batch->error();
      co_return fail(e.code == FEC_JOB_ABNORMAL ? format_text(fec_texts::kRepairTask, e.text)
                                                : format_text(fec_texts::kRepairRead, req.index, e.text));
    }
    // Repair batches are never thinned.
    const Status sent = co_await io.send_repair(static_cast<std::uint64_t>(req.index), **batch);
    if (!sent) co_return sent;
  }
  co_return Status{};
}

// ---------------------------------------------------------------- receiver

struct RecvEvent {
  enum class Kind { Datagram, DatagramError, Pause } kind = Kind::Datagram;
  std::vector<std::uint8_t> datagram;
  std::string text;
};

rt::Awaitable<void> datagram_reader(std::shared_ptr<rt::Channel<RecvEvent>> events, FecReceiveIo& io) {
  for (;;) {
    Result<std::vector<std::uint8_t>> d = co_await io.recv_datagram();
    // Each event is bound to a name before it is awaited on: a braced
    // temporary inside co_await is destroyed twice by g++ 12 (a double free).
    if (!d) {
      RecvEvent ev{RecvEvent::Kind::DatagramError, {}, d.error().text};
      (void)co_await events->send(std::move(ev));
      co_return;
    }
    RecvEvent ev{RecvEvent::Kind::Datagram, std::move(*d), {}};
    if (!co_await events->send(std::move(ev))) co_return;
  }
}

rt::Awaitable<void> pause_watcher(std::shared_ptr<rt::Channel<RecvEvent>> events, rt::Channel<bool>& pause) {
  // A value or the closing of the channel both mean pause.
  (void)co_await pause.recv();
  RecvEvent ev{RecvEvent::Kind::Pause, {}, {}};
  (void)co_await events->send(std::move(ev));
}

}  // namespace

rt::Awaitable<Status> fec_send_pump(FecSendIo& io, FecSendPumpArgs args) {
  const FecGeometry geometry = args.source->geometry();
  auto sh = std::make_shared<SendShared>(geometry, args.overhead_pct, std::move(args.queue));
  for (std::uint32_t i = 0; i < FEC_WINDOW_CHUNKS; ++i) sh->window.try_send(1);
  const unsigned workers = std::max(1u, args.workers);
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::Task> tasks;
  for (unsigned i = 0; i < workers; ++i)
    tasks.push_back(rt::spawn(ex, send_worker(sh, io, args.source, args.drop_every)));
  rt::Task reader = rt::spawn(ex, control_reader(sh, io));

  Status result;
  bool done = false;
  std::vector<FecRepairRequest> repairs;
  // One event: an ending sets the result; repair requests are gathered.
  auto take = [&](SendEvent& ev) {
    switch (ev.kind) {
      case SendEvent::Kind::FrameError:
        result = fail(format_text(fec_texts::kControlClosed, ev.text));
        done = true;
        break;
      case SendEvent::Kind::WorkerEnd:
        if (!ev.ok) {
          result = fail(ev.text);
          done = true;
        }
        break;
      case SendEvent::Kind::Frame: {
        FecSenderStep step;
        {
          std::lock_guard lock(sh->mu);
          step = sh->core.handle_frame(ev.frame.kind, ev.frame.body);
        }
        if (ev.frame.kind == FEC_FRAME_ACK) sh->window.try_send(1);
        repairs.insert(repairs.end(), step.repairs.begin(), step.repairs.end());
        if (step.finished) {
          result = *step.finished;
          done = true;
        }
        break;
      }
    }
  };
  bool told_all_acknowledged = false;
  while (!done) {
    if (!told_all_acknowledged && args.on_all_acknowledged) {
      bool all = false;
      {
        std::lock_guard lock(sh->mu);
        all = sh->core.all_acknowledged();
      }
      if (all) {
        told_all_acknowledged = true;
        co_await args.on_all_acknowledged();
        continue;
      }
    }
    if (repairs.empty()) {
      auto ev = co_await sh->events.recv();
      if (!ev) break;
      take(*ev);
      continue;
    }
    // The receiver asks again while a chunk stalls, and a repair batch takes
    // a while to prepare and send. Before each batch the frames that came
    // meanwhile are taken: an ending (the receiver's Done among them) stops
    // the serving, an acknowledged chunk gets no more repairs, and the
    // requests for one chunk that queued up are served as one, in the place
    // of its first.
    while (!done) {
      auto more = sh->events.try_recv();
      if (!more) break;
      take(*more);
    }
    if (done) break;
    std::vector<FecRepairRequest> next;
    {
      std::lock_guard lock(sh->mu);
      std::vector<FecRepairRequest> pending;
      for (const auto& r : repairs) {
        if (sh->core.acknowledged(static_cast<std::uint64_t>(r.index))) continue;
        auto same = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.index == r.index; });
        if (same == pending.end())
          pending.push_back(r);
        else
          same->count = std::max(same->count, r.count);
      }
      if (!pending.empty()) {
        next.push_back(pending.front());
        pending.erase(pending.begin());
      }
      repairs = std::move(pending);
    }
    if (next.empty()) continue;
    const Status served = co_await serve_repairs(io, *args.source, next);
    if (!served) {
      result = served;
      done = true;
    }
  }

  // Stop every task and wait for it, so that none uses `io` after return. A
  // blocking job already running finishes on its own; its result is dropped.
  sh->stopped = true;
  sh->window.close();
  for (auto& t : tasks) t.cancel();
  reader.cancel();
  for (auto& t : tasks) co_await t.join();
  co_await reader.join();
  co_return result;
}

rt::Awaitable<FecReceiveResult> fec_receive(FecReceiveIo& io, FecChunkWriter& writer, const FecChunkState& state,
                                            FecReceiverConfig config, rt::Channel<bool>& pause) {
  const std::uint64_t chunk_count = config.geometry.chunk_count;
  auto events = std::make_shared<rt::Channel<RecvEvent>>(std::max<std::size_t>(config.queued_datagrams, 1));
  const auto ex = co_await boost::asio::this_coro::executor;
  rt::Task reader = rt::spawn(ex, datagram_reader(events, io));
  rt::Task watcher = rt::spawn(ex, pause_watcher(events, pause));
  FecReceiverCore core(config, state, rt::SteadyClock::now());
  FecReceiveResult result;

  auto send = [&io](std::uint8_t kind, std::string body) -> rt::Awaitable<void> {
    (void)co_await io.send_frame(kind, std::move(body));  // a failed write is ignored
  };

  for (;;) {
    if (state.done_chunk_count() >= chunk_count) break;
    // Ticks run even while datagrams keep coming.
    const auto due = core.next_tick();
    if (rt::SteadyClock::now() >= due) {
      FecTickOutcome tick = core.handle_tick(rt::SteadyClock::now());
      if (tick.nack_body) co_await send(FEC_FRAME_FEC_NACK, std::move(*tick.nack_body));
      if (tick.failure) {
        result.failure = std::move(tick.failure);
        break;
      }
      continue;
    }
    rt::Recv<RecvEvent> r = co_await events->recv_until(due);
    if (r.status != rt::RecvStatus::Ok) continue;  // tick due
    RecvEvent& ev = *r.value;
    if (ev.kind == RecvEvent::Kind::Pause) {
      result.paused = true;
      break;
    }
    if (ev.kind == RecvEvent::Kind::DatagramError) {
      result.failure = FecFailure{std::string(fec_texts::kIoError), format_text(fec_texts::kPlaneClosed, ev.text)};
      break;
    }
    FecDatagramOutcome out = core.handle_datagram(ev.datagram, rt::SteadyClock::now());
    if (out.kind == FecDatagramOutcome::Kind::Failed) {
      result.failure = std::move(out.failure);
      break;
    }
    if (out.kind != FecDatagramOutcome::Kind::Rebuilt) continue;

    if (writer.try_claim(out.index)) {
      // Datagrams wait in the connection while the chunk is written.
      std::optional<FecFailure> written;
      std::exception_ptr crashed;
      try {
        written = co_await rt::run_blocking(
            [&writer, &out] { return writer.write_chunk(out.index, out.data); });
      } catch (...) {
        crashed = std::current_exception();
      }
      writer.release(out.index);
      if (crashed) {
        result.failure =
            FecFailure{std::string(fec_texts::kIoError), format_text(fec_texts::kIoTaskFailed, exception_text(crashed))};
        break;
      }
      if (written) {
        result.failure = std::move(written);
        break;
      }
    }
    // A chunk that another path claimed is acknowledged too, so the sender's
    // window does not shrink for the rest of the file.
    auto ack = core.on_chunk_written(out.index, io.take_rate_report());
    if (auto* f = std::get_if<FecFailure>(&ack)) {
      result.failure = std::move(*f);
      break;
    }
    co_await send(FEC_FRAME_ACK, std::move(std::get<std::string>(ack)));
  }

  // A reader waiting for room and a watcher waiting to report are let go.
  events->close();
  reader.cancel();
  watcher.cancel();
  co_await reader.join();
  co_await watcher.join();
  co_return result;
}

}  // namespace zorva::agent
