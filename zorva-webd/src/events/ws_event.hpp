// The event objects zorvad pushes to the page over /api/events: a transfer's
// state (`ProgressEvent`) or a live event of the tag service (`TagEvent`),
// their compact JSON form with its fixed member order and omissions, and the
// helpers that fill the computed members (the error code and the bottleneck).
//
// Events are plain values: copying one copies every text and list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zorva/agent/notice.hpp>
#include <zorva/agent/step_rate.hpp>
#include <zorva/core/result.hpp>

namespace zorva::agent {
struct RouteRefusal;
class TransferProgress;
}

namespace zorva::webd {

// One file of a catalog shown to the page.
struct FileRow {
  std::uint64_t index = 0;
  std::string name;
  std::int64_t size = 0;
  std::string rel_path;  // written when not empty
  bool hashing = false;  // written only when set
  std::int64_t hash_eta_ms = 0;  // written when not 0
};

// The rate of one path of a multipath transfer.
struct LinkRate {
  std::string name;
  double bytes_per_sec = 0;
};

// One receiver of a fan-out host.
struct ReceiverRow {
  std::string tag;
  std::string sas;
  bool relayed = false;
  double frac = 0;  // 0..1
  double bytes_per_sec = 0;  // not finite (not known yet): written as null
  bool done = false;         // took every file; written only when set
  bool stopped = false;      // its receiver stopped before that; written only when set
  // Its link is up; written (as false) only when not. A row neither done
  // nor stopped whose link is down lost its receiver without a word (it
  // went silent, say).
  bool connected = true;
};

// A transfer's state. Empty texts, zero numbers, false flags and empty lists
// are "unset" and left out of the JSON, except the members written always.
struct ProgressEvent {
  std::string transfer_id;
  std::string role;   // "sender" or "receiver"
  std::string state;  // "connecting", "hosting", "error", "notices", ...
  std::string file_name;
  // A receive's file that arrives (or was saved) under another name than
  // the one offered: that name (its last component), and, once it is saved,
  // why as the catalogue key that says it ({name}: the name that stood in
  // the way). Written as "savedAs", "inTheWayKey" and "inTheWay" when set.
  std::string saved_as;
  std::string in_the_way_key;
  std::string in_the_way;
  std::int64_t total_bytes = 0;
  std::int64_t transfer_bytes = 0;
  std::int64_t total_chunks = 0;
  std::int64_t done_chunks = 0;
  double bytes_per_sec = 0;  // not finite: written as null
  std::int64_t elapsed_ms = 0;
  // How long a transfer that still wants bytes has moved none
  // (agent::StallWatch), once that is long enough to say it waits; 0: it
  // moves (or has not stood still for long).
  std::int64_t stalled_ms = 0;
  std::string sas;
  std::string confirm_id;
  std::string path;  // "ice", "relay", "https", "https-relay"
  bool ipv6 = false;
  bool relay_limited = false;  // written always
  bool reconnecting = false;
  std::string reason;
  std::string bottleneck;  // a label of `bottleneck_label`, or empty
  std::string error;
  std::string error_code;  // "upgradeRequired" or empty
  std::string error_key;   // a catalogue key that tells `error` (or why a cycle ended) in the page's words
  // The values of error_key's placeholders, written as "errorValues" {name: value}.
  std::vector<std::pair<std::string, std::string>> error_values;
  // The catalogue key that says the kind of the "reason" value in the
  // page's words (a host's refusal: agent::refusal_reason_key), the value's
  // own words then after it; written as "errorReasonKey" when set.
  std::string error_reason_key;
  std::vector<FileRow> files;
  std::vector<LinkRate> links;
  std::vector<ReceiverRow> receivers;
  // Written as "notices" (their texts) and, when any has a catalogue form
  // (`notice_key`), "noticesKeys": that form or null for each, in order.
  std::vector<agent::Notice> notices;
  bool lan = false;
  bool peer_can_speedtest = false;
  std::string peer_tag;
  bool first_time = false;
  bool key_changed = false;
  bool key_missing = false;
  // The catalogue key of a reconnecting state's line, chosen from the kind of
  // the failure that took the link (`reason` keeps its words as detail).
  std::string reason_key;
  // The catalogue key that says `reason` in the page's words, from the same
  // kind (`agent::link_loss_reason_key`); empty where none does, and the page
  // shows the words as they came. Written as "reasonTextKey".
  std::string reason_text_key;
  // The order in which the session made its events, from 1; 0 for producers
  // that keep none. A page keeps a state whose number is the highest seen,
  // since a replayed event can reach it after a newer one.
  std::uint64_t seq = 0;
  // The session has ended with this event by itself (a host whose route is
  // refused for good, say): the page stops showing it as running and keeps
  // its line. Written (as true) only when set.
  bool ended = false;
};

struct TagFile {
  std::string n;
  std::uint64_t s = 0;
};

// A live event of the tag service relayed to the page.
struct TagEvent {
  std::string event;
  std::string id;
  std::string from;
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
  std::string key;
  std::int64_t expires_at = 0;
  std::string body;
  std::int64_t ts = 0;
  bool replay = false;
  std::string transfer_id;
  std::optional<bool> up;  // written as true or false when set
  std::vector<std::string> caps;
  std::string error;
};

using WsEvent = std::variant<ProgressEvent, TagEvent>;

// A notice in the page's words: its catalogue key, the values of its
// placeholders, and those that are byte counts, which the page writes in its
// own units.
struct NoticeKey {
  std::string key;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
};
// The catalogue form of an entry left out ("notices.left_out_*", {name}) or
// of a hosted file that changed ("notices.source_changed" {name} and the
// sizes {size} {was}, "notices.source_content_changed",
// "notices.source_gone"); nothing for a plain notice.
std::optional<NoticeKey> notice_key(const agent::Notice& notice);

// The compact JSON text of an event: {"kind":"Progress"|"Tag", members...}.
// Integers in decimal, floats in their shortest round-trip form.
Result<std::string> ws_event_to_json(const WsEvent& event);

// Records a failure in `event`: `error` becomes its text, `error_code`
// "upgradeRequired" when its class (`agent::error_class`: a class given where
// it was made, else the class of a peer's or transport's words) is the
// version mismatch, else empty; `error_key` the catalogue key of a refused
// security code (sas_refusal_key), else empty. (A peer whose transport
// setting allows none of this side's paths is a route refusal told to the
// options' on_refusal: route_refusal_error.)
void session_error_code(ProgressEvent& event, const Error& failure);

// Records a route refused before any path was tried (agent::RouteRefusal,
// told to the options' on_refusal): its catalogue key and values.
void route_refusal_error(ProgressEvent& event, const agent::RouteRefusal& refusal);

// The catalogue key of a refused security code, from a session's error text
// and its side (`receiving`): who refused it, or empty when the text tells
// no refusal.
std::string sas_refusal_key(std::string_view text, bool receiving);

// The classifier's outcomes; the three sender-CPU ones stay distinct.
enum class Bottleneck : std::uint8_t {
  SourceDisk,
  SenderCpuHash,
  SenderCpuCompress,
  SenderCpuBoth,
  Network,
  ReceiverCpu,
  DestDisk,
  ReceiverSide,
  SenderOrNetwork,
};

// The counters the classifier reads, copied out of a progress record.
struct StageCounters {
  std::int64_t done_bytes = 0;
  std::int64_t resumed_bytes = 0;
  // Sender.
  std::int64_t read_bytes = 0;
  std::int64_t read_ns = 0;
  std::int64_t cpu_ns = 0;
  std::int64_t hash_ns = 0;
  std::int64_t compress_ns = 0;
  std::int64_t net_bytes = 0;
  std::int64_t net_ns = 0;
  std::int64_t receiver_write_bps = 0;
  // Receiver.
  std::int64_t recv_bytes = 0;
  std::int64_t verify_ns = 0;
  std::int64_t write_ns = 0;
};
StageCounters stage_counters(const agent::TransferProgress& progress);

// An event of `role` ("sender", "receiver") in `state`, nothing else set.
ProgressEvent progress_event(std::string transfer_id, std::string role, std::string state);

// The seconds from `a` to `b`.
inline double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The least span of the steps a transfer's rate on a page is taken over, on
// either side: a chunk or two at the rates of most links, so that the page
// shows a rate within a second or two of the first bytes (of a link that
// came back too).
inline constexpr std::chrono::milliseconds kPageRateMinSpan{1000};

// The rate a page shows for the bytes a transfer moved over its link (what a
// receiver held already is never part of it): taken over the steps of the
// count (agent::StepRate, spanning `min_span` at least), not a number until
// it is known; and 0 once the count has not moved for three of its last
// gaps between steps (2 s at least), so that a link that stopped carrying
// bytes reads 0 within seconds instead of a rate that dies away over
// minutes. The steps count from the first move after the start (or a
// reset): the time before it, while nothing moved (a link dialled again, a
// resume agreed, a stall waited out), is no part of any rate. Pure; one
// owner.
class MovedRate {
 public:
  MovedRate() = default;
  explicit MovedRate(std::chrono::milliseconds min_span) : steps_(min_span), min_span_(min_span) {}
  // The rate at `now` with the count `moved` (bytes per second).
  double sample(std::chrono::steady_clock::time_point now, std::uint64_t moved);
  // Forgets every sample: the next one starts anew.
  void reset();

 private:
  agent::StepRate steps_;
  std::chrono::milliseconds min_span_ = agent::kRateMinSpan;
  std::optional<std::uint64_t> last_;
  bool moved_yet_ = false;  // the count moved since the first sample
  std::optional<std::chrono::steady_clock::time_point> changed_, changed_before_;
};

// The stage that limits a transfer at the achieved rate `rate` (bytes per
// second), or nothing: only a stage clearly slower than every other one is
// named, and only once 64 MiB were carried.
std::optional<Bottleneck> classify_bottleneck(const StageCounters& c, double rate, bool sending);

// "source-disk", "sender-cpu", "network", "receiver-cpu", "dest-disk",
// "receiver-side", "sender-or-network"; empty for none.
std::string_view bottleneck_label(std::optional<Bottleneck> b);

}  // namespace zorva::webd
