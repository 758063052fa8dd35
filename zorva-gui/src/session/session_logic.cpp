/*
 * Turns link events, the host's file lists, saved files and user requests into changes of one
 * TransferState, and derives rates, summaries and display texts from it. A receive runs from
 * started_state through apply_connection_event and apply_catalog_rows to request_rows,
 * mark_saved_at or pause_rows, and ends in apply_disconnect or apply_ended, after which
 * receive_summary reads what is left. The steps meet in shared fields: `link_lost` links a retry
 * to the next connection, `wanted_since` and `wanted_saved_bytes` carry the average, and
 * `rows_before` remembers the former row order. The current time comes in as a parameter. The
 * later functions cover receivers' rates, the SAS decision and the wrapping of the code field.
 */
#include "session/session_logic.hpp"

#include "i18n/net_failure_text.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorva::gui {
namespace {

// The status of a link that came back: the receive goes on.
constexpr std::string_view kReconnectedKey = "reconnect.back";
// The line of a link the host closed because a file changed there.
constexpr std::string_view kHostChangedKey = "reconnect.host_changed";

// Every listed file is saved (or gone at the host): the receive has
// nothing left to go on with.
bool every_file_saved(const TransferState& s) {
  // all_of is true for an empty range, so without the empty check a link that dropped before any
  // list came would count as a finished receive.
  return !s.files.empty() && std::all_of(s.files.begin(), s.files.end(), [](const FileRow& r) {
    return r.state == RowState::Saved || r.gone;
  });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a value that itself contains the placeholder is
  // not replaced again. `from` must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// A fresh TransferState, so the rows, the average and the `receive_end` of an earlier session do
// not carry over.
TransferState started_state() {
  TransferState s;
  s.phase = Phase::Connecting;
  return s;
}

// The status key set here is one of the three by which host_waits_for_receiver recognises a
// waiting host.
TransferState hosting_started_state() {
  TransferState s = started_state();
  s.status = LocalText::of("status.waiting_receivers");
  return s;
}

// Handles an attempt, a retry and a connection; another event leaves the state as it is.
// `link_lost` is set by a retry and stays set over further attempts until a connection uses and
// clears it.
void apply_connection_event(TransferState& s, const ConnEvent& ev, bool lan, SteadyTime now) {
  if (const auto* a = std::get_if<EvAttempt>(&ev)) {
    s.phase = Phase::Connecting;
    // The first attempt gets no reconnect text. After a loss the line that names the reason stays,
    // instead of being replaced by the general one.
    if (a->attempt >= 2 && !s.link_lost) s.status = LocalText::of("status.reconnecting");
  } else if (const auto* r = std::get_if<EvRetrying>(&ev)) {
    s.phase = Phase::Connecting;
    // `link_lost` is set here too, because the next connection derives `list_due` from it. The
    // connection branch checks this key again to keep the line standing.
    if (r->key == kHostChangedKey) {
      // Not lost: the host said why it closed the link, and the line says it.
      s.link_lost = true;
      s.status = LocalText::of(r->key);
      return;
    }
    // A retry without a key skips this block and leaves `link_lost` alone, so by itself it does
    // not make the next connection count as one that came back.
    if (!r->key.empty()) {
      s.link_lost = true;
      s.status = failure_with_detail(LocalText::of(r->key),
                                     r->reason_key.empty() ? LocalText(r->reason) : LocalText::of(r->reason_key));
      return;
    }
    // A reason that itself holds "{reason}" is shown as it is.
    s.status = LocalText::of("status.reconnecting_reason",
                             {{"reason", r->reason_key.empty() ? LocalText(r->reason) : LocalText::of(r->reason_key)}});
  } else if (const auto* c = std::get_if<EvConnected>(&ev)) {
    s.phase = Phase::Transferring;
    s.sas = c->sas;
    s.relayed = c->relayed;
    s.transport = c->transport;
    s.ipv6 = c->ipv6;
    s.lan = lan;
    // A link back after every file was saved has no receive to go on with;
    // one the host closed on purpose was not lost, and its line stays
    // until the receive goes on.
    if (s.status.key() != kHostChangedKey)
      s.status = s.link_lost && !every_file_saved(s) ? LocalText::of(kReconnectedKey) : LocalText{};
    // Must come before the flag is cleared on the next line, as must the status choice above.
    // apply_catalog_rows resets `list_due` when a list arrives.
    s.list_due = s.link_lost;
    s.link_lost = false;
    s.connected_at = now;
  }
}

// Back to waiting without ending the session: what belonged to the last link is cleared, and the
// status key becomes one that host_waits_for_receiver accepts.
void apply_host_waits(TransferState& s, bool receiver_stopped) {
  s.phase = Phase::Connecting;
  s.status = LocalText::of(receiver_stopped ? "status.receiver_stopped" : "status.waiting_next_receiver");
  s.sas.clear();
  s.links.clear();
  s.connected_at.reset();
}

// No flag of its own marks the wait; it is read from the status key. A new waiting text must be
// added here, and a different status set while Connecting ends the wait for callers.
bool host_waits_for_receiver(const TransferState& s) {
  return s.phase == Phase::Connecting &&
         (s.status.key() == "status.receiver_stopped" || s.status.key() == "status.waiting_next_receiver" ||
          s.status.key() == "status.waiting_receivers");
}

// Once a peer has joined this is false whatever the error code says.
bool host_wait_ran_out(bool peer_joined, const Error& error) {
  return !peer_joined && (error.code == agent::kPeerNeverCame || error.code == agent::kPeerNeverCameAfterFarewell);
}

// Without a `status` the last line stays visible. The rows and `receive_end` are left alone, since
// receive_summary reads them after the end.
void apply_ended(TransferState& s, Phase phase, std::optional<LocalText> status) {
  s.phase = phase;
  if (status) s.status = std::move(*status);
  // No connection is up any more: nothing to compare, no time to count.
  s.sas.clear();
  s.connected_at.reset();
  s.links.clear();
}

// The phase is tested before apply_ended overwrites it. On a session already Done or Failed the
// test fails, so the rows and the recorded end are not rewritten as stopped by the user.
void apply_disconnect(TransferState& s, LocalText status, bool receiving, LocalText stopped_file) {
  if (receiving && (s.phase == Phase::Connecting || s.phase == Phase::Transferring)) {
    mark_not_received(s, stopped_file);
    s.receive_end = ReceiveEnd::Stopped;
  }
  apply_ended(s, Phase::Done, std::move(status));
}

// Folds all receivers into one path: relayed if at least one is, and the highest transport. A
// direct receiver on transport 1 and a relayed one on 2 give relayed with transport 2, which
// route_tag_key maps to "status.tag_https_relay".
void apply_receivers_path(TransferState& s) {
  s.relayed = false;
  s.transport = 0;
  for (const auto& r : s.receivers) {
    s.relayed = s.relayed || r.relayed;
    if (r.transport != 0) s.transport = std::max(s.transport, r.transport);
  }
}

// With receivers listed, `smoothed` is ignored and the known rates are added: 300 and an unknown
// one give 300. If none is known the result is empty, not 0, so "not measured" stays distinct from
// "standing still".
std::optional<double> session_rate(const TransferState& s, std::optional<double> smoothed) {
  if (s.receivers.empty()) return smoothed;
  std::optional<double> sum;
  for (const auto& r : s.receivers)
    if (r.rate_known) sum = sum.value_or(0) + std::max(r.rate, 0.0);
  return sum;
}

// Compares the displayed text, not the key, so `disconnected` must be given in the language the
// status is shown in.
std::optional<std::string> ended_status(const TransferState& s, std::string_view disconnected) {
  if (s.phase != Phase::Done || s.status.empty()) return std::nullopt;
  std::string shown = s.status.shown();
  if (shown == disconnected) return std::nullopt;
  return shown;
}

// The path by which rows are matched across lists. The result is a view into the row, so it must
// not be used after the row is moved or changed; `rows_before` therefore stores copies.
std::string_view row_path(const FileRow& r) { return r.rel_path.empty() ? r.name : r.rel_path; }

namespace {

// Puts `row` into `rows` where it stood in `order` (paths): after the
// nearest row before it there that `rows` still holds, else first.
void put_in_place(std::vector<FileRow>& rows, FileRow row, const std::vector<std::string>& order) {
  // With the order a, b, c, d and the rows a, d, putting c back finds a, misses b and stops at c,
  // which gives a, c, d. A path not in `order` lands after the last listed path that `rows` holds.
  auto at = rows.begin();
  for (const auto& path : order) {
    if (path == row_path(row)) break;
    auto it = std::find_if(rows.begin(), rows.end(), [&](const FileRow& r) { return row_path(r) == path; });
    if (it != rows.end()) at = it + 1;
  }
  rows.insert(at, std::move(row));
}

}  // namespace

// Builds the new list in the host's order and carries over what this side knows about each file. A
// row that is neither offered again nor marked gone disappears.
void apply_catalog_rows(TransferState& s, const std::vector<FileRow>& offered) {
  s.list_due = false;
  // Taken before `files` is replaced: it is the order used for gone rows below, and later by
  // mark_gone when the newer list has already dropped the file.
  s.rows_before.clear();
  for (const auto& r : s.files) s.rows_before.emplace_back(row_path(r));
  std::vector<FileRow> rows;
  rows.reserve(offered.size());
  for (const auto& f : offered) {
    FileRow row = f;
    auto old = std::find_if(s.files.begin(), s.files.end(),
                            [&](const FileRow& r) { return r.name == f.name && r.rel_path == f.rel_path; });
    // Name and relative path must both match. These five fields survive the new list, so a
    // requested file stays requested; the rest, such as size and hashing, comes from the offered
    // row.
    if (old != s.files.end()) {
      row.state = old->state;
      row.rate = old->rate;
      row.changed = old->changed;
      row.saved_as = old->saved_as;
      row.saved_why = old->saved_why;
    }
    rows.push_back(std::move(row));
  }
  // A file gone at the host keeps its place among the offered ones, unless
  // it is offered again.
  for (auto& r : s.files) {
    if (!r.gone) continue;
    const bool back = std::any_of(offered.begin(), offered.end(), [&](const FileRow& f) { return row_path(f) == row_path(r); });
    if (!back) put_in_place(rows, std::move(r), s.rows_before);
  }
  s.files = std::move(rows);
}

// Finds the row a saved file belongs to in four passes, from the surest match to the weakest:
// offered path, end of the saved path, bare name, first requested row. Requested rows alone are
// considered, so with none requested nothing changes and the result is empty.
std::optional<std::size_t> mark_saved(TransferState& s, const agent::SavedFile& saved, double rate) {
  std::string path(saved.path);
  // The comparisons below expect "/" as the separator, so backslashes in a saved path are turned
  // first.
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto requested = [](const FileRow& r) { return r.state == RowState::Requested; };
  // The match must begin at a folder boundary. "docs/a.txt" fits "/out/docs/a.txt" because the
  // character before it is "/", but not "/out/mydocs/a.txt", where it is "y".
  auto tail_matches = [&](const FileRow& r) {
    if (r.rel_path.empty() || r.rel_path.size() > path.size()) return false;
    const std::size_t start = path.size() - r.rel_path.size();
    if (path.compare(start, std::string::npos, r.rel_path) != 0) return false;
    return start == 0 || path[start - 1] == '/';
  };
  std::optional<std::size_t> pick;
  if (!saved.offered.empty())
    for (std::size_t i = 0; i < s.files.size() && !pick; ++i)
      if (requested(s.files[i]) && row_path(s.files[i]) == saved.offered) pick = i;
  for (std::size_t i = 0; i < s.files.size() && !pick; ++i)
    if (requested(s.files[i]) && tail_matches(s.files[i])) pick = i;
  for (std::size_t i = 0; i < s.files.size() && !pick; ++i)
    if (requested(s.files[i]) && s.files[i].name == name) pick = i;
  // Last resort when neither path nor name matches: the first row still requested is taken.
  for (std::size_t i = 0; i < s.files.size() && !pick; ++i)
    if (requested(s.files[i])) pick = i;
  if (pick) {
    FileRow& r = s.files[*pick];
    r.state = RowState::Saved;
    r.rate = rate;
    r.saved_as = agent::saved_as_name(agent::SavedFile{std::string(row_path(r)), path, {}});
    // An earlier reason is dropped first. A new one is stored only beside a non-empty `saved_as`,
    // as saved_as_notice needs both.
    r.saved_why.reset();
    if (saved.why && !r.saved_as.empty()) r.saved_why = in_the_way_text(*saved.why);
  }
  return pick;
}

// With the path alone there is no offered path and no reason, so matching starts at the path's end
// and `saved_why` stays empty.
std::optional<std::size_t> mark_saved(TransferState& s, std::string_view saved_path, double rate) {
  return mark_saved(s, agent::SavedFile{{}, std::string(saved_path), {}}, rate);
}

LocalText in_the_way_text(const agent::NameInTheWay& why) {
  return LocalText::of(agent::name_in_the_way_key(why), {{"name", LocalText(why.name)}});
}

std::optional<LocalText> saved_as_notice(const FileRow& r) {
  if (r.state != RowState::Saved || r.saved_as.empty() || !r.saved_why) return std::nullopt;
  return LocalText::of("client.saved_as_notice",
                       {{"file", LocalText(std::string(row_path(r)))}, {"name", LocalText(r.saved_as)}, {"why", *r.saved_why}});
}

namespace {
// No file is asked for any more: the next request starts a new average (a
// pause or the end of the wanted files is no part of the next one's time),
// and the word that the receive goes on after a reconnect (or gets the rest
// after the host's own end) has had its day.
void end_average_when_nothing_wanted(TransferState& s) {
  if (std::any_of(s.files.begin(), s.files.end(), [](const FileRow& r) { return r.state == RowState::Requested; }))
    return;
  s.wanted_since.reset();
  s.wanted_saved_bytes = 0;
  if (s.status.key() == kReconnectedKey || s.status.key() == kHostChangedKey) s.status.clear();
}
}  // namespace

std::optional<std::size_t> mark_saved_at(TransferState& s, std::string_view saved_path, std::uint64_t bytes,
                                         SteadyTime now) {
  return mark_saved_at(s, agent::SavedFile{{}, std::string(saved_path), {}}, bytes, now);
}

// The rate is the average since files were first wanted, not that of this one file. 10 MB saved
// after 2 s gives 5 MB/s; 20 MB more at 6 s gives 30 / 6, again 5 MB/s.
std::optional<std::size_t> mark_saved_at(TransferState& s, const agent::SavedFile& saved, std::uint64_t bytes,
                                         SteadyTime now) {
  double rate = 0;
  if (s.wanted_since) {
    s.wanted_saved_bytes += bytes;
    const double secs = std::chrono::duration<double>(now - *s.wanted_since).count();
    // Under a millisecond nothing is measured: the row says no average.
    if (secs >= 1e-3) rate = static_cast<double>(s.wanted_saved_bytes) / secs;
  }
  // The row has to leave Requested before the next call, which ends the average once no requested
  // row remains.
  const auto row = mark_saved(s, saved, rate);
  end_average_when_nothing_wanted(s);
  return row;
}

// Marks rows as requested and returns their indexes as the host counts them, without the gone
// rows. With a, a gone b, and c, asking for c returns 1, not 2. An index beyond the list, or of a
// saved or gone row, returns nothing.
std::vector<std::uint64_t> request_rows(TransferState& s, std::optional<std::size_t> index, SteadyTime now) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    if (index && i != *index) continue;
    auto& r = s.files[i];
    if (r.state == RowState::Saved || r.gone) continue;
    // A request for every row leaves out those already requested or still being hashed. A row
    // asked for by its index is sent in both cases.
    if (!index && (r.state == RowState::Requested || r.hashing)) continue;
    r.state = RowState::Requested;
    r.not_received.reset();
    // The host's index of the file: the rows of gone files among the
    // offered ones are none of its list.
    out.push_back(static_cast<std::uint64_t>(
        std::count_if(s.files.begin(), s.files.begin() + static_cast<std::ptrdiff_t>(i), [](const FileRow& f) { return !f.gone; })));
  }
  // A request made while others are still open joins the running average instead of restarting it.
  if (!out.empty() && !s.wanted_since) {
    s.wanted_since = now;
    s.wanted_saved_bytes = 0;
  }
  return out;
}

// Returns whether a row really changed, so pausing a row that was not requested gives false. The
// average ends only if no other row is still requested; request_rows takes paused rows up again.
bool pause_rows(TransferState& s, std::optional<std::size_t> index) {
  bool any = false;
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    if (index && i != *index) continue;
    auto& r = s.files[i];
    if (r.state == RowState::Requested) {
      r.state = RowState::Paused;
      any = true;
    }
  }
  end_average_when_nothing_wanted(s);
  return any;
}

void mark_changed(TransferState& s, std::string_view path) {
  for (auto& r : s.files)
    if (row_path(r) == path) r.changed = true;
}

void mark_gone(TransferState& s, const FileRow& was) {
  const std::string path(row_path(was));
  // Listed with `gone` set makes request_rows skip the row and apply_catalog_rows keep it when a
  // newer list leaves it out.
  auto gone_row = [&](FileRow row) {
    row.state = RowState::Listed;
    row.gone = true;
    row.changed = false;
    row.hashing = false;
    row.not_received = LocalText::of("client.source_gone", {{"name", path}});
    return row;
  };
  // Still listed (the host's newer list has not come yet), or told again:
  // the row stays where it is.
  auto it = std::find_if(s.files.begin(), s.files.end(),
                         [&](const FileRow& r) { return row_path(r) == path && (r.gone || r.state != RowState::Saved); });
  // A row already marked gone keeps its own data; otherwise `was` supplies it. A saved row of the
  // same path does not match, so it keeps its state and the gone row is inserted separately.
  if (it != s.files.end()) {
    *it = gone_row(it->gone ? *it : was);
    return;
  }
  // The newer list has no row for it any more: it comes back where it was.
  put_in_place(s.files, gone_row(was), s.rows_before);
}

// Saved rows and rows never asked for are left alone. The reason stored here is what later keeps
// receive_summary from reporting a complete receive.
void mark_not_received(TransferState& s, const LocalText& reason) {
  for (auto& r : s.files) {
    if (r.state != RowState::Requested && r.state != RowState::Paused) continue;
    r.state = RowState::Listed;
    r.not_received = reason;
  }
}

std::optional<ReceiveSummary> receive_summary(const TransferState& s) {
  if (!s.receive_end || s.files.empty() || (s.phase != Phase::Done && s.phase != Phase::Failed)) return std::nullopt;
  ReceiveSummary r;
  r.offered = s.files.size();
  bool missing = false;
  for (const auto& f : s.files) {
    if (f.state == RowState::Saved) {
      ++r.saved;
      r.bytes += f.size;
    }
    missing = missing || f.not_received.has_value();
  }
  // Every file asked for came: complete, whoever ended the session (a host
  // that keeps hosting leaves the end to the receiving user).
  using Kind = ReceiveSummary::Kind;
  // The order decides: a failure wins over everything, then completeness over who ended the
  // session. With 5 files offered, 2 asked for and both saved, a user's disconnect still gives
  // Complete with 2 of 5. A single row with a `not_received` reason, a gone file included, rules
  // that out.
  r.kind = *s.receive_end == ReceiveEnd::Failed        ? Kind::Failed
           : r.saved > 0 && !missing                   ? Kind::Complete
           : *s.receive_end == ReceiveEnd::HostStopped ? Kind::HostStopped
                                                       : Kind::Stopped;
  return r;
}

std::string receive_summary_text(const ReceiveSummary& r, std::string (*translated)(std::string_view key)) {
  using Kind = ReceiveSummary::Kind;
  std::string t = translated(r.kind == Kind::Complete      ? "client.receive_complete"
                             : r.kind == Kind::Stopped     ? "client.receive_stopped"
                             : r.kind == Kind::HostStopped ? "client.receive_host_stopped"
                                                           : "client.receive_failed");
  t = replace_all(std::move(t), "{n}", std::to_string(r.saved));
  t = replace_all(std::move(t), "{total}", std::to_string(r.offered));
  return replace_all(std::move(t), "{size}",
                     format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(r.bytes, INT64_MAX))));
}

void sample_receivers(std::vector<ReceiverRow>& rows, SteadyTime now) {
  for (auto& r : rows) {
    // A row without counters is treated like one between batches: its window restarts and its rate
    // is unknown.
    const std::uint64_t total = r.counters ? r.counters->total_bytes.load() : 0;
    // Between batches the counters are cleared: nothing to measure.
    if (total < 1) {
      r.window.reset();
      r.rate = 0;
      r.rate_known = false;
      continue;
    }
    // The sample goes in before the rate is read. `rate_known` keeps a measured 0 apart from no
    // measurement, which session_rate relies on.
    r.window.sample(now, r.counters->done_bytes.load());
    const auto rate = r.window.rate(now);
    r.rate = rate.value_or(0);
    r.rate_known = rate.has_value();
  }
}

// A total of 0 alone is not enough, since it also holds before the first transfer; at least one
// must have finished.
bool receiver_finished(const ReceiverRow& r) {
  return r.counters && r.counters->total_bytes.load() < 1 && r.counters->finished_transfers.load() > 0;
}

// What the peer said about its end outranks the guesses from silence. Being alone counts after two
// looks in a row; a single such look still gives Up.
ReceiverLinkLook receiver_link_look(std::optional<agent::LinkEnd> peer_end, bool silent, bool alone,
                                    bool alone_before) {
  if (peer_end) return *peer_end == agent::LinkEnd::ReceiverStopped ? ReceiverLinkLook::Stopped : ReceiverLinkLook::Gone;
  return silent || (alone && alone_before) ? ReceiverLinkLook::Gone : ReceiverLinkLook::Up;
}

std::size_t connected_receivers(const std::vector<ReceiverRow>& rows) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const ReceiverRow& r) { return r.end == ReceiverEnd::None; }));
}

// The first end noted stays: a receiver that stopped is not turned into one that left when its
// link is later found gone.
void note_receiver_look(ReceiverRow& r, ReceiverLinkLook look) {
  if (r.end != ReceiverEnd::None) return;
  if (look == ReceiverLinkLook::Stopped) r.end = ReceiverEnd::Stopped;
  if (look == ReceiverLinkLook::Gone) r.end = ReceiverEnd::Left;
}

// Profile 2 waits by itself and profile 1 when the peer asks; with other values `enforce` alone
// decides.
bool sas_wait_demanded(bool enforce, std::uint8_t profile, bool peer_asks) {
  return enforce || profile == 2 || (profile == 1 && peer_asks);
}

// Apart from the default decision without an expected tag, the first member can become true only
// on the last line: a pin exists, the key is the same, it was verified and no wait is demanded.
SasDecision classify_sas(const std::optional<std::string>& expected_tag, const std::optional<SasPin>& pin,
                         const std::optional<std::string>& peer_key, bool wait_demanded) {
  if (!expected_tag) return {};
  if (!pin) return {false, peer_key ? SasFlag::FirstContact : SasFlag::None};
  if (!peer_key) return {false, pin->verified ? SasFlag::KeyMissing : SasFlag::None};
  // Tested before `verified`, so a changed key is reported even when the pinned one was never
  // verified.
  if (pin->key != *peer_key) return {false, SasFlag::KeyChanged};
  if (!pin->verified) return {false, SasFlag::FirstContact};
  return {!wait_demanded, SasFlag::None};
}

SasView sas_view(const PendingSas& r) {
  SasView v;
  v.sending = r.role == "sending";
  v.code = r.code;
  v.relayed = r.relayed;
  if (r.peer_tag) v.peer_label = "@" + *r.peer_tag;
  // If several marks are set, a changed key hides a missing one, and either hides a first contact.
  // The flag also selects the texts in sas_button_keys.
  v.flag = r.key_changed ? SasFlag::KeyChanged
           : r.key_missing ? SasFlag::KeyMissing
           : r.first_contact ? SasFlag::FirstContact
                             : SasFlag::None;
  return v;
}

// The first key is for the refusing button, the second for the accepting one. FirstContact and
// None share the default pair.
std::pair<std::string_view, std::string_view> sas_button_keys(SasFlag flag) {
  switch (flag) {
    case SasFlag::KeyChanged: return {"sas.abort", "sas.trust_new_key"};
    case SasFlag::KeyMissing: return {"sas.abort", "sas.accept"};
    default: return {"sas.reject", "sas.accept"};
  }
}

// The windows live in the sampler between calls, keyed by path name, and are created on first
// sight. A path without a rate yet is listed with 0, which shown_paths then leaves out.
std::vector<TransferLink> sample_paths(PathSampler& sampler,
                                       const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                                       SteadyTime now) {
  std::vector<TransferLink> out;
  for (const auto& [name, bytes] : counts) {
    auto& window = sampler.windows[name];
    window.sample(now, bytes);
    out.push_back({name, window.rate(now).value_or(0)});
  }
  return out;
}

std::vector<TransferLink> shown_paths(const std::vector<TransferLink>& links) {
  std::vector<TransferLink> out;
  for (const auto& l : links)
    if (l.rate >= 1) out.push_back(l);
  return out;
}

// Joining the returned lines gives back `code` unchanged. At one unit a character and width 5,
// "ab-cdef-g" becomes "ab-", "cdef-" and "g".
std::vector<std::string> wrap_code_lines(std::string_view code, float width,
                                         const std::function<float(std::string_view)>& measure) {
  std::vector<std::string> lines;
  std::string line;
  // Pieces end after each "-" (the separator stays at the end of its line).
  std::size_t i = 0;
  while (i < code.size()) {
    std::size_t end = code.find('-', i);
    end = end == std::string_view::npos ? code.size() : end + 1;
    std::string_view piece = code.substr(i, end - i);
    i = end;
    // The open line is closed first, so a piece gets the chance to fit whole on a new line before
    // it is broken up.
    if (!line.empty() && measure(line + std::string(piece)) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    // A piece wider than the field on its own breaks between characters
    // (whole UTF-8 sequences).
    while (!piece.empty() && measure(line + std::string(piece)) > width) {
      std::size_t take = 0, fits = 0;
      while (take < piece.size()) {
        std::size_t n = 1;
        while (take + n < piece.size() && (static_cast<unsigned char>(piece[take + n]) & 0xC0) == 0x80) ++n;
        if (measure(line + std::string(piece.substr(0, take + n))) > width) break;
        take += n;
        fits = take;
      }
      // Taking at least one character each round is what ends the outer loop when the field is
      // narrower than a character.
      if (fits == 0 && line.empty()) {
        // Not even one character fits: one a line.
        std::size_t n = 1;
        while (n < piece.size() && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) ++n;
        fits = n;
      }
      line += std::string(piece.substr(0, fits));
      piece.remove_prefix(fits);
      lines.push_back(std::move(line));
      line.clear();
    }
    line += std::string(piece);
  }
  // Empty code still yields one empty line, while a piece that ended exactly with a pushed line
  // adds no blank one.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// An estimate without measuring, at 9 units a character and from 1 to 4 rows: 40 characters in a
// width of 200 give 360 / 200 = 1.8, so 2 rows. UTF-8 continuation bytes are not counted.
int code_field_rows(std::string_view code, float width) {
  std::size_t chars = 0;
  for (const unsigned char c : code) chars += (c & 0xC0) != 0x80;
  // Written as a negation so that a NaN width is caught along with zero and negative ones.
  if (!(width > 0)) return 4;
  const double rows = std::ceil(static_cast<double>(chars) * 9.0 / width);
  return static_cast<int>(std::clamp(rows, 1.0, 4.0));
}

namespace {

// Bytes of the white-space character (Unicode White_Space) that starts `s`,
// 0 when it starts with anything else.
std::size_t blank_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // next line, no-break space
  // From here on three bytes are present, so the reads of b(1) and b(2) below stay inside the
  // view.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                      // ogham space mark
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                      // ideographic space
  if (c != 0xE2) return 0;
  // The range ends before 0x8B, the zero width space, which lacks the White_Space property and so
  // is not removed.
  if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // medium mathematical space
  return 0;
}

// Bytes of the white-space character that ends `s`, 0 when none does.
std::size_t blank_before(std::string_view s) {
  // The blank must fill the whole tail, hence the comparison with n. For " ab" the three-byte tail
  // starts with a blank of length 1, which is not 3, so the result is 0.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (blank_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// Removes blanks everywhere, line breaks included, and so undoes code_field_text. Other bytes are
// copied singly; a continuation byte never looks like the start of a blank, so longer characters
// stay whole.
std::string strip_code_blanks(std::string_view code) {
  std::string out;
  while (!code.empty()) {
    const std::size_t n = blank_at(code);
    if (n == 0) out.push_back(code.front());
    code.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// Trims the two ends and leaves blanks inside the text, unlike strip_code_blanks.
std::string trim_pasted_code(std::string_view text) {
  while (const std::size_t n = blank_at(text)) text.remove_prefix(n);
  while (const std::size_t n = blank_before(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string code_field_text(std::string_view code, float width,
                            const std::function<float(std::string_view)>& measure) {
  std::string text;
  for (const auto& line : wrap_code_lines(code, width, measure)) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return text;
}

// Counts the code bytes before the cursor, wraps the code anew and walks the new text until as
// many have passed, not counting line breaks. "ab-cd" with the cursor at 3, wrapped to "ab-" and
// "cd", leaves the cursor at 3, before the break.
CodeFieldEdit rebreak_code_field(std::string_view edited, std::size_t cursor, float width,
                                 const std::function<float(std::string_view)>& measure) {
  cursor = std::min(cursor, edited.size());
  const std::size_t kept_before = strip_code_blanks(edited.substr(0, cursor)).size();
  CodeFieldEdit out;
  out.code = strip_code_blanks(edited);
  out.text = code_field_text(out.code, width, measure);
  // The cursor stays after the same characters; at the end of a line it
  // stays on that line.
  std::size_t seen = 0, at = 0;
  while (at < out.text.size() && seen < kept_before) {
    if (out.text[at] != '\n') ++seen;
    ++at;
  }
  out.cursor = at;
  return out;
}

std::string stop_dialog_body(std::size_t queued, std::string (*translated)(std::string_view key)) {
  if (queued == 0) return translated("activity.stop_body");
  return replace_all(translated("activity.stop_queue_body"), "{n}", std::to_string(queued));
}

// Empty for transport 0. `lan` matters for transport 1 alone, where it takes precedence over
// `relayed`.
std::string_view route_tag_key(std::uint8_t transport, bool relayed, bool lan) {
  if (transport == 0) return {};
  if (transport >= 2) return relayed ? "status.tag_https_relay" : "status.tag_https";
  if (lan) return "status.tag_quic_lan";
  return relayed ? "status.tag_quic_relay" : "status.tag_quic_p2p";
}

std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t done_chunks,
                          std::uint64_t total_chunks, std::string (*translated)(std::string_view key)) {
  // Capped before the cast, so a count above INT64_MAX cannot turn negative.
  auto clamp = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  std::string t = translated("status.progress");
  t = replace_all(std::move(t), "{done}", format_size(clamp(done)));
  t = replace_all(std::move(t), "{total}", format_size(clamp(total)));
  t = replace_all(std::move(t), "{dc}", std::to_string(done_chunks));
  return replace_all(std::move(t), "{tc}", std::to_string(total_chunks));
}

std::optional<double> rate_step(RateMeter& m, SteadyTime now, std::uint64_t bytes) {
  m.window.sample(now, bytes);
  m.rate = m.window.rate(now);
  return m.rate;
}

void restart_meter(RateMeter& m) {
  // Read before the reset below, which clears both sources. Once a rate has been known, this stays
  // true over further restarts.
  const bool known = m.known_before || m.rate.has_value();
  m = {};
  m.known_before = known;
  if (known) m.window = agent::StepRate(std::chrono::milliseconds(0));
}

// 0 stands both for "finished" and for "no rate to go by". The check also keeps the unsigned
// difference from wrapping. 1000 of 5000 bytes at 2000 a second leave 2000 ms.
std::int64_t remaining_ms(std::uint64_t done, std::uint64_t total, double rate) {
  if (rate <= 0 || done >= total) return 0;
  return static_cast<std::int64_t>(static_cast<double>(total - done) / rate * 1000.0);
}

// A start later than `now` shows as zero instead of a negative time.
std::string elapsed_text(SteadyTime since, SteadyTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return eta_clock(std::max<std::int64_t>(ms, 0));
}

}  // namespace zorva::gui

namespace zorva::gui {

std::string clock_text(double seconds) {
  std::uint64_t s = 0;
  // Negative values and NaN stay at 0, and huge ones are capped, because converting a double
  // outside the integer's range is undefined. Fractions are cut: 65.9 gives "1:05", and 3725 gives
  // "1:02:05".
  if (seconds > 0) s = seconds >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(seconds);
  char buf[64];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

std::string eta_text(std::uint64_t done, std::uint64_t total, double rate) {
  // The negated test also sends a NaN rate to the dash. Past this point the divisor is above 1,
  // and a `done` beyond `total` gives "0:00".
  if (!(rate > 1.0)) return "\u2014";
  const std::uint64_t left = total > done ? total - done : 0;
  return clock_text(static_cast<double>(left) / rate);
}

std::string stalled_host_line(std::chrono::milliseconds still, std::string (*translated)(std::string_view key)) {
  return replace_placeholder(translated("status.stalled_host"), "time",
                             clock_text(std::chrono::duration<double>(still).count()));
}

std::string stalled_for_line(std::string_view who, std::chrono::milliseconds still, bool held,
                             std::string (*translated)(std::string_view key)) {
  // The name last: it may hold braces of its own.
  std::string line = replace_placeholder(translated(held ? "status.stalled_parts_held" : "status.stalled_for"), "time",
                                         clock_text(std::chrono::duration<double>(still).count()));
  return replace_placeholder(std::move(line), "who", who);
}

}  // namespace zorva::gui
