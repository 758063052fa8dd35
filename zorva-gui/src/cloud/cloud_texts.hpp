// The cloud page's fixed texts: each a catalogue key and the English text
// shown when no catalogue has the key (`t_or`). Placeholders in braces are
// filled by plain replacement.
#pragma once

#include <string_view>

namespace zorva::gui::ctext {

// Pairs lookup keys with English wording as compile-time constants, so that including this header
// neither allocates nor runs start-up code. A caller passes an entry's key and text to the lookup,
// then replaces the brace tokens in whichever wording came back, so a translation has to use the
// same token names as the English. The views point at string literals, which live as long as the
// program, so entries can be copied or kept freely. The constants are inline, so the sources that
// include the header share one object per entry.
struct Text {
  // Entries are initialised by position, key first. Both members have the same type, so a swapped
  // pair still compiles and would look up the English sentence and show the key.
  std::string_view key, text;
};

// clang-format off
inline constexpr Text kItemsN{"cloud.items_n", "{n} items"};
// Wraps a finished transfer's own sentence, so {msg} arrives already translated and filled. It
// suits only a transfer with a rate to show: shown_transfer_rate gives none for 50 ms or less, and
// then the plain sentence has to stand alone.
inline constexpr Text kDoneSpeed2{"cloud.done_speed2", "{msg} · {speed}"};
inline constexpr Text kShareRevoked{"cloud.share_revoked", "Share revoked."};
inline constexpr Text kShareUpdated{"cloud.share_updated", "Link updated."};
// PasteOutcome has no done member; its counts are pasted and total, so a paste of 5 items that
// fails after 3 reads "… — 3 of 5 item(s) done". {err} takes text already put into words.
inline constexpr Text kPasteFailed{"cloud.paste_failed", "{err} — {done} of {total} item(s) done"};
inline constexpr Text kPasteStopped{"cloud.paste_stopped", "Stopped after {done} of {total} item(s)"};
inline constexpr Text kPasteNothing{"cloud.paste_nothing", "Nothing to paste here."};
// Moving and copying have a whole sentence each instead of a shared one with a verb filled in,
// which leaves translators free to order the words. The "(s)" lets one text serve 1 and many.
inline constexpr Text kMovedN{"cloud.moved_n", "Moved {n} item(s)"};
inline constexpr Text kCopiedN{"cloud.copied_n", "Copied {n} item(s)"};
inline constexpr Text kClipCut{"cloud.clip_cut", "{n} item(s) cut — paste to move"};
inline constexpr Text kClipCopied{"cloud.clip_copied", "{n} item(s) ready to paste"};
// Belongs to notify_pending_cancelled: leaving a folder drops a held confirmation, because what it
// asked about belonged to the old listing.
inline constexpr Text kPendingCancelled{"cloud.pending_cancelled", "Pending action cancelled — the folder changed."};
// Just the bare word. The brackets and the number are added around it, as in "a (copy).txt" and "a
// (copy 2).txt", so a translation that brings its own brackets would double them. It becomes part
// of a file name, so it must not contain a path separator.
inline constexpr Text kCopySuffix{"cloud.copy_suffix", "copy"};
// {max} is filled from the limit, kMaxShareName (100) here and kMaxShareMessage (255) for the
// message, so changing a limit leaves the translations untouched.
inline constexpr Text kNameTooLong{"cloud.name_too_long", "Package name is too long (max {max} characters)."};
inline constexpr Text kMessageTooLong{"cloud.message_too_long", "Message is too long (max {max} characters)."};
// Worded for the create form, where blank means no limit and 0 is refused.
inline constexpr Text kShareLimitError{"cloud.share_limit_error", "Enter a whole number greater than zero, or leave this blank."};
inline constexpr Text kShareLimitHelp{"cloud.share_limit_help", "Blank means unlimited downloads."};
// Blank and 0 mean something else here than in the create form: blank leaves the stored limit
// alone, and 0 lifts it. The two help lines are therefore not interchangeable.
inline constexpr Text kEditLimitHelp{"cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."};
// Plain text, not yet fit for a mailto link. Percent-encoding has to come after {name} is filled
// in, or an "&" in the name would end the subject early; a space becomes %20.
inline constexpr Text kMailSubject{"cloud.mail_subject", "Files shared with you via zorva: {name}"};
inline constexpr Text kMailBody{"cloud.mail_body", "Download here: {url}"};
// The "s3." prefix is part of the lookup key. Renaming it to match the "cloud." entries without
// changing the catalogues would silently fall back to English.
inline constexpr Text kCanceled{"s3.canceled", "Transfer canceled"};
inline constexpr Text kUploading{"s3.uploading", "Uploading {name}"};
// The slash that marks a folder is in the text, so {name} must come without one: "docs" gives
// "Uploading docs/", while "docs/" would show two.
inline constexpr Text kUploadingFolder{"s3.uploading_folder", "Uploading {name}/"};
inline constexpr Text kUploaded{"s3.uploaded", "Uploaded {name}"};
inline constexpr Text kUploadedFolder{"s3.uploaded_folder", "Uploaded {n} file(s) from {name}/"};
inline constexpr Text kDownloading{"s3.downloading", "Downloading {name}"};
inline constexpr Text kDownloadingFolder{"s3.downloading_folder", "Downloading {name}/"};
inline constexpr Text kSaved{"s3.saved", "Saved {name} → {dir}"};
inline constexpr Text kSavedFolder{"s3.saved_folder", "Saved {n} object(s) from {name}/ → {dir}"};
inline constexpr Text kDestinationRace{"cloud.download_destination_race", "The destination {path} appeared while downloading. Nothing was replaced."};
inline constexpr Text kFolderCreated{"s3.folder_created", "Created folder {name}"};
inline constexpr Text kRenamed{"s3.renamed", "Renamed to {name}"};
inline constexpr Text kDeleted{"s3.deleted", "Deleted {name}"};
inline constexpr Text kDeletedN{"s3.deleted_n", "Deleted {n} object(s)"};
inline constexpr Text kRetry{"common.retry", "Retry"};
// Names the root, for which remote_folder_name returns an empty string; a crumb or title there
// needs a word of its own.
inline constexpr Text kRoot{"cloud.root", "Cloud"};
inline constexpr Text kEmptyTitle{"cloud.empty_title", "This folder is empty"};
inline constexpr Text kEmptyBody{"cloud.empty_body", "Upload files or create a folder to get started."};
inline constexpr Text kSigninNeeded{"cloud.signin_needed", "Sign in to your zorva account to use cloud storage."};
inline constexpr Text kSigninButton{"cloud.signin_button", "Sign in"};
inline constexpr Text kConnecting{"cloud.connecting", "connecting to your cloud…"};
inline constexpr Text kSharedLinksCount{"cloud.shared_links_count", "Shared links ({n})"};
// The symbol is part of the text, so a translation has to carry it too or the button loses it. The
// field label below has none.
inline constexpr Text kNewFolder{"s3.new_folder", "📁 New folder"};
inline constexpr Text kNewFolderLabel{"s3.new_folder_label", "New folder:"};
inline constexpr Text kPaste{"cloud.paste", "📋 Paste"};
inline constexpr Text kRename{"s3.rename", "Rename"};
// The escapes are the same curly quotes that other entries type directly; only the spelling in the
// source differs.
inline constexpr Text kRenameTo{"s3.rename_to", "Rename \u201c{name}\u201d to:"};
inline constexpr Text kDownload{"s3.download", "⬇ Download"};
inline constexpr Text kDownloadZip{"cloud.download_zip", "⬇ Download (ZIP)"};
inline constexpr Text kDownloadEach{"cloud.download_each", "Download files one by one"};
inline constexpr Text kShare{"cloud.share", "🔗 Share"};
inline constexpr Text kCut{"cloud.cut", "Cut"};
inline constexpr Text kCopy{"cloud.copy", "Copy"};
inline constexpr Text kDelete{"common.delete", "Delete"};
inline constexpr Text kDeleteN{"cloud.delete_n", "Delete {n} items"};
inline constexpr Text kColName{"cloud.column_name", "Name"};
inline constexpr Text kColSize{"cloud.column_size", "Size"};
inline constexpr Text kColModified{"cloud.column_modified", "Modified"};
inline constexpr Text kColActions{"cloud.column_actions", "Actions"};
inline constexpr Text kDeleteTitle{"cloud.delete_title", "Delete “{name}”?"};
inline constexpr Text kDeleteFileBody{"cloud.delete_file_body", "The file will be permanently deleted."};
inline constexpr Text kDeleteFolderBody{"cloud.delete_folder_body", "The folder and everything inside it will be permanently deleted."};
inline constexpr Text kDeleteNTitle{"cloud.delete_n_title", "Delete {n} items?"};
inline constexpr Text kDeleteNBody{"cloud.delete_n_body", "The selected files and folders will be permanently deleted."};
inline constexpr Text kOverwriteTitle{"cloud.overwrite_title", "Overwrite existing files?"};
inline constexpr Text kOverwriteBody{"cloud.overwrite_body", "These already exist in this folder:"};
// ConflictEntry::modified may be empty, so {date} needs some substitute text then; a token left
// unreplaced would show with its braces.
inline constexpr Text kOverwriteItem{"cloud.overwrite_item", "• {name} — {size}, modified {date}"};
inline constexpr Text kOverwriteConfirm{"cloud.overwrite_confirm", "Overwrite"};
inline constexpr Text kDlConflictTitle{"cloud.download_conflict_title", "An item already exists"};
inline constexpr Text kDlConflictBody{"cloud.download_conflict_body", "“{name}” already exists in the download folder."};
inline constexpr Text kDlConflictQuestion{"cloud.download_conflict_question", "Choose how Zorva should save this download:"};
inline constexpr Text kDlReplace{"cloud.download_replace", "Replace"};
inline constexpr Text kDlKeepBoth{"cloud.download_keep_both", "Keep both"};
inline constexpr Text kConflictFileTitle{"cloud.conflict_file_title", "Replace “{name}”?"};
inline constexpr Text kConflictFileBody{"cloud.conflict_file_body", "A file with this name already exists in “{folder}”."};
// Chosen over the file wording when the clashing item is a folder (PasteOutcome::conflict_is_dir),
// since a folder is merged and its other files stay.
inline constexpr Text kConflictFolderTitle{"cloud.conflict_folder_title", "Merge into existing folder “{name}”?"};
inline constexpr Text kConflictFolderBody{"cloud.conflict_folder_body", "Files with the same name are replaced; other files in the existing folder stay."};
inline constexpr Text kMerge{"cloud.merge", "Merge"};
inline constexpr Text kSkip{"cloud.skip", "Skip"};
inline constexpr Text kCancel{"common.cancel", "Cancel"};
inline constexpr Text kOk{"common.ok", "OK"};
inline constexpr Text kSave{"common.save", "Save"};
inline constexpr Text kClose{"common.close", "Close"};
inline constexpr Text kShareTitle{"cloud.share_title", "Share “{name}”"};
inline constexpr Text kPackageName{"cloud.package_name", "Package name"};
inline constexpr Text kShareMessage{"cloud.share_message", "Message"};
inline constexpr Text kSharePassword{"cloud.share_password", "Password"};
inline constexpr Text kShareExpiry{"cloud.share_expiry", "Expires"};
inline constexpr Text kShareMaxDl{"cloud.share_max_dl", "Download limit"};
inline constexpr Text kShareCreate{"cloud.share_create", "Create link"};
inline constexpr Text kShareCreated{"cloud.share_created", "Link created — anyone with it can download:"};
inline constexpr Text kEmail{"cloud.email", "✉ Email…"};
inline constexpr Text kOptional{"cloud.optional", "optional"};
inline constexpr Text kSharesNone{"cloud.shares_none", "No share links yet."};
inline constexpr Text kSharesEmptyBody{"cloud.shares_empty_body", "Create a link from a file or folder in the Files view."};
inline constexpr Text kBrowseFiles{"cloud.browse_files", "Browse files"};
inline constexpr Text kSharesHelp{"cloud.shares_help", "Manage every link created from your Zorva Cloud files."};
inline constexpr Text kMyShares{"cloud.my_shares", "My shares"};
inline constexpr Text kShareOpen{"cloud.share_open", "Open"};
inline constexpr Text kShareCreatedOn{"cloud.share_created_on", "created {date}"};
inline constexpr Text kCommonRefresh{"common.refresh", "Refresh"};
inline constexpr Text kListing{"s3.listing", "listing…"};
inline constexpr Text kShareMessageHint{"cloud.share_message_hint", "A note for the recipient (optional)"};
inline constexpr Text kPackageNameHint{"cloud.package_name_hint", "the file or folder name"};
inline constexpr Text kShowRevoked{"cloud.show_revoked", "Show revoked"};
inline constexpr Text kColSharedItem{"cloud.column_shared_item", "Shared item"};
inline constexpr Text kColAccess{"cloud.column_access", "Access"};
inline constexpr Text kColDownloads{"cloud.column_downloads", "Downloads"};
inline constexpr Text kColExpiry{"cloud.column_expiry", "Expiry"};
inline constexpr Text kAccessPassword{"cloud.access_password", "Password"};
inline constexpr Text kAccessAnyone{"cloud.access_anyone", "Anyone with the link"};
inline constexpr Text kShareDownloads{"cloud.share_downloads", "{n} download(s)"};
// Only for a link with a limit: 3 of 10 reads "3 / 10 downloads". An unlimited link has the limit
// 0, and "3 / 0" would look used up, so it needs the text above.
inline constexpr Text kShareDownloadsMax{"cloud.share_downloads_max", "{n} / {max} downloads"};
inline constexpr Text kShareExpiresIn{"cloud.share_expires_in", "expires in {d}"};
inline constexpr Text kShareExpired{"cloud.share_expired", "expired"};
inline constexpr Text kExpiryNever{"cloud.expiry_never", "never"};
inline constexpr Text kRevoked{"cloud.revoked", "revoked"};
inline constexpr Text kRevoke{"cloud.share_revoke", "Revoke"};
inline constexpr Text kEditShare{"cloud.edit_share", "Edit link"};
inline constexpr Text kKeepCurrent{"cloud.keep_current", "(keep current)"};
inline constexpr Text kRemovePassword{"cloud.remove_password", "Remove password"};
inline constexpr Text kRevokeTitle{"cloud.revoke_confirm_title", "Revoke shared link?"};
inline constexpr Text kRevokeBody{"cloud.revoke_confirm_body", "People with the link to “{path}” will no longer be able to download it."};
inline constexpr Text kThisItem{"cloud.this_item", "this item"};
inline constexpr Text kAccountTitle{"cloud.account_title", "Account & usage"};
// plan_text puts the plan in upper case before filling it in: "pro" gives "Plan: PRO".
inline constexpr Text kPlanLine{"cloud.plan_line", "Plan: {plan}"};
inline constexpr Text kStorageLine{"cloud.storage_line", "Storage: {used} / {cap}"};
// The closing brace belongs to the token, so replacing {up} cannot damage {up_cap}, and the order
// of the replacements does not matter for the names.
inline constexpr Text kTrafficLine{"cloud.traffic_line", "Traffic ({month}): ⬆ {up} / {up_cap} · ⬇ {down} / {down_cap}"};
// Stands in for a size when a limit is 0, so it has to read well after a slash, as in "2 GB /
// unlimited".
inline constexpr Text kUnlimited{"cloud.unlimited", "unlimited"};
inline constexpr Text kProtocolLine{"cloud.protocol_line", "Transport: {proto}"};
// The two spaces that part this from the protocol label are not in the text; transport_line adds
// them.
inline constexpr Text kUploadsQuic{"cloud.uploads_quic", "\u26A1 uploads: QUIC"};
// The pieces join into one literal with nothing between them, so the space that ends the first
// keeps "path" and "the" apart.
inline constexpr Text kProtocolTip{"cloud.protocol_tip",
                                   "Cloud storage runs over HTTPS (TCP + TLS) via the edge \u2014 not the QUIC path "
                                   "the peer-to-peer transfers use."};
inline constexpr Text kStUpload{"cloud.st_upload", "Upload"};
inline constexpr Text kStDownload{"cloud.st_download", "Download"};
inline constexpr Text kStQuic{"cloud.st_quic", "QUIC upload"};
inline constexpr Text kStSingle{"cloud.st_single", "1 stream: {speed}"};
inline constexpr Text kStStreams{"cloud.st_streams", "{n} streams"};
inline constexpr Text kStOneConn{"cloud.st_one_conn", "1 connection"};
// Says that the QUIC lane was not tried. The next text is for a test that did try it and got no
// rate, so swapping them would misreport the result.
inline constexpr Text kStNotMeasured{"cloud.st_not_measured", "not measured"};
inline constexpr Text kStNotAvailable{"cloud.st_not_available", "not available"};
inline constexpr Text kStPhaseUp1{"cloud.st_phase_up1", "Measuring upload — 1 stream…"};
// Carries {n} because the number of parallel streams varies; the one-stream texts have their count
// written in and need no filling.
inline constexpr Text kStPhaseUpn{"cloud.st_phase_upn", "Measuring upload — {n} parallel streams…"};
inline constexpr Text kStPhaseDn1{"cloud.st_phase_dn1", "Measuring download — 1 stream…"};
inline constexpr Text kStPhaseDnn{"cloud.st_phase_dnn", "Measuring download — {n} parallel streams…"};
inline constexpr Text kStPhaseQuic{"cloud.st_phase_quic", "Measuring QUIC upload…"};
inline constexpr Text kStRecordNone{"cloud.st_record_none", "No measurement stored for this server yet — run the Speedtest; its result steers the next uploads."};
inline constexpr Text kStForget{"cloud.st_forget", "Forget measurement"};
inline constexpr Text kHttpMode{"cloud.http_mode", "HTTPS lane"};
// The three lane names follow http_mode: 0 is this one, 1 the adaptive window, 2 HTTP/1.1. The
// page starts at 3, unset, which is read as 2 and so corresponds to HTTP/1.1, not to Auto.
inline constexpr Text kHttpAuto{"cloud.http_auto", "Auto"};
inline constexpr Text kHttpH2{"cloud.http_h2", "HTTP/2 adaptive window"};
inline constexpr Text kHttpHttp1{"cloud.http_http1", "HTTP/1.1"};
inline constexpr Text kFinishing{"cloud.xfer_finishing", "Finishing — waiting for the server…"};
inline constexpr Text kSaveTo{"s3.save_to", "Save to:"};
inline constexpr Text kOpen{"s3.open", "Open"};
// clang-format on

}  // namespace zorva::gui::ctext
