// Share links and the branding of the account's public pages: the owner's
// calls of the storage API behind them. Bodies are compact JSON; replies go
// through the request frame (client.hpp) and the strict readers of
// records.hpp, whose failures are "bad response: <reader text>".
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::cloud {

// ---------------------------------------------------------------- share links

// A new link as the server takes it; unset members are sent as null.
struct NewShare {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_secs;  // lifetime from now
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> name, message;
  friend bool operator==(const NewShare&, const NewShare&) = default;
};

// A change of a link; unset members are left out (the server keeps them).
// expires_secs 0 and max_downloads 0 remove the expiry and the limit; an
// empty password, name or message removes it.
struct SharePatch {
  std::optional<std::uint64_t> expires_secs, max_downloads;
  std::optional<std::string> password, name, message;
  friend bool operator==(const SharePatch&, const SharePatch&) = default;
};

// {"path","dir","password","expiresSecs","maxDownloads","name","message"},
// every member present.
std::string new_share_body(const NewShare& share);
// The set members in the order of the struct; "{}" when none is.
std::string share_patch_body(const SharePatch& patch);

// POST /share.
rt::Awaitable<CloudResult<ShareCreated>> create_share(CloudClient client, NewShare share);
// GET /share: the account's links in the server's order.
rt::Awaitable<CloudResult<std::vector<ShareInfo>>> list_shares(CloudClient client);
// PATCH /share/<encoded token>; the reply must be JSON, its content is not used.
rt::Awaitable<CloudStatusResult> update_share(CloudClient client, std::string token, SharePatch patch);
// DELETE /share/<encoded token>; likewise.
rt::Awaitable<CloudStatusResult> revoke_share(CloudClient client, std::string token);

// ---------------------------------------------------------------- branding

// The largest logo the server stores, in bytes.
inline constexpr std::uint64_t kLogoMaxBytes = 524'288;

// A stored logo: the media type of the reply (before any ";", trimmed; ""
// when the header is missing or not visible ASCII) and the bytes as sent.
struct Logo {
  std::string mime;
  std::string bytes;
  friend bool operator==(const Logo&, const Logo&) = default;
};

// What the client refuses before it sends a logo: a type that is not, once
// trimmed, exactly "image/png", "image/jpeg" or "image/webp"; more than
// kLogoMaxBytes bytes. An empty image is left to the server.
std::optional<CloudClientError> logo_refusal(std::string_view mime, std::uint64_t size);

// GET /branding.
rt::Awaitable<CloudResult<Branding>> fetch_branding(CloudClient client);
// GET /branding/logo; none when the server answers 404.
rt::Awaitable<CloudResult<std::optional<Logo>>> fetch_branding_logo(CloudClient client);
// PUT /branding with {"name": name} (sent as given).
rt::Awaitable<CloudResult<Branding>> save_branding(CloudClient client, std::string name);
// PUT /branding/logo with the bytes, the trimmed type as Content-Type and
// their length as x-zorva-size, after `logo_refusal`.
rt::Awaitable<CloudResult<Branding>> upload_logo(CloudClient client, std::string mime, std::string bytes);
// DELETE /branding/logo.
rt::Awaitable<CloudResult<Branding>> delete_logo(CloudClient client);

}  // namespace zorva::cloud
