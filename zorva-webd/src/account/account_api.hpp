// The account endpoints of zorvad: sign-in (browser or device code),
// two-factor set-up, sign-out, and the unlock and the reset of a locked
// profile.
#pragma once

#include <optional>
#include <string>

#include "main/handlers.hpp"

namespace zorva::webd {

Reply auth_login(DaemonState st, Request& req);
Reply auth_setup_2fa(DaemonState st, Request& req);
Reply auth_logout(DaemonState st, Request& req);
Reply profile_reset(DaemonState st, Request& req);
// The Retry of a locked profile: one profile-key fetch now, answered
// {"locked": bool, "keyGone": bool, "error": text or null}.
Reply profile_unlock(DaemonState st, Request& req);

// The 422 detail of a sign-in body ({"google"?: bool, "device"?: bool}).
std::optional<std::string> login_req_shape(std::string_view body);

}  // namespace zorva::webd
