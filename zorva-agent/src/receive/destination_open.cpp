#include "receive_file_parts.hpp"

#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/names.hpp>
#include <zorva/agent/receive_rules.hpp>

#include <zorva/core/rt.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace zorva::agent {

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

SavedFile saved_file(const Sink& sink, const RelPath& comps, const signal::FileManifest& m, std::string path) {
  SavedFile f{m.rel_path.empty() ? m.name : m.rel_path, std::move(path), std::nullopt};
  // A file under the name offered had nothing in its way. Only the name
  // the sink chose has its why: a copy found by its bytes at a numbered
  // name was put there by an earlier receive.
  if (saved_as_name(f).empty()) return f;
  if (auto chosen = sink.chosen_name(comps); chosen && chosen->path == f.path) f.why = std::move(chosen->why);
  return f;
}

rt::Awaitable<void> forget_partials(std::shared_ptr<Sink> sink, std::vector<signal::FileManifest> files) {
  if (files.empty()) co_return;
  auto drop = [sink = std::move(sink), files = std::move(files)] {
    for (const auto& m : files)
      if (auto comps = file_components(m)) (void)sink->forget_partial(*comps);
  };
  co_await rt::run_blocking(std::move(drop));
}

bool sets_partial_length(bool made_empty, std::int64_t chunk_count) { return !made_empty || chunk_count > 1; }

OpenedPartial open_partial_file(Sink& sink, const RelPath& comps, const signal::FileManifest& m) {
  if (auto held = sink.held_copy(comps, m))
    return OpenedPartial{Status{}, std::nullopt, std::nullopt, std::move(held), {}};
  OpenedPartial o{sink.reserve(comps, m), std::nullopt, std::nullopt, std::nullopt, {}};
  if (!o.reserved) return o;
  if (auto chosen = sink.chosen_name(comps))
    o.saved_as = saved_as_name(SavedFile{m.rel_path.empty() ? m.name : m.rel_path, std::move(chosen->path), {}});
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
    // failure names nothing of this machine. A local failure (here and
    // below) is no new attempt's to mend, whatever its text holds.
    constexpr std::string_view kManifest = "bad_manifest: ";
    const std::string& text = o.reserved.error().text;
    if (text.rfind(kManifest, 0) == 0) return OpenRefusal{"bad_manifest", text.substr(kManifest.size()), o.reserved.error()};
    return OpenRefusal{"io_error", "cannot open destination", Error(text, kLocalFailure)};
  }
  if (!o.journal || !*o.journal)
    return OpenRefusal{"io_error", "cannot open resume journal",
                       Error("resume load: " + (o.journal ? o.journal->error().text : std::string("not loaded")),
                             kLocalFailure)};
  if (!o.file || !*o.file)
    return OpenRefusal{"io_error", "cannot open destination",
                       Error("create partial: " + (o.file ? o.file->error().text : std::string("not opened")),
                             kLocalFailure)};
  return std::nullopt;
}

// Reserving the name, loading the journal and opening the partial file run
// as one job on the blocking pool (one hand-off per file, not three), or
// ran already in the job that committed the file before. A failure is
// told to the sender, which would otherwise reconnect to a receiver that
// cannot save.
namespace {

// `n` bytes of `f` at `offset` into `out`; false when they cannot all be read.
bool read_exactly(core::RandomAccessFile& f, std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint64_t n) {
  out.resize(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = f.read_at(std::span<std::uint8_t>(out.data() + got, out.size() - got), offset + got);
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

bool held_chunks_hold(core::RandomAccessFile& f, const signal::FileManifest& m,
                      const std::vector<core::Hash>* layer, const ResumeJournal& journal) {
  if (journal.done_count() == 0 || m.size < 0 || m.chunk_size <= 0) return false;
  const auto cs = static_cast<std::uint64_t>(m.chunk_size);
  const auto size = static_cast<std::uint64_t>(m.size);
  // Without the offer's chunk hashes only a file of one chunk can be told,
  // by its root.
  if (!layer && m.chunk_count != 1) return false;
  if (layer && layer->size() != static_cast<std::size_t>(m.chunk_count)) return false;
  std::vector<std::uint8_t> bytes;
  for (std::int64_t k = 0; k < m.chunk_count; ++k) {
    if (!journal.chunk_is_done(k)) continue;
    const std::uint64_t off = static_cast<std::uint64_t>(k) * cs;
    const std::uint64_t n = k == m.chunk_count - 1 ? size - off : cs;
    if (!read_exactly(f, bytes, off, n)) return false;
    const bool same = layer ? core::hash_equal(core::chunk_cv(bytes, off), (*layer)[static_cast<std::size_t>(k)])
                            : core::hash_equal(core::plain_chunk_hash(bytes), m.root_hash);
    if (!same) return false;
  }
  return true;
}

rt::Awaitable<Result<ReceiveStart>> start_partial(ReceiveFileArgs& a, const RelPath& comps) {
  OpenedPartial opened;
  if (a.opened && *a.opened) {
    opened = std::move(**a.opened);
    // The slot is the job's, made on the blocking pool: it goes back there.
    rt::job_pool().release_later(std::move(a.opened));
  } else {
    auto open = [sink = a.sink, comps, m = a.manifest] { return open_partial_file(*sink, comps, m); };
    opened = co_await rt::run_blocking(std::move(open));
  }
  if (!opened.held && !open_refusal(opened) && (**opened.journal)->unproven()) {
    // An older build's partial file, whose record names none: its chunks
    // count only when its bytes show them, else it stays as it is and the
    // file is received under another name.
    auto check = [sink = a.sink, comps, m = a.manifest, layer = a.cv_layer, file = **opened.file,
                  journal = **opened.journal]() -> std::optional<OpenedPartial> {
      if (held_chunks_hold(*file, m, layer.get(), *journal)) {
        if (auto s = journal->proven(); !s)
          std::fprintf(stderr, "[recv] journal flush (start) failed \xE2\x80\x94 resume may lose progress: %s\n",
                       s.error().text.c_str());
        return std::nullopt;
      }
      sink->give_up(comps);
      return open_partial_file(*sink, comps, m);
    };
    auto again = co_await rt::run_blocking(std::move(check));
    if (again) opened = std::move(*again);
  }
  for (const auto& words : a.sink->take_notes()) {
    std::fprintf(stderr, "[receiver] %s\n", words.c_str());
    if (a.progress) a.progress->add_notices({words});
  }
  if (opened.held) co_return ReceiveStart{nullptr, nullptr, std::move(opened.held), {}};
  if (auto refused = open_refusal(opened)) {
    co_await a.control->send_error(refused->code, refused->message);
    co_return unexpected(std::move(refused->failure));
  }
  auto partial = std::make_shared<PartialFile>(PartialFile{**opened.file, a.manifest});
  std::shared_ptr<ResumeJournal> journal = **opened.journal;
  std::shared_ptr<core::RandomAccessFile> handle = partial->file;
  if (journal->recording()) {
    journal->set_durability_hook([handle] { return handle->sync_data(); });
    // The user's file put at the journal's name (or its draft's) while the
    // file arrives stays, and the file goes on without a journal: said on
    // the receiver's output and among the transfer's notices.
    journal->go_on_when_refused([progress = a.progress](const std::string& words) {
      std::fprintf(stderr, "[receiver] %s\n", words.c_str());
      if (progress) progress->add_notices({words});
    });
  }
  co_return ReceiveStart{std::move(partial), std::move(journal), std::nullopt, std::move(opened.saved_as)};
}

}  // namespace zorva::agent
