// Fixed texts of the daemon's storage API (routes under /api/s3/). The page
// shows them as they are and tests compare them literally.
#pragma once

#include <string_view>

namespace zorva::webd::storage_texts {

// Texts that end in a space, like this one, are openings: the detail is appended directly, so the
// trailing space belongs to the text.
inline constexpr std::string_view kTask = "task: ";
inline constexpr std::string_view kNoSuchIntegration = "no such integration";
inline constexpr std::string_view kSecretUnreadable = "could not read the saved secret: ";
inline constexpr std::string_view kNameAndBucket = "Name and bucket are required.";
inline constexpr std::string_view kSignInFirst = "Sign in with Google first.";
inline constexpr std::string_view kNoProfileWithId = "no profile with id ";
// A complete text, with nothing to append.
inline constexpr std::string_view kNotConnected = "not connected";
inline constexpr std::string_view kNoSuchTransfer = "no such transfer";
inline constexpr std::string_view kProbeRunning = "a speed probe is already running";
inline constexpr std::string_view kUploadNotPicked = "refusing to upload a path not chosen via the file picker: ";
inline constexpr std::string_view kSaveNotPicked = "refusing to save into a folder not chosen via the file picker: ";
// The dash is not ASCII, so a comparison must use the same UTF-8 bytes.
inline constexpr std::string_view kUploadDialogOpen = "a file dialog is already open — finish or cancel it first";
inline constexpr std::string_view kFilePicker = "file picker: ";
inline constexpr std::string_view kGoogleDriveBucket = "Google Drive";

// Transfer rows: labels and the messages of finished jobs.
inline constexpr std::string_view kUploading = "Uploading ";
inline constexpr std::string_view kDownloading = "Downloading ";
inline constexpr std::string_view kUploaded = "Uploaded ";
// Spaced at both ends to stand between a count and a name: kUploaded, 3, this and "docs" join to
// "Uploaded 3 file(s) from docs".
inline constexpr std::string_view kFilesFrom = " file(s) from ";
inline constexpr std::string_view kSaved = "Saved ";
// The download counterpart, joined after kSaved in the same way.
inline constexpr std::string_view kObjectsFrom = " object(s) from ";
// Five bytes in UTF-8, three of them the arrow, so size() is not the number of characters shown.
inline constexpr std::string_view kArrow = " → ";
inline constexpr std::string_view kUploadFileName = "upload.bin";
inline constexpr std::string_view kFolderName = "folder";

}  // namespace zorva::webd::storage_texts
