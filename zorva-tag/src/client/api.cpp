/*
 * Builds the requests of the tag API and sends them. The functions in `request` do no I/O: they
 * turn a base address and arguments into a TagRequest with a method, a URL and, for some calls, a
 * compact JSON body. Most functions outside it take a client, build the matching request from its
 * base and pass both on, to call_json when the reply's body is wanted or to tag_call when success
 * alone matters. Both of these go through tag_send, which adds the token and turns a failing
 * status into a TagError.
 */
#include <zorva/tag/api.hpp>

#include <zorva/core/json.hpp>

namespace zorva::tag {

namespace request {

namespace {

std::string url(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

// The empty braces leave the body without a value, which is not the same as an empty string:
// perform sends a JSON content type whenever a body has a value.
TagRequest get(std::string_view base, std::string_view path) { return TagRequest{"GET", url(base, path), {}}; }

TagRequest post_json(std::string_view base, std::string_view path, const json::Value& body) {
  return TagRequest{"POST", url(base, path), json::to_compact(body)};
}

json::Value tag_body(std::string_view tag) {
  json::Value v = json::Value::object();
  v["tag"] = std::string(tag);
  return v;
}

// These actions are POSTs without a body; perform then sends a length of zero and no content type.
// The action brings its own leading slash, so "/cancel" on the offer "7" gives "/offers/7/cancel".
TagRequest offer_action(std::string_view base, std::string_view id, std::string_view action) {
  return TagRequest{"POST", url(base, "/offers/" + encode_path_segment(id) + std::string(action)), {}};
}

}  // namespace

TagRequest get_me(std::string_view base) { return get(base, "/me"); }

TagRequest suggest(std::string_view base, std::optional<std::string_view> base_name) {
  // An empty name counts as none, so the server is never sent an empty `base` parameter.
  if (!base_name || base_name->empty()) return get(base, "/suggest");
  return get(base, "/suggest?base=" + encode_path_segment(*base_name));
}

TagRequest check(std::string_view base, std::string_view tag) {
  return get(base, "/check?tag=" + encode_path_segment(tag));
}

TagRequest claim(std::string_view base, std::string_view tag, std::string_view pubkey) {
  json::Value v = tag_body(tag);
  v["pubkey"] = std::string(pubkey);
  return post_json(base, "/claim", v);
}

// Built by hand because post_json is fixed to POST. perform sends a body under another method by
// overriding the method name.
TagRequest set_enabled(std::string_view base, bool enabled) {
  json::Value v = json::Value::object();
  v["enabled"] = enabled;
  return TagRequest{"PUT", url(base, "/settings"), json::to_compact(v)};
}

TagRequest publish_key(std::string_view base, std::string_view pubkey) {
  json::Value v = json::Value::object();
  v["pubkey"] = std::string(pubkey);
  return post_json(base, "/key", v);
}

TagRequest resolve(std::string_view base, std::string_view tag) {
  return get(base, "/resolve/" + encode_path_segment(tag));
}

TagRequest list_contacts(std::string_view base) { return get(base, "/contacts"); }

TagRequest request_contact(std::string_view base, std::string_view tag) {
  return post_json(base, "/contacts/request", tag_body(tag));
}

TagRequest accept_contact(std::string_view base, std::string_view tag) {
  return post_json(base, "/contacts/accept", tag_body(tag));
}

TagRequest decline_contact(std::string_view base, std::string_view tag) {
  return post_json(base, "/contacts/decline", tag_body(tag));
}

// The tag travels in the path here, so it is escaped as a segment; the other contact actions carry
// it in a JSON body.
TagRequest remove_contact(std::string_view base, std::string_view tag) {
  return TagRequest{"DELETE", url(base, "/contacts/" + encode_path_segment(tag)), {}};
}

TagRequest create_offer(std::string_view base, std::string_view to, const std::vector<OfferFile>& files,
                        std::uint64_t total_bytes) {
  // An explicit array, so that an offer without files still sends "files" as [] .
  json::Value list = json::Value::array();
  for (const auto& f : files) {
    json::Value e = json::Value::object();
    e["n"] = f.n;
    e["s"] = f.s;
    list.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  v["to"] = std::string(to);
  v["files"] = std::move(list);
  // Sent as the caller gives it; it is not computed from the list or compared with it.
  v["totalBytes"] = total_bytes;
  return post_json(base, "/offers", v);
}

TagRequest list_offers(std::string_view base) { return get(base, "/offers"); }

// Unlike the other actions on an offer, this one has a body, so it goes through post_json and not
// offer_action.
TagRequest accept_offer(std::string_view base, std::string_view id, bool also_trust) {
  json::Value v = json::Value::object();
  v["alsoTrust"] = also_trust;
  return post_json(base, "/offers/" + encode_path_segment(id) + "/accept", v);
}

TagRequest decline_offer(std::string_view base, std::string_view id) { return offer_action(base, id, "/decline"); }
TagRequest cancel_offer(std::string_view base, std::string_view id) { return offer_action(base, id, "/cancel"); }
TagRequest complete_offer(std::string_view base, std::string_view id) { return offer_action(base, id, "/complete"); }

TagRequest send_message(std::string_view base, std::string_view to, std::string_view body) {
  json::Value v = json::Value::object();
  v["to"] = std::string(to);
  v["body"] = std::string(body);
  return post_json(base, "/messages", v);
}

TagRequest list_messages(std::string_view base, std::string_view peer, std::optional<std::int64_t> before,
                         std::optional<std::int64_t> limit) {
  // For the peer "ann", before 40 and limit 20 this gives "/messages?peer=ann&before=40&limit=20".
  // Only an absent value is left out: a limit of 0 is still sent.
  std::string path = "/messages?peer=" + encode_path_segment(peer);
  if (before) path += "&before=" + std::to_string(*before);
  if (limit) path += "&limit=" + std::to_string(*limit);
  return get(base, path);
}

TagRequest delete_message(std::string_view base, std::string_view id) {
  return TagRequest{"POST", url(base, "/messages/" + encode_path_segment(id) + "/delete"), {}};
}

TagRequest profile_key(std::string_view base) { return get(base, "/profile-key"); }

}  // namespace request

namespace {

// Sends and reads the body with `read` (a reader of records.hpp).
template <class T>
rt::Awaitable<TagResult<T>> call_json(TagClient c, TagRequest req, TagResult<T> (*read)(std::string_view)) {
  // Parameters are taken by value so that they live in the coroutine's frame across the
  // suspension; references to the caller's locals could dangle by then.
  auto reply = co_await tag_send(std::move(c), std::move(req));
  // Transport, sign-in and status errors pass through unchanged; `read` sees the body of a 2xx
  // reply only, and its own error becomes the result.
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return read(reply->body);
}

}  // namespace

rt::Awaitable<TagResult<TagProfile>> get_tag_me(TagClient c) {
  // The request is built in a statement of its own, before the client is moved. Inside the call
  // below, the order of the arguments is unspecified and base() could be read from a client
  // already moved from. The functions that follow keep the same order.
  auto req = request::get_me(c.base());
  return call_json(std::move(c), std::move(req), &read_tag_profile);
}

rt::Awaitable<TagResult<std::vector<std::string>>> suggest_tags(TagClient c, std::optional<std::string> base_name) {
  // The view points into the parameter, which lives until this function returns; the request has
  // copied the name into its URL by then.
  auto req = request::suggest(c.base(), base_name ? std::optional<std::string_view>(*base_name) : std::nullopt);
  return call_json(std::move(c), std::move(req), &read_suggestions);
}

rt::Awaitable<TagResult<Availability>> check_tag(TagClient c, std::string tag) {
  auto req = request::check(c.base(), tag);
  return call_json(std::move(c), std::move(req), &read_availability);
}

rt::Awaitable<TagResult<TagProfile>> claim_tag(TagClient c, std::string tag, std::string pubkey) {
  auto req = request::claim(c.base(), tag, pubkey);
  return call_json(std::move(c), std::move(req), &read_tag_profile);
}

rt::Awaitable<TagResult<bool>> set_tag_enabled(TagClient c, bool enabled) {
  auto req = request::set_enabled(c.base(), enabled);
  return call_json(std::move(c), std::move(req), &read_enabled);
}

rt::Awaitable<TagStatus> publish_tag_key(TagClient c, std::string pubkey) {
  // The reply's body is dropped by tag_call, so a 2xx status alone counts as success, here and in
  // the other functions that return a TagStatus.
  auto req = request::publish_key(c.base(), pubkey);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagResult<ResolvedTag>> resolve_tag(TagClient c, std::string tag) {
  auto req = request::resolve(c.base(), tag);
  return call_json(std::move(c), std::move(req), &read_resolved);
}

rt::Awaitable<TagResult<std::vector<Contact>>> list_contacts(TagClient c) {
  auto req = request::list_contacts(c.base());
  return call_json(std::move(c), std::move(req), &read_contacts);
}

rt::Awaitable<TagStatus> request_contact(TagClient c, std::string tag) {
  auto req = request::request_contact(c.base(), tag);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagStatus> accept_contact(TagClient c, std::string tag) {
  auto req = request::accept_contact(c.base(), tag);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagStatus> decline_contact(TagClient c, std::string tag) {
  auto req = request::decline_contact(c.base(), tag);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagStatus> remove_contact(TagClient c, std::string tag) {
  auto req = request::remove_contact(c.base(), tag);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagResult<Created>> create_offer(TagClient c, std::string to, std::vector<OfferFile> files,
                                               std::uint64_t total_bytes) {
  auto req = request::create_offer(c.base(), to, files, total_bytes);
  return call_json(std::move(c), std::move(req), &read_created);
}

rt::Awaitable<TagResult<OfferLists>> list_offers(TagClient c) {
  auto req = request::list_offers(c.base());
  return call_json(std::move(c), std::move(req), &read_offer_lists);
}

rt::Awaitable<TagResult<AcceptResult>> accept_incoming_offer(TagClient c, std::string id, bool also_trust) {
  // also_trust is sent even when false, so the server gets an explicit answer.
  auto req = request::accept_offer(c.base(), id, also_trust);
  return call_json(std::move(c), std::move(req), &read_accept_result);
}

rt::Awaitable<TagStatus> decline_incoming_offer(TagClient c, std::string id) {
  auto req = request::decline_offer(c.base(), id);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagStatus> cancel_outgoing_offer(TagClient c, std::string id) {
  auto req = request::cancel_offer(c.base(), id);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagStatus> mark_offer_done(TagClient c, std::string id) {
  auto req = request::complete_offer(c.base(), id);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagResult<SentMessage>> send_message(TagClient c, std::string to, std::string body) {
  auto req = request::send_message(c.base(), to, body);
  return call_json(std::move(c), std::move(req), &read_sent_message);
}

rt::Awaitable<TagResult<std::vector<ChatMessage>>> list_messages(TagClient c, std::string peer,
                                                                 std::optional<std::int64_t> before,
                                                                 std::optional<std::int64_t> limit) {
  // `before` and `limit` go on as given, without a range check.
  auto req = request::list_messages(c.base(), peer, before, limit);
  return call_json(std::move(c), std::move(req), &read_messages);
}

rt::Awaitable<TagStatus> delete_message(TagClient c, std::string id) {
  auto req = request::delete_message(c.base(), id);
  return tag_call(std::move(c), std::move(req));
}

rt::Awaitable<TagResult<ServerKey>> get_profile_key(TagClient c) {
  auto req = request::profile_key(c.base());
  return call_json(std::move(c), std::move(req), &read_profile_key);
}

rt::Awaitable<TagResult<ServerKey>> fetch_profile_key(std::string signal_url, TagClientOptions options) {
  // Makes a client for this one call, with a connection pool of its own. A caller with several
  // requests to make should keep one client and use get_profile_key, so that connections can be
  // reused.
  TagClient c = new_tag_client(signal_url, std::move(options));
  co_return co_await get_profile_key(std::move(c));
}

}  // namespace zorva::tag
