/*
 * Converts tag events between JSON payloads and TagEvent structs. Reading hands each field to a
 * callback by its index in a list of names, and flags note whether the required fields came.
 * Writing builds the object key by key and leaves out fields at their default, so a field that was
 * absent and one sent as zero or empty look the same afterwards. A payload that is absent or fails
 * to read gives nullopt, without the reason.
 */
#include <zorva/signal/tag_event.hpp>

namespace zorva::signal {

namespace {
TagFile read_tag_file(json::Reader& r) {
  TagFile f;
  bool n = false, s = false;
  // The index k is the position in the name list, so the list and the branches must change
  // together.
  auto form = r.read_struct("TagFile", {"n", "s"}, [&](std::size_t k, json::Reader& r) {
    if (k == 0) {
      f.n = r.read_string();
      n = true;
    } else {
      f.s = r.read_u64();
      s = true;
    }
  });
  // The flags record presence, not content: an empty n or an s of 0 passes if the key was there.
  if (!n) r.missing_field(form, "TagFile", 2, "n");
  if (!s) r.missing_field(form, "TagFile", 2, "s");
  return f;
}

std::vector<TagFile> read_tag_files(json::Reader& r) {
  std::vector<TagFile> out;
  r.read_seq([&](json::Reader& r) { out.push_back(read_tag_file(r)); });
  return out;
}
}  // namespace

Result<std::vector<TagFile>> parse_tag_files(const json::Value& v) {
  return json::read_from_value<std::vector<TagFile>>(v, read_tag_files);
}

std::optional<TagEvent> parse_tag_event(const Envelope& e) {
  if (!e.payload) return std::nullopt;
  auto r = json::read_from_value<TagEvent>(*e.payload, [](json::Reader& r) {
    TagEvent ev;
    bool kind = false;
    auto form = r.read_struct(
        "TagEvent",
        {"kind", "id", "from", "files", "totalBytes", "key", "room", "expiresAt", "body", "ts", "replay"},
        [&](std::size_t f, json::Reader& r) {
          switch (f) {
            case 0: ev.kind = r.read_string(); kind = true; break;
            case 1: ev.id = r.read_string(); break;
            case 2: ev.from = r.read_string(); break;
            case 3: ev.files = read_tag_files(r); break;
            case 4: ev.total_bytes = r.read_u64(); break;
            case 5: ev.key = r.read_string(); break;
            case 6: ev.room = r.read_string(); break;
            case 7: ev.expires_at = r.read_i64(); break;
            case 8: ev.body = r.read_string(); break;
            case 9: ev.ts = r.read_i64(); break;
            case 10: ev.replay = r.read_bool(); break;
          }
        });
    if (!kind) r.missing_field(form, "TagEvent", 11, "kind");
    return ev;
  });
  if (!r) return std::nullopt;
  return std::move(*r);
}

json::Value tag_event_to_value(const TagEvent& ev) {
  // The kind is written even when empty, because parse_tag_event rejects a payload without that
  // key.
  json::Value v{{"kind", ev.kind}};
  if (!ev.id.empty()) v["id"] = ev.id;
  if (!ev.from.empty()) v["from"] = ev.from;
  if (!ev.key.empty()) v["key"] = ev.key;
  if (!ev.room.empty()) v["room"] = ev.room;
  if (!ev.body.empty()) v["body"] = ev.body;
  if (!ev.files.empty()) {
    json::Value files = json::Value::array();
    for (const auto& f : ev.files) files.push_back(json::Value{{"n", f.n}, {"s", f.s}});
    v["files"] = std::move(files);
  }
  // The total is capped at the largest signed 64-bit value: 2^63 is written as
  // 9223372036854775807, and 3 stays 3.
  std::uint64_t total = std::min<std::uint64_t>(ev.total_bytes, INT64_MAX);
  if (total != 0) v["totalBytes"] = total;
  if (ev.expires_at != 0) v["expiresAt"] = ev.expires_at;
  if (ev.ts != 0) v["ts"] = ev.ts;
  if (ev.replay) v["replay"] = true;
  return v;
}

Envelope tag_event_envelope(const TagEvent& ev) {
  Envelope e;
  e.type = EnvelopeKind::TagEvent;
  e.payload = tag_event_to_value(ev);
  return e;
}

}  // namespace zorva::signal
