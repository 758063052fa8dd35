/*
 * Trades a signed-in request for a random ticket and later trades that ticket for the file or
 * folder it names, with no sign-in on the second step. Issuing checks the body, the account and
 * the path, then stores owner, path and plan under the ticket; redeeming looks the entry up and
 * passes it to the file download or the archive builder. Both sides share one process-wide store,
 * whose mutex is taken and released inside the store's own methods, so no lock is held across a
 * co_await.
 */
#include "send/tickets.hpp"

#include <sodium.h>

#include <cstdlib>

#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/send_texts.hpp>

#include "archive/archive.hpp"
#include "cloud/engine.hpp"
#include "cloud/route_support.hpp"
#include "cloud/shares.hpp"

namespace zorva::server::send {

namespace asio = boost::asio;
using namespace cloud;

namespace {

using Reply = asio::awaitable<Response>;

// The age is cut to whole seconds: 299.9 s counts as 299 and still lives, 300.0 s does not. A
// ticket created after `now` counts as alive.
bool alive(const DownloadTicket& t, rt::TimePoint now) {
  return now < t.created || std::chrono::duration_cast<std::chrono::seconds>(now - t.created) < kTicketLife;
}

// Gives 48 hex digits; the buffer has 49 places because sodium_bin2hex also writes a terminating
// NUL. sodium_init returns 1 when it has already run, so only a negative result is a failure.
std::string new_ticket() {
  unsigned char b[24];
  if (sodium_init() < 0) std::abort();  // no secure random source
  randombytes_buf(b, sizeof b);
  char hex[sizeof b * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  return std::string(hex, sizeof b * 2);
}

struct TicketReq {
  std::string path;
  bool dir = false;
};
// The callback's index is the position in `fields`, so the array and the branches must keep the
// same order. `dir` may be left out and then means a file; an absent `path` is an error.
TicketReq read_ticket_req(json::Reader& r) {
  TicketReq q;
  bool path = false;
  constexpr std::array<std::string_view, 2> fields = {"path", "dir"};
  auto form = r.read_struct("TicketReq", fields, [&](std::size_t i, json::Reader& f) {
    if (i == 0) {
      q.path = f.read_string();
      path = true;
    } else {
      q.dir = f.read_bool();
    }
  });
  if (!path) r.missing_field(form, "TicketReq", fields.size(), "path");
  return q;
}

Reply issue_ticket(std::shared_ptr<AppState> s, Request& req) {
  auto q = decode<TicketReq>(req, read_ticket_req);
  if (!q) co_return std::move(q).error();
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  auto path = clean_path(q->path, false);
  if (!path) co_return Response::json_error(400, path.error().text);
  if (!q->dir) {
    // Only a definite "not found" refuses the ticket. Any other storage error lets it through and
    // is left to show at redemption; folders are not looked up here at all.
    auto meta = co_await c.store->head(user_object_path(account.sub, *path));
    if (!meta && meta.error().not_found) co_return Response::json_error(404, cloud::texts::kNoSuchFile);
  }
  // The URL takes its copy of the ticket before the string is moved into the store.
  std::string ticket = new_ticket();
  const std::string url = c.public_url + "/dl/" + ticket;
  switch (ticket_store().issue(std::move(ticket), DownloadTicket{account.sub, *path, q->dir, account.plan, mono_now(c)},
                               mono_now(c))) {
    case TicketStore::Issued::OwnerFull: co_return Response::json_error(429, texts::kTooManyTickets);
    case TicketStore::Issued::StoreFull: co_return Response::json_error(503, texts::kTicketsFull);
    case TicketStore::Issued::Ok: break;
  }
  co_return Response::json(200, nlohmann::json{{"expiresIn", kTicketLife.count()}, {"url", url}});
}

Reply serve_ticket(std::shared_ptr<CloudConfig> c, DownloadTicket t) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name:
  // "a/b.txt" gives "b.txt", "b.txt" stays as it is.
  std::string last = t.path.substr(t.path.rfind('/') + 1);
  // The plan is the one held when the ticket was issued; a later change of plan does not reach it.
  std::optional<Plan> plan = t.plan;
  if (!t.dir) {
    std::string key = user_object_path(t.owner_sub, t.path);
    std::string name = last.empty() ? std::string(cloud::texts::kDownloadName) : last;
    co_return co_await stream_download(c, key, name, t.owner_sub, plan);
  }
  auto prepared = co_await archive::prepare_archive(c, t.owner_sub, t.path, plan);
  if (!prepared) co_return std::move(prepared).error();
  co_return archive::zip_response(t.owner_sub, c, std::move(*prepared), last.empty() ? "folder" : last);
}

Reply redeem_ticket(std::shared_ptr<AppState> s, Request& req) {
  if (auto off = not_configured(*s)) co_return std::move(*off);
  std::shared_ptr<CloudConfig> c = s->cloud;
  auto t = ticket_store().find(req.params["ticket"], mono_now(*c));
  // Unknown and expired tickets get the same answer.
  if (!t) co_return Response::json_error(410, texts::kTicketExpired);
  Response r = co_await serve_ticket(c, std::move(*t));
  // Whatever the download set for these two headers goes first, so the values below replace it
  // instead of standing beside it.
  std::erase_if(r.headers, [](const HeaderField& h) { return h.name == "cache-control" || h.name == "referrer-policy"; });
  r.header("cache-control", "no-store");
  r.header("referrer-policy", "no-referrer");
  co_return r;
}

}  // namespace

// Dead tickets are swept before counting, so they use up neither limit. The owner's limit is
// tested first: an owner with 32 live tickets gets OwnerFull even when the store is full too.
TicketStore::Issued TicketStore::issue(std::string ticket, DownloadTicket t, rt::TimePoint now) {
  std::lock_guard lk(m_);
  std::erase_if(tickets_, [&](const auto& kv) { return !alive(kv.second, now); });
  std::size_t mine = 0;
  for (const auto& [k, v] : tickets_) mine += v.owner_sub == t.owner_sub;
  if (mine >= kTicketsPerOwner) return Issued::OwnerFull;
  if (tickets_.size() >= kTicketsMax) return Issued::StoreFull;
  tickets_.emplace(std::move(ticket), std::move(t));
  return Issued::Ok;
}

// Returns a copy, which stays valid after the lock is gone. An expired entry is hidden but not
// erased; the next issue sweeps it.
std::optional<DownloadTicket> TicketStore::find(const std::string& ticket, rt::TimePoint now) const {
  std::lock_guard lk(m_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || !alive(it->second, now)) return std::nullopt;
  return it->second;
}

// Counts expired tickets that no issue has swept yet.
std::size_t TicketStore::size() const {
  std::lock_guard lk(m_);
  return tickets_.size();
}

TicketStore& ticket_store() {
  static TicketStore store;
  return store;
}

TicketRoutes ticket_routes(std::shared_ptr<AppState> s) {
  return TicketRoutes{bind_route(s, issue_ticket), bind_route(s, redeem_ticket)};
}

}  // namespace zorva::server::send
