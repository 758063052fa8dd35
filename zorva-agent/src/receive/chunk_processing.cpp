/*
 * Takes one received chunk from its payload to a journal mark: decompress if needed, check the
 * length, check the hash, write at its offset, commit. try_claim_chunk comes first and lets a
 * single stream work on an index; commit_written_chunk is separate so that chunks the stream's
 * pump has already written end with the same bookkeeping. The in-flight set and the hash table are
 * shared between streams, each under its own mutex.
 */
#include <zorva/agent/receive_file.hpp>

#include <zorva/core/integrity.hpp>

#include <chrono>

namespace zorva::agent {

namespace {
std::uint64_t since_ns(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}
}  // namespace

// The journal is read under the same lock as the insert. A holder marks the chunk before it gives
// up its claim, so a second copy finds the index either still in the set or already done.
bool try_claim_chunk(InFlightChunks& in_flight, const ResumeJournal& journal, std::uint64_t index) {
  std::lock_guard lk(in_flight.m);
  if (journal.chunk_is_done(static_cast<std::int64_t>(index))) return false;
  return in_flight.set.insert(index).second;
}

Expected<ChunkTimings, ChunkFailure> process_chunk(ChunkJob job) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const std::string idx = std::to_string(job.index);
  std::vector<std::uint8_t> plain;
  if (job.compressed.value_or(false)) {
    if (job.codec == Codec::None)
      return unexpected(ChunkFailure{"bad_frame", "decompress chunk " + idx + ": decompress: codec is None"});
    auto out = decompress_raw(job.codec, job.payload, static_cast<std::size_t>(job.expected_len));
    if (!out) return unexpected(ChunkFailure{"bad_frame", "decompress chunk " + idx + ": " + out.error().text});
    if (out->size() != job.expected_len)
      return unexpected(ChunkFailure{"bad_frame", "decompress chunk " + idx + ": decompress: got " +
                                                      std::to_string(out->size()) + " bytes, expected " +
                                                      std::to_string(job.expected_len)});
    plain = std::move(*out);
    transport::recycle_record_buffer(std::move(job.payload));
  } else {
    plain = std::move(job.payload);
  }
  if (plain.size() != job.expected_len)
    return unexpected(ChunkFailure{"bad_frame", "invalid frame index=" + idx + " (bad length)"});
  const std::uint64_t chunk_size = static_cast<std::uint64_t>(job.partial->manifest.chunk_size);
  // Only the last chunk may be shorter, so a chunk's place is a plain multiple: index 3 with 4 MiB
  // chunks starts at 12 MiB.
  const std::uint64_t offset = job.index * chunk_size;
  // With a table, the hash listed for this index wins over the one in the frame, which serves only
  // when the list is absent or too short.
  const core::Hash expected =
      job.cv_table && job.expected && job.index < job.expected->size() ? (*job.expected)[job.index] : job.hash;
  const bool ok = job.cv_table ? core::verify_chunk_cv(plain, offset, expected)
                               : core::hash_equal(core::blake3_hash(plain), job.hash);
  if (!ok) return unexpected(ChunkFailure{"hash_mismatch", "chunk " + idx + " hash mismatch"});
  const auto t1 = Clock::now();
  if (auto w = write_all_at(*job.partial->file, plain, offset); !w)
    return unexpected(ChunkFailure{"io_error", "write chunk " + idx + ": " + w.error().text});
  auto done = commit_written_chunk(WrittenChunk{job.index, expected, plain.size(), job.partial.get(),
                                                job.journal.get(), job.cv_table.get()});
  if (!done) return unexpected(std::move(done).error());
  const auto t2 = Clock::now();
  transport::recycle_record_buffer(std::move(plain));
  return ChunkTimings{since_ns(t0, t1), since_ns(t1, t2)};
}

Expected<void, ChunkFailure> commit_written_chunk(const WrittenChunk& c) {
  const std::uint64_t offset = c.index * static_cast<std::uint64_t>(c.partial->manifest.chunk_size);
  // On a disk the file's pages go out while the rest of it arrives, so that
  // the sync at its end does not write the whole file at once. A file held
  // in memory has no pages to write out.
  if (!c.partial->in_memory()) c.partial->file->start_writeback(offset, c.len);
  if (c.cv_table) {
    std::lock_guard lk(c.cv_table->m);
    if (c.index < c.cv_table->entries.size()) {
      auto& entry = c.cv_table->entries[c.index];
      // An equal hash passes, so the same content may be committed again; a different one stops
      // before the journal mark.
      if (entry && !core::hash_equal(*entry, c.hash))
        return unexpected(ChunkFailure{"hash_mismatch",
                                       "chunk " + std::to_string(c.index) + " committed twice with different content"});
      entry = c.hash;
    }
  }
  // The mark comes last: from here on try_claim_chunk refuses the index, while a failure further
  // up leaves it open to a later copy.
  if (auto mk = c.journal->mark_chunk_done(static_cast<std::int64_t>(c.index)); !mk)
    return unexpected(ChunkFailure{"io_error", "journal mark " + std::to_string(c.index) + ": " + mk.error().text});
  return {};
}

}  // namespace zorva::agent
