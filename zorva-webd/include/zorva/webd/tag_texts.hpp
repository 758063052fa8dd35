// Fixed texts of zorvad's tag API, its tag background task and its inbox:
// the console lines (standard error) and the handlers' own refusals. The
// failures of tag-service calls are the tag client's texts.
#pragma once

#include <string_view>

namespace zorva::webd::texts {

// ---------------------------------------------------------------- the background task

inline constexpr std::string_view kNoProfileKey =
    "zorvad: this server offers no profile key — local state stays plaintext\n";
inline constexpr std::string_view kProfileStillLocked = "zorvad: profile still locked (";
inline constexpr std::string_view kProfileStillLockedEnd = "); retrying next tick\n";
inline constexpr std::string_view kProfileFetchFailed = "[tag] profile fetch failed: ";
inline constexpr std::string_view kIdentityUnavailable = "[tag] identity key unavailable (";
inline constexpr std::string_view kIdentitySasOnly = ") — transfers verify via SAS only\n";
inline constexpr std::string_view kIdentityNotRegistered = ") — key not registered\n";
inline constexpr std::string_view kRegisterKeyFailed = "[tag] register_key failed: ";
inline constexpr std::string_view kInboxFailed = "\r[tag] inbox: ";
inline constexpr std::string_view kOfferCompleteFailed = "[tag] offer_complete failed: ";

// ---------------------------------------------------------------- handler refusals

inline constexpr std::string_view kIdentityKey = "identity key: ";
inline constexpr std::string_view kNoFilesToOffer = "no files to offer";
inline constexpr std::string_view kNotPickedOffer = "refusing to offer a path not chosen via the file picker: ";
inline constexpr std::string_view kEmptyMessage = "empty message";

// ---------------------------------------------------------------- event and state words

inline constexpr std::string_view kProfileEvent = "profile";
inline constexpr std::string_view kInboxEvent = "inbox";
inline constexpr std::string_view kChatCapability = "chat";

// A contact's tag that the tag service has none of (its answer 404), in
// the page's words.
inline constexpr std::string_view kNoSuchTagKey = "contacts.not_found";

}  // namespace zorva::webd::texts
