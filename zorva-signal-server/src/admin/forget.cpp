// POST /admin/forget: one account erased from every place the server keeps
// it: live sessions, the history table, the archive files, the cloud
// objects and rows, the tag rows and the tag-event registration. Each step
// commits on its own; a reply that ends in "; RETRY" says what is done and
// what is not, and the same request again finishes the work.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/server/admin_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/hub.hpp>
#include <zorva/server/live_sessions.hpp>
#include <zorva/server/log.hpp>

#include "admin/admin.hpp"
#include "admin/archive_scrub.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/user_roots.hpp"
#include "store/store.hpp"
#include "tag/service.hpp"
#include "tag/store.hpp"

namespace zorva::server {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct ForgetReq {
  std::string user_sub;
  bool hard = false;
};

// The body as ForgetReq ("user_sub" text, required; "hard" boolean or null;
// other members ignored; a repeated member refused), or the 422 refusal.
std::variant<ForgetReq, Response> forget_req(const Request& req) {
  static constexpr std::string_view kFields[] = {"user_sub", "hard"};
  ForgetReq b;
  bool have_user = false;
  try {
    zorva::json::Reader r(req.body);
    auto form = r.read_struct("ForgetReq", kFields, [&](std::size_t i, zorva::json::Reader& v) {
      if (i == 0) {
        b.user_sub = v.read_string();
        have_user = true;
      } else if (!v.read_null()) {
        b.hard = v.read_bool();
      }
    });
    if (!have_user) r.missing_field(form, "ForgetReq", 2, "user_sub");
    r.finish();
  } catch (const zorva::json::Error& e) {
    return Response::text(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.text());
  }
  return b;
}

struct CloudPurged {
  std::uint64_t objects = 0;
  std::uint64_t rows = 0;
};

// Every object under the account's root and under the folder held apart
// from it and another account at the layout's settling (whose objects
// cannot be told apart by account, so none of them may outlive the
// erasure), then its cloud rows. The listings are taken whole before the
// first deletion; a failed deletion leaves the rest of the objects and
// every row for the next try.
asio::awaitable<Result<CloudPurged>> purge_user_cloud(cloud::CloudConfig& c, std::string user) {
  CloudPurged out;
  std::vector<std::string> prefixes = {cloud::user_root(user) + "/"};
  if (auto held = cloud::held_folder(user)) prefixes.push_back(*held + "/");
  std::vector<s3::ObjectEntry> objects;
  for (auto& prefix : prefixes) {
    auto list = c.store->list(std::move(prefix));
    auto listed = co_await std::move(list);
    if (!listed) co_return fail(admin_texts::kCloudList + listed.error().text);
    objects.insert(objects.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  }
  for (const auto& o : objects) {
    auto rm = c.store->remove(o.key);
    auto removed = co_await std::move(rm);
    if (!removed) co_return fail(admin_texts::kCloudDelete + o.key + ": " + removed.error().text);
    ++out.objects;
  }
  auto db = cloud::cloud_db(c);
  auto conn = co_await std::move(db);
  if (!conn) co_return fail(cloud::cloud_error_text(conn.error()));
  auto erase = cloud::erase_user_rows(*conn, user);
  auto rows = co_await std::move(erase);
  if (!rows) co_return fail(rows.error().text);
  out.rows = *rows;
  co_return out;
}

// The tag-event registration of the account's live connections, then its
// tag rows.
asio::awaitable<Result<std::uint64_t>> erase_user_tags(AppState& s, std::string user) {
  if (s.hub) forget_user_events(*s.hub, user);
  auto db = s.tag->db();
  auto conn = co_await std::move(db);
  if (!conn) co_return fail(admin_texts::kTagDbUnavailable + core::http_status_text(conn.error().status) + ")");
  auto erase = tag::erase_user(*conn, user);
  auto rows = co_await std::move(erase);
  if (!rows) co_return fail(rows.error().text);
  co_return *rows;
}

std::string erased_rows(std::uint64_t n) { return admin_texts::kErased1 + std::to_string(n) + admin_texts::kRows; }

}  // namespace

Handler admin_forget(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> asio::awaitable<Response> {
    auto body = forget_req(req);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = admin_refusal(*s, AdminAccess::Forget, req.headers)) co_return std::move(*refused);
    const bool hard = std::get<ForgetReq>(body).hard;
    const std::string user(trim_unicode(std::get<ForgetReq>(body).user_sub));
    if (user.empty()) co_return Response::text(400, admin_texts::kUserSubRequired);

    // Live records lose the identity before their rows are written.
    const std::uint64_t live = s->live_sessions ? s->live_sessions->scrub(user) : 0;

    std::uint64_t history = 0, archived = 0;
    std::optional<std::string> history_failure;
    auto erase = erase_user_history(s->store, user, hard);
    auto erased = co_await std::move(erase);
    if (!erased) {
      history_failure = erased.error().text;
    } else {
      history = *erased;
      auto scrub = scrub_archives(archive::forget_row_filter(user, hard), admin_texts::kArchiveEraseFailed,
                                  admin_texts::kArchiveEraseTask);
      auto scrubbed = co_await std::move(scrub);
      if (scrubbed) archived = *scrubbed;
      else
        history_failure = erased_rows(history) + admin_texts::kArchiveScrubFailed + scrubbed.error().text +
                          admin_texts::kRetry;
    }

    // The cloud purge runs whatever became of the history.
    std::optional<Result<CloudPurged>> cloud;
    if (s->cloud) {
      auto purge = purge_user_cloud(*s->cloud, user);
      cloud = co_await std::move(purge);
    }

    // The tag rows go whatever became of the history and the archives: a
    // part that keeps failing must not keep the account's tag, contacts,
    // offers, messages and profile key for good.
    std::optional<std::string> tag_failure;
    if (s->tag) {
      auto tags = erase_user_tags(*s, user);
      auto tag_rows = co_await std::move(tags);
      if (tag_rows)
        log_event(Level::Info, admin_texts::kLogTarget, {{"event", "forget_tag"}, {"rows", *tag_rows}});
      else
        tag_failure = tag_rows.error().text;
    }

    if (history_failure) {
      if (tag_failure)
        log_event(Level::Warn, admin_texts::kLogTarget,
                  {{"event", "forget_failed"}, {"reason", admin_texts::kTagFailedAlone + *tag_failure}});
      log_event(Level::Warn, admin_texts::kLogTarget, {{"event", "forget_failed"}, {"reason", *history_failure}});
      co_return Response::text(500, *history_failure);
    }
    if (tag_failure) {
      std::string text = erased_rows(history) + admin_texts::kTagFailed + *tag_failure + admin_texts::kRetry;
      log_event(Level::Warn, admin_texts::kLogTarget, {{"event", "forget_failed"}, {"reason", text}});
      co_return Response::text(500, text);
    }

    if (cloud && !*cloud) {
      log_event(Level::Warn, admin_texts::kLogTarget,
                {{"event", "forget_cloud_failed"},
                 {"reason", cloud::log_safe_text(cloud->error().text)},
                 {"rows", history},
                 {"archive_rows", archived}});
      co_return Response::text(500, admin_texts::kErased1 + std::to_string(history) + admin_texts::kRows + ", " +
                                        std::to_string(archived) + admin_texts::kArchived + admin_texts::kCloudFailed +
                                        cloud->error().text + admin_texts::kRetry);
    }

    json out = {{"archive_rows", archived},
                {"erased", history + archived},
                {"hard", hard},
                {"history_rows", history},
                {"live_scrubbed", live}};
    std::vector<LogField> fields = {
        {"event", "forget"}, {"rows", history}, {"archive_rows", archived}, {"live", live}, {"hard", hard}};
    if (cloud) {
      out["cloud_objects"] = (*cloud)->objects;
      out["cloud_rows"] = (*cloud)->rows;
      fields.emplace_back("cloud_objects", (*cloud)->objects);
      fields.emplace_back("cloud_rows", (*cloud)->rows);
    }
    log_event(Level::Info, admin_texts::kLogTarget, fields);
    co_return Response::json(200, out);
  };
}

}  // namespace zorva::server
