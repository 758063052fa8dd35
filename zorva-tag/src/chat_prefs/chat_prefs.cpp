/*
 * Stores per-chat preferences in a JSON file in the user's directory and converts them between
 * three forms: the file text, a plain JSON value and the ChatPrefs map. Text and values coming in
 * both end in read_pref, so a record is judged by the same rules from either side. A change goes
 * through update_chat_prefs, which holds a file lock while it loads the stored map, lays the
 * caller's records over it and writes the result. Reading alone takes no lock.
 */
#include <zorva/tag/chat_prefs.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/file_lock.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/tag_name.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/tag/texts.hpp>

#include <algorithm>
#include <atomic>

namespace zorva::tag {

namespace fs = std::filesystem;

namespace {

// In milliseconds. Atomic, since set_chat_prefs_lock_timeout may run on one thread while
// update_chat_prefs reads it on another.
std::atomic<std::int64_t> g_lock_timeout_ms{5000};

// The position of a name here is the case number in read_pref's switch. Reordering or inserting
// names without changing the switch would read values into the wrong members.
constexpr std::string_view kFields[] = {"pinned",     "archived",      "muted",           "cleared_seq",
                                        "cleared_ts", "pinned_msg_id", "pinned_msg_body", "deleted"};

// One record; `member` names the member being read while it is read, so
// that a failure can say where it happened.
ChatPref read_pref(json::Reader& r, std::string_view* member = nullptr) {
  // Missing members are not checked for, so one that is absent from the record keeps ChatPref's
  // initial value.
  ChatPref p;
  r.read_struct("ChatPref", kFields, [&](std::size_t i, json::Reader& v) {
    if (member) *member = kFields[i];
    switch (i) {
      case 0: p.pinned = v.read_bool(); break;
      case 1: p.archived = v.read_bool(); break;
      case 2: p.muted = v.read_bool(); break;
      case 3: p.cleared_seq = v.read_i64(); break;
      case 4: p.cleared_ts = v.read_i64(); break;
      case 5: p.pinned_msg_id = v.read_string(); break;
      case 6: p.pinned_msg_body = v.read_string(); break;
      case 7: v.read_seq([&](json::Reader& e) { p.deleted.push_back(e.read_string()); }); break;
    }
    // Cleared once the member is read, so that a later failure outside any member is reported for
    // the record alone.
    if (member) *member = {};
  });
  return p;
}

ChatPrefs read_map(json::Reader& r) {
  ChatPrefs out;
  // Assignment lets a repeated key replace the record read before it.
  r.read_map([&](std::string key, json::Reader& v) { out[std::move(key)] = read_pref(v); });
  return out;
}

void write_pref(json::Writer& w, const ChatPref& p) {
  w.begin_object();
  w.key("pinned").boolean(p.pinned);
  w.key("archived").boolean(p.archived);
  w.key("muted").boolean(p.muted);
  w.key("cleared_seq").i64(p.cleared_seq);
  w.key("cleared_ts").i64(p.cleared_ts);
  w.key("pinned_msg_id").string(p.pinned_msg_id);
  w.key("pinned_msg_body").string(p.pinned_msg_body);
  w.key("deleted").begin_array();
  for (const auto& id : p.deleted) w.string(id);
  w.end_array();
  w.end_object();
}

}  // namespace

// Expects the form {"version":1,"chats":{...}}. The version must be there and fit a u32, but its
// value is not compared with anything; without "chats" the result is an empty map.
Result<ChatPrefs> read_chat_prefs_file(std::string_view text) {
  return json::read_text<ChatPrefs>(text, [](json::Reader& r) {
    static constexpr std::string_view kTop[] = {"version", "chats"};
    ChatPrefs chats;
    bool version = false;
    auto form = r.read_struct("PrefsFile", kTop, [&](std::size_t i, json::Reader& v) {
      if (i == 0) {
        (void)v.read_u32();
        version = true;
      } else {
        chats = read_map(v);
      }
    });
    if (!version) r.missing_field(form, "PrefsFile", 2, "version");
    return chats;
  });
}

// Takes the bare map of chats, without the version wrapper of the file. The first bad record fails
// the whole call, and no partial map is returned.
Result<ChatPrefs> read_chat_prefs_value(const nlohmann::json& chats) {
  if (!chats.is_object())
    return fail("invalid type: " + json::unexpected_text(chats) + ", expected a map");
  ChatPrefs out;
  for (const auto& [key, value] : chats.items()) {
    std::string_view member;
    auto pref = json::read_from_value<ChatPref>(value, [&](json::Reader& r) { return read_pref(r, &member); });
    if (!pref) {
      // A wrong "muted" in the chat "ann" is reported as "ann.muted: ..."; a record that is wrong
      // as a whole gives "ann: ...".
      std::string where = key;
      if (!member.empty()) where += "." + std::string(member);
      return fail(where + ": " + pref.error().text);
    }
    out[key] = std::move(*pref);
  }
  return out;
}

std::string write_chat_prefs_file(const ChatPrefs& prefs) {
  // Sorting by key makes equal preferences give equal text, whatever order the map iterates in.
  // The pointers stay valid because the map is not changed meanwhile.
  std::vector<const ChatPrefs::value_type*> order;
  for (const auto& e : prefs) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("version").u64(1);
  w.key("chats").begin_object();
  for (const auto* e : order) {
    w.key(e->first);
    write_pref(w, e->second);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

nlohmann::json chat_prefs_to_json(const ChatPrefs& prefs) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [peer, p] : prefs)
    out[peer] = nlohmann::json{{"pinned", p.pinned},
                               {"archived", p.archived},
                               {"muted", p.muted},
                               {"cleared_seq", p.cleared_seq},
                               {"cleared_ts", p.cleared_ts},
                               {"pinned_msg_id", p.pinned_msg_id},
                               {"pinned_msg_body", p.pinned_msg_body},
                               {"deleted", p.deleted}};
  return out;
}

// A record is replaced whole, not member by member, so the overlay must carry the values that are
// to be kept. A key that does not normalize as a tag is used as it stands.
void overlay_chat_prefs(ChatPrefs& stored, const ChatPrefs& overlay) {
  for (const auto& [key, pref] : overlay) {
    auto normal = core::normalize_tag(key);
    stored[normal ? *normal : key] = pref;
  }
}

std::optional<fs::path> chat_prefs_path() {
  auto dir = core::user_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(texts::kChatPrefsFile);
}

ChatPrefs load_chat_prefs() {
  auto path = chat_prefs_path();
  if (!path) return {};
  auto bytes = core::read_protected(*path);
  if (!bytes || !*bytes) return {};
  auto prefs = read_chat_prefs_file(**bytes);
  return prefs ? std::move(*prefs) : ChatPrefs{};
}

Result<ChatPrefs> update_chat_prefs(const ChatPrefs& overlay) {
  auto path = chat_prefs_path();
  if (!path) return fail(std::string(texts::kNoConfigDirectory));
  (void)core::make_private_dirs(path->parent_path());
  // The lock is a file of its own, "chat_prefs.json.lock", because the rename puts a new file in
  // the place of the preferences file.
  fs::path lock_path = *path;
  lock_path += texts::kChatPrefsLockSuffix;
  // Held from the read to the rename: a writer that waits for it reads what
  // this one wrote (re-reading before the rename alone would still lose a
  // change written in between).
  auto lock = core::lock_file(lock_path, std::chrono::milliseconds(g_lock_timeout_ms.load()));
  if (!lock) return fail(std::string(texts::kChatPrefsLock) + lock.error().text);
  ChatPrefs merged = load_chat_prefs();
  overlay_chat_prefs(merged, overlay);
  auto written = core::write_protected(*path, write_chat_prefs_file(merged));
  if (!written) return fail(written.error().text());
  // The map as written, which includes stored chats that the overlay did not name.
  return merged;
}

void set_chat_prefs_lock_timeout(std::chrono::milliseconds timeout) { g_lock_timeout_ms.store(timeout.count()); }

}  // namespace zorva::tag
