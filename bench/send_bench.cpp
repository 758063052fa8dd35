// Sender hot path: chunks read, hashed (and compressed) on the blocking pool
// and written on several lanes, over an in-memory link to a receiver that
// only parses records and acknowledges them. Also times manifest hashing.
//
//   send_bench [MiB=512] [streams=8] [links=1]
#include "support/memory_link.hpp"

#include <zorva/agent/send_file.hpp>
#include <zorva/transport/frame.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace zorva;
using namespace zorva::agent;

namespace {

// What the receiver's coroutines share. sink_main fills in the flags from the sender's hello, one
// sink_stream per data stream counts records and queues replies, and sink_writer sends those
// replies on the control stream.
struct Sink {
  std::shared_ptr<test::MemoryConn> conn;
  // Replies from all streams pass through this queue, so that sink_writer alone writes to the
  // control stream and two frames cannot mix.
  std::shared_ptr<rt::Channel<std::pair<std::uint8_t, std::string>>> out =
      std::make_shared<rt::Channel<std::pair<std::uint8_t, std::string>>>(0);
  // Records received over all streams together; atomic because each stream's coroutine adds to it.
  std::atomic<std::int64_t> got{0};
  std::int64_t total = 0;
  std::uint64_t chunk_size = 0;
  // This flag and `nonce` are set before the first sink_stream is spawned and do not change
  // afterwards, so the streams read them without a lock.
  bool flagged = false;
  bool nonce = false;
  std::mutex m;
  std::vector<rt::Task> tasks;
};

// Owns the sending half of the control stream and ends when the queue yields nothing more or a
// write fails.
rt::Awaitable<void> sink_writer(std::shared_ptr<Sink> s, std::unique_ptr<transport::PeerSend> send) {
  for (;;) {
    auto v = co_await s->out->recv();
    if (!v) co_return;
    // `v` has to stay alive until the write is over, since the frame body is taken from its
    // string.
    const auto body = core::as_bytes(v->second);
    if (!co_await transport::write_frame(*send, v->first, body)) co_return;
  }
}

// Reads records until the stream ends or one is malformed. Payloads are neither checked nor
// stored, which keeps the receiver's share of the measured time small. The stream tag comes before
// the first record, and only if the hello carried a nonce.
rt::Awaitable<void> sink_stream(std::shared_ptr<Sink> s, transport::BiStream b) {
  if (s->nonce && !co_await transport::read_stream_tag(*b.recv)) co_return;
  for (;;) {
    std::uint64_t idx;
    if (s->flagged) {
      // Allows a payload somewhat larger than the chunk: for 4 MiB chunks the limit is 4194304 +
      // 524288 + 1024 = 4719616 bytes.
      auto r = co_await transport::read_chunk_record_flagged(*b.recv, s->chunk_size + s->chunk_size / 8 + 1024);
      if (!r) co_return;
      idx = r->offset;
    } else {
      auto r = co_await transport::read_chunk_record(*b.recv, s->chunk_size);
      if (!r) co_return;
      idx = r->offset;
    }
    // fetch_add returns the count before the addition, so each record gets its own `n` and exactly
    // one stream sees `n == total` and queues the done message.
    const auto n = s->got.fetch_add(1) + 1;
    s->out->try_send({3, signal::ack_to_json(signal::Ack{static_cast<std::int64_t>(idx), n, std::nullopt})});
    if (n == s->total) s->out->try_send({4, signal::done_to_json(signal::Done{true, {}, ""})});
  }
}

// The hello has to be read before any data stream is accepted, because it decides which record
// format the streams use and whether they begin with a tag.
rt::Awaitable<void> sink_main(std::shared_ptr<Sink> s, transport::BiStream ctl) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto f = co_await transport::read_frame(*ctl.recv);
  if (!f) co_return;
  auto h = signal::parse_hello(std::string_view(reinterpret_cast<const char*>(f->body.data()), f->body.size()));
  if (!h) co_return;
  s->flagged = !h->codec.empty();
  s->nonce = !h->file_nonce.empty();
  auto w = rt::spawn(ex, sink_writer(s, std::move(ctl.send)));
  // Kind 2 carries the resume state, 3 an acknowledgement and 4 the done message. This one is
  // queued before any stream is accepted, so it goes out ahead of the acknowledgements.
  s->out->try_send({2, signal::resume_state_to_json(signal::ResumeState{})});
  std::vector<rt::Task> streams;
  // Runs until no further stream can be accepted; run() closes the sender's end once the transfer
  // is over. The task handles are kept until then.
  for (;;) {
    auto b = co_await s->conn->accept_bi();
    if (!b) break;
    streams.push_back(rt::spawn(ex, sink_stream(s, std::move(*b))));
  }
}

// Times one whole transfer, including the opening of the control stream, prints a line for it and
// returns MiB/s.
double run(rt::Runtime& rt, const std::shared_ptr<const FileSource>& src, std::uint64_t streams, std::size_t links,
           Codec codec, bool cv) {
  auto link = test::make_memory_link_pair(links);
  auto sink = std::make_shared<Sink>();
  sink->conn = link.b;
  sink->total = src->manifest.chunk_count;
  sink->chunk_size = static_cast<std::uint64_t>(src->manifest.chunk_size);
  auto progress = std::make_shared<TransferProgress>();
  const auto t0 = std::chrono::steady_clock::now();
  // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would live only in the lambda object.
  auto st = rt.block_on([](test::MemoryLinkPair link, std::shared_ptr<Sink> sink, std::shared_ptr<const FileSource> src,
                           std::uint64_t streams, Codec codec, bool cv,
                           std::shared_ptr<TransferProgress> progress) -> rt::Awaitable<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The control stream is opened and accepted here, before sink_main starts, so that the accept
    // loop there sees data streams only.
    auto ctl = co_await link.a->open_bi();
    auto theirs = co_await link.b->accept_bi();
    if (!ctl || !theirs) co_return fail("no control stream");
    auto rx = rt::spawn(ex, sink_main(sink, std::move(*theirs)));
    auto events = std::make_shared<ControlChannel>(0);
    auto reader = spawn_control_reader(ex, std::move(ctl->recv), events);
    SendFileArgs a;
    a.conn = link.a;
    a.manifest = src->manifest;
    a.source = src;
    a.transfer_id = "bench";
    a.streams_per_subflow = streams;
    // A plain pointer: `ctl` keeps ownership of the sending half and must outlive send_file. The
    // receiving half has already moved to the control reader.
    a.control_send = ctl->send.get();
    a.control = events;
    a.progress = progress;
    a.link_stats = std::make_shared<LinkStats>();
    a.codec = codec;
    a.cv = cv;
    a.redial = true;
    auto r = co_await send_file(std::move(a));
    link.a->close_all();
    co_return r;
  }(link, sink, src, streams, codec, cv, progress));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) std::fprintf(stderr, "send failed: %s\n", st.error().text.c_str());
  // The rate counts the file's own bytes, also when a codec is on; the bytes that were sent are
  // printed apart as "wire".
  const double mib = static_cast<double>(src->manifest.size) / 1048576.0;
  // The four times are sums over the lanes and can exceed the wall time: 8 lanes that each wait 1
  // s at once show as 8 s.
  std::printf("send %-4s cv=%d streams=%-2llu links=%zu: %8.1f MiB/s  (read %.2fs hash %.2fs compress %.2fs net %.2fs, "
              "summed over lanes; wire %.0f MiB)\n",
              codec == Codec::None ? "none" : std::string(codec_name(codec)).c_str(), cv ? 1 : 0,
              (unsigned long long)streams, links, mib / secs, progress->read_ns / 1e9, progress->hash_ns / 1e9,
              progress->compress_ns / 1e9, progress->net_ns / 1e9, progress->net_bytes / 1048576.0);
  return mib / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::uint64_t streams = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const std::size_t links = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  rt::Runtime rt(4);
  // The process id keeps runs that go on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("zorva_send_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "data.bin";
  {
    // Half random, half text: compressible enough to exercise the codecs.
    std::ofstream o(path, std::ios::binary);
    std::mt19937_64 g(1);
    // 131072 words of 8 bytes make 1 MiB, the size of each write below.
    std::vector<std::uint64_t> block(1 << 17);
    std::string text;
    while (text.size() < (1 << 20)) text += "the same words again and again, line " + std::to_string(text.size()) + "\n";
    // The loop may overshoot by part of a line; the cut makes the text exactly 1 MiB.
    text.resize(1 << 20);
    // Even blocks are random and drawn anew each time, odd ones repeat the same text: 3 MiB gives
    // random, text, random.
    for (std::uint64_t i = 0; i < mib; ++i) {
      if (i % 2 == 0) {
        for (auto& w : block) w = g();
        o.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      } else {
        o.write(text.data(), 1 << 20);
      }
    }
  }
  // The output stream went out of scope above, so the file is flushed and closed before it is
  // catalogued.
  auto hosted = HostedFiles::create();
  auto built = hosted->build_catalog(path.string());
  const auto t0 = std::chrono::steady_clock::now();
  auto errors = hash_pending_files(built->to_hash, hosted);
  const double hs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("manifest hashing: %.1f MiB/s\n", static_cast<double>(mib) / hs);
  // The catalog was built from one path, so index 0 is the file written above.
  auto ready = hosted->manifest_at(0);
  if (!errors.empty() || !std::holds_alternative<ManifestReady>(ready)) {
    std::fprintf(stderr, "hashing failed\n");
    return 1;
  }
  const auto src = std::get<ManifestReady>(ready).source;
  // The second run is the reference: the first differs from it in `cv` only, the third in the
  // number of streams, and the last two in the codec.
  run(rt, src, streams, links, Codec::None, false);
  run(rt, src, streams, links, Codec::None, true);
  run(rt, src, 1, links, Codec::None, true);
  run(rt, src, streams, links, Codec::Lz4, true);
  run(rt, src, streams, links, Codec::Zstd, true);
  std::filesystem::remove_all(dir);
  return 0;
}
