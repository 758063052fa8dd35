#include "send/file_send_state.hpp"

#include <zorva/agent/compress.hpp>
#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/early_control.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/idle_memory.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/send_file.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/terminal_text.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/transport/texts.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <sodium.h>

namespace zorva::agent {

namespace {

namespace fs = std::filesystem;

std::string_view body_text(const transport::Frame& f) {
  return {reinterpret_cast<const char*>(f.body.data()), f.body.size()};
}

struct Walked {
  std::vector<OfferEntry> files;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> notices;
  // By file, with FileLookKind::OpenEach: the error of opening it (0: none).
  std::vector<int> open_errors;
};

// The named paths in order: files as they are, folders walked (sorted,
// symlinks and unusable names skipped with a notice).
Result<Walked> walk_paths(const std::vector<std::string>& paths, FileLookKind look) {
  Walked w;
  auto hosted = HostedFiles::create();
  for (const auto& p : paths) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) return core::fail_as(ErrorCode::Io, fmt::format("{}: {}", core::escape_for_terminal(p), ec.message()));
    auto built = hosted->build_catalog(p, look);
    if (!built) return unexpected(std::move(built).error());
    const auto infos = hosted->snapshot();
    // By id: a folder of thousands of files is looked up once per file.
    std::unordered_map<std::uint64_t, const HostedFileInfo*> by_id;
    by_id.reserve(infos.size());
    for (const auto& i : infos) by_id.emplace(i.id, &i);
    for (const auto& item : built->to_hash) {
      auto it = by_id.find(item.id);
      w.files.push_back(OfferEntry{item.path, it == by_id.end() ? std::string() : it->second->rel_path, item.stamp});
      if (look == FileLookKind::OpenEach) w.open_errors.push_back(item.open_error);
    }
    for (const auto& n : built->skipped) w.notices.push_back(n.text);
  }
  // A folder whose entries were all skipped is not an empty folder.
  for (auto& d : hosted->catalog_list_snapshot()) {
    // The notices name what they skipped escaped.
    const std::string prefix = core::escape_for_terminal(d) + "/";
    const bool had_skips = std::any_of(w.notices.begin(), w.notices.end(),
                                       [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    if (!had_skips) w.empty_dirs.push_back(std::move(d));
  }
  return w;
}

// The walk with the offer's own limits: something to send, and no more
// entries than a catalog holds.
Result<Walked> walk_offer(const std::vector<std::string>& paths, FileLookKind look = FileLookKind::Stat) {
  auto walked = walk_paths(paths, look);
  if (!walked) return walked;
  if (walked->files.empty() && walked->empty_dirs.empty())
    return core::fail_as(ErrorCode::Empty, "no files to send (folder empty or all entries skipped)");
  const std::size_t entries = walked->files.size() + walked->empty_dirs.size();
  if (entries > kMaxCatalogEntries)
    return core::fail_as(ErrorCode::Unknown, fmt::format("too many entries ({}) \xe2\x80\x94 the catalog max is {}",
                                                         entries, kMaxCatalogEntries));
  return walked;
}

// This side's text for a receiver's answer that is no Select it can read.
constexpr std::string_view kUnreadableSelect = "invalid frame from the receiver: its selection does not read";

// The control stream of one attempt, once it is open; kept outside the
// session's body so that a failure can still be told on it, in the words
// the session chose for it when it did.
struct ControlHold {
  std::unique_ptr<transport::PeerSend> send;
  std::optional<Refusal> told;
};

// How a failure of this side that ends the transfer is told to the
// receiver: the offer's own limits as they are, anything else (a file that
// cannot be read, named by its path on this machine) without the local text.
Refusal refusal_for(const Error& e) {
  const std::string& text = e.text;
  const ErrorCode c = error_class(e);
  if (c == ErrorCode::PlanLimit || c == ErrorCode::Empty || text.rfind("too many entries", 0) == 0)
    return {"bad_catalog", text};
  if (text.rfind(kUnreadableSelect, 0) == 0) return {"bad_frame", std::string(texts::kReceiverSelectUnreadable)};
  return {"io_error", std::string(texts::kSenderCannotRead)};
}

std::vector<std::string> catalog_web_seeds(const std::vector<HashedFile>& files) {
  const auto table = signal::web_seed_table();
  if (table.empty()) return {};
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto it = table.find(signal::web_seed_key(f.manifest.rel_path, f.manifest.name));
    if (it == table.end()) it = table.find(f.manifest.name);
    out.push_back(it == table.end() ? std::string() : it->second);
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint64_t>> resolve_selection(const signal::Select& sel, std::size_t file_count) {
  std::vector<std::uint64_t> out;
  if (sel.all) {
    for (std::size_t i = 0; i < file_count; ++i) out.push_back(i);
    return out;
  }
  std::set<std::uint64_t> seen;
  for (auto i : sel.indices) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= file_count)
      return fail(fmt::format("index {} out of range 0..{}", i, file_count));
    if (seen.insert(static_cast<std::uint64_t>(i)).second) out.push_back(static_cast<std::uint64_t>(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_feature(const std::vector<std::string>& features, std::string_view name) {
  return std::find(features.begin(), features.end(), name) != features.end();
}

bool pipeline_setting() { return env_switch_default_on("ZORVA_PIPELINE"); }

std::vector<std::string> pipeline_offer() {
  if (!pipeline_setting()) return {};
  return signal::without_disabled({std::string(kPipelineFeature)});
}

Codec agree_codec(Codec requested, const std::vector<std::string>& features) {
  if (requested == Codec::None || features.empty()) return Codec::None;
  if (requested == Codec::Lz4) return has_feature(features, "lz4") ? Codec::Lz4 : Codec::None;
  return has_feature(features, "zstd") ? Codec::Zstd : Codec::None;
}

SessionTerms session_terms(const std::vector<std::string>& selected, const std::vector<std::string>& offered,
                           Codec requested, bool fec_allowed) {
  SessionTerms t;
  t.cv = has_feature(selected, "cv");
  t.cv_layer = has_feature(selected, "cvlayer");
  t.fec = fec_allowed && has_feature(selected, "fec");
  t.codec = agree_codec(requested, selected);
  t.redial = has_feature(selected, "redial");
  t.lane_reuse = t.redial && has_feature(selected, kLaneReuseFeature);
  // Files ahead need the tagged streams: an untagged one is counted by the
  // receiver as a stream of the file it is receiving.
  t.ahead = t.redial && has_feature(offered, kPipelineFeature) && has_feature(selected, kPipelineFeature);
  return t;
}

std::size_t ahead_end(std::size_t k, std::size_t count,
                      const std::function<std::optional<std::uint64_t>(std::size_t)>& size_of, bool agreed) {
  // Without the agreement only the next file's hello goes early: one size
  // tells whether there is a next file.
  const std::size_t wanted = agreed ? AheadLimits{}.files + 1 : 1;
  std::vector<std::uint64_t> sizes;
  for (std::size_t j = k + 1; j < count && sizes.size() < wanted; ++j) {
    const auto size = size_of(j);
    if (!size) break;
    sizes.push_back(*size);
  }
  return k + 1 + files_ahead(sizes, agreed);
}

std::size_t ahead_end(std::size_t k, const std::vector<std::uint64_t>& selection,
                      const std::vector<FileManifest>& files, bool agreed) {
  return ahead_end(
      k, selection.size(),
      [&](std::size_t j) -> std::optional<std::uint64_t> {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(files[selection[j]].size, 0));
      },
      agreed);
}

std::uint64_t selected_chunk_total(const std::vector<std::uint64_t>& indices, const std::vector<FileManifest>& files) {
  std::uint64_t n = 0;
  for (auto i : indices) n += static_cast<std::uint64_t>(files.at(i).chunk_count);
  return n;
}

std::uint64_t selected_byte_total(const std::vector<std::uint64_t>& indices, const std::vector<FileManifest>& files) {
  std::uint64_t n = 0;
  for (auto i : indices) n += static_cast<std::uint64_t>(files.at(i).size);
  return n;
}

std::optional<std::string> check_plan_limit(const std::vector<FileManifest>& files) {
  auto plan = signal::plan_slot();
  if (!plan || plan->max_bytes == 0) return std::nullopt;
  for (const auto& f : files) {
    if (static_cast<std::uint64_t>(f.size) <= plan->max_bytes) continue;
    const char* pricing = std::getenv("ZORVA_PRICING_URL");
    return fmt::format("\"{}\" ({}) exceeds your {} plan limit ({}). Upgrade at {}",
                       f.rel_path.empty() ? f.name : f.rel_path, format_bytes(static_cast<std::uint64_t>(f.size)),
                       plan->plan, format_bytes(plan->max_bytes),
                       pricing && *pricing ? pricing : "https://zorva.example/pricing");
  }
  return std::nullopt;
}

// The offer as the check walked it.
struct CheckedOffer {
  std::vector<std::string> paths;
  Walked walked;
};

Status check_offer(const std::vector<std::string>& paths) {
  if (auto checked = check_offer_walk(paths); !checked) return unexpected(std::move(checked).error());
  return {};
}

Result<std::shared_ptr<const CheckedOffer>> check_offer_walk(const std::vector<std::string>& paths) {
  if (paths.empty()) return core::fail_as(ErrorCode::Empty, "no files to send");
  // The walk opens every file as it stamps it (a few threads at once for a
  // folder of thousands): the first file in the offer's order that cannot
  // be opened is the check's answer, after any file the walk could not
  // look at.
  auto walked = walk_offer(paths, FileLookKind::OpenEach);
  if (!walked) return unexpected(std::move(walked).error());
  const auto& files = walked->files;
  for (std::size_t i = 0; i < files.size() && i < walked->open_errors.size(); ++i) {
    const int e = walked->open_errors[i];
    if (e != 0)
      return core::fail_as(ErrorCode::Io, fmt::format("manifest {}: {}", core::escape_for_terminal(files[i].path),
                                                      std::system_category().message(e)));
  }
  walked->open_errors.clear();
  return std::make_shared<const CheckedOffer>(CheckedOffer{paths, std::move(*walked)});
}

namespace {

bool same_plan(const ChunkPlan& a, const ChunkPlan& b) {
  return a.fixed == b.fixed && a.multiconnect == b.multiconnect && a.cv_grain == b.cv_grain;
}

// The same files, unchanged since the walk that `b` comes from (each walk
// stamps the files it finds).
bool same_files(const std::vector<OfferEntry>& a, const std::vector<OfferEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].rel_path != b[i].rel_path || a[i].stamp != b[i].stamp) return false;
  return true;
}

}  // namespace

class OfferAhead {
 public:
  struct Done {
    Result<Walked> walked = fail("not walked");  // its stamps taken before hashing
    std::vector<Result<HashedFile>> hashed;
  };
  using Slot = rt::OneShot<std::shared_ptr<Done>>;
  // A walk of the offer after the hashing, and whether it found the files
  // as they were hashed.
  struct Look {
    Result<Walked> walked = fail("not walked");
    bool unchanged = false;
  };
  // The one the peer's coming started.
  struct Confirmed {
    Look look;
    rt::TimePoint taken;  // when the walk ended
  };
  using ConfirmSlot = rt::OneShot<std::shared_ptr<Confirmed>>;
  ChunkPlan plan;
  std::shared_ptr<HashProgress> hashing = std::make_shared<HashProgress>();
  std::shared_ptr<Slot> done = std::make_shared<Slot>();
  std::shared_ptr<rt::OneShot<bool>> peer_came = std::make_shared<rt::OneShot<bool>>();
  std::shared_ptr<ConfirmSlot> confirmed = std::make_shared<ConfirmSlot>();
  rt::Task task;
};

void offer_peer_came(OfferAhead& ahead) { ahead.peer_came->set(true); }

namespace {

// Walks `paths` now; unchanged when `early` (if any) hashed these files as
// they are.
OfferAhead::Look look_again(const std::vector<std::string>& paths, const OfferAhead::Done* early) {
  OfferAhead::Look l;
  l.walked = walk_offer(paths);
  l.unchanged = l.walked && early && early->walked && same_files(l.walked->files, early->walked->files);
  return l;
}

}  // namespace

std::shared_ptr<OfferAhead> start_offer_ahead(rt::Executor ex, std::vector<std::string> paths, ChunkPlan plan,
                                              std::shared_ptr<const CheckedOffer> checked) {
  auto ahead = std::make_shared<OfferAhead>();
  ahead->plan = plan;
  // The check's walk of the same paths is the one hashed: its stamps are
  // older than a walk here would take, so the session's own walk still
  // finds any change since.
  if (checked && checked->paths != paths) checked.reset();
  // The task holds only the one-shot: dropping the OfferAhead cancels the
  // wait, not the blocking job, whose result is then dropped.
  auto work = [](std::vector<std::string> paths, ChunkPlan plan, std::shared_ptr<const CheckedOffer> checked,
                 std::shared_ptr<OfferAhead::Slot> slot, std::shared_ptr<rt::OneShot<bool>> peer_came,
                 std::shared_ptr<OfferAhead::ConfirmSlot> confirmed,
                 std::shared_ptr<HashProgress> hashing) -> rt::Awaitable<void> {
    auto job = [paths, plan, checked = std::move(checked), hashing] {
      auto d = std::make_shared<OfferAhead::Done>();
      if (checked)
        d->walked = checked->walked;
      else
        d->walked = walk_offer(paths);
      if (d->walked) d->hashed = hash_offer(d->walked->files, plan, hashing.get());
      return d;
    };
    auto d = co_await rt::run_blocking(std::move(job));
    slot->set(d);
    if (!d->walked) co_return;
    // Plain statements: g++ 12 destroys the result of a co_await inside a
    // conditional expression twice.
    const std::optional<bool> came = co_await peer_came->wait();
    if (!came) co_return;
    auto confirm = [paths = std::move(paths), d] {
      auto c = std::make_shared<OfferAhead::Confirmed>();
      c->look = look_again(paths, d.get());
      c->taken = rt::SteadyClock::now();
      return c;
    };
    auto c = co_await rt::run_blocking(std::move(confirm));
    confirmed->set(std::move(c));
  };
  ahead->task = rt::spawn(std::move(ex), work(std::move(paths), plan, std::move(checked), ahead->done, ahead->peer_came,
                                              ahead->confirmed, ahead->hashing));
  return ahead;
}

namespace {

// Frames the receiver still sends are dropped until its control stream ends
// (true) or fails, or the deadline passes.
rt::Awaitable<bool> receiver_end_seen(ControlChannel& control, rt::TimePoint deadline) {
  for (;;) {
    auto r = co_await control.recv_until(deadline);
    if (r.status != rt::RecvStatus::Ok) co_return false;
    auto* fr = std::get_if<Result<transport::Frame>>(&*r.value);
    // Its own end of the stream, not a connection that broke off or a relay
    // that closed it.
    if (fr && !*fr)
      co_return fr->error().code == static_cast<int>(transport::IoKind::UnexpectedEof) &&
                fr->error().text == transport::texts::kEarlyEof;
  }
}

// The offer walked and hashed: what the catalog names.
struct HashedOffer {
  Walked walked;
  std::vector<HashedFile> hashed;
  std::vector<FileManifest> manifests;
};

// The hashing of the offer awaited with the peer connected: a hashing that
// goes on past a moment is told to this side's user, with the files and
// bytes so far, and again every half minute, so that neither side looks hung
// (the receiver waits for the list of files meanwhile).
template <class T>
rt::Awaitable<std::optional<T>> hashed_telling(rt::OneShot<T>& done, const HashProgress& hashing) {
  auto got = co_await done.wait_for(std::chrono::seconds(1));
  while (got.status == rt::RecvStatus::Timeout) {
    core::console_write(stderr, still_hashing_line(hashing).c_str());
    std::fflush(stderr);
    got = co_await done.wait_for(std::chrono::seconds(30));
  }
  if (got.status != rt::RecvStatus::Ok) co_return std::nullopt;
  co_return std::move(got.value);
}

// How old the walk that the peer's coming started may be when the session
// takes it for its own: a link that took longer (a later rung of the
// ladder, say) walks the offer again.
constexpr auto kConfirmWalkFresh = std::chrono::seconds(2);

// Walks and hashes the offer, or takes the hashes made ahead when the offer
// still holds the same files, unchanged since they were hashed (by the walk
// made beside the link's set-up when it is recent, else by one now).
rt::Awaitable<Result<HashedOffer>> hash_offer_now(SendSessionArgs& a, const ChunkPlan& plan) {
  std::shared_ptr<OfferAhead::Done> early;
  std::shared_ptr<OfferAhead::Confirmed> confirmed;
  if (a.ahead && same_plan(a.ahead->plan, plan)) {
    auto d = co_await hashed_telling(*a.ahead->done, *a.ahead->hashing);
    if (d) early = std::move(*d);
    if (early && early->walked && a.ahead->peer_came->peek()) {
      auto c = co_await a.ahead->confirmed->wait();
      if (c && *c && rt::SteadyClock::now() - (*c)->taken <= kConfirmWalkFresh) confirmed = std::move(*c);
    }
  }
  a.ahead.reset();
  OfferAhead::Look look;
  if (confirmed) {
    look = std::move(confirmed->look);
  } else {
    auto walk = [paths = a.paths, early] { return look_again(paths, early.get()); };
    look = co_await rt::run_blocking(std::move(walk));
  }
  auto& [walked, unchanged] = look;
  if (!unchanged) early.reset();
  if (!walked) co_return unexpected(std::move(walked).error());
  if (!walked->notices.empty()) a.progress->add_notices(walked->notices);

  std::vector<Result<HashedFile>> results;
  if (early) {
    results = std::move(early->hashed);
  } else {
    using Slot = rt::OneShot<std::shared_ptr<std::vector<Result<HashedFile>>>>;
    auto slot = std::make_shared<Slot>();
    auto hashing = std::make_shared<HashProgress>();
    // The job holds what it needs: a session that ends meanwhile drops only
    // its wait.
    rt::job_pool().post([files = walked->files, plan, slot, hashing] {
      slot->set(std::make_shared<std::vector<Result<HashedFile>>>(hash_offer(files, plan, hashing.get())));
    });
    auto got = co_await hashed_telling(*slot, *hashing);
    if (!got || !*got) co_return fail("hash the offer: the hashing job ended without a result");
    results = std::move(**got);
  }
  HashedOffer offer;
  offer.walked = std::move(*walked);
  for (auto& r : results) {
    if (!r) co_return unexpected(std::move(r).error());
    offer.hashed.push_back(std::move(*r));
  }
  for (const auto& h : offer.hashed) offer.manifests.push_back(h.manifest);
  co_return offer;
}

// Where the files of an attempt's catalog stand in the catalog the
// receiver first selected from: the same file, or one of its files that
// changed and is offered anew with other bytes (a receiver may ask for it
// again as it is now). Both lists are empty on the first attempt, where
// every file is at its own place.
struct FirstPlaces {
  std::vector<std::optional<std::uint64_t>> same;
  std::vector<std::optional<std::uint64_t>> changed;
  // The first catalog's file that this catalog's file `i` is, as it was or
  // changed; none for a file it did not offer.
  std::optional<std::uint64_t> of(std::uint64_t i) const {
    if (same.empty()) return i;
    if (i < same.size() && same[i]) return same[i];
    if (i < changed.size() && changed[i]) return changed[i];
    return std::nullopt;
  }
};

// On a later attempt the receiver asks for files of the catalog it first
// selected from: what is no longer offered as it was is named here, as the
// receiver names it on its side.
FirstPlaces note_source_changes(OfferMemory& memory, const std::vector<FileManifest>& manifests) {
  FirstPlaces places;
  std::string lines;
  {
    std::lock_guard lk(memory.m);
    if (!memory.offered) return places;
    CatalogMatch match = match_catalogs(*memory.offered, manifests);
    places.same = std::move(match.first_of);
    places.changed = std::move(match.changed_from);
    for (const auto& c : match.changes) {
      if (!memory.wanted.count(c.first_index) || memory.sent.count(c.first_index)) continue;
      const bool known = std::any_of(memory.changes.begin(), memory.changes.end(),
                                     [&](const SourceChange& k) { return k.first_index == c.first_index; });
      if (known) continue;
      if (!memory.named.count(c.first_index)) lines += source_change_line(c, false);
      memory.changes.push_back(c);
    }
  }
  if (!lines.empty()) {
    core::console_write(stderr, lines.c_str());
    std::fflush(stderr);
  }
  return places;
}

signal::Catalog catalog_for(const std::string& transfer_id, const HashedOffer& offer) {
  signal::Catalog cat;
  cat.transfer_id = transfer_id;
  cat.files = offer.manifests;
  cat.features = signal::without_disabled({"redial"});
  for (auto& f : pipeline_offer()) cat.features.push_back(std::move(f));
  cat.empty_dirs = offer.walked.empty_dirs;
  cat.web_seeds = catalog_web_seeds(offer.hashed);
  return cat;
}

// While the receiver has the catalog and has not sent its Select, it may be
// hashing copies it already holds (a large one takes a while) or its user
// may be choosing: this side's user hears so after a few seconds, then now
// and then, with the time so far.
constexpr auto kSelectFirstWord = std::chrono::seconds(5);
constexpr auto kSelectWordPeriod = std::chrono::seconds(30);

// The receiver's Select, its first frame. Its wait, like the receiver's for
// the catalog, ends the transfer on both sides: the receiver is told which
// side stopped answering (`told`), so that neither dials the other again.
// With `catalog_sent` false (a test seam withholds it) that side is this
// one, and the receiver has no list of files to choose from.
rt::Awaitable<Result<signal::Select>> await_select(ControlChannel& control, bool catalog_sent,
                                                   std::optional<Refusal>& told) {
  const auto select_wait = peer_answer_timeout_secs();
  const auto start = rt::SteadyClock::now();
  const auto deadline = start + std::chrono::seconds(select_wait);
  auto word_at = catalog_sent ? start + kSelectFirstWord : deadline;
  rt::Recv<ControlEvent> waited;
  for (;;) {
    waited = co_await control.recv_until(std::min(deadline, word_at));
    const auto now = rt::SteadyClock::now();
    if (waited.status != rt::RecvStatus::Timeout || now >= deadline) break;
    if (now < word_at) continue;
    const auto so_far = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    core::console_write(stderr, fmt::format(fmt::runtime(texts::kSelectLate), so_far, select_wait).c_str());
    std::fflush(stderr);
    word_at += kSelectWordPeriod;
  }
  if (waited.status == rt::RecvStatus::Timeout) {
    const std::string secs = std::to_string(select_wait) + "s";
    if (!catalog_sent) {
      const std::string what = "the sender sent no catalog within " + secs;
      told = Refusal{"bad_frame", what};
      co_return fail(what, kPermanentFailure);
    }
    const std::string what = "the receiver sent no selection within " + secs;
    told = Refusal{"bad_frame", std::string(texts::kSenderGaveUp) + what};
    co_return fail("read select: " + what, kPermanentFailure);
  }
  if (waited.status != rt::RecvStatus::Ok) co_return fail("read select: control stream closed");
  auto first = std::move(waited.value);
  auto* fr = std::get_if<Result<transport::Frame>>(&*first);
  if (!fr) co_return fail("expected Select");
  if (!*fr) co_return fail("read select: " + fr->error().text);
  const transport::Frame& frame = **fr;
  if (frame.kind == static_cast<std::uint8_t>(transport::FrameKind::ProtoError))
    co_return fail_peer_said(body_text(frame));
  // The fault is the receiver's frame; it hears so (see refusal_for).
  if (frame.kind != static_cast<std::uint8_t>(transport::FrameKind::Select))
    co_return fail(fmt::format("{}: expected Select, got a frame of kind {}", kUnreadableSelect, frame.kind));
  auto sel = signal::parse_select(body_text(frame));
  if (!sel) co_return fail(std::string(kUnreadableSelect) + ": " + sel.error().text);
  co_return sel;
}

// The selected files not sent yet whose bytes moved since they were hashed
// (written again in place, replaced, cut, grown or removed). Their sources
// refuse to send bytes their hashes do not cover, so such a file is what
// ended an attempt that failed, whatever its end looked like (the file's
// lanes gone, the link lost): each is named at once, as the next attempt's
// catalog would name it, and that attempt names it no more (nor does a
// later one whose new form of it moved too). True when one moved.
rt::Awaitable<bool> name_moved_sources(OfferMemory& memory, const std::vector<HashedFile>& hashed,
                                       const std::vector<std::uint64_t>& selection, const FirstPlaces& places) {
  std::vector<std::pair<std::uint64_t, const HashedFile*>> unsent;  // by index in the first catalog
  {
    std::lock_guard lk(memory.m);
    for (auto i : selection) {
      // Only files of the first catalog are named by their place there.
      const auto first = places.of(i);
      if (first && !memory.sent.count(*first)) unsent.emplace_back(*first, &hashed[i]);
    }
  }
  auto look = [&unsent] {
    std::vector<SourceChange> moved;
    for (const auto& [first, h] : unsent) {
      if (!h->source || !h->source->hashed) continue;
      struct stat st {};
      const bool there = ::stat(h->source->path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (there && stamp_of(st) == *h->source->hashed) continue;
      SourceChange c{first, h->manifest, std::nullopt};
      if (there) {
        c.now = h->manifest;
        c.now->size = static_cast<std::int64_t>(st.st_size);
      }
      moved.push_back(std::move(c));
    }
    return moved;
  };
  const std::vector<SourceChange> moved = co_await rt::run_blocking(std::move(look));
  if (moved.empty()) co_return false;
  std::string lines;
  {
    std::lock_guard lk(memory.m);
    for (const auto& c : moved)
      if (memory.named.insert(c.first_index).second) lines += source_change_line(c, false);
  }
  core::console_write(stderr, lines.c_str());
  std::fflush(stderr);
  co_return true;
}

// Notes a file sent completely, by its index in the first catalog. A file
// that changed since the transfer started and went out whole as it is now
// (the receiver asked for it again) is delivered after all: it leaves the
// changes, and this side says so.
void note_sent(OfferMemory* memory, const FirstPlaces& places, std::uint64_t i) {
  if (!memory) return;
  std::string line;
  {
    std::lock_guard lk(memory->m);
    const auto first = places.of(i);
    if (!first) return;
    memory->sent.insert(*first);
    auto& changes = memory->changes;
    auto it = std::find_if(changes.begin(), changes.end(),
                           [&](const SourceChange& c) { return c.first_index == *first; });
    if (it == changes.end()) return;
    line = source_resent_line(*it);
    changes.erase(it);
  }
  core::console_write(stderr, line.c_str());
  std::fflush(stderr);
}

// What every file of the session shares.
struct SessionFiles {
  SessionFiles(PeerLink& l, const std::vector<HashedFile>& h) : link(l), hashed(h) {}
  PeerLink& link;
  const std::vector<HashedFile>& hashed;
  SessionTerms terms;
  std::string transfer_id;
  std::uint64_t streams = 8;
  bool streams_fixed = false;  // ZORVA_STREAMS set
  std::uint8_t level = 1;
  transport::PeerSend* control_send = nullptr;
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<LinkStats> link_stats = std::make_shared<LinkStats>();
  std::shared_ptr<WriteTurns> turns = std::make_shared<WriteTurns>();
  std::shared_ptr<std::vector<LaneDone>> strays = std::make_shared<std::vector<LaneDone>>();
  std::shared_ptr<IdleLanes> idle_lanes;

  SendFileArgs args(std::uint64_t i) const {
    const HashedFile& h = hashed[i];
    SendFileArgs f;
    f.conn = link.transport;
    f.datagrams = terms.fec ? link.datagrams : nullptr;
    f.manifest = h.manifest;
    f.source = h.source;
    f.transfer_id = transfer_id;
    f.streams_per_subflow = streams;
    f.streams_fixed = streams_fixed;
    f.direct_quic = link.path_kind < kPathHttps && !link.relayed && !link.multiconnect;
    f.catalog_index = static_cast<std::uint32_t>(i);
    if (terms.cv && terms.cv_layer && h.cv_layer) f.file_cvs = *h.cv_layer;
    f.offer_cvs = h.cv_layer;
    f.control_send = control_send;
    f.control = control;
    f.progress = progress;
    f.link_stats = link_stats;
    f.turns = turns;
    f.codec = terms.codec;
    f.level_index = level;
    f.redial = terms.redial;
    f.cv = terms.cv;
    f.fec = terms.fec;
    f.strays = strays;
    f.idle_lanes = idle_lanes;
    f.ahead = terms.ahead;
    f.look_before_announce = true;
    return f;
  }
};

// The selected files in ascending order, every one ready: the files ahead
// are those files_ahead allows (see send_in_order).
struct SelectedOrder final : SendOrder {
  SelectedOrder(const SessionFiles& f, const std::vector<std::uint64_t>& sel, const std::vector<FileManifest>& m,
                OfferMemory* mem, const FirstPlaces& first)
      : files(f), selection(sel), manifests(m), memory(mem), places(first) {}
  const SessionFiles& files;
  const std::vector<std::uint64_t>& selection;
  const std::vector<FileManifest>& manifests;
  OfferMemory* memory;
  const FirstPlaces& places;

  std::size_t size() const override { return selection.size(); }
  rt::Awaitable<std::optional<SendFileArgs>> file_when_due(std::size_t k) override {
    co_return files.args(selection[k]);
  }
  std::size_t ahead_end(std::size_t k) override {
    return agent::ahead_end(k, selection, manifests, files.terms.ahead);
  }
  SendFileArgs file_ahead(std::size_t k) override { return files.args(selection[k]); }
  std::optional<SendFileArgs> file_past_ahead(std::size_t k) override {
    if (k >= selection.size()) return std::nullopt;
    return files.args(selection[k]);
  }
  void delivered(std::size_t k) override { note_sent(memory, places, selection[k]); }
  void failed_at(std::size_t, bool all_out) override {
    if (!memory) return;
    std::lock_guard lk(memory->m);
    memory->all_out = all_out;
  }
};

// The transfer's row of the usage table and its notes.
void record_summary(PeerLink& link, const SessionFiles& files, const std::vector<std::uint64_t>& selection,
                    const std::vector<FileManifest>& manifests, double elapsed) {
  TransferProgress& progress = *files.progress;
  TransferSummary summary;
  summary.bottleneck = note_bottleneck(progress, elapsed, true);
  note_adapter_hint(progress, adapter_hint_wanted(link), !link.relayed);
  {
    std::lock_guard lk(files.link_stats->m);
    for (const auto& st : files.link_stats->v) summary.link_rates.push_back(st.rate);
  }
  summary.seconds = elapsed;
  summary.bytes = attempt_moved_bytes(progress);
  for (auto i : selection)
    summary.chunk_size = std::max(summary.chunk_size, static_cast<std::uint64_t>(manifests[i].chunk_size));
  summary.streams = files.streams;
  record_transfer_row(link, progress, std::move(summary));
}

rt::Awaitable<Status> run_send_session(SendSessionArgs a, ControlHold& hold) {
  if (a.paths.empty()) co_return fail("no files to send");
  PeerLink& link = *a.link;
  // A stream opened while the SAS was asked is the control stream from the
  // start: a failure before the catalog is told there too.
  std::unique_ptr<transport::PeerRecv> control_recv;
  if (a.early_control) {
    auto taken = co_await a.early_control->take();
    if (!taken) co_return unexpected(std::move(taken).error());
    hold.send = std::move(taken->send);
    control_recv = std::move(taken->recv);
  }
  auto progress = a.progress;
  const ChunkPlan plan = chunk_plan_from_env(link.multiconnect);
  auto hashed = co_await hash_offer_now(a, plan);
  if (!hashed) co_return unexpected(std::move(hashed).error());
  const HashedOffer& offer = *hashed;
  const std::vector<FileManifest>& manifests = offer.manifests;
  if (auto over = check_plan_limit(manifests)) co_return core::fail_as(ErrorCode::PlanLimit, std::move(*over));
  FirstPlaces first_places;
  if (a.memory) first_places = note_source_changes(*a.memory, manifests);

  const std::uint64_t streams = streams_setting(std::getenv("ZORVA_STREAMS"));
  const std::string transfer_id = random_transfer_id();
  if (a.memory) {
    std::lock_guard lk(a.memory->m);
    a.memory->transfer_id = transfer_id;
    a.memory->receiver_ended = false;
    a.memory->all_out = false;
  }
  if (!hold.send) {
    auto bi = co_await link.transport->open_bi();
    if (!bi) co_return unexpected(std::move(bi).error());
    hold.send = std::move(bi->send);
    control_recv = std::move(bi->recv);
  }
  transport::PeerSend* control_send = hold.send.get();
  const signal::Catalog cat = catalog_for(transfer_id, offer);
  const PeerFault fault = peer_fault_setting();
  if (fault != PeerFault::WithholdCatalog) {
    std::string body = signal::catalog_to_json(cat);
    if (fault == PeerFault::BadCatalog) body.resize(body.size() / 2);
    auto w = co_await transport::write_frame(*control_send, transport::FrameKind::Catalog, core::as_bytes(body));
    if (!w) co_return fail("send catalog: " + w.error().text);
  }

  auto ex = co_await rt::asio::this_coro::executor;
  auto control = std::make_shared<ControlChannel>(0);
  rt::Task reader = spawn_control_reader(ex, std::move(control_recv), control);
  auto sel = co_await await_select(*control, fault != PeerFault::WithholdCatalog, hold.told);
  if (!sel) co_return unexpected(std::move(sel).error());
  SessionFiles files(link, offer.hashed);
  bool fec_stalled = false;
  if (a.memory) {
    std::lock_guard lk(a.memory->m);
    fec_stalled = a.memory->fec_stalled;
  }
  files.terms = session_terms(signal::without_disabled(sel->features), cat.features, a.codec,
                              fec_setting(std::getenv("ZORVA_FEC")) && !fec_stalled && !link.relayed &&
                                  link.datagrams != nullptr);
  auto selection = resolve_selection(*sel, offer.hashed.size());
  if (!selection) {
    const std::string body = signal::proto_error_to_json("bad_selection", selection.error().text);
    (void)co_await transport::write_frame(*control_send, transport::FrameKind::ProtoError, core::as_bytes(body));
    (void)co_await control_send->finish();
    co_return core::fail_as(ErrorCode::BadSelection, "bad selection: " + selection.error().text);
  }
  if (a.memory) {
    std::lock_guard lk(a.memory->m);
    if (!a.memory->offered) {
      a.memory->offered = manifests;
      a.memory->wanted.insert(selection->begin(), selection->end());
    }
  }
  if (selection->empty()) {
    (void)co_await control_send->finish();
    if (a.memory) {
      std::lock_guard lk(a.memory->m);
      a.memory->receiver_ended = true;  // it asked for nothing and ends
    }
    co_return Status{};
  }

  progress->total_chunks = selected_chunk_total(*selection, manifests);
  progress->total_bytes = selected_byte_total(*selection, manifests);
  const auto started = std::chrono::steady_clock::now();
  files.transfer_id = transfer_id;
  files.streams = streams;
  files.streams_fixed = streams_fixed(std::getenv("ZORVA_STREAMS"));
  files.level = a.level;
  files.control_send = control_send;
  files.control = control;
  files.progress = progress;
  // A receiver that takes streams back carries all files on the first
  // files' streams (tagged streams only).
  if (files.terms.lane_reuse) files.idle_lanes = std::make_shared<IdleLanes>();
  SelectedOrder order(files, *selection, manifests, a.memory.get(), first_places);
  if (auto sent = co_await send_in_order(order); !sent) {
    if (a.memory && datagrams_stalled(sent.error(), *link.transport)) {
      // The receiver found the datagrams stuck and keeps what arrived; the
      // next attempt sends the rest over streams.
      {
        std::lock_guard lk(a.memory->m);
        a.memory->fec_stalled = true;
      }
      say_datagrams_stalled();
    }
    // A file that changed while it was sent is named before the attempt's
    // end is told, and the rest goes on over a new link.
    const bool moved = a.memory && co_await name_moved_sources(*a.memory, offer.hashed, *selection, first_places);
    if (moved && is_retryable(sent.error())) {
      // The receiver hears it now, and dials again for the rest.
      close_link_with(*link.transport, LinkEnd::SourceChanged);
      co_return unexpected(Error(std::string(texts::kHostedSourceChanged), kClosedForSourceChange));
    }
    co_return sent;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  record_summary(link, files, *selection, manifests, elapsed);
  (void)co_await control_send->finish();
  // The receiver ends its side once it has read the last Done's answer: seen
  // here, it knows the transfer is over; not seen, the driver leaves it a
  // farewell at the hub.
  const bool ended = co_await receiver_end_seen(*control, rt::SteadyClock::now() + std::chrono::seconds(3));
  // Both ends are in: the receiver still needs its acknowledgement of ours
  // (already in on transports that cannot lose it).
  if (ended) (void)co_await end_taken_in_time(control_send->end_taken());
  if (a.memory) {
    std::lock_guard lk(a.memory->m);
    a.memory->receiver_ended = ended;
  }
  co_return Status{};
}

}  // namespace

rt::Awaitable<bool> end_taken_in_time(rt::Awaitable<Status> taken) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(taken) || rt::sleep_for(kControlEndWait));
  co_return r.index() == 0 && static_cast<bool>(std::get<0>(r));
}

rt::Awaitable<Status> send_session(SendSessionArgs a) {
  // However the session ends.
  struct Release {
    ~Release() { release_idle_memory(); }
  } release;
  ControlHold hold;
  PeerLink* link = a.link;
  auto r = co_await run_send_session(std::move(a), hold);
  if (r || is_retryable(r.error())) co_return r;
  // This side ends for good: the receiver is told why (its own refusals it
  // knows already), so that it ends as well instead of reconnecting.
  const bool told = peer_said(r.error()) || core::kind_of_code(r.error().code) == ErrorCode::BadSelection;
  if (told || !link || !link->transport) co_return r;
  Refusal refusal = hold.told ? std::move(*hold.told) : refusal_for(r.error());
  if (!hold.send) {
    co_await refuse_link(*link, false, std::move(refusal));
  } else {
    const std::string body = signal::proto_error_to_json(refusal.code, refusal.message);
    const auto kind = static_cast<std::uint8_t>(transport::FrameKind::ProtoError);
    if (auto w = co_await transport::write_frame(*hold.send, kind, core::as_bytes(body)); w)
      (void)co_await hold.send->finish();
  }
  co_return r;
}

}  // namespace zorva::agent
