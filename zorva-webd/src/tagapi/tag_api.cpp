// The tag routes of the account's own tag, the name lookups, the contacts and
// the pins: each builds a tag client for its request, makes one call to the
// tag service and reshapes the answer.
#include <zorva/core/identity.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/tag_name.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/webd/tag_texts.hpp>

#include "http/net_failure_parts.hpp"
#include "main/handlers.hpp"
#include "main/local_access.hpp"
#include "tagapi/tag_api.hpp"
#include "tagapi/tag_replies.hpp"
#include "tagapi/tag_state.hpp"
#include "tagapi/tag_task.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

// An absent value becomes an explicit JSON null, so the key stays in the reply and the page can
// tell "none" from text.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The switch has no default on purpose of the reader: a compiler that warns about unhandled
// enumerators then points here when a state is added.
std::string_view contact_state_text(tag::ContactState s) {
  switch (s) {
    case tag::ContactState::Trusted:
      return "trusted";
    case tag::ContactState::PendingOut:
      return "pendingOut";
    case tag::ContactState::PendingIn:
      return "pendingIn";
  }
  return "trusted";
}

// The identity public key, read on the blocking pool.
rt::Awaitable<Result<std::string>> identity_key() {
  // An exception from the pool job surfaces at the co_await and is turned into a failed Result, so
  // callers test one thing whether the key read threw or returned an error.
  try {
    co_return co_await rt::run_blocking([] { return core::identity_public_key(); });
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  }
}

}  // namespace

// Answers from the state kept in memory and the settings file, without asking the tag service, so
// it also works while the service cannot be reached. The settings are read before the lock is
// taken, because t.m must not be held across a co_await.
Reply tag_me(DaemonState st, Request&) {
  const auto settings = co_await rt::run_blocking([] { return core::load_settings(); });
  json out = json::object();
  {
    auto& t = *st.tag;
    // One lock spans the whole group of reads, so the reply is a single consistent picture:
    // "claimed", "tag" and "enabled" cannot come from two different moments.
    std::lock_guard lk(t.m);
    out["ok"] = true;
    out["signedIn"] = t.account.has_value();
    out["supported"] = !t.unsupported;
    out["loaded"] = t.loaded;
    out["claimed"] = t.claimed;
    out["tag"] = or_null(t.tag);
    out["enabled"] = t.enabled;
    // "enabled" above is the tag's switch as the service last gave it; this one is the daemon's
    // own, from the settings file. A file that does not state it counts as on.
    out["localEnabled"] = settings.tag_enabled.value_or(true);
    out["hasKey"] = t.has_key;
    out["identityReady"] = t.identity_ready;
    out["inboxUp"] = t.inbox_up;
    // While the profile is not known: whom the daemon waits for, or why the
    // last fetch failed; a server's words when it refused the service.
    out["fetching"] = t.fetching;
    out["loadError"] = or_null(t.load_error);
    if (t.load_error) add_net_failure(out, t.load_net, t.load_server, "loadError");
    out["unsupportedText"] = t.unsupported_text;
    out["inboxError"] = t.inbox_error;
    // The client is built only to learn its base address for the label; nothing is sent.
    out["server"] = core::server_label(tag::new_tag_client(st.signal_url).base());
    // "chatCapable" has three values. Capabilities not known yet give null, a known list without
    // the chat capability (an empty one too) gives false, and a list that holds it gives true.
    if (t.server_caps) {
      out["serverCaps"] = *t.server_caps;
      bool chat = false;
      for (const auto& c : *t.server_caps) chat = chat || c == texts::kChatCapability;
      out["chatCapable"] = chat;
    } else {
      out["serverCaps"] = nullptr;
      out["chatCapable"] = nullptr;
    }
  }
  co_return Response::json(200, out).header("cache-control", "no-store");
}

// Only gives the signal and does not wait for the fetch; its outcome shows in a later tag_me.
// Calls made before the task waits again merge into one wake, since the signal's channel holds a
// single entry.
Reply tag_retry(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // The background task asks the tag service again now.
  st.tag->wake.notify();
  co_return Response::json(200, json{{"ok", true}});
}

// Reading *req.json relies on the route being mounted with a body shape, which guarantees a parsed
// object with a text "tag". The cheap refusals come first: CSRF, then the form of the tag, then
// the local key, and only then the service call.
Reply tag_claim(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto wanted = core::normalize_tag(text_of(*req.json, "tag"));
  if (!wanted) co_return tag_error_reply(wanted.error().text);
  // The key is read before the claim because the claim sends it along; a key that cannot be read
  // ends the request with nothing claimed.
  auto key = co_await identity_key();
  if (!key) co_return tag_error_reply(std::string(texts::kIdentityKey) + key.error().text);
  auto profile = co_await tag::claim_tag(tag::new_tag_client(st.signal_url), *wanted, *key);
  if (!profile) co_return tag_reply(profile.error());
  {
    // The fields change together under the lock, which is released at the end of the block, before
    // the next co_await. The claim carried the key, so has_key and key_registered are set here
    // without a separate publish.
    std::lock_guard lk(st.tag->m);
    st.tag->loaded = true;
    st.tag->unsupported = false;
    st.tag->claimed = true;
    // The service's spelling of the tag wins; the normalised request stands in when the profile
    // names none.
    st.tag->tag = profile->tag ? *profile->tag : *wanted;
    st.tag->enabled = profile->enabled;
    st.tag->has_key = true;
    st.tag->key_registered = true;
  }
  // Runs after the block above, so key_registered is already set and the lock is free when it
  // starts.
  co_await ensure_identity_ready(st);
  st.tag->wake.notify();
  co_return Response::json(200, json{{"ok", true}, {"tag", or_null(profile->tag)}, {"enabled", profile->enabled}});
}

// Changes two switches in a fixed order: the daemon's own in the settings file, then the tag's at
// the service. If the service call fails, the local steps have already run: with "enabled" false
// the inbox is stopped, and the reply is still the service's error.
Reply tag_settings(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const bool enabled = flag_of(*req.json, "enabled");
  // Switching off stops the inbox at once, ahead of the file write and the network call. Switching
  // on starts nothing here; the wake further down leaves that to the background task.
  if (!enabled) stop_tag_task(*st.tag);
  {
    // The permit makes the read, change and write of the settings file one step against other
    // holders of this lock. It is released at the end of the block, so the network call does not
    // hold up other writers.
    auto permit = co_await settings_write_lock().acquire();
    co_await rt::run_blocking([enabled] {
      // Only an existing, readable settings file is changed; failures are
      // not reported (the reply states the requested switch).
      (void)core::update_settings(
          [enabled](const core::AppSettings& current, bool) -> Result<core::AppSettings> {
            // Starts from a copy of the current settings, so every setting but this one is written
            // back as it was read.
            core::AppSettings s = current;
            s.tag_enabled = enabled;
            return s;
          },
          true);
    });
  }
  auto answer = co_await tag::set_tag_enabled(tag::new_tag_client(st.signal_url), enabled);
  // Wakes the task before looking at the answer, because the local switch may have changed even
  // when the service refused.
  st.tag->wake.notify();
  if (!answer) co_return tag_reply(answer.error());
  {
    std::lock_guard lk(st.tag->m);
    // Stores what the service reports, not what was asked for; the reply keeps the two apart as
    // "enabled" and "localEnabled".
    st.tag->enabled = *answer;
  }
  co_return Response::json(200, json{{"ok", true}, {"enabled", *answer}, {"localEnabled", enabled}});
}

// Publishes the identity key without claiming: only the two key fields change, while the tag,
// "claimed" and "enabled" stay as they are.
Reply tag_key(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto key = co_await identity_key();
  if (!key) co_return tag_error_reply(std::string(texts::kIdentityKey) + key.error().text);
  auto done = co_await tag::publish_tag_key(tag::new_tag_client(st.signal_url), *key);
  if (!done) co_return tag_reply(done.error());
  {
    std::lock_guard lk(st.tag->m);
    st.tag->has_key = true;
    st.tag->key_registered = true;
  }
  co_await ensure_identity_ready(st);
  co_return Response::json(200, json{{"ok", true}});
}

Reply tag_suggest(DaemonState st, Request& req) {
  std::optional<std::string> base;
  if (auto it = req.query_fields.find("base"); it != req.query_fields.end()) {
    // Copies the trimmed text out of the request. A base of " ann " is sent as "ann"; one of
    // blanks only leaves `base` unset, just as if the parameter were missing.
    std::string trimmed(core::trim_unicode_whitespace(it->second));
    if (!trimmed.empty()) base = std::move(trimmed);
  }
  auto got = co_await tag::suggest_tags(tag::new_tag_client(st.signal_url), std::move(base));
  if (!got) co_return tag_reply(got.error());
  co_return Response::json(200, json{{"ok", true}, {"suggestions", *got}});
}

Reply tag_check(DaemonState st, Request& req) {
  std::string asked;
  // A missing parameter goes on as empty text, so normalize_tag decides the answer for it as for
  // any other input.
  if (auto it = req.query_fields.find("tag"); it != req.query_fields.end()) asked = it->second;
  auto normal = core::normalize_tag(asked);
  if (!normal) co_return tag_error_reply(normal.error().text);
  auto got = co_await tag::check_tag(tag::new_tag_client(st.signal_url), *normal);
  if (!got) co_return tag_reply(got.error());
  // Returns the normalised tag, so the page can show the exact form the availability refers to.
  co_return Response::json(
      200, json{{"ok", true}, {"tag", *normal}, {"available", got->available}, {"suggestions", got->suggestions}});
}

Reply tag_resolve(DaemonState st, Request& req) {
  auto normal = core::normalize_tag(req.params["tag"]);
  if (!normal) co_return tag_error_reply(normal.error().text);
  auto got = co_await tag::resolve_tag(tag::new_tag_client(st.signal_url), *normal);
  if (!got) co_return tag_reply(got.error());
  // Looks the pin up under the tag the service answered with, not the one asked for. Capturing by
  // reference works because the co_await keeps `got` alive in this coroutine until the job is
  // done. The lookup creates no pin.
  const auto pin = co_await rt::run_blocking([&] { return tag::get_pin(got->tag); });
  co_return Response::json(200, json{{"ok", true},
                                     {"tag", got->tag},
                                     {"pubkey", or_null(got->pubkey)},
                                     {"pinned", pin.has_value()},
                                     {"verified", pin && pin->verified}});
}

Reply tag_contacts(DaemonState st, Request&) {
  auto got = co_await tag::list_contacts(tag::new_tag_client(st.signal_url));
  if (!got) co_return tag_reply(got.error());
  // Reads all the pins in one pool job instead of one hop per contact. Every contact adds an
  // entry, empty when it has no pin, so pins[i] belongs to (*got)[i] in the loop below.
  auto pins = co_await rt::run_blocking([&] {
    std::vector<std::optional<tag::Pin>> out;
    for (const auto& c : *got) out.push_back(tag::get_pin(c.tag));
    return out;
  });
  // Created as an array, so an account without contacts gets [] and not null.
  json list = json::array();
  for (std::size_t i = 0; i < got->size(); ++i) {
    const auto& c = (*got)[i];
    list.push_back(json{{"tag", c.tag},
                        {"state", contact_state_text(c.state)},
                        {"pubkey", or_null(c.pubkey)},
                        {"since", c.since},
                        {"online", c.online},
                        {"pinned", pins[i].has_value()},
                        {"verified", pins[i] && pins[i]->verified}});
  }
  co_return Response::json(200, json{{"ok", true}, {"contacts", list}});
}

// Shared by the request, accept, decline and remove routes. The route decides where `name` comes
// from, so it is normalised here, once for all of them.
Reply tag_contact_action(DaemonState st, Request& req, std::string name, ContactAction action) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto normal = core::normalize_tag(name);
  if (!normal) co_return tag_error_reply(normal.error().text);
  auto client = tag::new_tag_client(st.signal_url);
  tag::TagStatus done;
  switch (action) {
    case ContactAction::Request:
      done = co_await tag::request_contact(client, *normal);
      break;
    case ContactAction::Accept:
      done = co_await tag::accept_contact(client, *normal);
      break;
    case ContactAction::Decline:
      done = co_await tag::decline_contact(client, *normal);
      break;
    case ContactAction::Remove:
      done = co_await tag::remove_contact(client, *normal);
      break;
  }
  // The status stays the one tag_error_parts chose, 404 for NotFound; only the extra "errorKey" is
  // added, which is why the parts are used here instead of tag_reply.
  if (!done) {
    // A tag the service has none of: the page says so in its words.
    auto parts = tag_error_parts(done.error());
    if (done.error().kind == tag::TagError::Kind::NotFound) parts.body["errorKey"] = std::string(texts::kNoSuchTagKey);
    co_return Response::json(parts.status, parts.body);
  }
  co_return Response::json(200, json{{"ok", true}, {"tag", *normal}});
}

// Reads the local pins only; neither the daemon state nor the tag service takes part.
Reply tag_pins(DaemonState, Request&) {
  auto pins = co_await rt::run_blocking([] { return tag::list_pins(); });
  json list = json::array();
  for (const auto& [t, p] : pins)
    list.push_back(json{{"tag", t},
                        {"pubkey", p.pubkey},
                        {"verified", p.verified},
                        {"firstSeen", p.first_seen},
                        {"lastVerified", p.last_verified}});
  co_return Response::json(200, json{{"ok", true}, {"pins", list}}).header("cache-control", "no-store");
}

Reply tag_pin_forget(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto normal = core::normalize_tag(req.params["tag"]);
  if (!normal) co_return tag_error_reply(normal.error().text);
  // Best effort: the outcome is not reported.
  co_await rt::run_blocking([&] { (void)tag::forget_pin(*normal); });
  co_return Response::json(200, json{{"ok", true}});
}

}  // namespace zorva::webd
