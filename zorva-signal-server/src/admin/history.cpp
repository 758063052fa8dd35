// GET and DELETE /admin/history: the session history read back, and wiped
// for a bounded window. SQL lives in the store (store/store.cpp).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/json.hpp>
#include <zorva/server/admin_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

#include "admin/admin.hpp"
#include "admin/archive_scrub.hpp"
#include "store/store.hpp"

namespace zorva::server {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// These two bounds apply to the parsed filter: the count is of distinct labels kept, the bytes are
// of one label after trimming.
constexpr std::size_t kMaxLabels = 32;
constexpr std::size_t kMaxLabelBytes = 32;
// Rows, or groups, returned when the request names no limit. A larger request is cut to kMaxLimit
// without an error, so limit=9000 reads 5000.
constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 5000;

// Absent and empty are kept apart: a field sent without text comes back as an empty string, and
// callers decide what that means.
std::optional<std::string> field(const Request& req, const char* name) {
  auto it = req.query_fields.find(name);
  if (it == req.query_fields.end()) return std::nullopt;
  return it->second;
}

// The router has read the value as a number of the field's kind.
std::optional<std::int64_t> signed_field(const Request& req, const char* name) {
  // nullopt stands both for an absent field and for text parse_signed refuses, so callers can't
  // tell the two apart.
  auto v = field(req, name);
  if (!v) return std::nullopt;
  return parse_signed(*v);
}

// Upper case is refused rather than folded: "p2p" passes, "P2P" fails the whole filter.
bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Fields set through text_or_null are present in each row, as null when unknown. The ones after
// them are left out when unknown, so a reader must test for the key.
json history_row(const HistoryRecord& h) {
  json o = {{"id", h.id},
            {"user_sub", text_or_null(h.user_sub)},
            {"username", text_or_null(h.username)},
            {"plan", h.plan},
            {"ip", text_or_null(h.ip)},
            {"country", text_or_null(h.country)},
            {"city", text_or_null(h.city)},
            {"role", text_or_null(h.role)},
            {"transport", text_or_null(h.transport)},
            {"bytes", h.bytes},
            {"connected_at", h.connected_at},
            {"disconnected_at", h.disconnected_at ? json(*h.disconnected_at) : json(nullptr)}};
  if (h.app_version) o["app_version"] = *h.app_version;
  if (h.platform) o["platform"] = *h.platform;
  if (h.rejected) o["rejected"] = *h.rejected;
  // The column holds JSON as text. Parsing runs with exceptions off, so a damaged value drops this
  // one member instead of failing the whole reply.
  if (h.rungs)
    if (auto parsed = json::parse(*h.rungs, nullptr, false); !parsed.is_discarded()) o["rungs"] = std::move(parsed);
  return o;
}

// A failed read of the history is an outage, not an empty history: the
// operator gets 500 with the reason, and the console the line.
Response read_failed(const std::string& reason) {
  eprint_line(admin_texts::kDbLine + reason);
  return Response::text(500, reason);
}

}  // namespace

// There are three outcomes: an error for a malformed list, nullopt for no filter, and otherwise
// the distinct labels in order of first appearance. "relay, p2p,,relay" gives relay and p2p, while
// "" and " , " give nullopt, the same as an absent field. An empty vector is never returned, so
// callers need not handle a filter that matches nothing.
Result<std::optional<std::vector<std::string>>> parse_transport_filter(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::vector<std::string>>();
  std::vector<std::string> labels;
  std::size_t i = 0;
  // The bound is inclusive so that the piece after the last comma is visited too. With no comma
  // left, j becomes the size and i the size plus one, which ends the loop.
  while (i <= text->size()) {
    std::size_t j = text->find(',', i);
    if (j == std::string::npos) j = text->size();
    // The view is taken over *text itself. A std::string substr here would be a temporary and
    // leave piece dangling.
    std::string_view piece = trim_unicode(std::string_view(*text).substr(i, j - i));
    i = j + 1;
    if (piece.empty()) continue;
    if (piece.size() > kMaxLabelBytes || !std::all_of(piece.begin(), piece.end(), label_char))
      return fail(admin_texts::kBadTransport);
    // The count is tested before the duplicate check, so once 32 labels are held any further
    // non-empty piece is refused, even a repeat. Repeats before that point cost nothing.
    if (labels.size() == kMaxLabels) return fail(admin_texts::kTooManyTransports);
    if (std::find(labels.begin(), labels.end(), piece) == labels.end()) labels.emplace_back(piece);
  }
  if (labels.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(labels));
}

Handler admin_history(std::shared_ptr<AppState> s) {
  // The coroutine reaches `s` through the closure and `req` through a reference, so both the
  // handler object and the request must outlive the returned awaitable.
  return [s](Request& req) -> asio::awaitable<Response> {
    // Without a database the reply is still 200, and "enabled": false is what tells it from a
    // history with no rows.
    if (!s->store.has_pool()) co_return Response::json(200, json{{"enabled", false}, {"rows", json::array()}});
    auto transports = parse_transport_filter(field(req, "transport"));
    if (!transports) co_return Response::text(400, transports.error().text);
    std::int64_t limit = kDefaultLimit;
    // The dereference relies on the router having accepted "limit" as an unsigned number.
    // parse_unsigned must not come back empty here.
    if (auto l = field(req, "limit")) limit = std::min<std::int64_t>(kMaxLimit, *parse_unsigned(*l));

    json rows = json::array();
    if (auto column = field(req, "group_by")) {
      // The grouped form takes the column, the limit and the transports. User, country and the
      // time window are not read in this branch, so they don't narrow the groups.
      auto op = history_groups(s->store, *column, limit, *transports);
      auto groups = co_await std::move(op);
      if (!groups)
        co_return read_failed(admin_texts::kAggregateBy + *column + admin_texts::kFailed + groups.error().text);
      for (const auto& g : *groups)
        rows.push_back(json{{"key", text_or_null(g.key)}, {"sessions", g.sessions}, {"bytes", g.bytes}});
    } else {
      HistoryFilter f;
      f.user = field(req, "user");
      f.country = field(req, "country");
      // A missing bound reaches the store as 0, exactly like an explicit 0.
      f.from = signed_field(req, "from").value_or(0);
      f.to = signed_field(req, "to").value_or(0);
      f.limit = limit;
      f.transports = *transports;
      auto op = history_rows(s->store, std::move(f));
      auto list = co_await std::move(op);
      if (!list) co_return read_failed(admin_texts::kHistoryQueryFailed + list.error().text);
      for (const auto& h : *list) rows.push_back(history_row(h));
    }
    json out = {{"enabled", true}, {"rows", std::move(rows)}};
    // Echoes the filter as applied, trimmed and without duplicates, or null when none was in
    // force.
    out["transport"] = *transports ? json(**transports) : json(nullptr);
    co_return Response::json(200, out);
  };
}

Handler admin_history_wipe(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> asio::awaitable<Response> {
    // Unlike the read, the wipe gives no default to a missing bound: both must be sent, so a
    // forgotten one can't widen the window. An explicit 0 counts as sent.
    auto from = signed_field(req, "from"), to = signed_field(req, "to");
    if (!from || !to) co_return Response::text(400, admin_texts::kWindowRequired);
    std::optional<std::string> user;
    if (auto u = field(req, "user_sub")) {
      user = std::string(trim_unicode(*u));
      // A blank user_sub is refused instead of being treated as absent, because an absent one
      // means the window is wiped for all users.
      if (user->empty()) co_return Response::text(400, admin_texts::kUserSubEmpty);
    }

    // The database goes first. If it fails, the archives have not been touched and the request can
    // simply be repeated.
    auto clear = clear_history_window(s->store, *from, *to, user);
    auto deleted = co_await std::move(clear);
    if (!deleted) {
      log_event(Level::Warn, admin_texts::kLogTarget,
                {{"event", "history_clear_failed"}, {"reason", deleted.error().text}});
      co_return Response::text(500, deleted.error().text);
    }

    // The same window and user select the archived rows. By now the database rows are gone, so a
    // failure here reports how many were deleted along with the error.
    auto scrub = scrub_archives(archive::wipe_row_filter(*from, *to, user), admin_texts::kArchiveClearFailed,
                                admin_texts::kArchiveClearTask);
    auto archived = co_await std::move(scrub);
    if (!archived) {
      log_event(Level::Warn, admin_texts::kLogTarget,
                {{"event", "history_clear_archive_failed"}, {"reason", archived.error().text}, {"deleted", *deleted}});
      co_return Response::text(500, admin_texts::kCleared1 + std::to_string(*deleted) + admin_texts::kRows +
                                        admin_texts::kArchiveScrubFailed + archived.error().text +
                                        admin_texts::kRetry);
    }
    // Logged as a warning although it succeeded, since it records a deletion. The entry says
    // whether one user was targeted but not which one.
    log_event(Level::Warn, admin_texts::kLogTarget,
              {{"event", "history_cleared"},
               {"from", *from},
               {"to", *to},
               {"user_scoped", user.has_value()},
               {"deleted", *deleted},
               {"archive_deleted", *archived}});
    // "deleted" differs between log and reply. With 10 database rows and 3 archived ones the log
    // has deleted 10 and archive_deleted 3, while the reply has deleted 13 and archive_deleted 3.
    co_return Response::json(200, json{{"archive_deleted", *archived}, {"deleted", *deleted + *archived}});
  };
}

}  // namespace zorva::server
