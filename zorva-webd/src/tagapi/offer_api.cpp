// The offer routes: offering picked files to a tag (staged here until the
// recipient accepts), the offer lists, and declining, cancelling and
// accepting offers. An acceptance starts the receiving session itself.
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/tag_name.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/webd/tag_texts.hpp>
#include <zorva/webd/texts.hpp>

#include "events/session_registry.hpp"
#include "host/host_rules.hpp"
#include "join/join_session_task.hpp"
#include "http/notice_parts.hpp"
#include "join/sas_prompt.hpp"
#include "main/local_access.hpp"
#include "tagapi/tag_api.hpp"
#include "tagapi/tag_replies.hpp"
#include "tagapi/tag_state.hpp"
#include "tagapi/tag_task.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

constexpr std::size_t kControlQueue = 64;
constexpr std::size_t kSignalQueue = 8;

// Refusals keep the same ok/error shape as the other JSON replies, with a status chosen by the
// caller.
Response refusal(int status, std::string text) { return Response::json(status, json{{"ok", false}, {"error", text}}); }

// What building an offer leaves behind besides the hosted list: the files still to be hashed, and
// the notices for the page.
struct Built {
  std::vector<agent::HashItem> items;
  std::vector<agent::Notice> notices;
};

// Each path into `hosted`; a path that cannot be added is a notice, not a
// failure. Blocks.
Built build_offer_list(agent::HostedFiles& hosted, const std::vector<std::string>& paths) {
  Built b;
  for (const auto& p : paths) {
    auto built = hosted.build_catalog(p);
    if (!built) {
      b.notices.push_back(p + ": " + built.error().text);
      // One bad path does not stop the rest: of two paths with one unreadable, the other is still
      // offered and the reply carries a notice.
      continue;
    }
    b.items.insert(b.items.end(), built->to_hash.begin(), built->to_hash.end());
    b.notices.insert(b.notices.end(), built->skipped.begin(), built->skipped.end());
  }
  // Applied once, after the loop, so that the limit sees the files of every path. The caller takes
  // its snapshot only after this.
  std::vector<std::string> over_plan;
  enforce_plan_size_limit(hosted, over_plan, pricing_url());
  b.notices.insert(b.notices.end(), over_plan.begin(), over_plan.end());
  return b;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on text already written, not on position: "a" and "b" give "a; b",
    // while an empty first part adds no separator.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The receiving session of an accepted offer; afterwards the offer is
// reported complete when the last file it finished was not empty.
rt::Awaitable<void> tag_offer_join_task(JoinTaskArgs j, DaemonState st, std::string offer_id) {
  // Copied before the arguments are moved away, because the byte count is read after the session
  // has ended.
  auto progress = j.progress;
  // The arguments are taken by value since this task outlives the request that spawned it. If the
  // session throws, the completion report below is not reached.
  co_await join_session_task(std::move(j));
  if (progress && progress->last_file_bytes.load() > 0) co_await offer_complete(st, offer_id);
}

}  // namespace

// Checks the paths, builds a list from them, creates the offer at the service and only then stages
// the list under the id the service gave. Hashing runs on its own in the background.
Reply tag_offer_create(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  auto to = core::normalize_tag(text_of(body, "to"));
  if (!to) co_return tag_error_reply(to.error().text);
  const auto paths = texts_of(body, "paths");
  if (paths.empty()) co_return tag_error_reply(texts::kNoFilesToOffer);
  // Comes before the list is built, so no path is opened for cataloguing until all of them are
  // known to be picked. The lambda may capture by reference because the coroutine frame outlives
  // the awaited call.
  if (auto ok = co_await rt::run_blocking([&] { return require_picked_paths(*st.picked_paths, paths); }); !ok)
    co_return refusal(403, std::string(texts::kNotPickedOffer) + ok.error().text);

  // A list of its own: never the list of a running host session.
  auto hosted = agent::HostedFiles::create();
  Built built = co_await rt::run_blocking([&] { return build_offer_list(*hosted, paths); });
  const auto snapshot = hosted->snapshot();
  // Nothing left to offer is an error, and the notices, when there are some, explain why.
  if (snapshot.empty())
    co_return tag_error_reply(built.notices.empty() ? std::string(texts::kNoFilesToOffer)
                                                    : joined(agent::notice_texts(built.notices), "; "));
  std::vector<tag::OfferFile> files;
  std::uint64_t total = 0;
  // The names, sizes and total come from one snapshot, so the total sent to the service agrees
  // with its file list.
  for (const auto& f : snapshot) {
    files.push_back(tag::OfferFile{f.name, f.size});
    total += f.size;
  }
  // Posted and not awaited, so large files do not delay the reply. The lambda owns the items and
  // its own handle to the list, which therefore stays alive even if creating the offer fails
  // below. Hashing errors go to stderr only, as the reply may already be sent.
  if (!built.items.empty())
    boost::asio::post(rt::blocking_pool(), [items = std::move(built.items), hosted] {
      for (const auto& why : agent::hash_pending_files(items, hosted)) std::fprintf(stderr, "zorvad: %s\n", why.c_str());
    });

  auto created = co_await tag::create_offer(tag::new_tag_client(st.signal_url), *to, files, total);
  // Returning here leaves nothing staged for an offer the service did not create.
  if (!created) co_return tag_reply(created.error());
  {
    // Held for the map update only; no wait happens under this lock.
    std::lock_guard lk(st.tag->m);
    st.tag->staged_offers[created->offer_id] = StagedOffer{*to, hosted};
  }
  json list = json::array();
  for (const auto& f : files) list.push_back(json{{"n", f.n}, {"s", f.s}});
  json reply{{"ok", true},
             {"id", created->offer_id},
             {"to", *to},
             {"totalBytes", total},
             {"expiresAt", created->expires_at},
             {"files", list}};
  // A successful offer can still carry notices, for paths that were skipped or files over the
  // plan's limit.
  add_notices(reply, built.notices, "notices");
  co_return Response::json(200, reply);
}

Reply tag_offers_list(DaemonState st, Request&) {
  auto got = co_await tag::list_offers(tag::new_tag_client(st.signal_url));
  if (!got) co_return tag_reply(got.error());
  // Pins are looked up on the blocking pool, one flag per incoming offer in the same order, so
  // that index i below pairs each offer with its flag. A sender without a pin counts as not
  // verified.
  auto verified = co_await rt::run_blocking([&] {
    std::vector<bool> out;
    for (const auto& o : got->incoming) {
      auto pin = tag::get_pin(o.from);
      out.push_back(pin && pin->verified);
    }
    return out;
  });
  // The flags are copied out under the lock in the order of the outgoing list, so the JSON can be
  // built without holding it.
  std::vector<bool> staged;
  {
    std::lock_guard lk(st.tag->m);
    for (const auto& o : got->outgoing) staged.push_back(st.tag->staged_offers.count(o.id) > 0);
  }
  json incoming = json::array(), outgoing = json::array();
  for (std::size_t i = 0; i < got->incoming.size(); ++i) {
    const auto& o = got->incoming[i];
    json files = json::array();
    for (const auto& f : o.files) files.push_back(json{{"n", f.n}, {"s", f.s}});
    // A sender key the service did not give is shown as null, not left out.
    incoming.push_back(json{{"id", o.id},
                            {"from", o.from},
                            {"fromKey", o.from_key ? json(*o.from_key) : json(nullptr)},
                            {"files", files},
                            {"totalBytes", o.total_bytes},
                            {"isContact", o.is_contact},
                            {"createdAt", o.created_at},
                            {"expiresAt", o.expires_at},
                            {"verified", verified[i]}});
  }
  for (std::size_t i = 0; i < got->outgoing.size(); ++i) {
    const auto& o = got->outgoing[i];
    outgoing.push_back(json{{"id", o.id},
                            {"to", o.to},
                            {"totalBytes", o.total_bytes},
                            {"state", o.state},
                            {"expiresAt", o.expires_at},
                            {"staged", staged[i]}});
  }
  co_return Response::json(200, json{{"ok", true}, {"incoming", incoming}, {"outgoing", outgoing}});
}

Reply tag_offer_decline(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // Declining concerns the service only: staged lists belong to outgoing offers, so there is
  // nothing local to drop.
  auto done = co_await tag::decline_incoming_offer(tag::new_tag_client(st.signal_url), req.params["id"]);
  if (!done) co_return tag_reply(done.error());
  co_return Response::json(200, json{{"ok", true}});
}

Reply tag_offer_cancel(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string id = req.params["id"];
  // First: an acceptance arriving meanwhile finds nothing to host.
  (void)st.tag->take_staged(id);
  auto done = co_await tag::cancel_outgoing_offer(tag::new_tag_client(st.signal_url), id);
  if (!done) co_return tag_reply(done.error());
  co_return Response::json(200, json{{"ok", true}});
}

// Finds the sender, checks the folder, accepts at the service and then starts the session. The
// order matters: the checks that can refuse the request come before the acceptance, which the
// service records.
Reply tag_offer_accept(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string id = req.params["id"];
  const json& body = *req.json;
  auto client = tag::new_tag_client(st.signal_url);
  // The incoming list is fetched first because the sender's tag is taken from it, both for the
  // expected peer and for the reply.
  auto lists = co_await tag::list_offers(client);
  if (!lists) co_return tag_reply(lists.error());
  std::optional<std::string> from;
  for (const auto& o : lists->incoming)
    if (o.id == id) {
      from = o.from;
      break;
    }
  // An id that is not among the incoming offers ends here, before anything is accepted.
  if (!from) co_return tag_reply(tag::TagError::of(tag::TagError::Kind::NotFound));

  // A missing or blank folder means the daemon's download folder, and that default goes through
  // the same folder check as a chosen one.
  std::string dest(core::trim_unicode_whitespace(text_of(body, "outDir")));
  if (dest.empty()) dest = st.download_dir;
  if (auto ok = co_await rt::run_blocking([&] { return require_picked_folder(*st.picked_folders, dest); }); !ok)
    co_return refusal(403, std::string(texts::kNotPickedFolder) + ok.error().text);

  // `alsoTrust` goes to the service as the page sent it.
  auto accepted = co_await tag::accept_incoming_offer(client, id, flag_of(body, "alsoTrust"));
  if (!accepted) co_return tag_reply(accepted.error());
  // Set before the session is spawned, so the expected sender is in place when the session begins
  // to run.
  set_expected_peer(*st.tag_transfer_slot, accepted->room, *from, id, false);

  JoinTaskArgs j;
  j.transfer_id = new_transfer_id();
  j.signal_url = st.signal_url;
  j.code = accepted->room;
  j.opts = tag_session_options();
  j.out_dir = dest;
  j.picked_folders = st.picked_folders;
  j.registry = st.hub;
  j.ip_echo_url = st.ip_echo_url;
  // Shared with the task, which reads the byte count from it once the session is over.
  j.progress = std::make_shared<agent::TransferProgress>();
  // Kept apart because the arguments are moved into the task below, while the id is still needed
  // for registering and for the reply.
  const std::string tid = j.transfer_id;
  // Needs the arguments before they are moved, and puts the queues in place before the session
  // starts.
  register_join_queues(*st.hub, j, kControlQueue, kSignalQueue);
  auto ex = co_await boost::asio::this_coro::executor;
  // The session is not awaited: the hub receives its task handle, and the reply below means that
  // the transfer was started, not that it finished.
  st.hub->register_session(tid, rt::spawn(ex, tag_offer_join_task(std::move(j), st, id)));
  co_return Response::json(
      200, json{{"ok", true}, {"transferId", tid}, {"from", *from}, {"senderOnline", accepted->sender_online}});
}

}  // namespace zorva::webd
