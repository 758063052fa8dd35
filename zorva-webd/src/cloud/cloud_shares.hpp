// The daemon's cloud API for the account's public side under /api/cloud/:
// share links, upload portals and the packages they received, and the
// branding of the public pages. Every request builds a fresh cloud client
// and passes the page's request on to the storage server; nothing is kept
// here. Failures are 200 replies with `ok` false (cloud_replies.hpp); only a
// refused body, a failed CSRF check and a missing logo have other statuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zorva/cloud/portals.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/cloud/shares.hpp>
#include <zorva/server/http.hpp>

#include "cloud/cloud_replies.hpp"
#include "main/state.hpp"

namespace zorva::webd {

// Adds the routes of this API to the router.
void add_cloud_share_routes(server::Router& router, const DaemonState& state);

// The bodies of the routes.
extern const BodySpec kShareReq;
extern const BodySpec kShareUpdateReq;
extern const BodySpec kTokenReq;
extern const BodySpec kPortalCreateReq;
extern const BodySpec kPortalUpdateReq;
extern const BodySpec kPortalEnableReq;
extern const BodySpec kPackageDeleteReq;
extern const BodySpec kBrandNameReq;

// What the routes send, from a body `read_strict_body` admitted. A new link:
// a password without a non-space character, 0 for the lifetime or the
// limit, and a name or message that trims to nothing become null.
cloud::NewShare new_share_of(const nlohmann::json& body);
// A link's change: name and message trimmed (an empty one is still sent).
cloud::SharePatch share_patch_of(const nlohmann::json& body);
// A new portal: the name trimmed and always sent; destPath, message and
// notifyEmails trimmed and left out when empty; an empty password and 0
// for a cap or the lifetime left out.
cloud::PortalSettings portal_create_of(const nlohmann::json& body);
// A portal's change: the name trimmed and left out when empty; message and
// notifyEmails trimmed; everything else as given.
cloud::PortalSettings portal_update_of(const nlohmann::json& body);

// A listed link: the server's twelve members and `displayName` (the name
// trimmed, else the path's last component after trailing "/").
nlohmann::json share_entry_json(const cloud::ShareInfo& share);
// A listed portal at `now` (Unix seconds): its sixteen members and `open`
// (enabled, not revoked, and no expiry or one after `now`).
nlohmann::json portal_entry_json(const cloud::Portal& portal, std::int64_t now);
// {"ok": true, "allowed", "name", "hasLogo", "logoMime", "logoBytes", "updatedAt"}.
server::Response cloud_reply(const cloud::Branding& branding);

// A logo upload's Content-Type as compared: the part before ";", trimmed,
// ASCII lower case; "" without the header or with a byte outside tab and
// visible ASCII.
std::string normalised_logo_type(const std::string* content_type);
// The Content-Type a served logo gets: the server's when it is exactly
// "image/png", "image/jpeg" or "image/webp", else "application/octet-stream".
std::string_view served_logo_type(std::string_view mime);

}  // namespace zorva::webd
