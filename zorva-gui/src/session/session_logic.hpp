// The pure steps of the transfer session: how connection events, saved files
// and the user's row actions change the shared session state, the SAS
// confirmation policy, the stop dialog's body and the lines the transfer
// pages and the activity view show. No I/O and no engine: every input comes
// in as values, so each step is tested as a table.
//
// Names (the page module's glossary): the shared `GuiSessionState` is
// `TransferState` behind `GuiApp::progress`; `session_page` is
// `GuiApp::transfer_page`; `sas_prompts` / `sas_requests` are
// `SessionShared::sas_queue`; `stop_dialog_open` is `show_stop_dialog`.
#pragma once

#include "format/format.hpp"
#include "main/gui_app.hpp"

#include <zorva/agent/link_end.hpp>
#include <zorva/agent/saved_file.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::gui {

// ---------------------------------------------------------------- connection events

struct EvAttempt {
  std::uint32_t attempt = 1;
};
struct EvConnected {
  std::string sas;
  bool relayed = false;
  std::uint8_t transport = 0;  // 1 QUIC, 2 HTTPS
  std::uint8_t ipv6 = 2;       // bit 0: IPv6; 2 undetermined
};
struct EvRetrying {
  std::string reason;
  // A receive's lost link: the catalogue key of its line, from the kind of
  // the failure (`agent::link_loss_key`); empty for the plain
  // "reconnecting… ({reason})".
  std::string key = {};
  // The catalogue key that says the reason in the window's words
  // (`agent::link_loss_reason_key`); empty where none does, and `reason` is
  // shown in the words it came in.
  std::string reason_key = {};
};
using ConnEvent = std::variant<EvAttempt, EvConnected, EvRetrying>;

// The connection status hook's change of the state: Attempt sets phase 1
// (and "reconnecting…" from the second attempt on), Retrying phase 1 with
// "reconnecting… ({reason})", Connected phase 2 with the link's facts, the
// status emptied and the connection time `now`. A receive's lost link
// (Retrying with its key) says its line, the reason after it, through the
// attempts that follow; the link that comes back says the receive goes on,
// its rows waiting for its list of files (`list_due`).
void apply_connection_event(TransferState& s, const ConnEvent& ev, bool lan, SteadyTime now);

// The fresh state of a started session (phase 1, every list empty).
TransferState started_state();
// The same of a started single-receiver host: it waits in the room for its
// first receiver, and says so as it does between receivers ("waiting for
// receivers…": `host_waits_for_receiver`).
TransferState hosting_started_state();

// The end of a session: `phase` (Done or Failed), the status when given,
// and no SAS, connection time or path rates.
void apply_ended(TransferState& s, Phase phase, std::optional<LocalText> status);
// The state `disconnect_session` leaves: phase 3 with `status`. A receive
// that was still connecting or receiving ends as stopped by the user, its
// files asked for that did not come saying why (`stopped_file`).
void apply_disconnect(TransferState& s, LocalText status, bool receiving = false, LocalText stopped_file = {});

// A single-receiver host between receivers: its last receiver ended and it
// waits in the room for the next one (phase 1, "waiting for the next
// receiver…"; after a receiver that stopped, that it waits for it to come
// back), with no SAS, path rates or connection time.
void apply_host_waits(TransferState& s, bool receiver_stopped = false);
// Whether the state is such a wait, or the wait for the first receiver
// (its line says so).
bool host_waits_for_receiver(const TransferState& s);
// Whether a failed route of such a host only found nobody: no receiver came
// into the room (`peer_joined` false) and the room's wait ran out (the wait's
// failure, `agent::kPeerNeverCame`, or its end after a farewell). Any other
// failure (the hub gone or silent, a link that failed) is a reconnect.
bool host_wait_ran_out(bool peer_joined, const Error& error);

// A one-to-many send's path as the status bar names it, from its receivers:
// relayed when any receiver is, the TCP+TLS transport when any uses it, else
// QUIC; with no receiver, not yet negotiated.
void apply_receivers_path(TransferState& s);
// The rate of the session as far as it is known: while a one-to-many send
// has receivers, the sum of the rates known of them (none while none is
// known); else the meter's `smoothed` rate (none until the meter knows one).
std::optional<double> session_rate(const TransferState& s, std::optional<double> smoothed);
// What an ended session (Done) says beside its state "Disconnected": its
// status, unless that is empty or only the state again (`disconnected`,
// the word a user's disconnect leaves).
std::optional<std::string> ended_status(const TransferState& s, std::string_view disconnected);

// ---------------------------------------------------------------- receive file rows

// A row's path: its relative path, else its name (the file as offered).
std::string_view row_path(const FileRow& r);

// The catalog as the receiver's rows: one listed row per file, in order;
// rows of files already requested, paused or saved (same name and relative
// path) keep their state. The list of a link that came back is in: its
// rows no longer wait (`list_due`).
void apply_catalog_rows(TransferState& s, const std::vector<FileRow>& offered);

// Marks one requested row saved for a file saved at `saved_path` (separators
// normalised to "/"): the first requested row of the path the file was
// offered under (`offered`, when the engine named it), else the first whose
// non-empty relative path is the path's tail (whole, or preceded by "/"),
// else the first whose name is the path's last part, else the first
// requested row; none: no change. A row saved under another name than its
// own keeps that name (`saved_as`) and why (`saved_why`). Returns the index
// of the row changed.
std::optional<std::size_t> mark_saved(TransferState& s, const agent::SavedFile& saved, double rate);
std::optional<std::size_t> mark_saved(TransferState& s, std::string_view saved_path, double rate);

// The words that say why a file was saved under another name: "{name}
// already exists", "{name} is not this receiver's".
LocalText in_the_way_text(const agent::NameInTheWay& why);
// The line that names a row the receive saved under a numbered name: "{file}
// was saved as {name}: {why}"; none for a row under its own name (or found
// at a numbered name with its bytes: nothing was chosen).
std::optional<LocalText> saved_as_notice(const FileRow& r);

// A file of `bytes` saved at `saved_path` at `now`: its row marked saved as
// `mark_saved` does, with the average of the transfer so far: the bytes of
// the files saved since the files wanted were asked for (`request_rows`)
// over the time since then, so that small files that come in one burst read
// what the transfer moves, not a rate of a few milliseconds. With no file
// wanted any more the next request starts a new average.
std::optional<std::size_t> mark_saved_at(TransferState& s, const agent::SavedFile& saved, std::uint64_t bytes,
                                         SteadyTime now);
std::optional<std::size_t> mark_saved_at(TransferState& s, std::string_view saved_path, std::uint64_t bytes,
                                         SteadyTime now);

// The rows a Download request asks for: `index` alone, or (none) every row
// still listed or paused. They become requested; the indices are returned.
// The first request while no file is wanted starts the average's clock at
// `now`.
std::vector<std::uint64_t> request_rows(TransferState& s, std::optional<std::size_t> index,
                                        SteadyTime now = std::chrono::steady_clock::now());

// Pause: the requested row `index` (or, with none, every requested row)
// becomes paused. True when any did.
bool pause_rows(TransferState& s, std::optional<std::size_t> index = std::nullopt);

// The end of a receive: every row still asked for that was not saved says
// why (`reason`) and is listed again.
// The row of `path` (its relative path, else its name) changed at the host
// while it was wanted: it says so.
void mark_changed(TransferState& s, std::string_view path);
// A file wanted that the host no longer offers (`was`: its row as it was
// offered): its row stays after the offered ones, says that it is not
// received and why, and counts among the files the host offered.
void mark_gone(TransferState& s, const FileRow& was);
void mark_not_received(TransferState& s, const LocalText& reason);

// One sample of the fan-out receivers' rates at `now`: each receiver's
// bytes done over the window of its steps (agent::StepRate) while it has a
// batch; between batches its window starts again and its rate is 0.
void sample_receivers(std::vector<ReceiverRow>& rows, SteadyTime now);
// The receiver took every file and no batch runs now.
bool receiver_finished(const ReceiverRow& r);
// The rows whose receiver's link is up: not stopped, not gone (done ones
// whose link stands count).
std::size_t connected_receivers(const std::vector<ReceiverRow>& rows);
// What a look at a fan-out receiver's link found: it stands, the receiver
// closed it saying that it stopped, or it went otherwise (closed without
// that word, or let go by the session that served the receiver).
enum class ReceiverLinkLook : std::uint8_t { Up, Stopped, Gone };
// One look at a fan-out receiver's link, which the host's list of its
// receivers holds (looked at with their rates) until the row can say how
// the receiver's session ended: `peer_end`, the end its receiver told
// (agent::peer_link_end); `silent`: the engine ended the link because its
// peer stopped answering (agent::link_went_silent); `alone`,
// `alone_before`: whether the list held it alone (its session had let it
// go) at this look and at the one before. Stopped or Gone once the receiver
// told its end; Gone once the link went silent, or was alone at two looks
// in a row without an end (the receiver's close may come a moment after its
// session ended); else Up.
ReceiverLinkLook receiver_link_look(std::optional<agent::LinkEnd> peer_end, bool silent, bool alone,
                                    bool alone_before);
// The row after a look: a stop, once seen, stays what the row says; a link
// gone without one says that the receiver left; a link that stands changes
// nothing.
void note_receiver_look(ReceiverRow& r, ReceiverLinkLook look);

// How an ended receive went: complete (every file asked for was saved, one
// at least, whoever ended the session), stopped (by the user or the host
// before that) or failed; with the files saved, their bytes and the files
// the host offered.
struct ReceiveSummary {
  enum class Kind : std::uint8_t { Complete, Stopped, Failed, HostStopped };
  Kind kind = Kind::Complete;
  std::size_t saved = 0;
  std::size_t offered = 0;
  std::uint64_t bytes = 0;
};
// None while the receive runs, for a send, and when the host's list never
// came.
std::optional<ReceiveSummary> receive_summary(const TransferState& s);
// Its line, made from the catalogue when drawn: "✓ Transfer complete —
// {n} file(s) received, {size}", "Receive stopped — {n} of {total} file(s)
// received, {size}", "The host stopped sharing — …" or "Receive failed —
// …".
std::string receive_summary_text(const ReceiveSummary& r, std::string (*translated)(std::string_view key));

// ---------------------------------------------------------------- SAS policy

enum class SasFlag : std::uint8_t { None, FirstContact, KeyChanged, KeyMissing };
struct SasPin {
  std::string key;
  bool verified = false;
};
struct SasDecision {
  bool confirm_at_once = false;  // no dialog
  SasFlag flag = SasFlag::None;
};
// Whether the user must confirm even a known, verified contact.
bool sas_wait_demanded(bool enforce, std::uint8_t profile, bool peer_asks);
// The classification of the expected peer, its pin and the presented key.
SasDecision classify_sas(const std::optional<std::string>& expected_tag, const std::optional<SasPin>& pin,
                         const std::optional<std::string>& peer_key, bool wait_demanded);

// What the dialog shows for the front request.
struct SasView {
  bool sending = false;  // role is exactly "sending"
  std::string code;
  bool relayed = false;
  std::optional<std::string> peer_label;  // "@tag"
  SasFlag flag = SasFlag::None;
};
SasView sas_view(const PendingSas& r);
// The catalogue keys of the dialog's two buttons (reject first).
std::pair<std::string_view, std::string_view> sas_button_keys(SasFlag flag);

// ---------------------------------------------------------------- path rates

// The per-path rates of a multipath send from cumulative byte counts
// sampled at ticks, each over the window of its steps: a path seen for the
// first time, or whose count went backwards (a new connection), shows rate
// 0 until its window holds a rate.
struct PathSampler {
  std::map<std::string, agent::StepRate> windows;
};
std::vector<TransferLink> sample_paths(PathSampler& sampler,
                                       const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                                       SteadyTime now);
// The rows the status block lists: the paths at 1 byte per second or more.
std::vector<TransferLink> shown_paths(const std::vector<TransferLink>& links);

// ---------------------------------------------------------------- the code row

// Rows of the code field: ceil(characters x 9 / width), 1 to 4 (characters
// counted as Unicode code points).
int code_field_rows(std::string_view code, float width);
// The lines a shown code is drawn in, none wider than `width` by `measure`:
// a list of words breaks after a "-", a longer run of characters anywhere.
std::vector<std::string> wrap_code_lines(std::string_view code, float width,
                                         const std::function<float(std::string_view)>& measure);
// A typed or edited code without its blanks (every Unicode white-space
// character: space, tab, line breaks, no-break and other spaces).
std::string strip_code_blanks(std::string_view code);
// A pasted code: blanks trimmed at both ends only.
std::string trim_pasted_code(std::string_view text);
// What the editable code field holds: the code's lines (wrap_code_lines)
// joined by line breaks, which an edit drops again with the other blanks.
std::string code_field_text(std::string_view code, float width,
                            const std::function<float(std::string_view)>& measure);
// The field after an edit: the code without blanks, its field text, and
// the cursor (a byte offset) after the same characters as before.
struct CodeFieldEdit {
  std::string code;
  std::string text;
  std::size_t cursor = 0;
};
CodeFieldEdit rebreak_code_field(std::string_view edited, std::size_t cursor, float width,
                                 const std::function<float(std::string_view)>& measure);

// ---------------------------------------------------------------- texts of the pages

// The stop dialog's body key and its {n} (0 without queued jobs).
std::string stop_dialog_body(std::size_t queued, std::string (*translated)(std::string_view key));

// The route words of the status line: "QUIC · direct", "HTTPS · relay", ...
// (keys status.tag_*), empty while the transport is not known.
std::string_view route_tag_key(std::uint8_t transport, bool relayed, bool lan);

// The progress line "{done} / {total}  ({dc} / {tc} chunks)".
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t done_chunks,
                          std::uint64_t total_chunks, std::string (*translated)(std::string_view key));

// One sample of the rate meter: the rate of the count over the window of
// its steps (agent::StepRate), nothing until the window holds one (the
// pages say "—" then, not 0). A count that went backwards (a new
// connection) restarts the meter.
std::optional<double> rate_step(RateMeter& m, SteadyTime now, std::uint64_t bytes);
// The meter of a session that has no batch to measure now (its receiver or
// its link is away, or a receive stands still): it starts again with the
// next bytes. Once it knew a rate, it measures the next batch from its
// first step instead of over kRateMinSpan: a user who saw the rate until
// the pause sees it again as soon as bytes move, not "—" for seconds.
void restart_meter(RateMeter& m);

// Remaining milliseconds at `rate` (0 when unknown).
std::int64_t remaining_ms(std::uint64_t done, std::uint64_t total, double rate);
// A duration as a clock: m:ss below an hour, h:mm:ss from an hour on
// (negative as 0, whole seconds).
std::string clock_text(double seconds);
// The status block's time left: the clock of the remaining bytes at `rate`
// above 1 byte per second, else "—".
std::string eta_text(std::uint64_t done, std::uint64_t total, double rate);

// "1:05" style elapsed time of a connection (m:ss, h:mm:ss).
std::string elapsed_text(SteadyTime since, SteadyTime now);

// ---------------------------------------------------------------- transfers that wait

// The line of a receive whose bytes stood still for `still`: "Waiting for
// the host — nothing has arrived for {time}" (key status.stalled_host), the
// time as a clock (clock_text).
std::string stalled_host_line(std::chrono::milliseconds still, std::string (*translated)(std::string_view key));
// The line of a cloud or storage transfer whose bytes stood still for
// `still`: "waiting for {who} — nothing has moved for {time}" (key
// status.stalled_for), or with `held` that {who} has still to release the
// parts of an earlier attempt (status.stalled_parts_held).
std::string stalled_for_line(std::string_view who, std::chrono::milliseconds still, bool held,
                             std::string (*translated)(std::string_view key));

}  // namespace zorva::gui
