#include <zorva/cloud/files.hpp>

#include "client/frame.hpp"

namespace zorva::cloud {

rt::Awaitable<CloudStatusResult> rename_cloud_path(CloudClient client, std::string from, std::string to) {
  json::Writer w;
  w.begin_object();
  w.key("from").string(from);
  w.key("to").string(to);
  w.end_object();
  CloudRequest rq = detail::json_post(client, "/rename", w.take());
  auto v = co_await send_cloud_request(client, std::move(rq));
  if (!v) co_return unexpected(std::move(v).error());
  co_return CloudStatusResult{};
}

rt::Awaitable<CloudResult<CloudStatus>> fetch_cloud_status(CloudClient client) {
  std::string route = "/status";
  std::function<CloudStatus(json::Reader&)> read = read_cloud_status_record;
  co_return co_await get_cloud_json<CloudStatus>(client, std::move(route), std::move(read));
}

}  // namespace zorva::cloud
