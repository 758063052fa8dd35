// Fixed texts of the tag service: the `error` member of its JSON replies and
// the prefixes of its database failures. Clients classify replies by these
// exact strings; tests spell them out.
#pragma once

namespace zorva::server::tag_texts {

// Sign-in gate and service check.
inline constexpr const char* kNeedsAuth = "zorvatag requires the hub to run with auth (ZORVA_REQUIRE_AUTH)";
inline constexpr const char* kNotConfigured = "zorvatag is not configured on this server (needs ZORVA_PG)";
inline constexpr const char* kRateLimited = "rate limited";

// Database failures: "<prefix><database or pool error text>".
inline constexpr const char* kPgPoolPrefix = "pg pool: ";
inline constexpr const char* kSchemaPrefix = "tag schema: ";
inline constexpr const char* kPgPrefix = "pg: ";
// The hub's replay without a database client: "db unavailable (<text>)".
inline constexpr const char* kDbUnavailable1 = "db unavailable (";
inline constexpr const char* kDbUnavailable2 = ")";
// A statement that should have given one row gave none ("pg: " before it).
inline constexpr const char* kNoRow = "query returned no row";

// Claim, check, key and settings.
inline constexpr const char* kClaimFirst = "claim a tag first";
inline constexpr const char* kReserved = "reserved";
inline constexpr const char* kInvalidPubkey = "invalid pubkey";
inline constexpr const char* kAlreadyClaimed = "tag already claimed by this account";
inline constexpr const char* kTaken = "taken";

// Resolution and contacts.
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kInvalidTag = "invalid tag";
inline constexpr const char* kCannotAddYourself = "cannot add yourself";
inline constexpr const char* kAlreadyTrusted = "already trusted";
inline constexpr const char* kNoPendingRequest = "no pending request";

// Offers.
inline constexpr const char* kCannotSendToYourself = "cannot send to yourself";
inline constexpr const char* kInvalidFileCount = "invalid file count";
inline constexpr const char* kInvalidFileName = "invalid file name";
inline constexpr const char* kFilesSummaryTooLarge = "files summary too large";
inline constexpr const char* kTooManyOutstanding = "too many outstanding offers";
inline constexpr const char* kInboxFull = "recipient inbox full";
inline constexpr const char* kOfferNotAvailable = "offer not available";

// Messages.
inline constexpr const char* kEmptyMessage = "empty message";
inline constexpr const char* kMessageTooLong = "message too long";
inline constexpr const char* kNotTrustedContact = "not a trusted contact";
inline constexpr const char* kMailboxFull = "recipient mailbox full";

// Live event kinds.
inline constexpr const char* kContactRequest = "contactRequest";
inline constexpr const char* kContactAccepted = "contactAccepted";
inline constexpr const char* kOffer = "offer";
inline constexpr const char* kOfferAccepted = "offerAccepted";
inline constexpr const char* kOfferDeclined = "offerDeclined";
inline constexpr const char* kOfferCanceled = "offerCanceled";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kMessageDeleted = "messageDeleted";

}  // namespace zorva::server::tag_texts
