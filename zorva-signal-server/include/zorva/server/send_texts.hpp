// The fixed texts of send batches and download tickets.
#pragma once

namespace zorva::server::send::texts {

inline constexpr const char* kTooManySends = "too many active sends \u2014 delete some before starting another";
inline constexpr const char* kNoSuchSend = "no such send";
inline constexpr const char* kSendExpired = "this send has expired";
inline constexpr const char* kSendFinished = "this send is already finished \u2014 start a new one to add files";
inline constexpr const char* kStillUploading = "files are still uploading \u2014 finish them before creating the link";
inline constexpr const char* kNoFiles = "add at least one file first";
inline constexpr const char* kTryAgain = "try again";

inline constexpr const char* kTooManyTickets = "too many downloads started at once \u2014 wait a few minutes";
inline constexpr const char* kTicketsFull = "server busy, try again";
inline constexpr const char* kTicketExpired = "this download link has expired \u2014 start the download again";

// Log.
inline constexpr const char* kLogTarget = "zorva_signal_server::send";
inline constexpr const char* kEvSendOpen = "cloud_send_open";
inline constexpr const char* kEvSendComplete = "cloud_send_complete";
inline constexpr const char* kEvSendSweepFailed = "cloud_send_sweep_failed";

}  // namespace zorva::server::send::texts
