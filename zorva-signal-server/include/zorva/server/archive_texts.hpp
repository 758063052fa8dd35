// The fixed texts of folder archives: reply texts clients see and the log
// events of the archive writer.
#pragma once

namespace zorva::server::archive::texts {

inline constexpr const char* kTooManyFilesPrefix = "folder has too many files for one archive (max ";
inline constexpr const char* kTooLargePrefix = "folder too large for one archive (max ";
inline constexpr const char* kTooManyFilesSuffix = "); download files one by one";
inline constexpr const char* kTooLargeSuffix = " GiB); download files one by one";
inline constexpr const char* kBusy = "server is busy building archives; retry shortly";
inline constexpr const char* kNotAFolderShare = "not a folder share; download the file itself";
inline constexpr const char* kClientGone = "client went away";
inline constexpr const char* kShorterMiddle = ": object is shorter than listed (";
inline constexpr const char* kShorterOf = " of ";
inline constexpr const char* kShorterSuffix = " bytes)";
// "<name>: object changed while archived (longer than the listed <size> bytes)"
inline constexpr const char* kChangedMiddle = ": object changed while archived (longer than the listed ";
inline constexpr const char* kChangedSuffix = " bytes)";
inline constexpr const char* kDefaultName = "folder";

// Log.
inline constexpr const char* kLogTarget = "zorva_signal_server::archive";
inline constexpr const char* kEvZipFailed = "cloud_zip_failed";

}  // namespace zorva::server::archive::texts
