/*
 * Turns JSON response bodies into the typed records of the tag API. Each public reader passes a
 * callback to read_body, which runs the JSON reader and turns a parse error into a TagError; the
 * callbacks read objects through read_record, which matches fields by name and checks the required
 * ones. Nested records such as files in an offer reuse the same helpers through read_list.
 * read_profile_key goes further: it decodes a hex key and wipes the received text on each path
 * after a successful parse.
 */
#include <zorva/tag/records.hpp>

#include <zorva/core/json.hpp>
#include <zorva/tag/texts.hpp>

#include <initializer_list>
#include <span>

namespace zorva::tag {

namespace {

using json::Reader;

// An object record: `fields` by name, those whose bit is set in `required`
// must be present. Only the object form is read (the server sends nothing
// else).
void read_record(Reader& r, std::string_view name, std::initializer_list<std::string_view> fields,
                 unsigned required, const std::function<void(std::size_t, Reader&)>& on_field) {
  // Bit i of the mask belongs to entry i of the field list, and on_field gets that same index. The
  // list, the mask and the caller's switch therefore have to change together. For {"id", "seq",
  // "body", "dir", "ts"} the mask 0b101 requires "id" and "body".
  r.expect_object(name);
  // Presence is tracked here because a record's default values cannot show whether a field was
  // sent.
  std::vector<bool> seen(fields.size(), false);
  // The span refers to the braced list in the caller's argument, which lives until the call to
  // read_record ends.
  const std::span<const std::string_view> list(fields.begin(), fields.size());
  auto form = r.read_struct(name, list, [&](std::size_t i, Reader& v) {
    seen[i] = true;
    on_field(i, v);
  });
  // Runs after the whole object is read, so fields may arrive in any order. Optional ones that are
  // absent keep the record's defaults.
  for (std::size_t i = 0; i < list.size(); ++i)
    if ((required >> i & 1u) != 0 && !seen[i]) r.missing_field(form, name, list.size(), list[i]);
}

std::optional<std::string> read_optional_text(Reader& r) {
  // Null gives an empty optional, while an empty string is kept as a value; tag_profile has to
  // fold the two together itself.
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

std::vector<std::string> read_strings(Reader& r) {
  std::vector<std::string> out;
  r.read_seq([&](Reader& e) { out.push_back(e.read_string()); });
  return out;
}

// Takes a plain function for one element, so record readers can be passed by address and nested:
// offers hold a list of files. The order of the array is kept.
template <class T>
std::vector<T> read_list(Reader& r, T (*one)(Reader&)) {
  std::vector<T> out;
  r.read_seq([&](Reader& e) { out.push_back(one(e)); });
  return out;
}

// Callers name T explicitly, since it cannot be deduced from a lambda or function pointer through
// std::function.
template <class T>
TagResult<T> read_body(std::string_view body, const std::function<T(Reader&)>& read) {
  auto r = json::read_text<T>(body, read);
  if (!r) return unexpected(TagError::other(std::string(texts::kBadResponse) + r.error().text));
  return std::move(*r);
}

TagProfile tag_profile(Reader& r) {
  TagProfile p;
  read_record(r, "TagProfile", {"claimed", "tag", "hasKey", "enabled"}, 0b0001, [&](std::size_t i, Reader& v) {
    switch (i) {
      case 0: p.claimed = v.read_bool(); break;
      case 1:
        // The server writes "" for an account without a tag.
        p.tag = read_optional_text(v);
        // After this, an empty optional is the one sign of having no tag.
        if (p.tag && p.tag->empty()) p.tag.reset();
        break;
      case 2: p.has_key = v.read_bool(); break;
      case 3: p.enabled = v.read_bool(); break;
    }
  });
  return p;
}

OfferFile offer_file(Reader& r) {
  OfferFile f;
  read_record(r, "OfferFile", {"n", "s"}, 0b11, [&](std::size_t i, Reader& v) {
    if (i == 0) f.n = v.read_string();
    else f.s = v.read_u64();
  });
  return f;
}

IncomingOffer incoming_offer(Reader& r) {
  IncomingOffer o;
  // The mask 0b11 requires "id" and "from" only. The kept offers of this program are read by this
  // function too, so a renamed field has to change in write_offer as well.
  read_record(r, "IncomingOffer",
              {"id", "from", "fromKey", "files", "totalBytes", "isContact", "createdAt", "expiresAt"}, 0b11,
              [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: o.id = v.read_string(); break;
                  case 1: o.from = v.read_string(); break;
                  case 2: o.from_key = read_optional_text(v); break;
                  case 3: o.files = read_list(v, &offer_file); break;
                  case 4: o.total_bytes = v.read_u64(); break;
                  case 5: o.is_contact = v.read_bool(); break;
                  case 6: o.created_at = v.read_i64(); break;
                  case 7: o.expires_at = v.read_i64(); break;
                }
              });
  return o;
}

OutgoingOffer outgoing_offer(Reader& r) {
  OutgoingOffer o;
  read_record(r, "OutgoingOffer", {"id", "to", "totalBytes", "state", "room", "expiresAt"}, 0b11,
              [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: o.id = v.read_string(); break;
                  case 1: o.to = v.read_string(); break;
                  case 2: o.total_bytes = v.read_u64(); break;
                  case 3: o.state = v.read_string(); break;
                  case 4: o.room = read_optional_text(v); break;
                  case 5: o.expires_at = v.read_i64(); break;
                }
              });
  return o;
}

// Holds the state as raw text, so that a state this code does not know fails only its own contact
// in read_contacts and not the whole list.
ContactWire contact_wire(Reader& r) {
  ContactWire w;
  read_record(r, "Wire", {"tag", "state", "pubkey", "since", "online"}, 0b1, [&](std::size_t i, Reader& v) {
    switch (i) {
      case 0: w.tag = v.read_string(); break;
      case 1: w.state = v.read_string(); break;
      case 2: w.pubkey = read_optional_text(v); break;
      case 3: w.since = v.read_i64(); break;
      case 4: w.online = v.read_bool(); break;
    }
  });
  return w;
}

ChatMessage chat_message(Reader& r) {
  ChatMessage m;
  read_record(r, "ChatMessage", {"id", "seq", "body", "dir", "ts"}, 0b101, [&](std::size_t i, Reader& v) {
    switch (i) {
      case 0: m.id = v.read_string(); break;
      case 1: m.seq = v.read_i64(); break;
      case 2: m.body = v.read_string(); break;
      // Any text other than "out" counts as incoming; an unknown direction is no error.
      case 3: m.outgoing = v.read_string() == "out"; break;
      case 4: m.ts = v.read_i64(); break;
    }
  });
  return m;
}

// Gives 0 to 15, or -1 for any other character: 'b' and 'B' are both 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Accepts both the camel case and the underscore spelling of the pending states. The match is
// exact, so other letter case gives nullopt.
std::optional<ContactState> contact_state_from_text(std::string_view text) {
  if (text == "trusted") return ContactState::Trusted;
  if (text == "pendingOut" || text == "pending_out") return ContactState::PendingOut;
  if (text == "pendingIn" || text == "pending_in") return ContactState::PendingIn;
  return std::nullopt;
}

TagResult<TagProfile> read_tag_profile(std::string_view body) {
  return read_body<TagProfile>(body, &tag_profile);
}

TagResult<Availability> read_availability(std::string_view body) {
  return read_body<Availability>(body, [](Reader& r) {
    Availability a;
    read_record(r, "Availability", {"available", "suggestions"}, 0b1, [&](std::size_t i, Reader& v) {
      if (i == 0) a.available = v.read_bool();
      else a.suggestions = read_strings(v);
    });
    return a;
  });
}

// No field is required, so an object without "suggestions" gives an empty list and no error.
TagResult<std::vector<std::string>> read_suggestions(std::string_view body) {
  return read_body<std::vector<std::string>>(body, [](Reader& r) {
    std::vector<std::string> out;
    read_record(r, "Suggestions", {"suggestions"}, 0, [&](std::size_t, Reader& v) { out = read_strings(v); });
    return out;
  });
}

TagResult<bool> read_enabled(std::string_view body) {
  return read_body<bool>(body, [](Reader& r) {
    bool enabled = false;
    read_record(r, "E", {"enabled"}, 0b1, [&](std::size_t, Reader& v) { enabled = v.read_bool(); });
    return enabled;
  });
}

TagResult<ResolvedTag> read_resolved(std::string_view body) {
  return read_body<ResolvedTag>(body, [](Reader& r) {
    ResolvedTag t;
    read_record(r, "R", {"tag", "pubkey"}, 0b1, [&](std::size_t i, Reader& v) {
      if (i == 0) t.tag = v.read_string();
      else t.pubkey = read_optional_text(v);
    });
    return t;
  });
}

TagResult<std::vector<Contact>> read_contacts(std::string_view body) {
  // Two passes: the list is parsed in full first, and a malformed entry fails the call. Only then
  // are the states translated, and contacts with an unknown state are left out while the others
  // keep their order.
  auto wires = read_body<std::vector<ContactWire>>(body, [](Reader& r) { return read_list(r, &contact_wire); });
  if (!wires) return unexpected(std::move(wires).error());
  std::vector<Contact> out;
  for (auto& w : *wires)
    if (auto state = contact_state_from_text(w.state))
      out.push_back(Contact{std::move(w.tag), *state, std::move(w.pubkey), w.since, w.online});
  return out;
}

TagResult<Created> read_created(std::string_view body) {
  return read_body<Created>(body, [](Reader& r) {
    Created c;
    read_record(r, "Created", {"offerId", "expiresAt"}, 0b1, [&](std::size_t i, Reader& v) {
      if (i == 0) c.offer_id = v.read_string();
      else c.expires_at = v.read_i64();
    });
    return c;
  });
}

// Either list may be absent and is then empty. This lets the file of kept offers, which has only
// "incoming", go through the same reader.
TagResult<OfferLists> read_offer_lists(std::string_view body) {
  return read_body<OfferLists>(body, [](Reader& r) {
    OfferLists l;
    read_record(r, "Offers", {"incoming", "outgoing"}, 0, [&](std::size_t i, Reader& v) {
      if (i == 0) l.incoming = read_list(v, &incoming_offer);
      else l.outgoing = read_list(v, &outgoing_offer);
    });
    return l;
  });
}

TagResult<AcceptResult> read_accept_result(std::string_view body) {
  return read_body<AcceptResult>(body, [](Reader& r) {
    AcceptResult a;
    read_record(r, "AcceptResult", {"room", "senderOnline"}, 0b1, [&](std::size_t i, Reader& v) {
      if (i == 0) a.room = v.read_string();
      else a.sender_online = v.read_bool();
    });
    return a;
  });
}

TagResult<SentMessage> read_sent_message(std::string_view body) {
  return read_body<SentMessage>(body, [](Reader& r) {
    SentMessage m;
    read_record(r, "SentMessage", {"id", "ts"}, 0b1, [&](std::size_t i, Reader& v) {
      if (i == 0) m.id = v.read_string();
      else m.ts = v.read_i64();
    });
    return m;
  });
}

TagResult<std::vector<ChatMessage>> read_messages(std::string_view body) {
  return read_body<std::vector<ChatMessage>>(body, [](Reader& r) {
    std::vector<ChatMessage> out;
    read_record(r, "Messages", {"messages"}, 0, [&](std::size_t, Reader& v) { out = read_list(v, &chat_message); });
    return out;
  });
}

TagResult<ServerKey> read_profile_key(std::string_view body) {
  // Holds the key as received text, apart from ServerKey, so that it can be checked before any
  // byte is decoded and wiped afterwards.
  struct Raw {
    std::string key;
    std::uint32_t gen = 0;
  };
  auto raw = read_body<Raw>(body, [](Reader& r) {
    Raw k;
    read_record(r, "R", {"key", "gen"}, 0b11, [&](std::size_t i, Reader& v) {
      if (i == 0) k.key = v.read_string();
      else k.gen = v.read_u32();
    });
    return k;
  });
  if (!raw) return unexpected(std::move(raw).error());
  // A view into raw->key, not a copy, so the wipe may only come after the last use of hex.
  std::string_view hex = raw->key;
  while (!hex.empty() && is_space(hex.front())) hex.remove_prefix(1);
  while (!hex.empty() && is_space(hex.back())) hex.remove_suffix(1);
  std::string bytes;
  // All digits are checked before the length, so the decoding loop never meets -1. The position
  // counts from the trimmed text: " 0g" reports position 1.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_digit(hex[i]) < 0) {
      // The character itself is not repeated: it is part of a key text.
      core::secure_wipe(raw->key.data(), raw->key.size());
      return unexpected(
          TagError::other(std::string(texts::kBadProfileKeyEncoding) + "invalid digit at position " + std::to_string(i)));
    }
  }
  // An odd count has to be caught before the division, which would drop the last digit: 65 digits
  // would pass as 32 bytes.
  if (hex.size() % 2 != 0) {
    core::secure_wipe(raw->key.data(), raw->key.size());
    return unexpected(TagError::other(std::string(texts::kBadProfileKeyEncoding) + "odd number of digits"));
  }
  const std::size_t n = hex.size() / 2;
  // The bytes are written by index into a fixed-size key, so n has to equal its size exactly.
  if (n != core::SecretKey32::size()) {
    core::secure_wipe(raw->key.data(), raw->key.size());
    return unexpected(TagError::other(std::string(texts::kBadProfileKeyLength) + std::to_string(n) + ")"));
  }
  ServerKey out;
  // Two digits make one byte, the high half first: "4f" gives 4 << 4 | 15, which is 79.
  for (std::size_t i = 0; i < n; ++i)
    out.key.bytes[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  out.gen = raw->gen;
  // Comes after the loop because hex still reads from this buffer until then.
  core::secure_wipe(raw->key.data(), raw->key.size());
  return out;
}

}  // namespace zorva::tag
