/*
 * Creates, lists, changes and revokes shares, and reads and changes the branding and its logo.
 * Each call builds a request or route, awaits the client helpers and passes their errors on
 * unchanged. Where a reply record is expected, one that cannot be read becomes a bad_response
 * error. The coroutines open to callers take the client and their arguments by value, so these
 * live in the coroutine frame across each suspension.
 */
#include <zorva/cloud/shares.hpp>
#include <zorva/cloud/texts.hpp>

#include <fmt/format.h>

#include "client/frame.hpp"

namespace zorva::cloud {

namespace {

using detail::bad_response;
using detail::json_request;
using detail::owner_request;
using detail::send_ignoring_reply;

// Common tail of save_branding, upload_logo and delete_logo, which all expect the Branding as the
// reply. client is a reference, so the caller must keep it alive until this finishes; those three
// do so by awaiting it directly.
rt::Awaitable<CloudResult<Branding>> branding_of(const CloudClient& client, CloudRequest rq) {
  auto v = co_await send_cloud_request(client, std::move(rq));
  if (!v) co_return unexpected(std::move(v).error());
  auto b = read_branding(*v);
  if (!b) co_return unexpected(bad_response(b.error()));
  co_return std::move(*b);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's characters, so the result must not outlive them. Input made up
// of nothing but spaces gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 up are refused whether char is signed or not: signed, they are negative and fall
// below 0x20; unsigned, they exceed 0x7E. Tab is the one control character let through, and empty
// text passes.
bool visible_ascii(std::string_view s) {
  for (char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

// Unset options are written as null, so the body has all seven keys whatever the caller filled in.
// share_patch_body differs here: it leaves unset members out.
std::string new_share_body(const NewShare& s) {
  json::Writer w;
  auto text = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v)
      w.key(k).string(*v);
    else
      w.key(k).null();
  };
  auto number = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v)
      w.key(k).u64(*v);
    else
      w.key(k).null();
  };
  w.begin_object();
  w.key("path").string(s.path);
  w.key("dir").boolean(s.dir);
  text("password", s.password);
  number("expiresSecs", s.expires_secs);
  number("maxDownloads", s.max_downloads);
  text("name", s.name);
  text("message", s.message);
  w.end_object();
  return w.take();
}

// A key appears only when its option is set, so a patch with just a name becomes {"name":"x"}. The
// test is for presence, not value: an empty password or a zero maxDownloads is still sent.
std::string share_patch_body(const SharePatch& p) {
  json::Writer w;
  w.begin_object();
  if (p.expires_secs) w.key("expiresSecs").u64(*p.expires_secs);
  if (p.max_downloads) w.key("maxDownloads").u64(*p.max_downloads);
  if (p.password) w.key("password").string(*p.password);
  if (p.name) w.key("name").string(*p.name);
  if (p.message) w.key("message").string(*p.message);
  w.end_object();
  return w.take();
}

rt::Awaitable<CloudResult<ShareCreated>> create_share(CloudClient client, NewShare share) {
  CloudRequest rq = json_request(client, "POST", "/share", new_share_body(share));
  auto v = co_await send_cloud_request(client, std::move(rq));
  if (!v) co_return unexpected(std::move(v).error());
  auto made = read_share_created(*v);
  if (!made) co_return unexpected(bad_response(made.error()));
  co_return std::move(*made);
}

rt::Awaitable<CloudResult<std::vector<ShareInfo>>> list_shares(CloudClient client) {
  std::string route = "/share";
  auto body = co_await get_cloud_body(client, std::move(route));
  if (!body) co_return unexpected(std::move(body).error());
  auto shares = read_shares(*body);
  if (!shares) co_return unexpected(bad_response(shares.error()));
  co_return std::move(*shares);
}

rt::Awaitable<CloudStatusResult> update_share(CloudClient client, std::string token, SharePatch patch) {
  // The token becomes part of the route, so it goes through encode_path first, as in revoke_share.
  CloudRequest rq = json_request(client, "PATCH", "/share/" + encode_path(token), share_patch_body(patch));
  co_return co_await send_ignoring_reply(client, std::move(rq));
}

rt::Awaitable<CloudStatusResult> revoke_share(CloudClient client, std::string token) {
  CloudRequest rq = owner_request(client, "DELETE", "/share/" + encode_path(token));
  co_return co_await send_ignoring_reply(client, std::move(rq));
}

// Returns nullopt when the logo is acceptable. The type is checked before the size, so a file that
// breaks both rules is reported for its type. The comparison is exact after trimming: " image/png
// " passes, while "image/PNG" or a type with parameters does not.
std::optional<CloudClientError> logo_refusal(std::string_view mime, std::uint64_t size) {
  const std::string_view type = trim_ascii(mime);
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
    // Dumping as JSON adds the quotes and escapes control characters. The replace handler matters
    // because the default one throws on invalid UTF-8, and mime is caller input.
    const std::string quoted = json::Value(std::string(type)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
    return CloudClientError::other(fmt::format(fmt::runtime(texts::kUnsupportedLogoType), quoted));
  }
  // A logo of exactly kLogoMaxBytes is still accepted.
  if (size > kLogoMaxBytes)
    return CloudClientError::other(
        fmt::format(fmt::runtime(texts::kLogoTooLarge), human_bytes(size), human_bytes(kLogoMaxBytes)));
  return std::nullopt;
}

rt::Awaitable<CloudResult<Branding>> fetch_branding(CloudClient client) {
  std::string route = "/branding";
  auto body = co_await get_cloud_body(client, std::move(route));
  if (!body) co_return unexpected(std::move(body).error());
  // The explicit string_view selects the text overload of read_branding rather than the one for a
  // parsed json::Value.
  auto b = read_branding(std::string_view(*body));
  if (!b) co_return unexpected(bad_response(b.error()));
  co_return std::move(*b);
}

rt::Awaitable<CloudResult<std::optional<Logo>>> fetch_branding_logo(CloudClient client) {
  CloudRequest rq = owner_request(client, "GET", "/branding/logo");
  auto reply = co_await send_signed(client, std::move(rq));
  if (!reply) co_return unexpected(std::move(reply).error());
  // No logo is a normal answer, not an error, so 404 must be handled before the status range test
  // below turns it into one.
  if (reply->status == 404) co_return std::optional<Logo>();
  if (reply->status < 200 || reply->status > 299) co_return unexpected(check_cloud_response(reply->status, reply->body));
  Logo logo;
  // A missing content-type, or one with characters outside visible ASCII and tab, leaves mime at
  // its default and the logo is still returned. Otherwise the part before any semicolon is kept,
  // so "image/png; x=1" gives image/png.
  if (auto type = reply->header("content-type"); type && visible_ascii(*type))
    logo.mime = *header_value_before_semicolon(type);
  logo.bytes = std::move(reply->body);
  co_return std::optional<Logo>(std::move(logo));
}

rt::Awaitable<CloudResult<Branding>> save_branding(CloudClient client, std::string name) {
  json::Writer w;
  w.begin_object();
  w.key("name").string(name);
  w.end_object();
  CloudRequest rq = json_request(client, "PUT", "/branding", w.take());
  co_return co_await branding_of(client, std::move(rq));
}

rt::Awaitable<CloudResult<Branding>> upload_logo(CloudClient client, std::string mime, std::string bytes) {
  // Refusing here spares the request altogether. The header below is trimmed in the same way as
  // the checked type, so what is sent is what was approved.
  if (auto refused = logo_refusal(mime, bytes.size())) co_return unexpected(std::move(*refused));
  CloudRequest rq = owner_request(client, "PUT", "/branding/logo");
  rq.headers.emplace_back("content-type", std::string(trim_ascii(mime)));
  // The size has to be taken before bytes is moved into the request body, since a moved-from
  // string no longer has a dependable length.
  rq.headers.emplace_back("x-zorva-size", std::to_string(bytes.size()));
  rq.body = std::move(bytes);
  co_return co_await branding_of(client, std::move(rq));
}

rt::Awaitable<CloudResult<Branding>> delete_logo(CloudClient client) {
  CloudRequest rq = owner_request(client, "DELETE", "/branding/logo");
  co_return co_await branding_of(client, std::move(rq));
}

}  // namespace zorva::cloud
