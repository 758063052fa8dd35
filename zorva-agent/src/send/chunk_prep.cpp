#include <zorva/agent/chunk_prep.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/transport/frame.hpp>

#include <boost/asio/post.hpp>

#include <chrono>

namespace zorva::agent {

namespace {
using Clock = std::chrono::steady_clock;
std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return b < a ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}
}  // namespace

Result<PreparedChunk> prepare_chunk(const PrepInputs& in, std::uint64_t index) {
  const auto t0 = Clock::now();
  PreparedChunk out;
  // A recycled buffer: a steady run of chunks reads into memory already mapped.
  out.data = transport::take_record_buffer();
  ZORVA_TRY(core::read_chunk_into(in.source->chunks, static_cast<std::int64_t>(index), out.data));
  const auto t1 = Clock::now();
  if (in.cv && in.known_cvs && index < in.known_cvs->size())
    out.hash = (*in.known_cvs)[index];
  else
    out.hash = in.cv ? core::chunk_cv(out.data, index * in.source->chunks.chunk_size) : core::plain_chunk_hash(out.data);
  const auto t2 = Clock::now();
  if (in.codec != Codec::None && in.gate && in.zstd_level)
    out.compressed = compress_chunk(in.codec, index, out.data, *in.gate, *in.zstd_level, in.progress);
  const auto t3 = Clock::now();
  if (in.progress) {
    in.progress->read_ns += ns_between(t0, t1);
    in.progress->read_bytes += out.data.size();
    in.progress->hash_ns += ns_between(t1, t2);
    in.progress->sender_cpu_ns += ns_between(t1, t2) + ns_between(t2, t3);
  }
  return out;
}

PrepJob PrepJob::start(PrepInputs in, std::uint64_t index, std::shared_ptr<const void> keep_alive) {
  PrepJob job;
  job.slot_ = std::make_shared<Slot>();
  boost::asio::post(rt::blocking_pool(), [in, index, slot = job.slot_, keep_alive = std::move(keep_alive)] {
    std::shared_ptr<Result<PreparedChunk>> r;
    try {
      r = std::make_shared<Result<PreparedChunk>>(prepare_chunk(in, index));
    } catch (const std::exception& e) {
      r = std::make_shared<Result<PreparedChunk>>(fail(std::string("chunk preparation failed: ") + e.what()));
    }
    slot->set(std::move(r));
  });
  return job;
}

rt::Awaitable<Result<PreparedChunk>> PrepJob::wait() {
  auto r = co_await slot_->wait();
  if (!r || !*r) co_return fail("chunk preparation ended abnormally");
  co_return std::move(**r);
}

}  // namespace zorva::agent
