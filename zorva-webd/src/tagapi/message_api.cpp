// The chat routes: one page of a conversation, sending and deleting a
// message (stateless relays to the tag service), and the per-chat
// preferences file shared with the desktop application.
#include <zorva/core/tag_name.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/chat_prefs.hpp>
#include <zorva/webd/tag_texts.hpp>

#include "main/local_access.hpp"
#include "tagapi/tag_api.hpp"
#include "tagapi/tag_replies.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

std::optional<std::int64_t> signed_field(const Request& req, const char* name) {
  auto it = req.query_fields.find(name);
  if (it == req.query_fields.end()) return std::nullopt;
  return std::stoll(it->second);  // the router checked the form
}

}  // namespace

Reply tag_messages_list(DaemonState st, Request& req) {
  auto peer = core::normalize_tag(req.query_fields["peer"]);
  if (!peer) co_return tag_error_reply(peer.error().text);
  auto got = co_await tag::list_messages(tag::new_tag_client(st.signal_url), *peer, signed_field(req, "before"),
                                         signed_field(req, "limit"));
  if (!got) co_return tag_reply(got.error());
  json list = json::array();
  for (const auto& m : *got)
    list.push_back(json{{"id", m.id}, {"seq", m.seq}, {"out", m.outgoing}, {"body", m.body}, {"ts", m.ts}});
  co_return Response::json(200, json{{"ok", true}, {"peer", *peer}, {"messages", list}});
}

Reply tag_message_send(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto to = core::normalize_tag(text_of(*req.json, "to"));
  if (!to) co_return tag_error_reply(to.error().text);
  // Blank is refused; the text goes out as it was written, blanks included.
  const std::string body = text_of(*req.json, "body");
  if (core::trim_unicode_whitespace(body).empty()) co_return tag_error_reply(texts::kEmptyMessage);
  auto sent = co_await tag::send_message(tag::new_tag_client(st.signal_url), *to, body);
  if (!sent) co_return tag_reply(sent.error());
  co_return Response::json(200, json{{"ok", true}, {"id", sent->id}, {"ts", sent->ts}});
}

Reply tag_message_delete(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto done = co_await tag::delete_message(tag::new_tag_client(st.signal_url), req.params["id"]);
  if (!done) co_return tag_reply(done.error());
  co_return Response::json(200, json{{"ok", true}});
}

Reply tag_chat_prefs_get(DaemonState, Request&) {
  auto prefs = co_await rt::run_blocking([] { return tag::load_chat_prefs(); });
  co_return Response::json(200, json{{"ok", true}, {"chats", tag::chat_prefs_to_json(prefs)}})
      .header("cache-control", "no-store");
}

Reply update_chat_prefs(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  tag::ChatPrefs overlay;
  if (auto it = req.json->find("chats"); it != req.json->end()) overlay = tag::read_chat_prefs_value(*it).value();
  // The daemon's writers in turn; the file's own lock keeps other programs
  // out from the read to the rename.
  auto permit = co_await settings_write_lock().acquire();
  auto merged = co_await rt::run_blocking([&] { return tag::update_chat_prefs(overlay); });
  if (!merged) co_return Response::json(500, json{{"ok", false}, {"error", merged.error().text}});
  co_return Response::json(200, json{{"ok", true}, {"chats", tag::chat_prefs_to_json(*merged)}});
}

}  // namespace zorva::webd
