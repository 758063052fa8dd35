// A scripted receiver for sender tests: answers the Hello with a ResumeState,
// reads chunk records from every data stream, verifies each chunk (plain hash
// or chaining value, after decompression), acknowledges it and ends the file
// with Done — or pauses after a number of chunks, kills a link, or holds a
// record that came on a link as if it were stuck there.
#pragma once

#include "support/memory_link.hpp"

#include <zorva/agent/compress.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/frame.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace zorva::test {

struct ScriptedReceiver {
  // Script.
  std::optional<std::vector<std::uint8_t>> have_bitmap;
  std::int64_t pause_after = 0;       // send "paused" once this many chunks arrived
  std::int64_t kill_link_after = 0;   // kill `kill_link` once this many arrived
  std::size_t kill_link = 0;
  bool report_mismatch = false;       // Done with ok false
  // Once every chunk is in and acknowledged (its Acks taken in by the
  // sender a moment before, 200 ms): called, and the Done follows this much
  // later (the receiver checks and commits the file meanwhile).
  std::function<void()> on_all_chunks;
  std::chrono::milliseconds done_delay{0};
  // The first record that comes on this link is read and neither kept nor
  // acknowledged (a subflow that stalls with it); `on_hold` hears its index.
  std::optional<std::size_t> hold_on_link;
  std::function<void(std::uint64_t)> on_hold;

  // Observed.
  std::mutex m;
  signal::Hello hello;
  std::map<std::uint64_t, std::vector<std::uint8_t>> chunks;
  std::uint64_t duplicates = 0;
  std::uint64_t bad = 0;
  std::uint64_t compressed_records = 0;
  std::uint64_t streams = 0;
  bool done_sent = false;
  std::optional<std::uint64_t> held;

  std::shared_ptr<MemoryConn> conn;
  std::shared_ptr<rt::Channel<std::pair<std::uint8_t, std::string>>> out =
      std::make_shared<rt::Channel<std::pair<std::uint8_t, std::string>>>(0);
  std::vector<rt::Task> tasks;
  std::mutex tasks_m;

  // Ends the receiver's tasks (they hold this record: call it once the test
  // is done with the link, or the record outlives the test).
  void stop() {
    out->close();
    std::vector<rt::Task> t;
    {
      std::lock_guard lk(tasks_m);
      t.swap(tasks);
    }
    for (auto& x : t) x.cancel();
  }

  std::vector<std::uint8_t> assembled() {
    std::lock_guard lk(m);
    std::vector<std::uint8_t> all;
    for (auto& [i, c] : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

namespace scripted_detail {

inline rt::Awaitable<void> writer(std::shared_ptr<ScriptedReceiver> r, std::unique_ptr<transport::PeerSend> send) {
  for (;;) {
    auto v = co_await r->out->recv();
    if (!v) co_return;
    const auto body = core::as_bytes(v->second);
    if (!co_await transport::write_frame(*send, v->first, body)) co_return;
  }
}

inline rt::Awaitable<void> chunk_reader(std::shared_ptr<ScriptedReceiver> r, transport::SlotStream s) {
  const auto& h = r->hello;
  const auto cs = static_cast<std::uint64_t>(h.manifest.chunk_size);
  const agent::Codec codec = agent::parse_codec(h.codec);
  if (!h.file_nonce.empty())
    if (!co_await transport::read_stream_tag(*s.recv)) co_return;
  for (;;) {
    transport::FlaggedChunkRecord rec;
    if (codec != agent::Codec::None) {
      auto x = co_await transport::read_chunk_record_flagged(*s.recv, cs + cs / 8 + 1024);
      if (!x) co_return;
      rec = std::move(*x);
    } else {
      auto x = co_await transport::read_chunk_record(*s.recv, cs);
      if (!x) co_return;
      rec.offset = x->offset;
      rec.hash = x->hash;
      rec.payload = std::move(x->payload);
    }
    const std::uint64_t idx = rec.offset;
    const auto& m = h.manifest;
    const std::int64_t len = idx + 1 == static_cast<std::uint64_t>(m.chunk_count)
                                 ? m.size - (m.chunk_count - 1) * m.chunk_size
                                 : m.chunk_size;
    std::vector<std::uint8_t> data = rec.payload;
    if (rec.compressed) {
      auto d = agent::decompress_raw(codec, rec.payload, static_cast<std::size_t>(len));
      if (!d) {
        std::lock_guard lk(r->m);
        ++r->bad;
        continue;
      }
      data = std::move(*d);
    }
    const core::Hash got = h.cv ? core::chunk_cv(data, idx * cs) : core::plain_chunk_hash(data);
    std::optional<std::pair<std::uint8_t, std::string>> msg1, msg2;
    {
      std::lock_guard lk(r->m);
      if (rec.compressed) ++r->compressed_records;
      if (got != rec.hash || static_cast<std::int64_t>(data.size()) != len) {
        ++r->bad;
        continue;
      }
      if (r->chunks.count(idx)) {
        ++r->duplicates;
        continue;
      }
      if (r->hold_on_link == s.slot && !r->held) {
        r->held = idx;
        if (r->on_hold) r->on_hold(idx);
        continue;
      }
      if (r->done_sent) continue;
      r->chunks[idx] = std::move(data);
      const auto n = static_cast<std::int64_t>(r->chunks.size());
      if (r->pause_after > 0 && n >= r->pause_after) {
        r->done_sent = true;
        msg1.emplace(5, signal::proto_error_to_json("paused", "paused by client"));
      } else {
        msg1.emplace(3, signal::ack_to_json(signal::Ack{static_cast<std::int64_t>(idx), n, 123}));
        if (n == m.chunk_count - static_cast<std::int64_t>(r->have_bitmap ? 0 : 0) &&
            !r->done_sent) {
          r->done_sent = true;
          msg2.emplace(4, signal::done_to_json(signal::Done{!r->report_mismatch, m.root_hash, ""}));
        }
      }
      if (r->kill_link_after > 0 && n == r->kill_link_after) r->conn->kill_link(r->kill_link);
      // Queued in the order counted: another stream's Ack never follows the Done.
      if (msg1) r->out->try_send(std::move(*msg1));
      if (msg2 && !r->on_all_chunks && r->done_delay.count() == 0) r->out->try_send(std::move(*msg2));
    }
    if (msg2 && (r->on_all_chunks || r->done_delay.count() != 0)) {
      if (r->on_all_chunks) {
        co_await rt::sleep_for(std::chrono::milliseconds(200));
        r->on_all_chunks();
      }
      co_await rt::sleep_for(r->done_delay);
      r->out->try_send(std::move(*msg2));
    }
  }
}

inline rt::Awaitable<void> acceptor(std::shared_ptr<ScriptedReceiver> r) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await r->conn->accept_bi_with_slot();
    if (!s) co_return;
    {
      std::lock_guard lk2(r->m);
      ++r->streams;
    }
    auto t = rt::spawn(ex, chunk_reader(r, std::move(*s)));
    std::lock_guard lk(r->tasks_m);
    r->tasks.push_back(std::move(t));
  }
}

}  // namespace scripted_detail

// Runs the receiver on `control` (its end of the control stream): reads the
// Hello, answers with the scripted ResumeState, then serves data streams.
inline rt::Awaitable<void> run_scripted_receiver(std::shared_ptr<ScriptedReceiver> r, transport::BiStream control) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto f = co_await transport::read_frame(*control.recv);
    if (!f) co_return;
    if (f->kind != 1) continue;
    auto h = signal::parse_hello(std::string_view(reinterpret_cast<const char*>(f->body.data()), f->body.size()));
    if (!h) co_return;
    r->hello = *h;
    break;
  }
  {
    auto w = rt::spawn(ex, scripted_detail::writer(r, std::move(control.send)));
    auto a = rt::spawn(ex, scripted_detail::acceptor(r));
    std::lock_guard lk(r->tasks_m);
    r->tasks.push_back(std::move(w));
    r->tasks.push_back(std::move(a));
  }
  if (r->have_bitmap) {
    std::lock_guard lk(r->m);
    // Chunks already held count as received.
    for (std::int64_t i = 0; i < r->hello.manifest.chunk_count; ++i)
      if (signal::bitmap_get(*r->have_bitmap, i)) r->chunks[static_cast<std::uint64_t>(i)] = {};
  }
  r->out->try_send({2, signal::resume_state_to_json(signal::ResumeState{r->have_bitmap})});
  {
    std::lock_guard lk(r->m);
    if (r->hello.manifest.chunk_count == static_cast<std::int64_t>(r->chunks.size()) && !r->done_sent) {
      r->done_sent = true;
      r->out->try_send({4, signal::done_to_json(signal::Done{true, r->hello.manifest.root_hash, ""})});
    }
  }
  // Keep the control receive half open until the test ends.
  for (;;) {
    auto f = co_await transport::read_frame(*control.recv);
    if (!f) co_return;
  }
}

}  // namespace zorva::test
