// Connecting a Google Drive account: the OAuth authorization-code flow for
// installed applications with PKCE (S256) and a redirect to a loopback
// listener (RFC 8252). `begin_drive_sign_in` binds the listener and returns
// the authorization URL, which the caller shows or opens (nothing here starts
// a browser); `connect_drive` waits for the browser's return, answers it with
// a small page, exchanges the code and reads the account's e-mail address.
// Nothing is stored: the refresh token becomes the profile's secret.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <zorva/auth/redirect_listener.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/drive.hpp>

namespace zorva::s3 {

struct PendingDriveSignIn {
  std::unique_ptr<auth::RedirectListener> listener;
  std::string authorization_url;
  std::string redirect_uri;  // "http://127.0.0.1:<port>/callback"
  std::string state;         // 22 characters
  std::string verifier;      // 43 characters
  std::string client_id;
  std::string client_secret;
  DriveSettings settings;
  // Told the URL of each request `connect_drive` makes as it starts (the
  // code exchange, the account's address), "" once it ended. May be empty.
  std::function<void(const std::string& url)> asking;
};

// Errors: the not-configured text of `gdrive_oauth_client`, "bind loopback
// listener: <error>", "csprng: <error>". Binds on the caller's executor.
rt::Awaitable<Result<PendingDriveSignIn>> begin_drive_sign_in(DriveSettings settings = drive_settings_from_env());

struct DriveAccount {
  std::string refresh_token;
  std::string email;
};
// Consumes the sign-in; the listener is closed on every way out (also when
// the awaiting task is cancelled). Errors: "timed out waiting for the browser
// sign-in", "accept: ...", "read: ...", "bad redirect target: ...", "Google
// authorization error: <error> <description>", "state mismatch on the OAuth
// redirect (possible CSRF) — aborted", "no authorization code in the
// redirect", "Google token exchange: ...", "Google returned no refresh token
// — expected with access_type=offline&prompt=consent", "about.get: ...".
rt::Awaitable<Result<DriveAccount>> connect_drive(PendingDriveSignIn pending);

}  // namespace zorva::s3
