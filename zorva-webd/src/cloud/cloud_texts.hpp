// Fixed texts of the daemon's cloud API. The page shows them as they are.
#pragma once

#include <string_view>

namespace zorva::webd::cloud_texts {

inline constexpr std::string_view kNoSuchTransfer = "no such transfer";
inline constexpr std::string_view kNothingToConfirm = "nothing to confirm (expired)";
inline constexpr std::string_view kDownloadFallbackName = "download.bin";

// Transfer labels and outcomes ({} in order: name, count, target, size).
inline constexpr std::string_view kUploading = "Uploading {}";
inline constexpr std::string_view kUploadingFolder = "Uploading {}/";
inline constexpr std::string_view kUploaded = "Uploaded {}";
inline constexpr std::string_view kUploadedFolder = "Uploaded {} file(s) from {}/";
inline constexpr std::string_view kReadFolder = "read {}: {}";
inline constexpr std::string_view kUploadFallbackName = "upload.bin";
inline constexpr std::string_view kFolderFallbackName = "folder";
inline constexpr std::string_view kDownloading = "Downloading {}";
inline constexpr std::string_view kSaved = "Saved {} → {}";
inline constexpr std::string_view kSavedFolder = "Saved {} file(s) from {}/ → {}";
inline constexpr std::string_view kSavedZip = "Saved {}.zip ({}) → {}";

// The speed test's phase events.
inline constexpr std::string_view kSpeedtestTransfer = "cloud-speedtest";
inline constexpr std::string_view kSpeedtestRole = "cloud";
inline constexpr std::string_view kSpeedtestState = "cloudStPhase";

// The body refusal of the share, portal, package and branding routes.

// Branding.
inline constexpr std::string_view kNoLogo = "no logo";
inline constexpr std::string_view kUnsupportedImage = "unsupported image type (use PNG, JPEG or WebP)";
inline constexpr std::string_view kEmptyImage = "empty image";
inline constexpr std::string_view kBufferFailed = "Failed to buffer the request body: ";
inline constexpr std::string_view kOverLimit = "Failed to buffer the request body: length limit exceeded";

}  // namespace zorva::webd::cloud_texts
