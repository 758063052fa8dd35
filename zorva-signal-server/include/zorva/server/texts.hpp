// Fixed texts of the signalling server: start-up messages, banners and the
// router's own refusals. Operators and tests read these exact strings.
#pragma once

#include <cstdint>

namespace zorva::server::texts {

// Usage text, three lines on standard error.
inline constexpr const char* kUsage1 =
    "zorva-signal [-addr :8080] [-enable-relay] [-relay-bytes-per-sec N]";
// The two leading spaces make this read as a continuation of the first usage line. The note about
// 0 stands beside the two connection limits it explains.
inline constexpr const char* kUsage2 = "  [-max-conns N] [-max-conns-per-ip N]   (0 = unlimited)";
inline constexpr const char* kUsage3 =
    "  [-chaos-loss P] [-chaos-dup P] [-chaos-delay-ms N]   (relay fault injection)";

// Ends in a space so that a message can follow directly. Many texts below already begin with the
// same words, so putting this in front of them would print the name twice.
inline constexpr const char* kPrefix = "zorva-signal: ";

// Version-policy gate.
inline constexpr const char* kPolicyWarning =
    "zorva-signal: WARNING \u2014 ZORVA_VERSION_POLICY contains field(s) this build does not know; "
    "enforcing the recognized subset. This is a newer-schema config after a rollback, or a typo "
    "\u2014 verify with `zorva-signal -validate-policy`. (";
// Open-ended: the reason for the refusal is meant to follow straight after the dash and its space.
inline constexpr const char* kPolicyRefusing = "zorva-signal: REFUSING TO START \u2014 ";
// Indented and without the program name, so it reads as a second line under the refusal rather
// than as a message of its own.
inline constexpr const char* kPolicyRefusingHint =
    "  fix ZORVA_VERSION_POLICY (or unset it), then redeploy; check an edit first with "
    "`zorva-signal -validate-policy`.";
inline constexpr const char* kPolicyDormant =
    "zorva-signal: ZORVA_VERSION_POLICY is unset \u2014 policy dormant.";
inline constexpr const char* kPolicyValid = "zorva-signal: ZORVA_VERSION_POLICY is valid.";
inline constexpr const char* kPolicyNone = "  version policy: none (ZORVA_VERSION_POLICY unset)";
// Unlike the line for no policy, which is complete, this one ends in a colon and a space and needs
// a description of the policy appended.
inline constexpr const char* kPolicyActive = "  version policy ACTIVE: ";

// History.
inline constexpr const char* kDbPathNote =
    "zorva-signal: NOTE \u2014 history moved from SQLite to PostgreSQL. ZORVA_DB_PATH is no longer "
    "used; set ZORVA_PG (postgres://\u2026) and import the old file once with `zorva-signal "
    "-migrate-sqlite <path>`.";
inline constexpr const char* kMigrateNeedsPg = "zorva-signal: -migrate-sqlite needs ZORVA_PG set";
// The cause of the failure goes directly behind the final space.
inline constexpr const char* kMigrateFailed = "zorva-signal: migration FAILED: ";

// Trusted proxies.
inline constexpr const char* kProxyMalformed =
    "zorva-signal: WARNING \u2014 ignoring malformed ZORVA_TRUSTED_PROXIES entry ";
inline constexpr const char* kTrustProxyNoList =
    "zorva-signal: WARNING \u2014 ZORVA_TRUST_PROXY is on without ZORVA_TRUSTED_PROXIES: "
    "forwarding headers are believed from every peer; any client can choose its address";

// Sign-in settings.
inline constexpr const char* kAuthIssuerMissing =
    "zorva-signal: FATAL \u2014 ZORVA_REQUIRE_AUTH is set but ZORVA_OIDC_ISSUER is empty. Set "
    "ZORVA_OIDC_ISSUER (e.g. https://id.example.com/realms/zorva) to enforce auth, or unset "
    "ZORVA_REQUIRE_AUTH to run open signaling. Refusing to start.";
// First half of one message. The configured issuer belongs between this piece and the next, so
// both halves have to be printed together and in this order.
inline constexpr const char* kAuthAudienceMissing1 =
    "zorva-signal: FATAL \u2014 ZORVA_REQUIRE_AUTH is set but ZORVA_OIDC_AUDIENCE is empty. Token "
    "`aud` would NOT be validated, so any token from issuer ";
// Starts with a space because it continues right after the issuer: with issuer X the joined text
// reads "any token from issuer X — including one minted for another client".
inline constexpr const char* kAuthAudienceMissing2 =
    " \u2014 including one minted for another client in the realm \u2014 would be accepted. Set "
    "ZORVA_OIDC_AUDIENCE and add a matching Keycloak audience mapper. Refusing to start.";

// Router refusals and handler replies.
inline constexpr const char* kCloudNotConfigured = "cloud storage is not configured on this server";
// Kept apart from the text above because the remedy differs: here sign-in is what is lacking, not
// the storage settings.
inline constexpr const char* kCloudNeedsAuth =
    "cloud storage requires the hub to run with auth (ZORVA_REQUIRE_AUTH)";
inline constexpr const char* kMissingBearer = "missing bearer token";
// The verification error follows the final space; the two neighbouring texts are complete as they
// stand.
inline constexpr const char* kInvalidTokenPrefix = "invalid token: ";
inline constexpr const char* kTokenNoSubject = "token has no subject";
inline constexpr const char* kBadOrMissingIp = "bad or missing ip";
// A tail, not a whole sentence: the leading space lets the name of the feature go directly in
// front.
inline constexpr const char* kNotInThisBuild = " is not available in this build";

// The cloud QUIC listener's one application protocol.
inline constexpr const char* kCloudQuicAlpn = "zorva-cloud/1";

// Administration API (plain-text replies).
inline constexpr const char* kAdminUnauthorized = "admin: unauthorized";
// "blockedApps contains this server's own release (<own>) or the policy's
// latestApp (<latest>) — almost certainly ..."
inline constexpr const char* kPolicyGuard1 = "blockedApps contains this server's own release (";
inline constexpr const char* kPolicyGuard2 = ") or the policy's latestApp (";
// The hint has to agree with the query check in put_version_policy, which accepts the value "1"
// alone; change both together.
inline constexpr const char* kPolicyGuard3 =
    ") \u2014 almost certainly a typo for the broken version. Repeat with ?force=1 if intended.";

// Public-endpoint budgets; their events go under this target.
inline constexpr const char* kRateLimitLogTarget = "zorva_signal_server::ratelimit";
inline constexpr const char* kTooManyRequests = "too many requests from your network; try again later";
// When the proxy's own address is the key, clients behind it draw on the same budget, so one busy
// client can use it up for the others.
inline constexpr const char* kRateKeyIsProxy =
    "public-endpoint rate limit keyed on a trusted proxy address \u2014 the proxy is not forwarding the "
    "client IP; every client shares one bucket";

// Bind errors.
inline constexpr const char* kBadPort = "bad port in bind address";
// Neither bind error includes the rejected value; a caller that wants it shown has to add it.
inline constexpr const char* kBadBindAddress = "bad bind address";

}  // namespace zorva::server::texts
