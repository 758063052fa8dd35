#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/fec.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/idle_memory.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/receipts.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/receive_checks.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/terminal_text.hpp>
#include <zorva/core/rt/brief_mutex.hpp>
#include <zorva/core/rt/job_pool.hpp>
#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/texts.hpp>
#include <zorva/signal/limits.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

using transport::FrameKind;
constexpr std::uint8_t kind(FrameKind k) { return static_cast<std::uint8_t>(k); }

std::string_view as_text(const transport::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The peer ended its side of the stream itself, in its own words (a TLS
// lane's close_notify, a QUIC stream's FIN): not a connection that broke off,
// nor a relay that closed it ("non-properly terminated").
bool clean_end(const Error& e) {
  return e.code == static_cast<int>(transport::IoKind::UnexpectedEof) && e.text == transport::texts::kEarlyEof;
}

// Reads and drops what the sender still writes, until it closes or 5 s pass;
// true when it closed its side (the end of its stream, not a failure).
rt::Awaitable<bool> linger(std::shared_ptr<ControlInbox> inbox) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto drain = [](std::shared_ptr<ControlInbox> in) -> rt::Awaitable<bool> {
    for (;;) {
      auto fr = co_await in->next();
      if (!fr) co_return clean_end(fr.error());
    }
  };
  auto r = co_await (drain(std::move(inbox)) || rt::sleep_for(std::chrono::seconds(5)));
  co_return r.index() == 0 && std::get<0>(r);
}

// The control stream of an attempt, kept for its end.
struct ControlHold {
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<ControlInbox> inbox;
};

// A sender that stays silent where it must write at once: this side gives
// up for good and says so (a new connection would meet the same sender).
std::string no_catalog_text(std::uint64_t secs) {
  return "read catalog: the sender sent no catalog within " + std::to_string(secs) + "s";
}
Refusal gave_up(std::string_view what) { return {"bad_frame", std::string(texts::kReceiverGaveUp) + std::string(what)}; }

// The wait for the sender's catalog, counted from this side's own SAS step
// (done when the attempt's session starts) whatever carries the link. The
// sender writes its catalog only once its own user has confirmed the code
// and its offer is hashed: both may take long, so the wait has the bound
// of an answer, as long as the sender's wait for the Select. The user hears
// once, when the usual reply time has passed, what this side waits for.
// Only the bound, the link's end or the user ends it early.
class CatalogWait {
 public:
  CatalogWait()
      : reply_(std::chrono::seconds(peer_reply_timeout_secs())),
        bound_(std::chrono::seconds(std::max(peer_answer_timeout_secs(), peer_reply_timeout_secs()))),
        start_(rt::SteadyClock::now()) {}

  // The next instant the wait wakes at: the word to the user, then the bound.
  rt::TimePoint next_wake() const { return noted_ ? start_ + bound_ : start_ + reply_; }
  // At a wake: false once the bound has passed (the word is said once before).
  bool go_on() {
    if (!noted_ && rt::SteadyClock::now() >= start_ + reply_) {
      noted_ = true;
      core::console_write(stderr,
                          fmt::format(fmt::runtime(texts::kCatalogLate), reply_.count(), bound_.count()).c_str());
      std::fflush(stderr);
    }
    return rt::SteadyClock::now() < start_ + bound_;
  }
  std::uint64_t bound_secs() const { return static_cast<std::uint64_t>(bound_.count()); }

 private:
  std::chrono::seconds reply_;
  std::chrono::seconds bound_;
  rt::TimePoint start_;
  bool noted_ = false;
};

// The control stream the sender opens once its offer is hashed. On QUIC a
// stream shows only with its first bytes, the catalog; over HTTPS it stands
// before (the catalog is read from it then, within the same wait).
rt::Awaitable<Result<transport::BiStream>> accept_control(PeerLink& link, std::shared_ptr<EarlyControl> early,
                                                          CatalogWait& wait) {
  using Slot = rt::OneShot<std::shared_ptr<Result<transport::BiStream>>>;
  auto slot = std::make_shared<Slot>();
  auto ex = co_await rt::asio::this_coro::executor;
  // On tasks of their own: the transport's operations run on its strands
  // and are cancelled there when the wait gives up (the tasks go with it).
  // Bonded subflows that end first (the sender's program stopped, or the
  // path went) fail the accept in the transport's own words: it is told as
  // the link's end, as the watch below tells it.
  // (A stream taken while the SAS was asked comes with its first frame
  // read: the wait for it is the wait for the catalog.)
  rt::Task accept = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> conn, std::shared_ptr<EarlyControl> early,
                                     std::shared_ptr<Slot> out) -> rt::Awaitable<void> {
    Result<transport::BiStream> bi = fail("no control stream");
    if (early)
      bi = co_await early->take();
    else
      bi = co_await conn->accept_bi();
    if (!bi && bi.error().text == transport::texts::kControlClosedEarly)
      bi = fail(std::string(texts::kCatalogLinkClosed));
    out->set(std::make_shared<Result<transport::BiStream>>(std::move(bi)));
  }(link.transport, std::move(early), slot));
  // The link's end ends the wait at once, whatever the accept does then.
  rt::Task closed = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> conn,
                                     std::shared_ptr<Slot> out) -> rt::Awaitable<void> {
    co_await conn->closed();
    out->set(std::make_shared<Result<transport::BiStream>>(fail(std::string(texts::kCatalogLinkClosed))));
  }(link.transport, slot));
  for (;;) {
    auto got = co_await slot->wait_for(wait.next_wake() - rt::SteadyClock::now());
    if (got.ok() && *got.value) {
      closed.cancel();
      co_return std::move(**got.value);
    }
    if (!wait.go_on()) break;
  }
  accept.cancel();
  closed.cancel();
  const std::string text = no_catalog_text(wait.bound_secs());
  co_await refuse_link(link, true, gave_up(text.substr(text.find("the sender"))));
  co_return fail(text, kPermanentFailure);
}

// The catalog the sender writes as soon as the control stream is open,
// checked: its manifests, its folders, and its sizes against the plan.
rt::Awaitable<Result<signal::Catalog>> read_catalog(ControlInbox& inbox, ControlChannel& control, CatalogWait& wait) {
  std::optional<Result<transport::Frame>> waited;
  for (;;) {
    waited = co_await inbox.next_until(wait.next_wake());
    if (waited || !wait.go_on()) break;
  }
  if (!waited) {
    const std::string text = no_catalog_text(wait.bound_secs());
    const Refusal r = gave_up(text.substr(text.find("the sender")));
    co_await control.send_error(r.code, r.message);
    co_return fail(text, kPermanentFailure);
  }
  auto first = std::move(*waited);
  if (!first) co_return fail("read catalog: " + first.error().text);
  if (first->kind == kind(FrameKind::ProtoError)) co_return fail_peer_said(as_text(first->body));
  if (first->kind != kind(FrameKind::Catalog)) {
    co_await control.send_error("bad_frame", "expected catalog");
    co_return fail("expected Catalog");
  }
  auto cat = signal::parse_catalog(as_text(first->body));
  if (!cat) {
    // A catalog that does not read is not mended by asking again. Both
    // users hear why.
    const std::string why = "the sender's Catalog does not parse (" + cat.error().text + ")";
    co_await control.send_error("bad_catalog", why);
    co_return fail("bad_catalog: " + why, kPermanentFailure);
  }
  if (auto refused = catalog_refusal(*cat)) {
    co_await control.send_error("bad_catalog", refused->reason);
    co_return fail("bad_catalog: " + refused->reason, kPermanentFailure);
  }
  if (auto plan = signal::plan_slot(); plan && plan->max_bytes != 0) {
    if (auto over = over_plan_limit(cat->files, plan->max_bytes)) {
      const auto& f = cat->files[*over];
      co_await control.send_error("bad_manifest", "file exceeds this account's plan limit");
      co_return fail(fmt::format("offered file \"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)",
                                 f.rel_path.empty() ? f.name : f.rel_path, f.size, plan->plan, plan->max_bytes));
    }
  }
  co_return std::move(*cat);
}

// A file that changed at the sender since the transfer started is not
// received: what an earlier attempt left of it (the partial file and its
// journal) belongs to bytes no longer offered.
rt::Awaitable<void> forget_changed_files(const ReceiveSessionArgs& a) {
  std::vector<signal::FileManifest> stale;
  {
    std::lock_guard lk(a.completed->m);
    for (const auto& c : a.completed->changes)
      if (a.completed->cleaned.insert(c.first_index).second) stale.push_back(c.was);
  }
  co_await forget_partials(a.sink, std::move(stale));
}

// Files an earlier run received already: at their destination with the
// size and root hash the catalog offers. They are not asked for (the sender
// sends nothing of them and counts nothing), they count as received where
// they are, and a later attempt of this run does not look again. What is
// left of `wanted` is returned. Entries the sender has not hashed yet are
// asked for; their hellos carry the root, and the file's start looks then.
rt::Awaitable<std::vector<std::uint64_t>> leave_out_held(const ReceiveSessionArgs& a, const signal::Catalog& cat,
                                                         std::vector<std::uint64_t> wanted) {
  struct Held {
    std::uint64_t index;
    std::string path;
  };
  auto look = [sink = a.sink, &cat, &wanted] {
    std::vector<Held> held;
    for (auto i : wanted) {
      const auto& m = cat.files[i];
      if (m.pending) continue;
      auto comps = file_components(m);
      if (!comps) continue;
      // A large copy takes a while to hash: how far it got, every few seconds.
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
      std::uint64_t checked = 0;
      auto last = std::chrono::steady_clock::now();
      auto hashed = [&](std::uint64_t n) {
        checked += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::seconds(2)) return;
        last = now;
        core::console_write(stderr, fmt::format("[receiver] checking {} already at the destination: {} of {}\n",
                                                core::escape_for_terminal(m.rel_path.empty() ? m.name : m.rel_path),
                                                format_bytes(checked), format_bytes(size))
                                        .c_str());
      };
      if (auto path = sink->held_copy(*comps, m, hashed)) held.push_back(Held{i, std::move(*path)});
    }
    return held;
  };
  const std::vector<Held> held = co_await rt::run_blocking(std::move(look));
  if (held.empty()) co_return wanted;
  {
    std::lock_guard lk(a.completed->m);
    for (const auto& h : held) {
      a.completed->done.insert(a.completed->first_index(h.index));
      a.completed->saved.push_back(h.path);
      a.completed->delivered.emplace_back(cat.files[h.index], h.path);
    }
  }
  if (a.on_saved)
    for (const auto& h : held)
      if (auto comps = file_components(cat.files[h.index]))
        a.on_saved(saved_file(*a.sink, *comps, cat.files[h.index], h.path));
  std::set<std::uint64_t> gone;
  for (const auto& h : held) gone.insert(h.index);
  std::erase_if(wanted, [&](std::uint64_t i) { return gone.count(i) != 0; });
  core::console_write(
      stderr, fmt::format("[receiver] {} file(s) already at the destination with the same bytes: not fetched again\n",
                          held.size())
                  .c_str());
  co_return wanted;
}

std::vector<std::string> asked_of(const signal::Catalog& cat) {
  return signal::without_disabled(asked_features(cat.features, pipeline_setting()));
}

// Files ahead agreed: the sender offered them and this side names them.
bool asks_files_ahead(const signal::Catalog& cat) { return has_feature(asked_of(cat), kPipelineFeature); }

rt::Awaitable<Status> send_select(ControlChannel& control, const signal::Catalog& cat,
                                  const std::vector<std::uint64_t>& wanted) {
  signal::Select sel;
  for (auto i : wanted) sel.indices.push_back(static_cast<std::int64_t>(i));
  sel.all = false;
  sel.features = signal::receiver_capabilities();
  for (auto& f : asked_of(cat)) sel.features.push_back(std::move(f));
  std::string body = signal::select_to_json(sel);
  if (peer_fault_setting() == PeerFault::BadSelect) body.resize(body.size() / 2);
  auto w = co_await control.write(kind(FrameKind::Select), body);
  if (!w) co_return fail("send select: " + w.error().text);
  co_return Status{};
}

// For each file asked for: whether a file before it in the list has the
// same relative path. The sink keeps one reservation per path and names such
// files one after the other (the later ones get numbered names), so such a
// file is neither opened ahead nor started while a file of its path before
// it may still be ending: its reservation would replace the one the earlier
// file is committed by.
std::vector<bool> repeated_paths(const signal::Catalog& cat, const std::vector<std::uint64_t>& wanted) {
  std::vector<bool> repeats(wanted.size(), false);
  std::set<RelPath> seen;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    auto comps = file_components(cat.files[wanted[k]]);
    if (comps) repeats[k] = !seen.insert(std::move(*comps)).second;
  }
  return repeats;
}

// The files after the current one whose hellos are queued already: a job on
// the blocking pool takes their hellos from the inbox in order and opens
// their partial files, several files per job, so that a folder of small
// files pays a hand-off to the pool for a few files at a time, and a file's
// turn finds its file open. A file's turn takes what a job took for it (its
// hello, parsed, and its open); when no job took its hello, the session reads
// it from the inbox itself. The jobs look for the hellos on the blocking
// pool; they hold this state, not the session's frames.
class OpensAhead {
 public:
  // The files asked for are `wanted` of the catalog's, in that order.
  OpensAhead(std::shared_ptr<ControlInbox> inbox, std::shared_ptr<const signal::Catalog> cat,
             std::vector<std::uint64_t> wanted, std::vector<bool> repeats)
      : inbox_(std::move(inbox)), cat_(std::move(cat)), wanted_(std::move(wanted)), repeats_(std::move(repeats)) {
    entries_.reserve(kEntriesRoom);
  }

  // What a job took for one file: its hello (parsed when its file could be
  // opened early) and what the open left.
  struct Taken {
    std::optional<transport::Frame> frame;
    std::optional<signal::Hello> hello;
    std::optional<NextOpen> opened;
  };

  // Called by the job that writes the last chunk of file `k - 1`: file
  // `k`'s open, for that job to run, if no job took its hello yet and the
  // hello is queued (the caller fills the slot before the session can reach
  // file `k`).
  std::optional<NextOpen> take(std::size_t k) {
    std::lock_guard lk(m_);
    if (k < next_claim_ || k != next_untaken_ || running_) return std::nullopt;
    auto e = take_next();
    if (!e) return std::nullopt;
    std::optional<NextOpen> open = e->opened;
    entries_.push_back(std::move(*e));
    return open;
  }

  // File `current` has started: unless a job runs already, one is started
  // for the next files whose hellos are queued by the time it runs (see
  // files_to_open_ahead).
  void open_ahead(std::size_t current, std::shared_ptr<Sink> sink, std::shared_ptr<OpensAhead> self) {
    std::shared_ptr<rt::OneShot<bool>> settled;
    std::size_t count = 0;
    {
      std::lock_guard lk(m_);
      count = files_to_open_ahead(current, std::max(next_untaken_, next_claim_), wanted_.size(), running_);
      if (count == 0) return;
      running_ = true;
      settled = settled_ = std::make_shared<rt::OneShot<bool>>();
    }
    rt::job_pool().post([self = std::move(self), count, sink = std::move(sink), settled] {
      self->open_some(count, *sink);
      {
        std::lock_guard lk(self->m_);
        self->running_ = false;
        self->settled_.reset();
      }
      settled->set(true);
    });
  }

  // File `k`'s turn: what a job took for it, once its open is done. A job
  // that may still take its hello is waited for; no job takes it after this.
  rt::Awaitable<Taken> claim(std::size_t k) {
    for (;;) {
      std::shared_ptr<rt::OneShot<bool>> wait;
      {
        std::lock_guard lk(m_);
        while (!entries_.empty() && entries_.front().k < k) pop_front();
        if (!entries_.empty() && entries_.front().k == k) {
          auto& e = entries_.front();
          if (e.open_done && !e.open_done->peek()) {
            wait = e.open_done;
          } else {
            Taken t{std::move(e.frame), std::move(e.hello), std::move(e.opened)};
            // The session reads this file's other frames before it starts
            // a job again: the jobs may take the next file's hello then.
            if (e.last) stopped_ = false;
            pop_front();
            next_claim_ = k + 1;
            co_return t;
          }
        } else if (running_) {
          wait = settled_;
        } else {
          next_claim_ = k + 1;
          next_untaken_ = std::max(next_untaken_, k + 1);
          co_return Taken{};
        }
      }
      (void)co_await wait->wait();
    }
  }

  // The session's end: a job still opening is waited for, and none opens a
  // file after this. Files opened for turns that never came (the session
  // ended at a file before them) are dropped again: nothing of them was
  // received.
  rt::Awaitable<void> close(std::shared_ptr<Sink> sink) {
    std::vector<Entry> left;
    for (;;) {
      std::shared_ptr<rt::OneShot<bool>> wait;
      {
        std::lock_guard lk(m_);
        next_claim_ = std::numeric_limits<std::size_t>::max();
        if (!running_) {
          left = std::move(entries_);
          entries_.clear();
          break;
        }
        wait = settled_;
      }
      (void)co_await wait->wait();
    }
    std::vector<NextOpen> opened;
    for (auto& e : left) {
      if (!e.opened || !*e.opened->opened || !(*e.opened->opened)->reserved) continue;
      // A job's open left the names with the job (see open_some).
      if (e.opened->components.empty() && e.hello)
        if (auto comps = file_components(e.hello->manifest)) e.opened->components = std::move(*comps);
      if (!e.opened->components.empty()) opened.push_back(std::move(*e.opened));
    }
    if (opened.empty()) co_return;
    auto drop = [sink, opened = std::move(opened)]() mutable {
      for (auto& next : opened) {
        auto& o = *next.opened;
        // Only a partial file made just now: one that holds chunks of an
        // earlier attempt is kept for the next.
        const bool made_now =
            o->file && *o->file && o->journal && *o->journal && (**o->journal)->done_count() == 0;
        o.reset();  // its descriptors closed first
        if (made_now) (void)sink->discard_partial(next.components);
      }
    };
    co_await rt::run_blocking(std::move(drop));
  }

 private:
  struct Entry {
    std::size_t k = 0;
    transport::Frame frame;
    std::optional<signal::Hello> hello;
    std::optional<NextOpen> opened;
    std::shared_ptr<rt::OneShot<bool>> open_done;  // set once a job's open of it is done
    bool last = false;                              // nothing after it is taken by a job
  };

  // Under m_: the oldest entry dropped. Entries are moved down in room that
  // stays (a deque's blocks would be made by the jobs and freed by the
  // session), and the wait a job made for it goes back to the pool.
  void pop_front() {
    rt::job_pool().release_later(std::move(entries_.front().open_done));
    entries_.erase(entries_.begin());
  }

  // Under m_: the next file's queued frame, unless none is queued or a frame
  // that was no such hello stopped the taking (the rest stays for the
  // session).
  std::optional<transport::Frame> next_frame() {
    if (stopped_ || next_untaken_ >= wanted_.size()) return std::nullopt;
    std::optional<transport::Frame> fr;
    for (;;) {
      fr = inbox_->try_next();
      if (!fr || fr->kind != kind(FrameKind::PubIp)) break;
    }
    return fr;
  }

  // Under m_: the next file's queued hello taken from the inbox, with the
  // open it allows; nothing when none is queued, or once a frame that is
  // not such a hello stopped the taking.
  std::optional<Entry> take_next() {
    auto fr = next_frame();
    if (!fr) return std::nullopt;
    Entry e = read_frame(next_untaken_++, std::move(*fr));
    if (e.last) stopped_ = true;
    return e;
  }

  // File `k`'s frame parsed: its hello and open when it is a hello that
  // lets the file be opened early. Needs no lock.
  Entry read_frame(std::size_t k, transport::Frame fr) const {
    Entry e;
    e.k = k;
    auto step = early_open_step(fr, cat_->files[wanted_[e.k]]);
    e.frame = std::move(fr);
    e.last = !step.go_on;
    if (step.hello && repeats_[e.k]) {
      // Opened at its own turn, once the files before it have ended (see
      // repeated_paths); the session reads on from its hello.
      e.last = true;
    } else if (step.hello) {
      if (auto comps = file_components(step.hello->manifest)) {
        e.opened = NextOpen{std::move(*comps), step.hello->manifest};
        e.hello = std::move(step.hello);
        e.frame.body = {};
      } else {
        e.last = true;
      }
    }
    // A frame that is no such hello may be followed by frames of the same
    // file (its chaining values, say): the session reads on from there.
    return e;
  }

  // The job of open_ahead: up to `count` files taken and opened, in order;
  // it stops at the first file whose hello is not queued yet, that cannot be
  // opened early, or whose open failed.
  //
  // A hello is parsed outside the lock, which the session's turns take: its
  // entry waits in the queue meanwhile, and no other frame is taken until
  // it is read (only this job takes them while it runs).
  void open_some(std::size_t count, Sink& sink) {
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<NextOpen> open;
      auto done = std::make_shared<rt::OneShot<bool>>();
      std::optional<transport::Frame> fr;
      std::size_t k = 0;
      {
        std::lock_guard lk(m_);
        if (next_untaken_ < next_claim_) return;
        fr = next_frame();
        if (!fr) return;
        k = next_untaken_++;
        Entry waiting;
        waiting.k = k;
        waiting.open_done = done;
        entries_.push_back(std::move(waiting));
      }
      Entry e = read_frame(k, std::move(*fr));
      {
        std::lock_guard lk(m_);
        Entry& slot = entries_.back();
        slot.frame = std::move(e.frame);
        slot.hello = std::move(e.hello);
        slot.last = e.last;
        if (slot.last) stopped_ = true;
        // The names the job opens with stay the job's (made and freed on the
        // pool): the file's turn takes only the open, and names the file
        // from its hello itself.
        if (e.opened) slot.opened = NextOpen{RelPath{}, signal::FileManifest{}, e.opened->opened};
        open = std::move(e.opened);
      }
      if (!open) {
        done->set(true);
        return;
      }
      bool ok = false;
      try {
        *open->opened = open_partial_file(sink, open->components, open->manifest);
        ok = !open_refusal(**open->opened);
      } catch (...) {
        // The file's start opens it then.
        open->opened->reset();
      }
      if (!ok) {
        // No file after one that failed to open is opened: the session
        // may well end at this one.
        std::lock_guard lk(m_);
        stopped_ = true;
        if (!entries_.empty()) entries_.back().last = true;
      }
      done->set(true);
      if (!ok) return;
    }
  }

  std::shared_ptr<ControlInbox> inbox_;
  const std::shared_ptr<const signal::Catalog> cat_;
  const std::vector<std::uint64_t> wanted_;
  const std::vector<bool> repeats_;  // by position in wanted_ (see repeated_paths)
  rt::BriefMutex m_;
  static constexpr std::size_t kEntriesRoom = 16;
  std::vector<Entry> entries_;     // taken for files from next_claim_ on, in order
  std::size_t next_untaken_ = 0;   // the first file whose hello no job took
  std::size_t next_claim_ = 0;     // the session has taken the files before this one
  bool running_ = false;           // an open_ahead job runs
  bool stopped_ = false;           // a frame stopped the taking: the session reads the rest
  std::shared_ptr<rt::OneShot<bool>> settled_;  // set when the running job ends
};

// One file's hello (what a job took for it, else the next frame from the
// inbox), checked against the catalog entry asked for.
rt::Awaitable<Result<signal::Hello>> read_hello(ControlInbox& inbox, ControlChannel& control, OpensAhead::Taken taken,
                                                const signal::FileManifest& entry, bool datagrams) {
  // A job that took the hello for an early open has read it already.
  std::optional<signal::Hello> hello = std::move(taken.hello);
  if (!hello) {
    std::optional<transport::Frame> frame = std::move(taken.frame);
    // The sender writes a hello at once, unless the file is still being
    // hashed (a pending catalog entry): then it may take long.
    const auto wait = entry.pending ? std::max(peer_answer_timeout_secs(), peer_reply_timeout_secs())
                                    : peer_reply_timeout_secs();
    const auto deadline = rt::SteadyClock::now() + std::chrono::seconds(wait);
    while (!frame) {
      auto waited = co_await inbox.next_until(deadline);
      if (!waited) {
        const std::string what = "the sender sent no hello within " + std::to_string(wait) + "s";
        const Refusal r = gave_up(what);
        co_await control.send_error(r.code, r.message);
        co_return fail("read hello: " + what, kPermanentFailure);
      }
      auto fr = std::move(*waited);
      if (!fr) co_return fail("read hello: " + fr.error().text);
      if (fr->kind == kind(FrameKind::PubIp)) continue;
      frame = std::move(*fr);
    }
    if (frame->kind == kind(FrameKind::ProtoError)) co_return fail_peer_said(as_text(frame->body));
    if (frame->kind != kind(FrameKind::Hello)) {
      co_await control.send_error("bad_frame", "expected hello");
      co_return fail("expected Hello");
    }
    auto parsed = signal::parse_hello(as_text(frame->body));
    if (!parsed) co_return unexpected(std::move(parsed).error());
    hello = std::move(*parsed);
  }
  if (auto refused = hello_refusal(*hello, entry, datagrams)) {
    co_await control.send_error(refused->code, refused->message);
    co_return fail(std::move(refused->failure));
  }
  co_return std::move(*hello);
}

// What every file of one attempt is received with.
struct SessionFiles {
  ReceiveSessionArgs& a;
  const signal::Catalog& cat;
  const std::vector<std::uint64_t>& wanted;
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<ControlInbox> inbox;
  std::shared_ptr<LinkLossWatch> link_watch;
  std::shared_ptr<StreamRouter> router;  // with tagged streams
  std::shared_ptr<EjectedSeeds> ejected;
  std::shared_ptr<OpensAhead> opens;
  // The files' turns on the control stream, and whether both peers agreed
  // on files ahead (the ends of small files then run behind the next).
  std::shared_ptr<ControlTurns> turns;
  bool ahead = false;
  // The end jobs of the files whose ends run behind (see end_joins_queue).
  std::shared_ptr<JobsJoined> end_jobs = std::make_shared<JobsJoined>();
  std::uint64_t largest_chunk = 0;
  std::uint64_t last_streams = 0;
  std::vector<bool> repeats;  // by position in wanted (see repeated_paths)
};

// The arguments of file `k`, whose frames go through `control`, its turn's
// view of the control stream.
rt::Awaitable<ReceiveFileArgs> file_args(SessionFiles& s, std::size_t k, const signal::Hello& hello,
                                         std::shared_ptr<ControlChannel> control) {
  PeerLink& link = *s.a.link;
  const auto index = s.wanted[k];
  const signal::FileManifest& m = hello.manifest;
  const auto nonce = parse_file_nonce(hello.file_nonce);
  ReceiveFileArgs rf;
  // Most transfers have no web seed: no frame or copy of the check for them.
  if (index < s.cat.web_seeds.size() || s.wanted.size() == 1) {
    std::function<Status(const std::string&)> check = s.a.webseed.check_seed_host;
    rf.web_seed = co_await pick_web_seed(s.cat, index, s.wanted.size(), std::move(check));
  }
  rf.ejected_seeds = s.ejected;
  rf.webseed = s.a.webseed;
  rf.link = link.transport;
  rf.turns = s.turns;
  rf.turn = k;
  rf.control = std::move(control);
  rf.end_behind = end_may_run_behind(s.ahead, static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)));
  if (rf.end_behind) rf.end_jobs = s.end_jobs;
  rf.control_inbox = s.inbox;
  rf.link_watch = s.link_watch;
  rf.sink = s.a.sink;
  rf.manifest = m;
  rf.progress = s.a.progress;
  rf.stream_count = file_stream_count(m.chunk_size, hello.streams);
  if (nonce && s.router) rf.router = s.router;
  rf.file_tag = nonce;
  rf.cv = hello.cv;
  rf.fec = hello.fec;
  if (hello.fec) rf.datagrams = link.datagrams;
  rf.codec = parse_codec(hello.codec);
  if (k + 1 < s.wanted.size())
    rf.next_open = [opens = s.opens, k] { return opens->take(k + 1); };
  co_return rf;
}

// The files received so far, in order, the oldest of them perhaps still
// ending (see ReceiveFileArgs::end_behind).
class FilesInOrder {
 public:
  explicit FilesInOrder(SessionFiles& s) : s_(s) {}

  void add(std::size_t k, ReceivedFile file) { files_.push_back(Entry{k, std::move(file)}); }

  // Notes the files at the front that have ended, in order; the first
  // failure among them (the files after it stay).
  rt::Awaitable<Status> take_ended() {
    while (!files_.empty()) {
      auto* ending = std::get_if<std::shared_ptr<FileEnding>>(&files_.front().file);
      if (ending && !(*ending)->done()) break;
      if (auto r = co_await take_front(); !r) co_return r;
    }
    co_return Status{};
  }

  // Waits, oldest first, until the next file may start.
  rt::Awaitable<Status> make_room() {
    for (;;) {
      if (auto r = co_await take_ended(); !r) co_return r;
      std::size_t running = 0;
      std::uint64_t bytes = 0;
      for (const auto& e : files_)
        if (auto* ending = std::get_if<std::shared_ptr<FileEnding>>(&e.file)) {
          ++running;
          bytes += (*ending)->bytes();
        }
      if (may_start_next(running, bytes)) co_return Status{};
      if (auto r = co_await take_front(); !r) co_return r;
    }
  }

  // Waits for every end. Each file saved is noted, also after a failure
  // (it is on disk: a later attempt must not ask for it again); the first
  // failure in the files' order is the result.
  rt::Awaitable<Status> settle() {
    Status first;
    while (!files_.empty()) {
      auto r = co_await take_front();
      if (first && !r) first = std::move(r);
    }
    co_return first;
  }

  std::vector<std::string> take_saved() { return std::move(saved_); }

 private:
  struct Entry {
    std::size_t k;
    ReceivedFile file;
  };

  rt::Awaitable<Status> take_front() {
    Entry e = std::move(files_.front());
    files_.pop_front();
    Result<std::string> r = fail("");
    if (auto* path = std::get_if<std::string>(&e.file))
      r = std::move(*path);
    else
      r = co_await std::get<std::shared_ptr<FileEnding>>(e.file)->result();
    if (!r) co_return unexpected(std::move(r).error());
    const signal::FileManifest& m = s_.cat.files[s_.wanted[e.k]];
    {
      std::lock_guard lk(s_.a.completed->m);
      s_.a.completed->done.insert(s_.a.completed->first_index(s_.wanted[e.k]));
      s_.a.completed->saved.push_back(*r);
      s_.a.completed->delivered.emplace_back(m, *r);
    }
    // Told before a later file of the same path may take its reservation:
    // such a file starts only once this one is taken here.
    if (s_.a.on_saved)
      if (auto comps = file_components(m)) s_.a.on_saved(saved_file(*s_.a.sink, *comps, m, *r));
    saved_.push_back(std::move(*r));
    co_return Status{};
  }

  SessionFiles& s_;
  std::deque<Entry> files_;
  std::vector<std::string> saved_;
};

// One file: its hello (and chunk verification layer) read, and the file
// received; its end may still run.
rt::Awaitable<Result<ReceivedFile>> receive_one(SessionFiles& s, std::size_t k) {
  const auto index = s.wanted[k];
  // Frames about this file wait for the files before it.
  auto control = s.turns->channel(k);
  auto claimed = co_await s.opens->claim(k);
  std::optional<NextOpen> opened = std::move(claimed.opened);
  auto hello = co_await read_hello(*s.inbox, *control, std::move(claimed), s.cat.files[index],
                                   s.a.link->datagrams != nullptr);
  if (!hello) co_return unexpected(std::move(hello).error());
  const signal::FileManifest& m = hello->manifest;
  s.last_streams = file_stream_count(m.chunk_size, hello->streams);
  s.largest_chunk = std::max(s.largest_chunk, static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0)));
  std::shared_ptr<const std::vector<core::Hash>> layer;
  if (hello->cv_layer) {
    auto l = co_await read_cv_layer(*control, *s.inbox, m);
    if (!l) co_return unexpected(std::move(l).error());
    layer = std::move(*l);
  }
  ReceiveFileArgs rf = co_await file_args(s, k, *hello, std::move(control));
  rf.cv_layer = layer;
  if (opened) {
    rf.opened = std::move(opened->opened);
    // Named here when the job that opened it kept its names (see open_some).
    if (!opened->components.empty()) rf.components = std::move(opened->components);
  }
  // With files ahead the next hellos are mostly queued already: once this
  // file has started, the next ones are opened on the blocking pool while
  // this one arrives, so that their starts wait for no job there.
  if (s.ahead && k + 1 < s.wanted.size())
    rf.open_next_ahead = [opens = s.opens, k, sink = s.a.sink] { opens->open_ahead(k, sink, opens); };
  co_return co_await receive_file_ahead(std::move(rf));
}

// Receives the files asked for in order (the end of a small file may run
// while the next one arrives); their saved paths.
rt::Awaitable<Result<std::vector<std::string>>> receive_files_in_order(SessionFiles& s) {
  FilesInOrder files(s);
  for (std::size_t k = 0; k < s.wanted.size(); ++k) {
    if (auto room = co_await files.make_room(); !room) {
      (void)co_await files.settle();  // files after the one that failed
      co_return unexpected(std::move(room).error());
    }
    if (s.repeats[k]) {
      if (auto ended = co_await files.settle(); !ended) co_return unexpected(std::move(ended).error());
    }
    auto r = co_await receive_one(s, k);
    if (!r) {
      // A file before this one that failed is the session's failure.
      auto before = co_await files.settle();
      if (!before) co_return unexpected(std::move(before).error());
      co_return unexpected(std::move(r).error());
    }
    files.add(k, std::move(*r));
  }
  if (auto done = co_await files.settle(); !done) co_return unexpected(std::move(done).error());
  co_return files.take_saved();
}

rt::Awaitable<Result<std::vector<std::string>>> receive_files(SessionFiles& s) {
  auto r = co_await receive_files_in_order(s);
  co_await s.opens->close(s.a.sink);
  // A sender that ends for good says why on the control stream, then
  // closes it: a file that failed on that close ends with the sender's
  // refusal, queued before the close, instead of dialling again.
  if (!r && is_retryable(r.error()))
    while (auto fr = s.inbox->try_next())
      if (fr->kind == kind(FrameKind::ProtoError)) {
        r = fail_peer_said(as_text(fr->body));
        break;
      }
  co_return r;
}

// The delivery receipt of a run whose files are all at the destination,
// when receipts are asked for: every file the run received or found there
// already (verified by its bytes either way), with its path.
rt::Awaitable<void> write_receipt(const PeerLink& link, const std::string& transfer_id, CompletedFiles& completed) {
  auto dir = receipt_dir_from_env();
  if (!dir) co_return;
  std::vector<std::pair<signal::FileManifest, std::string>> files;
  {
    std::lock_guard lk(completed.m);
    files = completed.delivered;
  }
  if (files.empty()) co_return;
  const auto receipt = build_delivery_receipt(link, transfer_id, files);
  auto write = [d = *dir, receipt] { return write_delivery_receipt(d, receipt); };
  auto written = co_await rt::run_blocking(std::move(write));
  core::console_write(stderr, receipt_outcome_line(written).c_str());
}

// The attempt's end once every file is in: its figures noted, the control
// stream closed (the sender's end awaited) and the delivery receipt written.
rt::Awaitable<void> end_session(SessionFiles& s, std::chrono::steady_clock::time_point started,
                                const std::vector<std::string>& saved) {
  PeerLink& link = *s.a.link;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  TransferSummary summary;
  summary.bottleneck = note_bottleneck(*s.a.progress, elapsed, false);
  note_adapter_hint(*s.a.progress, adapter_hint_wanted(link), !link.relayed);
  summary.seconds = elapsed;
  summary.bytes = attempt_moved_bytes(*s.a.progress);
  summary.chunk_size = s.largest_chunk;
  summary.streams = s.last_streams;
  record_transfer_row(link, *s.a.progress, std::move(summary));
  co_await s.control->finish();
  const bool ended = co_await linger(s.inbox);
  // The sender's end is in: it still needs its acknowledgement of ours.
  if (ended) (void)co_await end_taken_in_time(s.control->end_taken());
  {
    std::lock_guard lk(s.a.completed->m);
    s.a.completed->sender_ended = ended;
  }
  co_await write_receipt(link, s.cat.transfer_id, *s.a.completed);
}

rt::Awaitable<Result<std::vector<std::string>>> run_receive_session(ReceiveSessionArgs a, ControlHold& hold) {
  PeerLink& link = *a.link;
  auto ex = co_await rt::asio::this_coro::executor;
  a.sink->reset_reservations();
  CatalogWait catalog_wait;
  auto bi = co_await accept_control(link, a.early_control, catalog_wait);
  if (!bi) co_return unexpected(std::move(bi).error());
  auto control = std::make_shared<ControlChannel>(std::move(bi->send));
  // One task reads the control stream for the whole attempt, so that its end
  // is noticed also while a file is being received.
  auto inbox = ControlInbox::start(ex, std::move(bi->recv));
  hold = ControlHold{control, inbox};
  // The link's and the control stream's end, watched once for all files.
  auto link_watch = LinkLossWatch::start(ex, link.transport, inbox);
  auto cat = co_await read_catalog(*inbox, *control, catalog_wait);
  if (!cat) co_return unexpected(std::move(cat).error());
  {
    std::lock_guard lk(a.completed->m);
    a.completed->transfer_id = cat->transfer_id;
    a.completed->offered = cat->files;
    a.completed->empty_dirs = cat->empty_dirs;
    a.completed->sender_ended = false;
  }
  if (a.on_catalog) co_await a.on_catalog(*cat);
  auto ask = [sel = a.select, files = cat->files] { return sel(files); };
  const auto selected = co_await rt::run_blocking(std::move(ask));
  co_await forget_changed_files(a);
  const auto wanted = co_await leave_out_held(a, *cat, wanted_files(selected, cat->files.size()));
  if (auto sent = co_await send_select(*control, *cat, wanted); !sent) co_return unexpected(std::move(sent).error());
  if (!cat->empty_dirs.empty()) {
    auto make = [sink = a.sink, dirs = cat->empty_dirs] { return sink->create_empty_dirs(dirs); };
    auto notices = co_await rt::run_blocking(std::move(make));
    a.progress->add_notices(notices);
  }
  if (wanted.empty()) {
    co_await control->finish();
    // The sender ends as soon as it reads that nothing is asked for.
    {
      std::lock_guard lk(a.completed->m);
      a.completed->sender_ended = true;
    }
    // Every file asked for was at the destination already: the run has
    // its receipt all the same (a selection of nothing has none).
    if (!selected.empty()) co_await write_receipt(link, cat->transfer_id, *a.completed);
    co_return std::vector<std::string>{};
  }
  a.progress->total_chunks = selected_chunk_total(wanted, cat->files);
  a.progress->total_bytes = selected_byte_total(wanted, cat->files);
  // Streams the sender dials again during the transfer reach their file by
  // its tag.
  std::optional<RouterGuard> router;
  if (has_feature(cat->features, "redial")) router = spawn_stream_router(ex, link.transport);
  const bool ahead = asks_files_ahead(*cat);
  auto repeats = repeated_paths(*cat, wanted);
  // Shared with the jobs that open files ahead.
  const auto catalog = std::make_shared<const signal::Catalog>(std::move(*cat));
  SessionFiles files{a, *catalog, wanted, control, inbox, link_watch, router ? router->router : nullptr,
                     std::make_shared<EjectedSeeds>(), std::make_shared<OpensAhead>(inbox, catalog, wanted, repeats),
                     std::make_shared<ControlTurns>(*control), ahead};
  files.repeats = std::move(repeats);
  const auto started = std::chrono::steady_clock::now();
  auto saved = co_await receive_files(files);
  if (!saved) co_return unexpected(std::move(saved).error());
  co_await end_session(files, started, *saved);
  co_return std::move(*saved);
}

}  // namespace

rt::Awaitable<Result<std::vector<std::string>>> receive_session(ReceiveSessionArgs a) {
  ControlHold hold;
  auto r = co_await run_receive_session(std::move(a), hold);
  if (!r && hold.control && hold.control->error_sent()) {
    // The sender is told why this side ends; the link closes only once it
    // has the frame (it closes the stream, or 5 s pass), else the closing
    // can overtake the frame and the sender sees only a closed link.
    co_await hold.control->finish();
    (void)co_await linger(hold.inbox);
  }
  // The last files' journals and partial files wait for a pool job to close
  // them (see FileReceiveShared::saved): an idle daemon may run none soon.
  rt::job_pool().release_held_soon();
  release_idle_memory();
  co_return r;
}

}  // namespace zorva::agent
