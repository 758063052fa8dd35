// The receiver's resume journal. A sidecar of fuzzed bytes never opens as
// more than the manifest allows; a journal written, flushed and opened again
// holds exactly the chunks marked and the same key; and a sidecar with one
// byte changed opens either unchanged or as a fresh journal, never as a
// different set of chunks.
#include <zorva/agent/resume_journal.hpp>

#include <fstream>
#include <set>

#include "fuzz_dir.hpp"
#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::agent;

namespace {

std::set<std::int64_t> done_set(const ResumeJournal& j) {
  std::set<std::int64_t> s;
  for (std::int64_t i = 0; i < j.manifest().chunk_count; ++i)
    if (j.chunk_is_done(i)) s.insert(i);
  FUZZ_CHECK(!j.chunk_is_done(-1) && !j.chunk_is_done(j.manifest().chunk_count));
  FUZZ_CHECK(s.size() == j.done_count());
  FUZZ_CHECK(j.have_bitmap_snapshot().has_value() == !s.empty());
  return s;
}

void write(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  signal::FileManifest m;
  m.name = "file.bin";
  m.chunk_size = 1 + c.u16();
  m.chunk_count = c.u16() % 2048;
  m.size = m.chunk_count == 0 ? 0 : (m.chunk_count - 1) * m.chunk_size + 1 + c.u16() % m.chunk_size;
  for (auto& b : m.root_hash) b = c.u8();
  const auto sidecar = fuzz::scratch_dir() / "file.bin.zorva-resume";
  std::filesystem::remove(sidecar);

  if (c.flag()) {
    // A sidecar from the outside.
    write(sidecar, c.rest());
    auto j = ResumeJournal::open(sidecar, m);
    (void)done_set(*j);
    return 0;
  }

  auto j = ResumeJournal::open(sidecar, m);
  FUZZ_CHECK(done_set(*j).empty());
  std::set<std::int64_t> marked;
  for (int i = 0; i < 64 && m.chunk_count > 0 && c.left() > 2; ++i) {
    const std::int64_t k = c.u16() % m.chunk_count;
    FUZZ_CHECK(j->mark_chunk_done(k).has_value());
    marked.insert(k);
  }
  FUZZ_CHECK(!j->mark_chunk_done(m.chunk_count).has_value());
  if (marked.empty()) return 0;
  FUZZ_CHECK(j->flush().has_value());
  auto again = ResumeJournal::open(sidecar, m);
  FUZZ_CHECK(done_set(*again) == marked);
  FUZZ_CHECK(again->mac_key() == j->mac_key());

  // One changed byte: the same journal or a fresh one.
  auto bytes = read(sidecar);
  if (bytes.empty()) return 0;
  const std::size_t at = c.u32() % bytes.size();
  const std::uint8_t x = c.u8() | 1;
  bytes[at] ^= x;
  write(sidecar, bytes);
  auto changed = ResumeJournal::open(sidecar, m);
  auto s = done_set(*changed);
  FUZZ_CHECK(s.empty() || (s == marked && changed->mac_key() == j->mac_key()));
  return 0;
}
