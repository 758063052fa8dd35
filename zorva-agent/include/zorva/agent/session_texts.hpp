// Fixed texts of the transfer session (route choice, ladder, SAS gate,
// environment, utilities). They are contract: callers and tests match them.
#pragma once

#include <string_view>

#ifndef ZORVA_DOWNLOAD_PAGE
#define ZORVA_DOWNLOAD_PAGE "https://zorva.example/download"
#endif

namespace zorva::agent::texts {

// Where users get a current build; named in the version-mismatch text.
inline constexpr std::string_view kDownloadPage = ZORVA_DOWNLOAD_PAGE;

inline constexpr std::string_view kConnectPrefix = "connect: ";

// Route choice.
inline constexpr std::string_view kTurnOnlyOnHttps =
    "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the transport "
    "setting to UDP, or pick another connection policy";
inline constexpr std::string_view kAutoMulticonnectNotice =
    "[multiconnect] transport 'auto' can't choose a bonding mode; using QUIC\n";

// Environment.
inline constexpr std::string_view kBindPrefix = "https: cannot bind a listener: ";

// Utilities.
inline constexpr std::string_view kBadPeerEpk = "https: peer offer/answer missing/invalid SAS ephemeral key";
inline constexpr std::string_view kMalformedToken = "https: peer sent a malformed token";
inline constexpr std::string_view kTokenNot32 = "https: peer token is not 32 bytes";
inline constexpr std::string_view kLinkClosed = "link closed";

}  // namespace zorva::agent::texts
