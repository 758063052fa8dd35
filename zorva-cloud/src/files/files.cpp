#include <zorva/cloud/files.hpp>
#include <zorva/cloud/texts.hpp>

#include "client/frame.hpp"

namespace zorva::cloud {

using detail::json_post;

std::string copy_move_body(std::string_view from, std::string_view to, bool dir, bool overwrite) {
  json::Writer w;
  w.begin_object();
  w.key("dir").boolean(dir);
  w.key("from").string(from);
  w.key("overwrite").boolean(overwrite);
  w.key("to").string(to);
  w.end_object();
  return w.take();
}

rt::Awaitable<CloudResult<std::vector<Entry>>> list_cloud_dir(CloudClient client, std::string path) {
  // Arguments bound to names: g++ 12 mishandles temporaries inside co_await.
  std::string route = "/list?path=" + encode_path(path);
  std::function<std::vector<Entry>(json::Reader&)> read = read_listing_record;
  co_return co_await get_cloud_json<std::vector<Entry>>(client, std::move(route), std::move(read));
}

rt::Awaitable<CloudResult<std::optional<Entry>>> find_cloud_entry(CloudClient client, std::string path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) co_return std::optional<Entry>();
  const auto cut = p.rfind('/');
  std::string folder(cut == std::string_view::npos ? std::string_view() : p.substr(0, cut));
  const std::string name(cut == std::string_view::npos ? p : p.substr(cut + 1));
  auto entries = co_await list_cloud_dir(client, std::move(folder));
  if (!entries) {
    // A folder that is not there holds nothing either.
    if (entries.error().status == 404) co_return std::optional<Entry>();
    co_return unexpected(std::move(entries).error());
  }
  for (Entry& e : *entries)
    if (e.name == name) co_return std::optional<Entry>(std::move(e));
  co_return std::optional<Entry>();
}

rt::Awaitable<CloudStatusResult> remove_cloud_path(CloudClient client, std::string path, bool is_dir) {
  CloudRequest rq;
  rq.method = "DELETE";
  rq.url = client.base_url + "/file?path=" + encode_path(path) + (is_dir ? "&dir=1" : "");
  auto r = co_await send_cloud_request(client, std::move(rq));
  if (!r) co_return unexpected(std::move(r).error());
  co_return CloudStatusResult{};
}

rt::Awaitable<CloudResult<CopyMoveResult>> copy_move_cloud(CloudClient client, std::string op, std::string from,
                                                           std::string to, bool dir, bool overwrite) {
  CloudRequest rq = json_post(client, "/" + op, copy_move_body(from, to, dir, overwrite));
  auto v = co_await send_cloud_request(client, std::move(rq));
  if (!v) co_return unexpected(std::move(v).error());
  auto r = read_copy_move_result(*v);
  if (!r) co_return unexpected(CloudClientError::other(std::string(texts::kBadResponse) + r.error().text));
  co_return *r;
}

rt::Awaitable<CloudStatusResult> make_cloud_dir(CloudClient client, std::string path) {
  json::Writer w;
  w.begin_object();
  w.key("path").string(path);
  w.end_object();
  CloudRequest rq = json_post(client, "/mkdir", w.take());
  auto v = co_await send_cloud_request(client, std::move(rq));
  if (!v) co_return unexpected(std::move(v).error());
  co_return CloudStatusResult{};
}

}  // namespace zorva::cloud
