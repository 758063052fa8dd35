// The Request files page's fixed texts: each a catalogue key and the English
// text shown when no catalogue has the key (`t_or`). Placeholders in braces
// are filled by plain replacement.
#pragma once

#include "cloud/cloud_texts.hpp"

namespace zorva::gui::rtext {

using Text = ctext::Text;

// clang-format off
inline constexpr Text kTitle{"request.title", "Request files"};
inline constexpr Text kTabPortals{"request.tab_portals", "Portals"};
inline constexpr Text kTabPackages{"request.tab_packages", "Received packages"};
// A text of its own, not a suffix to kTabPackages, so a catalogue can put the number where its
// language needs it.
inline constexpr Text kTabPackagesNew{"request.tab_packages_new", "Received packages ({n} new)"};
inline constexpr Text kSigninNeeded{"request.signin_needed", "Sign in to your zorva account to request files."};
// For an account that is signed in but was refused, the case `session_rejected` records;
// kSigninNeeded is for having no account signed in.
inline constexpr Text kSessionRejected{"request.session_rejected", "The server did not accept this account's sign-in — the session may have expired. Retry, or sign in again."};
inline constexpr Text kRetry{"request.retry", "Retry"};
// The key lies outside `request.`, as do the other `cloud.`, `common.` and `s3.` keys below, so a
// changed catalogue entry also shows wherever else that key is used.
inline constexpr Text kSigninButton{"cloud.signin_button", "Sign in"};
inline constexpr Text kConnecting{"cloud.connecting", "connecting to your cloud…"};
inline constexpr Text kLockedTitle{"request.locked_title", "Request-files portals need a paid plan"};
// The plans named here repeat the list in `plan_has_portals`; a plan added there needs this text
// and its translations changed too.
inline constexpr Text kLockedBody{"request.locked_body", "A portal is a page where anyone can send files straight into your zorvaCloud — no account, no app. Available on Basic, Premium and Max."};
inline constexpr Text kPricingLink{"request.pricing_link", "See plans →"};
inline constexpr Text kDismiss{"common.dismiss", "Dismiss"};
inline constexpr Text kNewPortal{"request.new_portal", "New portal"};
inline constexpr Text kSendRequest{"request.send_request", "Send upload request"};
inline constexpr Text kSendRequestNote{"request.send_request_note", "Opens your mail app with the portal link and message; the link is copied too."};
inline constexpr Text kRefresh{"request.refresh", "Refresh"};
inline constexpr Text kShowDeleted{"request.show_deleted", "Show deleted"};
inline constexpr Text kListing{"s3.listing", "listing…"};
inline constexpr Text kNotYetTitle{"request.not_yet_title", "Not in this version"};
inline constexpr Text kNotYetBody{"request.not_yet_body", "This part is not available in this version of zorva yet."};
inline constexpr Text kEmptyTitle{"request.empty_title", "Create your first portal"};
inline constexpr Text kEmptyBody{"request.empty_body", "A portal is a link anyone can use to send you files. They land in a folder of your zorvaCloud."};
inline constexpr Text kPkgNone{"request.pkg_none", "No packages received yet."};
// The placeholder has to be filled before the text is percent-encoded: `mail_encode` turns
// "{name}" into "%7Bname%7D", which a plain replacement no longer finds. Encoding afterwards also
// covers the name itself, so "A&B" becomes "A%26B" and cannot end the subject early.
inline constexpr Text kMailSubject{"request.mail_subject", "Please send me files: {name}"};
inline constexpr Text kMailBody{"request.mail_body", "Upload here: {url}"};
inline constexpr Text kLinkCopied{"request.link_copied", "Link copied to clipboard"};
inline constexpr Text kDialogNewTitle{"request.dialog_new_title", "New portal"};
inline constexpr Text kDialogEditTitle{"request.dialog_edit_title", "Edit portal"};
inline constexpr Text kPickFolder{"request.pick_folder", "Choose folder"};
inline constexpr Text kPickEmpty{"request.pick_empty", "No sub-folders here"};
inline constexpr Text kPickThis{"request.pick_this", "Choose this folder"};
inline constexpr Text kDeleteTitle{"request.delete_title", "Delete portal “{name}”?"};
// The promise about packages holds because deleting a portal sends one request for the portal and
// touches no folder.
inline constexpr Text kDeleteBody{"request.delete_body", "The link stops working for senders. Packages already received stay in your zorvaCloud."};
inline constexpr Text kPkgDeleteTitle{"request.pkg_delete_title", "Delete package “{name}”?"};
// Describes the usual outcome. When the folder turns out missing or empty although the package
// claims files, nothing is removed and kPkgDeleteKept applies instead.
inline constexpr Text kPkgDeleteBody{"request.pkg_delete_body", "Its files are removed from your zorvaCloud and the package disappears from this list."};
// Stands in for a package name that is blank or all spaces. In the delete title it comes last,
// after the sender's name and e-mail have been tried.
inline constexpr Text kUntitled{"request.untitled", "(untitled)"};
inline constexpr Text kAnonymous{"request.pkg_anonymous", "anonymous"};
inline constexpr Text kCommonDelete{"common.delete", "Delete"};
inline constexpr Text kCommonCancel{"common.cancel", "Cancel"};
inline constexpr Text kCommonSave{"common.save", "Save"};
inline constexpr Text kCommonEdit{"common.edit", "Edit"};
inline constexpr Text kCreate{"request.create", "Create portal"};
// Results of the tasks.
inline constexpr Text kCreated{"request.created", "Portal created: {url}"};
// This notice and the next three are passed to the page by key alone, so a changed key must be
// changed in the catalogue as well.
inline constexpr Text kUpdated{"request.updated", "Portal updated."};
// The choice between this and kDisabledMsg is made from the requested state before the call goes
// out, and it is shown only if the call succeeds.
inline constexpr Text kEnabledMsg{"request.enabled_msg", "Portal enabled."};
inline constexpr Text kDisabledMsg{"request.disabled_msg", "Portal disabled."};
inline constexpr Text kDeletedMsg{"request.deleted_msg", "Portal deleted."};
inline constexpr Text kPkgDeleted{"request.pkg_deleted", "Package deleted."};
// {path} is the `kept_path` of the deletion's outcome, the folder that was looked in, which need
// not be where the files are now.
inline constexpr Text kPkgDeleteKept{"request.pkg_delete_kept", "Nothing was found in “{path}”, so the package was kept and its files were not orphaned. They may be under the portal's previous folder — delete them from the zorvaCloud page first."};
// The portal form.
inline constexpr Text kFieldName{"request.field_name", "Name"};
inline constexpr Text kFieldDest{"request.field_dest", "Destination folder"};
// The angle brackets are ordinary text for the reader; only names in braces are placeholders, so
// nothing is filled in here.
inline constexpr Text kFieldDestHint{"request.field_dest_hint", "Requests/<name>"};
inline constexpr Text kFieldMessage{"request.field_message", "Message"};
inline constexpr Text kFieldRequireEmail{"request.field_require_email", "Senders must give an e-mail address"};
inline constexpr Text kFieldPassword{"request.field_password", "Password"};
inline constexpr Text kFieldExpiry{"request.field_expiry", "Expires"};
inline constexpr Text kFieldMaxPackage{"request.field_max_package", "Max package size (GB)"};
inline constexpr Text kFieldDailyCap{"request.field_daily_cap", "Daily cap (GB)"};
inline constexpr Text kFieldRecipients{"request.field_recipients", "Recipients"};
inline constexpr Text kFieldRecipientsHint{"request.field_recipients_hint", "e-mail addresses, comma-separated"};
inline constexpr Text kRecipientsNote{"request.recipients_note", "Kept for e-mail notifications about new packages — a later version will send them."};
// Blank and 0 differ: `parse_gb` reads an empty field as Blank, which leaves the service's
// default, but rejects 0 as Invalid.
inline constexpr Text kDefaultHint{"request.default_hint", "blank = default"};
inline constexpr Text kFormHelp{"request.form_help", "Senders see the name and the message on the portal page."};
// The extra row of the drop-down while editing, which makes five rows instead of four. It carries
// no seconds, so the expiry is left out of the request. A row number therefore means something
// only together with the editor's mode.
inline constexpr Text kKeepCurrent{"cloud.keep_current", "(keep current)"};
inline constexpr Text kOptional{"cloud.optional", "optional"};
// Needed because the password field opens blank when editing, so a blank field cannot by itself
// mean that the password should go.
inline constexpr Text kRemovePassword{"cloud.remove_password", "Remove password"};
inline constexpr Text kExpiryNever{"cloud.expiry_never", "never"};
inline constexpr Text kExpiry7d{"cloud.expiry_7d", "in 7 days"};
inline constexpr Text kExpiry30d{"cloud.expiry_30d", "in 30 days"};
inline constexpr Text kExpiry90d{"request.expiry_90d", "in 90 days"};
inline constexpr Text kNameRequired{"request.name_required", "Give the portal a name."};
// {max} is 100 for the name and 1000 for the message and the recipients, counted in characters,
// not bytes: "é" counts as one although it takes two bytes in UTF-8.
inline constexpr Text kTooLong{"request.too_long", "{field}: at most {max} characters"};
// Belongs to the Invalid result of `parse_gb`. "1,5" does not lead here, as the comma is read as a
// point and gives 1610612736 bytes; "0", "-1" and "abc" do.
inline constexpr Text kNumberError{"request.number_error", "Enter a number of gigabytes, or leave the field blank for the default."};
// The tables.
inline constexpr Text kColEnabled{"request.col_enabled", "On"};
inline constexpr Text kColName{"request.col_name", "Name"};
inline constexpr Text kColCreated{"request.col_created", "Created"};
inline constexpr Text kColExpires{"request.col_expires", "Expires"};
// Same English as kFieldDest under another key, so the column heading and the form label can be
// translated apart.
inline constexpr Text kColDest{"request.col_dest", "Destination folder"};
inline constexpr Text kColRecipients{"request.col_recipients", "Recipients"};
inline constexpr Text kColPackages{"request.col_packages", "Packages"};
inline constexpr Text kColActions{"cloud.column_actions", "Actions"};
inline constexpr Text kCopyLink{"request.copy_link", "Copy link"};
inline constexpr Text kOpenPage{"request.open_page", "Open page"};
inline constexpr Text kDuplicate{"request.duplicate", "Duplicate"};
inline constexpr Text kDisable{"request.disable", "Disable"};
inline constexpr Text kEnable{"request.enable", "Enable"};
// `portal_state_tag` returns the keys of this and the next two texts, so renaming one here means
// renaming it there.
inline constexpr Text kTagDeleted{"request.deleted", "deleted"};
inline constexpr Text kTagExpired{"request.expired", "expired"};
inline constexpr Text kTagDisabled{"request.disabled", "disabled"};
inline constexpr Text kPkgColSender{"request.pkg_col_sender", "Sender"};
inline constexpr Text kPkgColPackage{"request.pkg_col_package", "Package"};
inline constexpr Text kPkgColTag{"request.pkg_col_tag", "Tag"};
inline constexpr Text kPkgColStatus{"request.pkg_col_status", "Status"};
inline constexpr Text kPkgColReceived{"request.pkg_col_received", "Received"};
inline constexpr Text kPkgColFiles{"request.pkg_col_files", "Files"};
inline constexpr Text kPkgColSize{"request.pkg_col_size", "Size"};
inline constexpr Text kPkgDeclared{"request.pkg_declared", "Announced: {files} files, {size}"};
inline constexpr Text kPkgUnverified{"request.pkg_unverified", "unverified"};
inline constexpr Text kPkgVia{"request.pkg_via", "via {portal}"};
inline constexpr Text kPkgUploading{"request.pkg_status_uploading", "uploading"};
inline constexpr Text kPkgComplete{"request.pkg_status_complete", "complete"};
// The key says abandoned while the English says incomplete; search for both when tracing this
// status.
inline constexpr Text kPkgAbandoned{"request.pkg_status_abandoned", "incomplete"};
inline constexpr Text kPkgOpen{"request.pkg_open", "Open in zorvaCloud"};
// Notifications and the Activity page.
inline constexpr Text kNotifTitle{"request.notif_title", "New package from {sender}"};
// The file count is {n} here but {files} in kPkgDeclared. Replacement is plain, so filling the
// wrong name leaves the braces visible to the user.
inline constexpr Text kNotifBody{"request.notif_body", "{n} files, {size}"};
inline constexpr Text kActivityTitle{"request.activity_title", "Received packages"};
// clang-format on

}  // namespace zorva::gui::rtext
