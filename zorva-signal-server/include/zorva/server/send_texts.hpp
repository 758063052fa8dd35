// The fixed texts of download tickets.
#pragma once

namespace zorva::server::send::texts {

inline constexpr const char* kTooManyTickets = "too many downloads started at once \u2014 wait a few minutes";
inline constexpr const char* kTicketsFull = "server busy, try again";
inline constexpr const char* kTicketExpired = "this download link has expired \u2014 start the download again";

}  // namespace zorva::server::send::texts
