/*
 * Builds the replies for two ZIP downloads of stored folders, one for a signed-in account and one
 * for a public share. Both handlers run gate, path cleaning, prepare_archive and zip_response in
 * that order, and stop at the first step that gives a refusal or error. The share handler works on
 * the owner's storage and adds a download count between preparing and sending.
 */
#include "archive/archive_routes.hpp"

#include <zorva/server/archive_texts.hpp>

#include "archive/archive.hpp"
#include "cloud/engine.hpp"
#include "cloud/route_support.hpp"
#include "cloud/shares.hpp"

namespace zorva::server::archive {

namespace asio = boost::asio;
using namespace cloud;

namespace {

using Reply = asio::awaitable<Response>;

// With no "/" rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept: "a/b" gives
// "b", "b" gives "b". An empty result falls back to the default name.
std::string display_name(const std::string& folder) {
  std::string last = folder.substr(folder.rfind('/') + 1);
  return last.empty() ? std::string(archive::texts::kDefaultName) : last;
}

Reply own_folder_zip(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  auto path = clean_path(query_text(req, "path"), false);
  if (!path) co_return Response::json_error(400, path.error().text);
  std::optional<Plan> plan = account.plan;
  auto prepared = co_await prepare_archive(s->cloud, account.sub, *path, plan);
  if (!prepared) co_return std::move(prepared).error();
  co_return zip_response(account.sub, s->cloud, std::move(*prepared), display_name(*path));
}

Reply share_folder_zip(std::shared_ptr<AppState> s, Request& req) {
  auto opened = co_await open_public_share(s, req, BudgetKind::share_zip, false);
  if (auto* refusal = std::get_if<Response>(&opened)) co_return std::move(*refusal);
  PublicShare v = std::get<PublicShare>(std::move(opened));
  std::shared_ptr<CloudConfig> c = v.caller.cloud;
  // token and share refer into v, which lives in the coroutine frame, so they stay valid across
  // the awaits below.
  const std::string& token = v.token;
  const ShareRow& share = v.share;
  if (!share.is_dir) co_return Response::json_error(400, archive::texts::kNotAFolderShare);
  auto sub = clean_path(query_text(req, "path"), true);
  if (!sub) co_return Response::json_error(400, sub.error().text);
  // The visitor's path is relative to the share: share "docs" with path "a/b" archives "docs/a/b",
  // and an empty path archives the shared folder itself.
  const std::string folder = sub->empty() ? share.path : share.path + "/" + *sub;
  const std::string owner = share.owner_sub;
  auto prepared = co_await prepare_archive(c, owner, folder, std::nullopt);
  if (!prepared) {
    // A 404 can mean that the folder's files are still being uploaded, so pending uploads turn it
    // into a different reply.
    if (prepared.error().status == 404)
      if (auto pending = pending_uploads_under(*c, owner, folder, true))
        co_return still_uploading_reply(*pending, std::nullopt);
    co_return std::move(prepared).error();
  }
  // Counting comes after preparation, so a folder that can't be archived uses up no download. A
  // refusal here must undo the charge in the month it was booked to, hence prepared->month.
  if (auto refused = co_await count_share_download(*c, token, share, v.caller.client)) {
    // The size is capped at INT64_MAX before the cast so that negating it can't overflow; 1000
    // bytes become -1000.
    const std::int64_t back = -static_cast<std::int64_t>(std::min<std::uint64_t>(prepared->archive_size, INT64_MAX));
    co_await adjust_egress(c, owner, prepared->month, back);
    co_return std::move(*refused);
  }
  co_return zip_response(owner, c, std::move(*prepared), display_name(folder));
}

}  // namespace

ArchiveRoutes archive_routes(std::shared_ptr<AppState> s) {
  return ArchiveRoutes{bind_route(s, own_folder_zip), public_route(s, share_folder_zip)};
}

}  // namespace zorva::server::archive
