// Fixed texts of the sign-in client. Failures name the failing step first and
// end with the lower layer's text; texts meant for the user name the command
// that helps.
#pragma once

#include <string_view>

namespace zorva::auth::texts {

// ---------------------------------------------------------------- settings

inline constexpr std::string_view kIssuerVariable = "ZORVA_OIDC_ISSUER";
// sign_in_settings hands data() of this view and of the issuer's name to getenv, which needs a
// terminating NUL. Both must therefore stay views of whole string literals.
inline constexpr std::string_view kClientIdVariable = "ZORVA_OIDC_CLIENT_ID";
// Taken when the client id variable is unset, blank or not valid UTF-8, so a missing client id is
// not an error as a missing issuer is.
inline constexpr std::string_view kDefaultClientId = "zorva-native";
// There is no built-in identity provider.
inline constexpr std::string_view kNoIssuer =
    "sign-in is not configured: set ZORVA_OIDC_ISSUER to the issuer URL of your identity provider";

// ---------------------------------------------------------------- discovery and token endpoint

inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
// Only the opening piece: read_discovery_reply adds the URL, "): " and then the error or the
// status.
inline constexpr std::string_view kDiscovery = "OIDC discovery (";  // <URL>): <error> | HTTP <status>
// For a 2xx reply whose body cannot be read; this text carries no URL.
inline constexpr std::string_view kDiscoveryParse = "OIDC discovery parse: ";
// Covers both a request without a reply and a reply outside 2xx; a 2xx body that cannot be read
// gets the next prefix instead.
inline constexpr std::string_view kTokenEndpoint = "token endpoint: ";
inline constexpr std::string_view kTokenParse = "token parse: ";
// Must agree with what form_encode writes, since form_post sends the two together.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// ---------------------------------------------------------------- refresh

inline constexpr std::string_view kNotSignedIn = "not signed in — run `zorva login`";
// The error goes between this text and the next one, as in "session expired (token endpoint:
// invalid_grant (HTTP 400 Bad Request)) — run `zorva login`".
inline constexpr std::string_view kSessionExpired = "session expired (";  // <error>
inline constexpr std::string_view kSessionExpiredEnd = ") — run `zorva login`";
// The identity provider answered the refresh with a server error (5xx): the
// sign-in still holds; the refresh is tried again later.
inline constexpr std::string_view kSignInServerUnavailable = "the sign-in server is unavailable (";  // <error>
// Closes the parenthesis that the text above leaves open, so the two are used as a pair.
inline constexpr std::string_view kSignInServerUnavailableEnd = ") — try again later";

// ---------------------------------------------------------------- interactive sign-ins

inline constexpr std::string_view kScope = "openid profile email offline_access";
// Names the transformation that pkce_challenge performs (SHA-256, then base64url). The provider
// repeats it on the verifier, so changing only one of the two makes the code exchange fail.
inline constexpr std::string_view kChallengeMethod = "S256";
inline constexpr std::string_view kCsprng = "csprng: ";

// RedirectSettings::callback_path and the default argument of redirect_uri spell out the same path
// themselves; change all three together, or the listener answers the redirect with 404.
inline constexpr std::string_view kCallbackPath = "/callback";
inline constexpr std::string_view kBindListener = "bind loopback listener: ";
inline constexpr std::string_view kBadAuthorizationEndpoint = "bad authorization_endpoint: ";
inline constexpr std::string_view kOpeningBrowser = "Opening your browser to sign in…";
inline constexpr std::string_view kOpeningBrowserAction = "Opening your browser to continue in your account…";
inline constexpr std::string_view kVisitByHand = "If it doesn't open, visit:";
inline constexpr std::string_view kRedirectTimeout = "timed out waiting for the browser redirect";
inline constexpr std::string_view kAccept = "accept: ";
inline constexpr std::string_view kRead = "read: ";
inline constexpr std::string_view kBadRedirectTarget = "bad redirect target: ";
inline constexpr std::string_view kAuthorizationError = "authorization error: ";
inline constexpr std::string_view kNoCode = "no authorization code in the redirect";
// The state ties a redirect to the request that caused it, so a code that arrives with another
// state must not be exchanged.
inline constexpr std::string_view kStateMismatch = "state mismatch on the OAuth redirect (possible CSRF) — aborted";

// Result pages of the loopback redirect.
inline constexpr std::string_view kPageSignedIn = "Signed in ✓";
// Page titles and messages go into the HTML unescaped, so a "<" or "&" in one of these texts would
// be read as markup.
inline constexpr std::string_view kPageSignedInMessage = "zorva has your sign-in. You can close this tab.";
inline constexpr std::string_view kPageSignInFailed = "Sign-in failed";
inline constexpr std::string_view kPageSetupFailed = "Setup failed";
inline constexpr std::string_view kPageCloseTab = "You can close this tab.";
inline constexpr std::string_view kPageDone = "Done ✓";
inline constexpr std::string_view kPageSetupCancelled = "Setup cancelled";
inline constexpr std::string_view kPageReturn = "You can return to zorva and close this tab.";
inline constexpr std::string_view kNotFoundBody = "not found";

// ---------------------------------------------------------------- device code

inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// A complete message, unlike the prefixes below that end in ": " and expect a lower layer's text
// after them.
inline constexpr std::string_view kNoDeviceEndpoint =
    "this realm has no device_authorization_endpoint (enable the OAuth 2.0 Device Grant on the client)";
inline constexpr std::string_view kDeviceAuthorization = "device authorization: ";
inline constexpr std::string_view kDeviceAuthParse = "device auth parse: ";
inline constexpr std::string_view kDeviceVisit = "To sign in, visit:";
inline constexpr std::string_view kDeviceEnterCode = "and enter the code:";
// Leaves its parenthesis open for the address that follows.
inline constexpr std::string_view kDeviceOpenDirectly = "(or open directly: ";
inline constexpr std::string_view kDeviceWaiting = "Waiting for approval…";
inline constexpr std::string_view kDeviceExpired = "device code expired before approval";
inline constexpr std::string_view kDevicePoll = "device token poll: ";
// Followed by the provider's OAuth message, or by the reply's body when it holds none.
inline constexpr std::string_view kDeviceGrantFailed = "device grant failed: ";

}  // namespace zorva::auth::texts
