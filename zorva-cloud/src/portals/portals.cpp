#include <zorva/cloud/portals.hpp>
#include <zorva/cloud/texts.hpp>
#include <zorva/core/utf8.hpp>

#include "client/frame.hpp"
#include "records/read_record.hpp"

namespace zorva::cloud {

namespace {

using detail::read_record;
using json::Reader;

using detail::opt_i64;
using detail::opt_text;
using detail::read_list;
using detail::bad_response;
using detail::json_request;
using detail::owner_request;
using detail::send_ignoring_reply;

Portal read_portal_record(Reader& r) {
  Portal p;
  read_record(r, "Portal",
              {"token", "url", "name", "message", "destPath", "requireEmail", "hasPassword", "maxPackageBytes",
               "maxDailyBytes", "notifyEmails", "expiresAt", "enabled", "revoked", "createdAt", "packages", "bytes"},
              0b1'0111, [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: p.token = v.read_string(); break;
                  case 1: p.url = v.read_string(); break;
                  case 2: p.name = v.read_string(); break;
                  case 3: p.message = v.read_string(); break;
                  case 4: p.dest_path = v.read_string(); break;
                  case 5: p.require_email = v.read_bool(); break;
                  case 6: p.has_password = v.read_bool(); break;
                  case 7: p.max_package_bytes = v.read_u64(); break;
                  case 8: p.max_daily_bytes = v.read_u64(); break;
                  case 9: p.notify_emails = v.read_string(); break;
                  case 10: p.expires_at = opt_i64(v); break;
                  case 11: p.enabled = v.read_bool(); break;
                  case 12: p.revoked = v.read_bool(); break;
                  case 13: p.created_at = v.read_i64(); break;
                  case 14: p.packages = v.read_u64(); break;
                  case 15: p.bytes = v.read_u64(); break;
                  default: break;
                }
              });
  return p;
}

Package read_package_record(Reader& r) {
  Package p;
  read_record(r, "Package",
              {"id", "portalToken", "portalName", "senderName", "senderEmail", "packageName", "message", "tag",
               "folder", "path", "status", "error", "files", "bytes", "declaredFiles", "declaredBytes", "createdAt",
               "completedAt"},
              0b100'0000'0011, [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: p.id = v.read_string(); break;
                  case 1: p.portal_token = v.read_string(); break;
                  case 2: p.portal_name = v.read_string(); break;
                  case 3: p.sender_name = opt_text(v); break;
                  case 4: p.sender_email = opt_text(v); break;
                  case 5: p.package_name = opt_text(v); break;
                  case 6: p.message = opt_text(v); break;
                  case 7: p.tag = opt_text(v); break;
                  case 8: p.folder = opt_text(v); break;
                  case 9: p.path = opt_text(v); break;
                  case 10: p.status = read_package_status(v); break;
                  case 11: p.error = opt_text(v); break;
                  case 12: p.files = v.read_u64(); break;
                  case 13: p.bytes = v.read_u64(); break;
                  case 14: p.declared_files = v.read_u64(); break;
                  case 15: p.declared_bytes = v.read_u64(); break;
                  case 16: p.created_at = v.read_i64(); break;
                  case 17: p.completed_at = opt_i64(v); break;
                  default: break;
                }
              });
  return p;
}

std::vector<Portal> read_portal_list_record(Reader& r) {
  std::vector<Portal> out;
  read_record(r, "PortalList", {"portals"}, 0b1,
              [&](std::size_t, Reader& v) { out = read_list<Portal>(v, read_portal_record); });
  return out;
}

std::vector<Package> read_package_list_record(Reader& r) {
  std::vector<Package> out;
  read_record(r, "PackageList", {"packages"}, 0b1,
              [&](std::size_t, Reader& v) { out = read_list<Package>(v, read_package_record); });
  return out;
}

PackagesSince read_since_record(Reader& r) {
  PackagesSince s;
  read_record(r, "PackagesSince", {"packages", "now"}, 0b11, [&](std::size_t i, Reader& v) {
    if (i == 0) s.packages = read_list<Package>(v, read_package_record);
    if (i == 1) s.now = v.read_i64();
  });
  return s;
}

PortalCreated read_created_record(Reader& r) {
  PortalCreated c;
  read_record(r, "PortalCreated", {"token", "url"}, 0b11, [&](std::size_t i, Reader& v) {
    if (i == 0) c.token = v.read_string();
    if (i == 1) c.url = v.read_string();
  });
  return c;
}

rt::Awaitable<CloudResult<PortalCreated>> created_of(const CloudClient& client, CloudRequest rq) {
  auto v = co_await send_cloud_request(client, std::move(rq));
  if (!v) co_return unexpected(std::move(v).error());
  auto c = read_portal_created(*v);
  if (!c) co_return unexpected(bad_response(c.error()));
  co_return std::move(*c);
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = core::trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<Portal> read_portal(std::string_view body) { return json::read_text<Portal>(body, read_portal_record); }
Result<Package> read_package(std::string_view body) { return json::read_text<Package>(body, read_package_record); }
Result<std::vector<Portal>> read_portal_list(std::string_view body) {
  return json::read_text<std::vector<Portal>>(body, read_portal_list_record);
}
Result<std::vector<Package>> read_package_list(std::string_view body) {
  return json::read_text<std::vector<Package>>(body, read_package_list_record);
}
Result<PackagesSince> read_packages_since(std::string_view body) {
  return json::read_text<PackagesSince>(body, read_since_record);
}
Result<PortalCreated> read_portal_created(const json::Value& value) {
  return json::read_from_value<PortalCreated>(value, read_created_record);
}

std::string_view package_status_label(PackageStatus status) {
  switch (status) {
    case PackageStatus::Uploading: return "uploading";
    case PackageStatus::Complete: return "complete";
    case PackageStatus::Abandoned: return "abandoned";
    case PackageStatus::Other: break;
  }
  return "other";
}

std::string portal_settings_body(const PortalSettings& s) {
  json::Writer w;
  w.begin_object();
  auto text = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) w.key(k).string(*v);
  };
  auto number = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) w.key(k).u64(*v);
  };
  auto flag = [&](std::string_view k, const std::optional<bool>& v) {
    if (v) w.key(k).boolean(*v);
  };
  text("name", s.name);
  text("destPath", s.dest_path);
  text("message", s.message);
  flag("requireEmail", s.require_email);
  text("password", s.password);
  number("maxPackageBytes", s.max_package_bytes);
  number("maxDailyBytes", s.max_daily_bytes);
  text("notifyEmails", s.notify_emails);
  number("expiresSecs", s.expires_secs);
  flag("enabled", s.enabled);
  w.end_object();
  return w.take();
}

std::vector<json::Value> packages_to_json(const std::vector<Package>& packages) {
  std::vector<json::Value> out;
  out.reserve(packages.size());
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  for (const Package& p : packages) {
    std::optional<std::string> sender = trimmed_or_none(p.sender_name);
    if (!sender) sender = trimmed_or_none(p.sender_email);
    json::Value o = json::Value::object();
    o["bytes"] = p.bytes;
    o["completedAt"] = p.completed_at ? json::Value(*p.completed_at) : json::Value(nullptr);
    o["createdAt"] = p.created_at;
    o["declaredBytes"] = p.declared_bytes;
    o["declaredFiles"] = p.declared_files;
    o["error"] = opt(p.error);
    o["files"] = p.files;
    o["folder"] = opt(p.folder);
    o["id"] = p.id;
    o["message"] = opt(p.message);
    o["packageName"] = opt(p.package_name);
    o["path"] = opt(p.path);
    o["portalName"] = p.portal_name;
    o["portalToken"] = p.portal_token;
    o["sender"] = opt(sender);
    o["senderEmail"] = opt(p.sender_email);
    o["senderName"] = opt(p.sender_name);
    o["status"] = std::string(package_status_label(p.status));
    o["tag"] = opt(p.tag);
    out.push_back(std::move(o));
  }
  return out;
}

rt::Awaitable<CloudStatusResult> save_portal(CloudClient client, std::string token, PortalSettings settings) {
  CloudRequest rq = json_request(client, "PATCH", "/portals/" + encode_path(token), portal_settings_body(settings));
  co_return co_await send_ignoring_reply(client, std::move(rq));
}

rt::Awaitable<CloudResult<std::vector<Portal>>> list_portals(CloudClient client) {
  std::string route = "/portals";
  std::function<std::vector<Portal>(json::Reader&)> read = read_portal_list_record;
  co_return co_await get_cloud_json<std::vector<Portal>>(client, std::move(route), std::move(read));
}

rt::Awaitable<CloudResult<PortalCreated>> create_portal(CloudClient client, PortalSettings settings) {
  CloudRequest rq = detail::json_post(client, "/portals", portal_settings_body(settings));
  co_return co_await created_of(client, std::move(rq));
}

rt::Awaitable<CloudResult<PortalCreated>> duplicate_portal(CloudClient client, std::string token) {
  CloudRequest rq = owner_request(client, "POST", "/portals/" + encode_path(token) + "/duplicate");
  co_return co_await created_of(client, std::move(rq));
}

rt::Awaitable<CloudStatusResult> delete_portal(CloudClient client, std::string token) {
  CloudRequest rq = owner_request(client, "DELETE", "/portals/" + encode_path(token));
  co_return co_await send_ignoring_reply(client, std::move(rq));
}

rt::Awaitable<CloudResult<std::vector<Package>>> list_portal_packages(CloudClient client, std::string token) {
  std::string route = "/portals/" + encode_path(token) + "/packages";
  std::function<std::vector<Package>(json::Reader&)> read = read_package_list_record;
  co_return co_await get_cloud_json<std::vector<Package>>(client, std::move(route), std::move(read));
}

rt::Awaitable<CloudResult<PackagesSince>> list_packages_since(CloudClient client, std::int64_t since) {
  std::string route = "/portals/packages?since=" + std::to_string(since);
  std::function<PackagesSince(json::Reader&)> read = read_since_record;
  co_return co_await get_cloud_json<PackagesSince>(client, std::move(route), std::move(read));
}

rt::Awaitable<CloudStatusResult> delete_package_record(CloudClient client, std::string id) {
  CloudRequest rq = owner_request(client, "DELETE", "/portals/packages/" + encode_path(id));
  co_return co_await send_ignoring_reply(client, std::move(rq));
}

}  // namespace zorva::cloud
