// Live events of the tag service pushed by the hub to subscribed connections.
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/envelope.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva::signal {

struct TagFile {
  std::string n;
  std::uint64_t s = 0;
  friend bool operator==(const TagFile&, const TagFile&) = default;
};

struct TagEvent {
  std::string kind;  // free text: "offer", "offerAccepted", "message", ...
  std::string id;
  std::string from;
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
  std::string key;
  std::string room;
  std::int64_t expires_at = 0;
  std::string body;
  std::int64_t ts = 0;
  bool replay = false;
  friend bool operator==(const TagEvent&, const TagEvent&) = default;
};

// The event of a tagEvent envelope; nothing when it has no payload or the
// payload does not read.
std::optional<TagEvent> parse_tag_event(const Envelope& e);
Result<std::vector<TagFile>> parse_tag_files(const json::Value& v);

// The hub's payload: empty fields left out, totalBytes capped at the largest
// signed 64-bit value.
json::Value tag_event_to_value(const TagEvent& ev);
// A whole tagEvent envelope (empty code, no role).
Envelope tag_event_envelope(const TagEvent& ev);

}  // namespace zorva::signal
