/*
 * Turns event values into the page's JSON and computes the members that need working out: error
 * keys, the displayed rate and the limiting stage. ws_event_to_json opens the object and writes
 * its kind, then leaves the members to a writer for that event type, whose statement order is the
 * member order of the output. For the limiting stage, stage_counters copies a progress record,
 * classify_bottleneck judges the copy against the achieved rate, and bottleneck_label gives the
 * outcome its text. Only MovedRate keeps state between calls; the rest work from their arguments.
 */
#include "events/ws_event.hpp"

#include <algorithm>
#include <limits>

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/json.hpp>
#include <zorva/webd/texts.hpp>

namespace zorva::webd {

namespace {

using zorva::json::Writer;

// This and the two helpers below leave a member out when it holds its unset value, so a reader has
// to take a missing member as empty, false or 0.
void text_if(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).string(v);
}
void true_if(Writer& w, std::string_view key, bool v) {
  if (v) w.key(key).boolean(true);
}
void i64_if(Writer& w, std::string_view key, std::int64_t v) {
  if (v != 0) w.key(key).i64(v);
}

// Writes members only; the caller has opened the object and closes it.
void write_progress(Writer& w, const ProgressEvent& e) {
  w.key("transferId").string(e.transfer_id);
  w.key("role").string(e.role);
  w.key("state").string(e.state);
  w.key("fileName").string(e.file_name);
  text_if(w, "savedAs", e.saved_as);
  text_if(w, "inTheWayKey", e.in_the_way_key);
  text_if(w, "inTheWay", e.in_the_way);
  w.key("totalBytes").i64(e.total_bytes);
  w.key("transferBytes").i64(e.transfer_bytes);
  w.key("totalChunks").i64(e.total_chunks);
  w.key("doneChunks").i64(e.done_chunks);
  w.key("bytesPerSec").f64(e.bytes_per_sec);
  i64_if(w, "elapsedMs", e.elapsed_ms);
  i64_if(w, "stalledMs", e.stalled_ms);
  text_if(w, "sas", e.sas);
  text_if(w, "confirmId", e.confirm_id);
  text_if(w, "path", e.path);
  true_if(w, "ipv6", e.ipv6);
  // Written even when false, unlike the flags around it.
  w.key("relayLimited").boolean(e.relay_limited);
  true_if(w, "reconnecting", e.reconnecting);
  text_if(w, "reason", e.reason);
  text_if(w, "bottleneck", e.bottleneck);
  text_if(w, "error", e.error);
  text_if(w, "errorCode", e.error_code);
  text_if(w, "errorKey", e.error_key);
  text_if(w, "errorReasonKey", e.error_reason_key);
  if (!e.error_values.empty()) {
    w.key("errorValues").begin_object();
    for (const auto& [name, value] : e.error_values) w.key(name).string(value);
    w.end_object();
  }
  if (!e.files.empty()) {
    w.key("files").begin_array();
    for (const auto& f : e.files) {
      w.begin_object();
      w.key("index").u64(f.index);
      w.key("name").string(f.name);
      w.key("size").i64(f.size);
      text_if(w, "relPath", f.rel_path);
      true_if(w, "hashing", f.hashing);
      i64_if(w, "hashEtaMs", f.hash_eta_ms);
      w.end_object();
    }
    w.end_array();
  }
  if (!e.links.empty()) {
    w.key("links").begin_array();
    for (const auto& l : e.links) w.begin_object().key("name").string(l.name).key("bytesPerSec").f64(l.bytes_per_sec).end_object();
    w.end_array();
  }
  if (!e.receivers.empty()) {
    w.key("receivers").begin_array();
    for (const auto& r : e.receivers) {
      w.begin_object();
      w.key("tag").string(r.tag);
      w.key("sas").string(r.sas);
      w.key("relayed").boolean(r.relayed);
      w.key("frac").f64(r.frac);
      w.key("bytesPerSec").f64(r.bytes_per_sec);
      true_if(w, "done", r.done);
      true_if(w, "stopped", r.stopped);
      // The reverse of the other flags: true is the usual case and is left out.
      if (!r.connected) w.key("connected").boolean(false);
      w.end_object();
    }
    w.end_array();
  }
  if (!e.notices.empty()) {
    w.key("notices").begin_array();
    for (const auto& n : e.notices) w.string(n.text);
    w.end_array();
    // One entry for each notice, in the same order, so the two arrays can be read by index. With
    // three notices of which only the second has a key, noticesKeys is [null, {...}, null].
    std::vector<std::optional<NoticeKey>> keys;
    for (const auto& n : e.notices) keys.push_back(notice_key(n));
    // When every notice is plain the whole array is left out rather than written as nulls.
    if (std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.has_value(); })) {
      w.key("noticesKeys").begin_array();
      for (const auto& k : keys) {
        if (!k) {
          w.null();
          continue;
        }
        w.begin_object().key("key").string(k->key).key("values").begin_object();
        for (const auto& [name, value] : k->values) w.key(name).string(value);
        w.end_object();
        if (!k->sizes.empty()) {
          w.key("sizes").begin_object();
          for (const auto& [name, bytes] : k->sizes) w.key(name).u64(bytes);
          w.end_object();
        }
        w.end_object();
      }
      w.end_array();
    }
  }
  true_if(w, "lan", e.lan);
  true_if(w, "peerCanSpeedtest", e.peer_can_speedtest);
  text_if(w, "peerTag", e.peer_tag);
  true_if(w, "firstTime", e.first_time);
  true_if(w, "keyChanged", e.key_changed);
  true_if(w, "keyMissing", e.key_missing);
  text_if(w, "reasonKey", e.reason_key);
  text_if(w, "reasonTextKey", e.reason_text_key);
  // Unsigned, so i64_if does not fit; 0 means that the producer keeps no order.
  if (e.seq != 0) w.key("seq").u64(e.seq);
  true_if(w, "ended", e.ended);
}

void write_tag(Writer& w, const TagEvent& e) {
  w.key("event").string(e.event);
  text_if(w, "id", e.id);
  text_if(w, "from", e.from);
  if (!e.files.empty()) {
    w.key("files").begin_array();
    for (const auto& f : e.files) w.begin_object().key("n").string(f.n).key("s").u64(f.s).end_object();
    w.end_array();
  }
  if (e.total_bytes != 0) w.key("totalBytes").u64(e.total_bytes);
  text_if(w, "key", e.key);
  i64_if(w, "expiresAt", e.expires_at);
  text_if(w, "body", e.body);
  i64_if(w, "ts", e.ts);
  true_if(w, "replay", e.replay);
  text_if(w, "transferId", e.transfer_id);
  // Tests whether the value is set, not what it is: a false is written, an unset one left out.
  if (e.up) w.key("up").boolean(*e.up);
  if (!e.caps.empty()) {
    w.key("caps").begin_array();
    for (const auto& c : e.caps) w.string(c);
    w.end_array();
  }
  text_if(w, "error", e.error);
}

// The result is signed, so a difference such as done minus resumed can go below zero instead of
// wrapping.
std::int64_t load(const agent::TransferProgress::Counter& c) { return static_cast<std::int64_t>(c.load()); }

// A pipeline stage as the classifier sees it at the achieved rate.
struct Stage {
  // False until the stage has enough time and bytes behind it; `rate` means something only when
  // this is true.
  bool measured = false;
  double rate = 0;
  Stage(std::int64_t bytes, std::int64_t ns) {
    // Needs more than 50 ms and more than 8 MiB, so a short burst gives no rate. 300,000,000 bytes
    // in 2,000,000,000 ns give 150,000,000 bytes per second.
    measured = ns > 50'000'000 && bytes > 8'388'608;
    if (measured) rate = static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
  }
  // Close enough to the achieved rate to be what holds it back; an unmeasured stage never is.
  bool near(double x) const { return measured && rate <= 1.3 * x; }
  // Fast enough to be ruled out; an unmeasured stage counts as ruled out. Between 1.3 and 2 times
  // the rate a stage is neither: at 100 MB/s, 120 is near, 250 is clear, and 150 is neither and
  // keeps another stage from being named.
  bool clear(double x) const { return !measured || rate > 2 * x; }
};

}  // namespace

std::optional<NoticeKey> notice_key(const agent::Notice& n) {
  NoticeKey k;
  k.key = agent::notice_catalogue_key(n);
  if (k.key.empty()) return std::nullopt;
  // Only this kind carries byte counts; for the others `sizes` stays empty and is not written.
  if (n.kind == agent::Notice::Kind::SourceChanged) k.sizes = {{"size", n.size}, {"was", n.was}};
  k.values = {{"name", n.name}};
  return k;
}

Result<std::string> ws_event_to_json(const WsEvent& event) {
  try {
    Writer w;
    w.begin_object();
    if (const auto* p = std::get_if<ProgressEvent>(&event)) {
      w.key("kind").string("Progress");
      write_progress(w, *p);
    } else {
      w.key("kind").string("Tag");
      // std::get throws when the event holds no TagEvent, so an alternative added to WsEvent
      // without a branch here would come out as a failure, not as wrong JSON.
      write_tag(w, std::get<TagEvent>(event));
    }
    w.end_object();
    return w.take();
  } catch (const std::exception& e) {
    // Anything derived from std::exception becomes a failed result, so the caller can drop one
    // event and keep its socket.
    return fail(e.what());
  }
}

void session_error_code(ProgressEvent& event, const Error& failure) {
  event.error = failure.text;
  // Set on every call, so a code left from an earlier failure is cleared when the new one is of
  // another class.
  event.error_code =
      agent::error_class(failure) == agent::ErrorCode::VersionMismatch ? "upgradeRequired" : std::string();
  // Any role other than "receiver" is treated as the sending side.
  event.error_key = sas_refusal_key(failure.text, event.role == "receiver");
}

void route_refusal_error(ProgressEvent& event, const agent::RouteRefusal& refusal) {
  event.error_key = std::string(agent::route_refusal_key(refusal));
  // Cleared first, so that without refused URLs no values of an earlier error stay beside the new
  // key.
  event.error_values.clear();
  if (!refusal.refused_urls.empty()) event.error_values = {{"urls", agent::route_refusal_urls(refusal)}};
}

// The peer's refusal arrives in its own words (the engine's refusal texts);
// this side's own ends the run with "aborted send" or "aborted receive".
std::string sas_refusal_key(std::string_view text, bool receiving) {
  // The class is checked before the wording: a text that starts with "aborted send" for some other
  // cause yields no key.
  if (agent::classify_error(text) != agent::ErrorCode::SasRejected) return {};
  const auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  if (receiving) {
    // The peer's phrase may stand anywhere in the text, while this side's own must begin it. The
    // peer's is tried first and wins if both match.
    if (has(agent::texts::kSasRejectedBySender)) return std::string(texts::kSasRefusedBySenderKey);
    if (text.starts_with("aborted receive")) return std::string(texts::kSasRefusedByYouKey);
  } else {
    if (has(agent::texts::kSasRejectedByReceiver)) return std::string(texts::kSasRefusedByReceiverKey);
    if (text.starts_with("aborted send")) return std::string(texts::kSasRefusedByYouHostingKey);
  }
  // A refusal whose words name neither side gets no key.
  return {};
}

ProgressEvent progress_event(std::string transfer_id, std::string role, std::string state) {
  ProgressEvent e;
  e.transfer_id = std::move(transfer_id);
  e.role = std::move(role);
  e.state = std::move(state);
  return e;
}

// The counters are loaded one after another, so during a running transfer they may stem from
// slightly different moments.
StageCounters stage_counters(const agent::TransferProgress& p) {
  StageCounters c;
  c.done_bytes = load(p.done_bytes);
  c.resumed_bytes = load(p.resumed_bytes);
  c.read_bytes = load(p.read_bytes);
  c.read_ns = load(p.read_ns);
  c.cpu_ns = load(p.sender_cpu_ns);
  c.hash_ns = load(p.hash_ns);
  c.compress_ns = load(p.compress_ns);
  c.net_bytes = load(p.net_bytes);
  c.net_ns = load(p.net_ns);
  c.receiver_write_bps = load(p.receiver_write_bps);
  c.recv_bytes = load(p.recv_bytes);
  c.verify_ns = load(p.verify_ns);
  c.write_ns = load(p.write_ns);
  return c;
}

double MovedRate::sample(std::chrono::steady_clock::time_point now, std::uint64_t moved) {
  // Not a number stands for "not known yet", which keeps it apart from a true 0, a link that has
  // stopped.
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  // The first sample, or a count that went backwards, starts everything anew; a smaller count
  // cannot continue the same run of steps.
  if (!last_ || moved < *last_) {
    reset();
    steps_.sample(now, moved);
    last_ = moved;
    return kUnknown;
  }
  if (!moved_yet_) {
    // Until the count moves, its start is the latest sample: the first step
    // is measured from the moment before it, never from a wait.
    if (moved == *last_) {
      // Only the steps restart here, not the whole state. With 1000 bytes at 0 s, 1000 at 5 s and
      // 3000 at 6 s, the first step runs from 5 s to 6 s and the wait before it is left out.
      steps_.reset();
      steps_.sample(now, moved);
      return kUnknown;
    }
    moved_yet_ = true;
  }
  steps_.sample(now, moved);
  if (moved > *last_) {
    // Keeps the times of the last two samples at which the count grew; their distance is the gap
    // the standstill test uses.
    changed_before_ = changed_;
    changed_ = now;
  }
  last_ = moved;
  const auto rate = steps_.rate(now);
  if (!rate) return kUnknown;
  // Needs two moves; after a single one there is no gap to judge by and the plain rate is
  // returned.
  if (changed_ && changed_before_) {
    const auto gap = *changed_ - *changed_before_;
    // Moves at 10 s and 10.5 s have a gap of 0.5 s, so the 2 s floor applies and the rate reads 0
    // after 12.5 s. With a gap of 4 s it takes more than 12 s without a move.
    if (now - *changed_ > std::max<std::chrono::steady_clock::duration>(3 * gap, std::chrono::seconds(2))) return 0;
  }
  return *rate;
}

void MovedRate::reset() {
  // Built again from min_span_, so the span given at construction survives a reset.
  steps_ = agent::StepRate(min_span_);
  last_.reset();
  moved_yet_ = false;
  changed_.reset();
  changed_before_.reset();
}

std::optional<Bottleneck> classify_bottleneck(const StageCounters& c, double x, bool sending) {
  // Resumed bytes do not count: 100 MiB done of which 50 MiB were resumed leaves 50 MiB, below the
  // 64 MiB needed.
  if (c.done_bytes - c.resumed_bytes < 67'108'864) return std::nullopt;
  // Written as a negation so that a rate that is not a number is turned away too; `x <= 1.0` would
  // let it through.
  if (!(x > 1.0)) return std::nullopt;
  if (sending) {
    // The CPU stage has no byte count of its own and is rated over the bytes read.
    const Stage read(c.read_bytes, c.read_ns), cpu(c.read_bytes, c.cpu_ns), net(c.net_bytes, c.net_ns);
    if (read.near(x) && cpu.clear(x) && net.clear(x)) return Bottleneck::SourceDisk;
    if (cpu.near(x) && read.clear(x) && net.clear(x)) {
      // The larger of the two, so neither share can exceed 1 even when the hash and compress times
      // add up to more than the CPU time. With 10 s of CPU, 8 s of compressing gives 0.8 and names
      // compression; 6 s and 3 s of hashing name both.
      const double total = std::max(static_cast<double>(c.cpu_ns), static_cast<double>(c.hash_ns + c.compress_ns));
      if (static_cast<double>(c.compress_ns) > 0.7 * total) return Bottleneck::SenderCpuCompress;
      if (static_cast<double>(c.hash_ns) > 0.7 * total) return Bottleneck::SenderCpuHash;
      return Bottleneck::SenderCpuBoth;
    }
    if (net.near(x) && read.clear(x) && cpu.clear(x)) {
      const auto w = static_cast<double>(c.receiver_write_bps);
      // A slow network stage is put down to the receiver only if a write rate is known and near
      // the achieved one: at x = 100,000,000, a write rate of 120,000,000 gives ReceiverSide,
      // while 200,000,000 or 0 gives Network.
      return c.receiver_write_bps != 0 && w <= 1.3 * x ? Bottleneck::ReceiverSide : Bottleneck::Network;
    }
    return std::nullopt;
  }
  // Both receiver stages are rated over the same received bytes.
  const Stage verify(c.recv_bytes, c.verify_ns), write(c.recv_bytes, c.write_ns);
  if (write.near(x) && verify.clear(x)) return Bottleneck::DestDisk;
  if (verify.near(x) && write.clear(x)) return Bottleneck::ReceiverCpu;
  // An unmeasured stage counts as clear, so at least one must really have been measured before the
  // blame goes to the other side.
  if (verify.clear(x) && write.clear(x) && (verify.measured || write.measured)) return Bottleneck::SenderOrNetwork;
  return std::nullopt;
}

std::string_view bottleneck_label(std::optional<Bottleneck> b) {
  if (!b) return {};
  switch (*b) {
    case Bottleneck::SourceDisk: return "source-disk";
    case Bottleneck::SenderCpuHash:
    case Bottleneck::SenderCpuCompress:
    // The page gets one label for all three sender-CPU outcomes; the finer split exists only in
    // the enum.
    case Bottleneck::SenderCpuBoth: return "sender-cpu";
    case Bottleneck::Network: return "network";
    case Bottleneck::ReceiverCpu: return "receiver-cpu";
    case Bottleneck::DestDisk: return "dest-disk";
    case Bottleneck::ReceiverSide: return "receiver-side";
    case Bottleneck::SenderOrNetwork: return "sender-or-network";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator has no label.
  return {};
}

}  // namespace zorva::webd
