// Row schema of the diagnostics ledger: encoding, reading back, and the
// transfer row built from a finished transfer.
#include "ledger/ledger_internal.hpp"

#include <cmath>
#include <limits>

namespace zorva::agent {
namespace {

constexpr std::uint64_t kStageMinNs = 50'000'001;
constexpr std::uint64_t kStageMinBytes = 8'388'609;

void write_rung(json::Writer& w, const RungOutcome& o) {
  w.begin_object();
  if (!o.rung.empty()) w.key("rung").string(o.rung);
  if (o.ms != 0) w.key("ms").u64(o.ms);
  if (!o.err.empty()) w.key("err").string(o.err);
  w.end_object();
}

void opt_f64(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.key(key).f64(*v);
}

void write_connect(json::Writer& w, const ConnectRow& r) {
  w.key("kind").string("connect");
  w.key("ts").u64(r.ts);
  w.key("role").string(r.role);
  w.key("transport").string(r.transport);
  w.key("relayed").boolean(r.relayed);
  w.key("turn").boolean(r.turn);
  w.key("multiconnect").boolean(r.multiconnect);
  w.key("subflows").u64(r.subflows);
  if (!r.rungs.empty()) {
    w.key("rungs").begin_array();
    for (const auto& o : r.rungs) write_rung(w, o);
    w.end_array();
  }
  w.key("net").string(r.net);
}

void write_transfer(json::Writer& w, const TransferRow& r) {
  w.key("kind").string("transfer");
  w.key("ts").u64(r.ts);
  w.key("role").string(r.role);
  w.key("transport").string(r.transport);
  w.key("relayed").boolean(r.relayed);
  w.key("turn").boolean(r.turn);
  w.key("relay_limited").boolean(r.relay_limited);
  w.key("multiconnect").boolean(r.multiconnect);
  w.key("subflows").u64(r.subflows);
  w.key("chunk_size").i64(r.chunk_size);
  w.key("streams").i64(r.streams);
  w.key("wall_ms").u64(r.wall_ms);
  w.key("bytes").u64(r.bytes);
  w.key("achieved_bps").f64(r.achieved_bps);
  opt_f64(w, "read_bps", r.read_bps);
  opt_f64(w, "hash_bps", r.hash_bps);
  opt_f64(w, "codec_bps", r.codec_bps);
  opt_f64(w, "net_bps", r.net_bps);
  opt_f64(w, "verify_bps", r.verify_bps);
  opt_f64(w, "write_bps", r.write_bps);
  if (r.bottleneck) w.key("bottleneck").string(*r.bottleneck);
  if (!r.links.empty()) {
    w.key("links").begin_array();
    for (const auto& l : r.links) {
      w.begin_object();
      w.key("index").u64(l.index);
      w.key("bytes").u64(l.bytes);
      opt_f64(w, "bps", l.bps);
      w.end_object();
    }
    w.end_array();
  }
  if (r.hw) {
    w.key("hw").begin_object();
    w.key("disk_read_bps").f64(r.hw->disk_read_bps);
    w.key("disk_write_bps").f64(r.hw->disk_write_bps);
    w.key("hash_bps").f64(r.hw->hash_bps);
    w.key("crypto_bps").f64(r.hw->crypto_bps);
    opt_f64(w, "crypto_chacha_bps", r.hw->crypto_chacha_bps);
    w.end_object();
  }
  w.key("net").string(r.net);
}

// A float written by the ledger: a number, or null for one that was not finite.
double read_rate(json::Reader& r) {
  if (r.read_null()) return std::numeric_limits<double>::quiet_NaN();
  return r.read_f64();
}

template <class T>
void require(json::Reader& r, const json::StructForm& form, std::string_view name, std::size_t n,
             const std::optional<T>& v, std::string_view field) {
  if (!v) r.missing_field(form, name, n, field);
}

ConnectRow read_connect(json::Reader& r) {
  ConnectRow row;
  std::optional<bool> relayed, turn, multi;
  std::optional<std::uint64_t> ts, subflows;
  std::optional<std::string> role, transport, net;
  static constexpr std::string_view kFields[] = {"ts",           "role",     "transport", "relayed", "turn",
                                                 "multiconnect", "subflows", "rungs",     "net"};
  auto form = r.read_struct("ConnectRow", kFields, [&](std::size_t f, json::Reader& r) {
    switch (f) {
      case 0: ts = r.read_u64(); break;
      case 1: role = r.read_string(); break;
      case 2: transport = r.read_string(); break;
      case 3: relayed = r.read_bool(); break;
      case 4: turn = r.read_bool(); break;
      case 5: multi = r.read_bool(); break;
      case 6: subflows = r.read_u64(); break;
      case 7:
        r.read_seq([&](json::Reader& r) { row.rungs.push_back(signal::read_rung_outcome(r)); });
        break;
      case 8: net = r.read_string(); break;
    }
  });
  constexpr std::string_view n = "ConnectRow";
  require(r, form, n, 9, ts, "ts");
  require(r, form, n, 9, role, "role");
  require(r, form, n, 9, transport, "transport");
  require(r, form, n, 9, relayed, "relayed");
  require(r, form, n, 9, turn, "turn");
  require(r, form, n, 9, multi, "multiconnect");
  require(r, form, n, 9, subflows, "subflows");
  require(r, form, n, 9, net, "net");
  row.ts = *ts;
  row.role = *role;
  row.transport = *transport;
  row.relayed = *relayed;
  row.turn = *turn;
  row.multiconnect = *multi;
  row.subflows = static_cast<std::uint32_t>(std::min<std::uint64_t>(*subflows, UINT32_MAX));
  row.net = *net;
  return row;
}

LinkRow read_link(json::Reader& r) {
  LinkRow l;
  std::optional<std::uint64_t> index, bytes;
  auto form = r.read_struct("LinkRow", {"index", "bytes", "bps"}, [&](std::size_t f, json::Reader& r) {
    switch (f) {
      case 0: index = r.read_u64(); break;
      case 1: bytes = r.read_u64(); break;
      case 2: l.bps = read_rate(r); break;
    }
  });
  require(r, form, "LinkRow", 3, index, "index");
  require(r, form, "LinkRow", 3, bytes, "bytes");
  l.index = *index;
  l.bytes = *bytes;
  return l;
}

HwCeilings read_hw(json::Reader& r) {
  HwCeilings h;
  std::optional<double> dr, dw, hs, cr;
  auto form = r.read_struct("HwCeilings", {"disk_read_bps", "disk_write_bps", "hash_bps", "crypto_bps",
                                           "crypto_chacha_bps"},
                            [&](std::size_t f, json::Reader& r) {
                              switch (f) {
                                case 0: dr = read_rate(r); break;
                                case 1: dw = read_rate(r); break;
                                case 2: hs = read_rate(r); break;
                                case 3: cr = read_rate(r); break;
                                case 4: h.crypto_chacha_bps = read_rate(r); break;
                              }
                            });
  constexpr std::string_view n = "HwCeilings";
  require(r, form, n, 5, dr, "disk_read_bps");
  require(r, form, n, 5, dw, "disk_write_bps");
  require(r, form, n, 5, hs, "hash_bps");
  require(r, form, n, 5, cr, "crypto_bps");
  h.disk_read_bps = *dr;
  h.disk_write_bps = *dw;
  h.hash_bps = *hs;
  h.crypto_bps = *cr;
  return h;
}

TransferRow read_transfer(json::Reader& r) {
  TransferRow row;
  std::optional<std::uint64_t> ts, subflows, wall, bytes;
  std::optional<std::int64_t> chunk, streams;
  std::optional<std::string> role, transport, net;
  std::optional<bool> relayed, turn, limited, multi;
  std::optional<double> achieved;
  static constexpr std::string_view kFields[] = {
      "ts",        "role",       "transport", "relayed",      "turn",     "relay_limited", "multiconnect", "subflows",
      "chunk_size", "streams",   "wall_ms",   "bytes",        "achieved_bps", "read_bps",  "hash_bps",     "codec_bps",
      "net_bps",   "verify_bps", "write_bps", "bottleneck",   "links",    "hw",            "net"};
  auto form = r.read_struct("TransferRow", kFields, [&](std::size_t f, json::Reader& r) {
    switch (f) {
      case 0: ts = r.read_u64(); break;
      case 1: role = r.read_string(); break;
      case 2: transport = r.read_string(); break;
      case 3: relayed = r.read_bool(); break;
      case 4: turn = r.read_bool(); break;
      case 5: limited = r.read_bool(); break;
      case 6: multi = r.read_bool(); break;
      case 7: subflows = r.read_u64(); break;
      case 8: chunk = r.read_i64(); break;
      case 9: streams = r.read_i64(); break;
      case 10: wall = r.read_u64(); break;
      case 11: bytes = r.read_u64(); break;
      case 12: achieved = read_rate(r); break;
      case 13: row.read_bps = read_rate(r); break;
      case 14: row.hash_bps = read_rate(r); break;
      case 15: row.codec_bps = read_rate(r); break;
      case 16: row.net_bps = read_rate(r); break;
      case 17: row.verify_bps = read_rate(r); break;
      case 18: row.write_bps = read_rate(r); break;
      case 19:
        if (!r.read_null()) row.bottleneck = r.read_string();
        break;
      case 20:
        r.read_seq([&](json::Reader& r) { row.links.push_back(read_link(r)); });
        break;
      case 21:
        if (!r.read_null()) row.hw = read_hw(r);
        break;
      case 22: net = r.read_string(); break;
    }
  });
  constexpr std::string_view n = "TransferRow";
  require(r, form, n, 23, ts, "ts");
  require(r, form, n, 23, role, "role");
  require(r, form, n, 23, transport, "transport");
  require(r, form, n, 23, relayed, "relayed");
  require(r, form, n, 23, turn, "turn");
  require(r, form, n, 23, limited, "relay_limited");
  require(r, form, n, 23, multi, "multiconnect");
  require(r, form, n, 23, subflows, "subflows");
  require(r, form, n, 23, chunk, "chunk_size");
  require(r, form, n, 23, streams, "streams");
  require(r, form, n, 23, wall, "wall_ms");
  require(r, form, n, 23, bytes, "bytes");
  require(r, form, n, 23, achieved, "achieved_bps");
  require(r, form, n, 23, net, "net");
  row.ts = *ts;
  row.role = *role;
  row.transport = *transport;
  row.relayed = *relayed;
  row.turn = *turn;
  row.relay_limited = *limited;
  row.multiconnect = *multi;
  row.subflows = *subflows;
  row.chunk_size = *chunk;
  row.streams = *streams;
  row.wall_ms = *wall;
  row.bytes = *bytes;
  row.achieved_bps = *achieved;
  row.net = *net;
  return row;
}

std::optional<double> stage_rate(std::uint64_t bytes, std::uint64_t ns) {
  if (ns < kStageMinNs || bytes < kStageMinBytes) return std::nullopt;
  return static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
}

std::uint64_t wall_ms_of(double seconds) {
  double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<std::string_view> bottleneck_ledger_label(Bottleneck b) {
  switch (b) {
    case Bottleneck::SourceDisk: return "source-disk";
    case Bottleneck::SenderCpuHash:
    case Bottleneck::SenderCpuCompress:
    case Bottleneck::SenderCpuBoth: return "sender-cpu";
    case Bottleneck::Network: return "network";
    case Bottleneck::ReceiverCpu: return "receiver-cpu";
    case Bottleneck::DestDisk: return "dest-disk";
    case Bottleneck::ReceiverSide: return "receiver-side";
    case Bottleneck::SenderOrNetwork: return "sender-or-network";
    case Bottleneck::Unknown: break;
  }
  return std::nullopt;
}


namespace ledger {
void write_row(json::Writer& w, const Row& row) {
  w.begin_object();
  if (const auto* c = row.connect())
    write_connect(w, *c);
  else if (const auto* t = row.transfer())
    write_transfer(w, *t);
  w.end_object();
}

Row read_row(json::Reader& r) {
  // A first pass finds `kind` wherever it stands (a second one refuses the
  // row); the record is then read from the same object, where `kind` is a
  // key it does not have and so is skipped, and a repeated key of the record
  // (nested ones included) is refused.
  json::Reader probe = r;
  if (probe.peek() != '{') {
    json::Value v = probe.read_value();
    r.invalid_value(json::unexpected_text(v), "internally tagged enum Row");
  }
  std::optional<std::string> kind;
  probe.read_map([&](std::string key, json::Reader& m) {
    if (key != "kind") {
      m.skip_value();
      return;
    }
    if (kind) m.fail("duplicate field `kind`");
    if (m.peek() != '"') {
      json::Value v = m.read_value();
      m.invalid_value(json::unexpected_text(v), "a string");
    }
    kind = m.read_string();
  });
  if (!kind) probe.fail("missing field `kind`");
  if (*kind != "connect" && *kind != "transfer")
    probe.fail("unknown variant `" + *kind + "`, expected `connect` or `transfer`");
  if (*kind == "connect") return Row(read_connect(r));
  return Row(read_transfer(r));
}

}  // namespace ledger

std::string encode_row(const Row& row) {
  json::Writer w;
  ledger::write_row(w, row);
  return w.take();
}

Result<Row> decode_row(std::string_view text) { return json::read_text<Row>(text, ledger::read_row); }

TransferRow make_transfer_row(const PeerLink& link, const StageCounters& s, const TransferSummary& summary,
                              std::uint64_t ts, std::optional<HwCeilings> hw, std::string net) {
  TransferRow row;
  row.ts = ts;
  row.role = link.role ? "receiver" : "sender";
  row.transport = transport_label(link);
  row.relayed = link.relayed;
  row.turn = link.turn;
  row.relay_limited = link.relay_throttled && link.relay_throttled->load();
  row.multiconnect = link.multiconnect;
  transport::LinkCounts counts;
  std::size_t subflows = 1;
  if (link.transport) {
    counts = link.transport->link_counters();
    subflows = std::max<std::size_t>(link.transport->subflow_count(), 1);
  }
  row.subflows = subflows;
  row.chunk_size = static_cast<std::int64_t>(summary.chunk_size);
  row.streams = static_cast<std::int64_t>(summary.streams);
  row.bytes = summary.bytes;
  row.achieved_bps = summary.seconds > 0 ? static_cast<double>(summary.bytes) / summary.seconds : 0.0;
  row.wall_ms = wall_ms_of(summary.seconds);
  row.read_bps = stage_rate(s.read_bytes, s.read_ns);
  row.hash_bps = stage_rate(s.read_bytes, s.hash_ns);
  row.codec_bps = stage_rate(s.compress_bytes, s.compress_ns);
  row.net_bps = stage_rate(s.net_bytes, s.net_ns);
  row.verify_bps = stage_rate(s.recv_bytes, s.verify_ns);
  row.write_bps = stage_rate(s.recv_bytes, s.write_ns);
  if (auto label = bottleneck_ledger_label(summary.bottleneck)) row.bottleneck = std::string(*label);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    LinkRow l;
    l.index = i;
    l.bytes = counts[i].second;
    if (i < summary.link_rates.size() && summary.link_rates[i] > 0.0) l.bps = summary.link_rates[i];
    row.links.push_back(l);
  }
  row.hw = std::move(hw);
  row.net = std::move(net);
  return row;
}

}  // namespace zorva::agent
