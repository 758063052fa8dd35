/*
 * Maps HTTP requests under /tag to TagService calls and the outcomes back to JSON replies. The
 * requests share one path through route: a reader turns the body or query into a typed value or a
 * finished error reply, tag_gate checks the sign-in and finds the service, and a small coroutine
 * calls one service method, whose outcome answer renders. Routes with a JSON body also carry the
 * gate as a check before parsing. A Response found on the way ends the request there, so later
 * steps run only after a success. The two register functions add the routes to the router.
 */
#include "tag/routes.hpp"

#include <functional>
#include <span>

#include <nlohmann/json.hpp>

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/tag_texts.hpp>

#include "tag/service.hpp"

namespace zorva::server::tag {

namespace asio = boost::asio;
using asio_resp = asio::awaitable<Response>;

namespace {

// ---------------------------------------------------------------- bodies

// The router's own refusals of a JSON body, which these records extend.
constexpr const char* kBodySyntax = "Failed to parse the request body as JSON";
constexpr const char* kBodyMismatch = "Failed to deserialize the JSON body into the target type: ";

// Tells a record that parses but does not fit (422) from text that does not parse (400) by how the
// reader's message begins. A message starting with "missing field" gives true; one that only
// contains those words further on gives false. The list has to follow the reader's wording, or the
// status of the reply changes.
bool is_data_error(const std::string& message) {
  for (const char* p : {"missing field", "duplicate field", "invalid type", "invalid value", "invalid length",
                        "unknown variant"})
    if (message.rfind(p, 0) == 0) return true;
  return false;
}

// Reads one record `name` with the members `fields` (member i read by
// `read_field`; other members skipped), raising the reader's error for a
// member missing, repeated, null or of another type.
void read_fields(json::Reader& r, std::string_view name, std::span<const std::string_view> fields,
                 std::span<const bool> required, const std::function<void(std::size_t, json::Reader&)>& read_field) {
  // Members that were read, by index; fields, required and the index given to read_field share one
  // order, so the three must be edited together.
  std::vector<bool> seen(fields.size(), false);
  auto form = r.read_struct(name, fields, [&](std::size_t i, json::Reader& v) {
    seen[i] = true;
    read_field(i, v);
  });
  // In array form members are known by position, so an optional one may not be left out either.
  // For ClaimReq, {"tag":"x"} is accepted, while ["x"] raises a missing pubkey.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && (form.array || required[i])) r.missing_field(form, name, fields.size(), fields[i]);
}

// Reads the request's JSON body as the record `name`: nothing, or 422 for a
// record that does not fit and 400 for text that does not parse.
std::optional<Response> read_record(const Request& req, std::string_view name,
                                    std::span<const std::string_view> fields, std::span<const bool> required,
                                    const std::function<void(std::size_t, json::Reader&)>& read_field) {
  // finish is called inside the try too, so its errors become replies like those of the members.
  // On an error the target may be half filled; the callers drop it and return the reply.
  try {
    json::Reader r(req.body);
    read_fields(r, name, fields, required, read_field);
    r.finish();
    return std::nullopt;
  } catch (const json::Error& e) {
    if (is_data_error(e.message())) return Response::text(422, kBodyMismatch + e.text());
    return Response::text(400, std::string(kBodySyntax) + ": " + e.text());
  }
}

struct ClaimReq {
  std::string tag;
  std::string pubkey;  // absent: empty
};
std::variant<ClaimReq, Response> claim_req(const Request& req) {
  static constexpr std::string_view kFields[] = {"tag", "pubkey"};
  static constexpr bool kRequired[] = {true, false};
  ClaimReq b;
  if (auto bad = read_record(req, "ClaimReq", kFields, kRequired,
                             [&](std::size_t i, json::Reader& v) { (i == 0 ? b.tag : b.pubkey) = v.read_string(); }))
    return std::move(*bad);
  return b;
}

// The one-member bodies.
std::variant<std::string, Response> text_member(const Request& req, std::string_view name, std::string_view member) {
  // Not static, unlike the other tables, because the name comes from the caller; the array has to
  // last only until read_record returns.
  const std::string_view fields[] = {member};
  static constexpr bool kRequired[] = {true};
  std::string value;
  if (auto bad = read_record(req, name, fields, kRequired, [&](std::size_t, json::Reader& v) { value = v.read_string(); }))
    return std::move(*bad);
  return value;
}
// Plain functions with one parameter, because route takes its reader as a function pointer and
// cannot pass the names along.
std::variant<std::string, Response> key_req(const Request& req) { return text_member(req, "KeyReq", "pubkey"); }
std::variant<std::string, Response> contact_req(const Request& req) { return text_member(req, "ContactReq", "tag"); }

std::variant<bool, Response> settings_req(const Request& req) {
  static constexpr std::string_view kFields[] = {"enabled"};
  static constexpr bool kRequired[] = {true};
  bool enabled = false;
  if (auto bad = read_record(req, "SettingsReq", kFields, kRequired,
                             [&](std::size_t, json::Reader& v) { enabled = v.read_bool(); }))
    return std::move(*bad);
  return enabled;
}

// total_bytes keeps 0 when the request leaves totalBytes out; the service gets it together with
// the file sizes and works out the stored total from both.
struct OfferCreateReq {
  std::string to;
  std::vector<signal::TagFile> files;
  std::uint64_t total_bytes = 0;
};
std::variant<OfferCreateReq, Response> offer_create_req(const Request& req) {
  static constexpr std::string_view kFields[] = {"to", "files", "totalBytes"};
  static constexpr bool kRequired[] = {true, true, false};
  static constexpr std::string_view kFileFields[] = {"n", "s"};
  static constexpr bool kFileRequired[] = {true, true};
  OfferCreateReq b;
  // Returning for the other indexes leaves only files, index 1, to the sequence reader below. Each
  // element is a record of its own, checked against kFileFields; an error in one of them leaves
  // through both levels and reaches the catch in read_record, so the whole request is refused.
  auto bad = read_record(req, "OfferCreateReq", kFields, kRequired, [&](std::size_t i, json::Reader& v) {
    if (i == 0) b.to = v.read_string();
    if (i == 2) b.total_bytes = v.read_u64();
    if (i != 1) return;
    v.read_seq([&](json::Reader& e) {
      signal::TagFile f;
      read_fields(e, "OfferFileReq", kFileFields, kFileRequired, [&](std::size_t k, json::Reader& x) {
        if (k == 0) f.n = x.read_string();
        else f.s = x.read_u64();
      });
      b.files.push_back(std::move(f));
    });
  });
  if (bad) return std::move(*bad);
  return b;
}

// alsoTrust may be left out but a body is still read: {} means false, while a null for the member
// is refused as a wrong type.
std::variant<bool, Response> accept_req(const Request& req) {
  static constexpr std::string_view kFields[] = {"alsoTrust"};
  static constexpr bool kRequired[] = {false};
  bool also = false;
  if (auto bad = read_record(req, "OfferAcceptReq", kFields, kRequired,
                             [&](std::size_t, json::Reader& v) { also = v.read_bool(); }))
    return std::move(*bad);
  return also;
}

struct MessageSendReq {
  std::string to;
  std::string body;
};
std::variant<MessageSendReq, Response> message_req(const Request& req) {
  static constexpr std::string_view kFields[] = {"to", "body"};
  static constexpr bool kRequired[] = {true, true};
  MessageSendReq b;
  if (auto bad = read_record(req, "MessageSendReq", kFields, kRequired,
                             [&](std::size_t i, json::Reader& v) { (i == 0 ? b.to : b.body) = v.read_string(); }))
    return std::move(*bad);
  return b;
}

// The query of GET /tag/messages beyond what the router checks: `peek` is
// a number of 0 to 255.
struct MessageQuery {
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;
  bool peek = false;
};
std::variant<MessageQuery, Response> message_query(const Request& req) {
  MessageQuery q;
  auto number = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = req.query_fields.find(name);
    if (it == req.query_fields.end()) return std::nullopt;
    // Dereferenced without a test, because the route declares before and limit as Signed and the
    // router checks them ahead of this. A route that uses this reader must declare them the same
    // way.
    return static_cast<std::int64_t>(*parse_signed(it->second));
  };
  q.before = number("before");
  q.limit = number("limit");
  if (auto it = req.query_fields.find("peek"); it != req.query_fields.end()) {
    // Absent or 0 gives false, 1 to 255 true, and 256 is refused with 400; the narrow range is
    // checked here since the route's spec says only Unsigned.
    auto v = parse_unsigned(it->second);
    if (!v || *v > 255) return Response::text(400, "Failed to deserialize query string: invalid value for `peek`");
    q.peek = *v != 0;
  }
  return q;
}

// An empty value for routes without a body, which lets them share the route template.
struct NoBody {};
std::variant<NoBody, Response> no_body(const Request&) { return NoBody{}; }

// ---------------------------------------------------------------- replies

Response refusal(const Refusal& r) {
  // suggestions is written only when the refusal carries a list, so a client must not expect the
  // member in each error.
  if (!r.suggestions) return Response::json_error(r.status, r.error);
  return Response::json(r.status, nlohmann::json{{"error", r.error}, {"suggestions", *r.suggestions}});
}

// Every object below is an nlohmann::json object, whose members are written
// in ascending byte order of their names.
Response me_json(const MeState& m) {
  return Response::json(200, nlohmann::json{
                                 {"claimed", m.claimed}, {"tag", m.tag}, {"enabled", m.enabled}, {"hasKey", m.has_key}});
}

// The success reply of routes that have nothing to report: {} with status 200, which keeps the
// reply valid JSON.
Response empty_object() { return Response::json(200, nlohmann::json::object()); }

// Renders a result or its refusal. For a void outcome render takes no argument; if constexpr is
// needed because render(*out) would not compile for void.
template <class T, class Render>
Response answer(const Outcome<T>& out, Render render) {
  if (!out) return refusal(out.error());
  if constexpr (std::is_void_v<T>) return render();
  else return render(*out);
}

// ---------------------------------------------------------------- gate

struct Gated {
  // Shared ownership keeps the service alive while the handler waits.
  std::shared_ptr<TagService> service;
  TagCaller caller;
};

// tag_auth, then the service check.
asio::awaitable<std::variant<Gated, Response>> tag_gate(const std::shared_ptr<AppState>& s, const HeaderMap& headers) {
  auto gate = co_await tag_auth(s, headers);
  if (auto* r = std::get_if<Response>(&gate)) co_return std::move(*r);
  // The sign-in comes first: a caller who is not signed in gets the sign-in refusal even when no
  // tag service is configured, and 503 is seen only behind the gate.
  if (!s->tag) co_return Response::json_error(503, tag_texts::kNotConfigured);
  co_return Gated{s->tag, std::move(std::get<TagCaller>(gate))};
}

// A JSON route behind the sign-in gate: a large body is parsed only after
// the gate let the caller through (its answer is the route's own).
RouteSpec gated_json(const std::shared_ptr<AppState>& s, std::size_t max_values) {
  RouteSpec spec{BodyKind::Json, {}, nullptr};
  spec.max_json_values = max_values;
  // s is captured by value, since the spec outlives the registration. The caller found here is
  // thrown away; route runs the gate again to get it. nullopt lets parsing go on.
  spec.check_before_parse = [s](Request& req) -> asio::awaitable<std::optional<Response>> {
    auto gate = co_await tag_gate(s, req.headers);
    if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
    co_return std::nullopt;
  };
  return spec;
}

// nullopt keeps an absent parameter apart from one given with no text.
std::optional<std::string> query_field(const Request& req, const char* name) {
  auto it = req.query_fields.find(name);
  if (it == req.query_fields.end()) return std::nullopt;
  return it->second;
}

std::string path_param(const Request& req, const char* name) {
  // A name missing from the pattern gives an empty string, so the name must match the braces in
  // the route's path.
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

// A tag route: its body is read first (the framework's refusals come before
// the sign-in gate), then the gate and the service check, then `work`.
template <class Body, class Work>
Handler route(std::shared_ptr<AppState> s, std::variant<Body, Response> (*read)(const Request&), Work work) {
  // The handler owns its captures, and work is a coroutine that reads its own captures through the
  // closure kept here, so the handler must live until the request is done.
  return [s = std::move(s), read, work](Request& req) -> asio_resp {
    std::optional<std::variant<Body, Response>> read_now;
    // A body of up to kInlineJsonBytes is read in place; a larger one goes to run_blocking, so a
    // long parse does not hold up this thread. The worker borrows req, which is why the read is
    // awaited before anything else touches it.
    if (req.body.size() <= kInlineJsonBytes) {
      read_now = read(req);
    } else {
      auto op = rt::run_blocking([&req, read] { return read(req); });
      read_now = co_await std::move(op);
    }
    auto& body = *read_now;
    if (auto* bad = std::get_if<Response>(&body)) co_return std::move(*bad);
    // Needed on JSON routes too, although their spec carries the gate as well: this call supplies
    // the service and the caller for work.
    auto gate = co_await tag_gate(s, req.headers);
    if (auto* r = std::get_if<Response>(&gate)) co_return std::move(*r);
    // work gets references to gate, req and body, so it must be awaited here; returning its
    // awaitable would let this frame end first.
    co_return co_await work(std::get<Gated>(gate), req, std::get<Body>(body));
  };
}

}  // namespace

// The gate without the service check: it turns the claims of a signed-in caller into a TagCaller
// and passes a refusal on unchanged. The claims are moved out of gate, a local that is not read
// afterwards.
asio::awaitable<std::variant<TagCaller, Response>> tag_auth(const std::shared_ptr<AppState>& s,
                                                            const HeaderMap& headers) {
  auto gate = co_await signed_in_gate(s, headers, tag_texts::kNeedsAuth);
  if (auto* r = std::get_if<Response>(&gate)) co_return std::move(*r);
  Claims& c = std::get<Claims>(gate);
  co_return TagCaller{std::move(c.sub), std::move(c.preferred_username)};
}

void register_tag_core_routes(Router& r, const std::shared_ptr<AppState>& s) {
  const RouteSpec none;
  const RouteSpec json = gated_json(s, 1000);
  auto query = [](std::vector<QueryField> f) { return RouteSpec{BodyKind::None, std::move(f), nullptr}; };
  // A lambda without captures, copied into the handlers because they outlive this function.
  auto empty = [] { return empty_object(); };

  r.route("/tag/me", "GET", none, route(s, no_body, [](Gated& g, Request&, NoBody&) -> asio_resp {
            auto op = g.service->me(g.caller.sub);
            co_return answer(co_await std::move(op), me_json);
          }));
  r.route("/tag/suggest", "GET", query({{"base", QueryKind::Text, false}}),
          route(s, no_body, [](Gated& g, Request& req, NoBody&) -> asio_resp {
            // The service gets both the optional base and the preferred name from the sign-in.
            auto op = g.service->suggest(g.caller.sub, query_field(req, "base"), g.caller.preferred_username);
            co_return answer(co_await std::move(op), [](const std::vector<std::string>& list) {
              return Response::json(200, nlohmann::json{{"suggestions", list}});
            });
          }));
  r.route("/tag/check", "GET", query({{"tag", QueryKind::Text, true}}),
          route(s, no_body, [](Gated& g, Request& req, NoBody&) -> asio_resp {
            auto op = g.service->check(g.caller.sub, query_field(req, "tag").value_or(""));
            co_return answer(co_await std::move(op), [](const Availability& a) {
              // An available tag is answered without a suggestions member; otherwise the list from
              // the service goes along.
              if (a.available) return Response::json(200, nlohmann::json{{"available", true}});
              return Response::json(200, nlohmann::json{{"available", false}, {"suggestions", a.suggestions}});
            });
          }));
  r.route("/tag/claim", "POST", json, route(s, claim_req, [](Gated& g, Request&, ClaimReq& b) -> asio_resp {
            auto op = g.service->claim(g.caller.sub, b.tag, b.pubkey);
            co_return answer(co_await std::move(op), me_json);
          }));
  r.route("/tag/settings", "PUT", json, route(s, settings_req, [](Gated& g, Request&, bool& enabled) -> asio_resp {
            auto op = g.service->set_enabled(g.caller.sub, enabled);
            co_return answer(co_await std::move(op),
                             [](bool on) { return Response::json(200, nlohmann::json{{"enabled", on}}); });
          }));
  r.route("/tag/key", "POST", json, route(s, key_req, [empty](Gated& g, Request&, std::string& key) -> asio_resp {
            auto op = g.service->set_key(g.caller.sub, key);
            co_return answer(co_await std::move(op), empty);
          }));
  r.route("/tag/resolve/{tag}", "GET", none, route(s, no_body, [](Gated& g, Request& req, NoBody&) -> asio_resp {
            auto op = g.service->resolve(g.caller.sub, path_param(req, "tag"));
            co_return answer(co_await std::move(op), [](const Resolved& x) {
              return Response::json(200, nlohmann::json{{"pubkey", x.pubkey}, {"tag", x.tag}});
            });
          }));
  r.route("/tag/contacts", "GET", none, route(s, no_body, [](Gated& g, Request&, NoBody&) -> asio_resp {
            auto op = g.service->contacts(g.caller.sub);
            co_return answer(co_await std::move(op), [](const std::vector<ContactEntry>& list) {
              nlohmann::json out = nlohmann::json::array();
              // A contact without a key gets pubkey null, so the member is present in each entry.
              for (const auto& e : list)
                out.push_back({{"online", e.online},
                               {"pubkey", e.pubkey ? nlohmann::json(*e.pubkey) : nlohmann::json(nullptr)},
                               {"since", e.since},
                               {"state", e.state},
                               {"tag", e.tag}});
              return Response::json(200, out);
            });
          }));
  r.route("/tag/contacts/request", "POST", json,
          route(s, contact_req, [empty](Gated& g, Request&, std::string& tag) -> asio_resp {
            auto op = g.service->contact_request(g.caller.sub, tag);
            co_return answer(co_await std::move(op), empty);
          }));
  r.route("/tag/contacts/accept", "POST", json,
          route(s, contact_req, [empty](Gated& g, Request&, std::string& tag) -> asio_resp {
            auto op = g.service->contact_accept(g.caller.sub, tag);
            co_return answer(co_await std::move(op), empty);
          }));
  r.route("/tag/contacts/decline", "POST", json,
          route(s, contact_req, [empty](Gated& g, Request&, std::string& tag) -> asio_resp {
            // Declining a request and deleting a contact are the same service call; here the tag
            // comes in the JSON body, below in the path.
            auto op = g.service->remove_contact(g.caller.sub, tag);
            co_return answer(co_await std::move(op), empty);
          }));
  r.route("/tag/contacts/{tag}", "DELETE", none,
          route(s, no_body, [empty](Gated& g, Request& req, NoBody&) -> asio_resp {
            auto op = g.service->remove_contact(g.caller.sub, path_param(req, "tag"));
            co_return answer(co_await std::move(op), empty);
          }));
  r.route("/tag/profile-key", "GET", none, route(s, no_body, [](Gated& g, Request&, NoBody&) -> asio_resp {
            auto op = g.service->profile_key(g.caller.sub);
            co_return answer(co_await std::move(op), [](const ProfileKey& k) {
              return Response::json(200, nlohmann::json{{"gen", k.gen}, {"key", k.key_hex}});
            });
          }));
}

void register_tag_offer_routes(Router& r, const std::shared_ptr<AppState>& s) {
  const RouteSpec none;
  const RouteSpec json = gated_json(s, 0);
  auto empty = [] { return empty_object(); };

  r.route("/tag/offers", "POST", json, route(s, offer_create_req, [](Gated& g, Request&, OfferCreateReq& b) -> asio_resp {
            auto op = g.service->create_offer(g.caller.sub, b.to, std::move(b.files), b.total_bytes);
            co_return answer(co_await std::move(op), [](const CreatedOffer& o) {
              return Response::json(200, nlohmann::json{{"expiresAt", o.expires_at}, {"offerId", o.id}});
            });
          }));
  r.route("/tag/offers", "GET", none, route(s, no_body, [](Gated& g, Request&, NoBody&) -> asio_resp {
            auto op = g.service->offers(g.caller.sub);
            co_return answer(co_await std::move(op), [](const OfferLists& l) {
              nlohmann::json in = nlohmann::json::array(), out = nlohmann::json::array();
              // Each list becomes an array even when empty, so both members are in the reply.
              // fromKey is null for a sender without a key.
              for (const auto& o : l.incoming) {
                nlohmann::json files = nlohmann::json::array();
                for (const auto& f : o.files) files.push_back({{"n", f.n}, {"s", f.s}});
                in.push_back({{"createdAt", o.created_at},
                              {"expiresAt", o.expires_at},
                              {"files", std::move(files)},
                              {"from", o.from},
                              {"fromKey", o.from_key ? nlohmann::json(*o.from_key) : nlohmann::json(nullptr)},
                              {"id", o.id},
                              {"isContact", o.is_contact},
                              {"totalBytes", o.total_bytes}});
              }
              // room is null until the offer is accepted, because the service passes the token on
              // only in that state.
              for (const auto& o : l.outgoing)
                out.push_back({{"id", o.id},
                               {"room", o.room ? nlohmann::json(*o.room) : nlohmann::json(nullptr)},
                               {"state", o.state},
                               {"to", o.to},
                               {"totalBytes", o.total_bytes}});
              return Response::json(200, nlohmann::json{{"incoming", std::move(in)}, {"outgoing", std::move(out)}});
            });
          }));
  r.route("/tag/offers/{id}/accept", "POST", json, route(s, accept_req, [](Gated& g, Request& req, bool& also) -> asio_resp {
            auto op = g.service->accept_offer(g.caller.sub, path_param(req, "id"), also);
            co_return answer(co_await std::move(op), [](const AcceptedOffer& a) {
              return Response::json(200, nlohmann::json{{"room", a.room}, {"senderOnline", a.sender_online}});
            });
          }));
  // The three ends differ only in path and action, so one handler serves them. The table itself
  // ends with this function; action is copied into the closure.
  const std::pair<const char*, OfferAction> ends[] = {{"/tag/offers/{id}/decline", OfferAction::Decline},
                                                      {"/tag/offers/{id}/cancel", OfferAction::Cancel},
                                                      {"/tag/offers/{id}/complete", OfferAction::Complete}};
  for (const auto& end : ends) {
    const OfferAction action = end.second;  // a plain variable: clang 14 cannot capture bindings
    r.route(end.first, "POST", none,
            route(s, no_body, [action, empty](Gated& g, Request& req, NoBody&) -> asio_resp {
              auto op = g.service->end_offer(g.caller.sub, path_param(req, "id"), action);
              co_return answer(co_await std::move(op), empty);
            }));
  }

  r.route("/tag/messages", "POST", json, route(s, message_req, [](Gated& g, Request&, MessageSendReq& b) -> asio_resp {
            auto op = g.service->send_message(g.caller.sub, b.to, b.body);
            co_return answer(co_await std::move(op), [](const SentMessage& m) {
              return Response::json(200, nlohmann::json{{"id", m.id}, {"ts", m.ts}});
            });
          }));
  // The Signed kind of before and limit is what lets message_query dereference the parsed numbers;
  // peek gets its upper bound there.
  r.route("/tag/messages", "GET",
          RouteSpec{BodyKind::None,
                    {{"peer", QueryKind::Text, true},
                     {"before", QueryKind::Signed, false},
                     {"limit", QueryKind::Signed, false},
                     {"peek", QueryKind::Unsigned, false}},
                    nullptr},
          route(s, message_query, [](Gated& g, Request& req, MessageQuery& q) -> asio_resp {
            auto op = g.service->messages(g.caller.sub, query_field(req, "peer").value_or(""), q.before, q.limit, q.peek);
            co_return answer(co_await std::move(op), [](const std::vector<ListedMessage>& list) {
              nlohmann::json items = nlohmann::json::array();
              // dir is seen from the caller: out for messages the caller sent, in for those of the
              // peer. The two sides thus get opposite values for one message.
              for (const auto& m : list)
                items.push_back({{"body", m.body}, {"dir", m.out ? "out" : "in"}, {"id", m.id}, {"seq", m.seq}, {"ts", m.ts}});
              return Response::json(200, nlohmann::json{{"messages", std::move(items)}});
            });
          }));
  r.route("/tag/messages/{id}/delete", "POST", none,
          route(s, no_body, [empty](Gated& g, Request& req, NoBody&) -> asio_resp {
            // The reply is {} with 200 even when there was no message to delete, since the service
            // counts that as success.
            auto op = g.service->delete_message(g.caller.sub, path_param(req, "id"));
            co_return answer(co_await std::move(op), empty);
          }));
}

}  // namespace zorva::server::tag
