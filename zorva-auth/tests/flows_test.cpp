// The pure parts of the interactive sign-ins: the authorization URL, the
// checks of a redirect and the page it gets, the device authorization reply,
// the instructions and the polling rules.
#include <zorva/auth/browser.hpp>

#include "signin/flows.hpp"

#include <zorva/core/error_kind.hpp>

#include <gtest/gtest.h>

namespace zorva::auth {
namespace {

// Baseline that the URL cases copy and vary: no account action, Google hint off. Its state,
// "st4te", is also the expected value the RedirectChecks tests hand to check_redirect.
const AuthorizationRequest kRequest{"zorva-native", "http://127.0.0.1:4711/callback", "st4te", "ch4llenge",
                                    std::nullopt, false};

// Whole URLs are compared, so the order and encoding of the pairs are fixed along with their
// presence. prompt=select_account is expected only while no account action is set.
TEST(AuthorizationUrl, PairsInOrderAfterAnyQuery) {
  // Form encoding applies to the values: the ":" and "/" of the redirect URI become %3A and %2F,
  // and the spaces between scopes become "+".
  const std::string common =
      "response_type=code&client_id=zorva-native&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"
      "&scope=openid+profile+email+offline_access&state=st4te&code_challenge=ch4llenge&code_challenge_method=S256";
  AuthorizationRequest google = kRequest;
  google.google = true;
  // With both options set, kc_action takes the place of the prompt and comes after kc_idp_hint.
  AuthorizationRequest action = kRequest;
  action.account_action = "CONFIGURE_TOTP";
  action.google = true;
  // The joining character depends on the endpoint. No query gives "?", an existing query gives
  // "&", and a bare trailing "?" gets neither. A query already there, such as realm=z%20a, is kept
  // as written and not encoded a second time.
  struct Case {
    const char* endpoint;
    AuthorizationRequest req;
    std::string url;
  } cases[] = {
      {"https://id.test/auth", kRequest, "https://id.test/auth?" + common + "&prompt=select_account"},
      {"https://id.test/auth", google, "https://id.test/auth?" + common + "&prompt=select_account&kc_idp_hint=google"},
      {"https://id.test/auth", action, "https://id.test/auth?" + common + "&kc_idp_hint=google&kc_action=CONFIGURE_TOTP"},
      {"https://id.test/auth?realm=z%20a", kRequest,
       "https://id.test/auth?realm=z%20a&" + common + "&prompt=select_account"},
      {"https://id.test/auth?", kRequest, "https://id.test/auth?" + common + "&prompt=select_account"},
  };
  for (const auto& c : cases) {
    auto url = authorization_url(c.endpoint, c.req);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(*url, c.url);
  }
  // A path alone, text without a scheme and a raw space in the path are all refused before any
  // pair is added.
  for (const char* bad : {"/auth", "not a url", "https://id.test/a b"}) {
    auto url = authorization_url(bad, kRequest);
    ASSERT_FALSE(url) << bad;
    // rfind with position 0 is a starts-with test. Only the prefix is fixed here, so the reason
    // after it may change wording.
    EXPECT_EQ(url.error().text.rfind("bad authorization_endpoint: ", 0), 0u) << url.error().text;
  }
}

// An error parameter wins even when a code and the right state come with it. Next, both code and
// state must be present, and a lack of either gives the same "no authorization code" text. Only a
// state that is present but differs, even just in case (St4te), is a mismatch.
TEST(RedirectChecks, ErrorsThenCodeThenState) {
  struct Case {
    // A bare query, one with a leading "?" and a whole redirect URL padded with spaces must all be
    // read alike.
    const char* query;
    std::string error;  // "" = accepted
    // The code is expected decoded: in "c%2B1+x" the escape turns into a plus and the literal plus
    // into a space, giving "c+1 x".
    std::string code;
    // When the status is repeated, the last one is returned: "cancelled" then "success" gives
    // "success". The page test below expects the first one to count, so the two readings must not
    // be merged.
    std::optional<std::string> status;
  } cases[] = {
      {"code=c1&state=st4te", "", "c1", std::nullopt},
      {"state=st4te&code=c%2B1+x&iss=http%3A%2F%2Fid", "", "c+1 x", std::nullopt},
      {"?code=c1&state=st4te&kc_action_status=cancelled&kc_action_status=success", "", "c1", "success"},
      {"  http://127.0.0.1:4711/callback?code=c1&state=st4te  ", "", "c1", std::nullopt},
      {"error=access_denied&state=st4te", "authorization error: access_denied", "", std::nullopt},
      {"error=access_denied&error_description=End-User+aborted+interaction&code=c1&state=st4te",
       "authorization error: access_denied End-User aborted interaction", "", std::nullopt},
      {"code=c1", "no authorization code in the redirect", "", std::nullopt},
      {"state=st4te", "no authorization code in the redirect", "", std::nullopt},
      {"", "no authorization code in the redirect", "", std::nullopt},
      {"code=c1&state=other", "state mismatch on the OAuth redirect (possible CSRF) — aborted", "", std::nullopt},
      {"code=c1&state=St4te", "state mismatch on the OAuth redirect (possible CSRF) — aborted", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = check_redirect(c.query, "st4te");
    // An accepted row falls through to the value checks; a refused one must stop here, as its
    // result holds no code to look at.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->action_status, c.status);
  }
}

// The page is chosen from three inputs: the outcome of check_redirect, whether an account action
// was under way, and the raw query, which still carries every status.
TEST(RedirectChecks, PageFollowsTheChecks) {
  struct Case {
    const char* query;
    // When false, a status in the query has no effect on the page. When true, a missing status or
    // exactly "success" is done, exactly "cancelled" is cancelled, and anything else, such as
    // "Success", is a failed setup.
    bool action;
    const char* title;
    // A setup that failed or was cancelled after an accepted redirect still says to return to
    // zorva; a refused redirect says only to close the tab.
    const char* message;
  } cases[] = {
      {"code=c&state=st4te", false, "Signed in ✓", "zorva has your sign-in. You can close this tab."},
      {"code=c&state=st4te&kc_action_status=success", false, "Signed in ✓",
       "zorva has your sign-in. You can close this tab."},
      // Refused redirects never show a success page, a forged state included.
      {"code=c&state=forged", false, "Sign-in failed", "You can close this tab."},
      {"code=c", false, "Sign-in failed", "You can close this tab."},
      {"error=access_denied", false, "Sign-in failed", "You can close this tab."},
      {"error=access_denied", true, "Setup failed", "You can close this tab."},
      {"code=c&state=forged", true, "Setup failed", "You can close this tab."},
      {"code=c&state=st4te", true, "Done ✓", "You can return to zorva and close this tab."},
      {"code=c&state=st4te&kc_action_status=success", true, "Done ✓", "You can return to zorva and close this tab."},
      {"code=c&state=st4te&kc_action_status=cancelled", true, "Setup cancelled",
       "You can return to zorva and close this tab."},
      {"code=c&state=st4te&kc_action_status=Success", true, "Setup failed",
       "You can return to zorva and close this tab."},
      // The first status decides the page.
      {"code=c&state=st4te&kc_action_status=cancelled&kc_action_status=success", true, "Setup cancelled",
       "You can return to zorva and close this tab."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The same query goes in twice, once through the checks and once raw, so the page can't report
    // success for a redirect that was refused.
    const RedirectPage page = redirect_page(check_redirect(c.query, "st4te"), c.action, c.query);
    EXPECT_EQ(page.title, c.title);
    EXPECT_EQ(page.message, c.message);
  }
  EXPECT_EQ(redirect_page_html({"Signed in ✓", "zorva has your sign-in. You can close this tab."}),
            "<!doctype html><meta charset=utf-8><title>Signed in ✓</title><body style=\"font-family:system-ui,"
            "sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>Signed in ✓</h2><p>zorva has your "
            "sign-in. You can close this tab.</p></body>");
  // Content-Length counts the bytes of the body, 9 for "not found". The listener's tests expect
  // this same reply for stray requests.
  EXPECT_EQ(redirect_http_reply("404 Not Found", "not found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
}

// Only the first line is searched. Runs of spaces and tabs separate words, and a first line that
// is empty or has one word yields an empty target, even if a full request line follows it.
TEST(RedirectChecks, RequestTargetIsTheSecondWord) {
  struct Case {
    const char* request;
    const char* target;
  } cases[] = {
      {"GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?code=1"},
      {"POST  /callbackish\tHTTP/1.0\n\n", "/callbackish"},
      {"GET\r\n", ""},
      {"", ""},
      {"\r\nGET /callback HTTP/1.1\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_target(c.request), c.target) << c.request;
}

TEST(DeviceFlow, ReplyTextsAndInstructions) {
  // An explicit null for the interval reads the same as a missing one, which leaves the choice of
  // a default to DevicePoller.
  auto d = parse_device_auth(
      R"({"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://id.test/device","expires_in":600,"interval":null})");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->interval, std::nullopt);
  const std::vector<std::string> four = {"To sign in, visit:", "  https://id.test/device",
                                         "and enter the code:  WDJB-MJHT", "Waiting for approval…"};
  EXPECT_EQ(device_instructions(*d), four);
  // The complete URI is optional. Once set, it adds one line after the code, at index 3, and the
  // list grows from four to five.
  d->verification_uri_complete = "https://id.test/device?user_code=WDJB-MJHT";
  const auto five = device_instructions(*d);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[3], "(or open directly: https://id.test/device?user_code=WDJB-MJHT)");

  // One response serves all rows; each sets both status and body, so nothing carries over from the
  // row before.
  core::HttpResponse r;
  // The class of each by its status, never by the provider's words.
  using core::ErrorCode;
  struct Case {
    long status;
    const char* body;
    // Parse errors give the column where reading stopped: 43 is the closing brace of the first
    // body, where the missing field becomes certain, and 73 is the last digit of 1.5.
    const char* error;
    ErrorCode kind;
  } cases[] = {
      {200, R"({"device_code":"dc","verification_uri":"v"})",
       "device auth parse: missing field `user_code` at line 1 column 43", ErrorCode::Unknown},
      {200, R"({"device_code":"dc","user_code":"u","verification_uri":"v","interval":1.5})",
       "device auth parse: invalid type: floating point `1.5`, expected u64 at line 1 column 73", ErrorCode::Unknown},
      {400, R"({"error":"invalid_client","error_description":"no such client"})",
       "device authorization: HTTP 400 Bad Request (invalid_client: no such client)", ErrorCode::Unknown},
      {400, R"({"error":"invalid_client","error_description":"signal eof: peer gone"})",
       "device authorization: HTTP 400 Bad Request (invalid_client: signal eof: peer gone)", ErrorCode::Unknown},
      {429, "", "device authorization: HTTP 429 Too Many Requests", ErrorCode::RateLimited},
      // "Try again later".
      {503, "busy", "device authorization: HTTP 503 Service Unavailable", ErrorCode::ConnectionLost},
  };
  for (const auto& c : cases) {
    r.status = c.status;
    r.body = c.body;
    auto got = read_device_auth_reply(r);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(core::kind_of_code(got.error().code), c.kind) << c.error;
  }
  // A request that got no reply keeps its own text behind the "device authorization: " prefix. It
  // carries no failure kind here, so its class is Unknown although the text speaks of a refused
  // connection.
  auto down = read_device_auth_reply(fail("http request: Connection refused"));
  EXPECT_EQ(down.error().text, "device authorization: http request: Connection refused");
  EXPECT_EQ(core::kind_of_code(down.error().code), ErrorCode::Unknown);
}

TEST(DeviceFlow, PollingIntervalDeadlineAndAnswers) {
  DeviceAuth d{"dc", "uc", "v", std::nullopt, std::nullopt, std::nullopt};
  // The start time is passed in, as is the time given to expired(), so the deadline is tested
  // without waiting.
  const std::uint64_t t0 = 1'700'000'000;
  DevicePoller plain(d, t0);
  // Without values from the provider, polling is every 5 seconds for 600 seconds. The deadline
  // itself counts as expired: t0 + 599 is still in time, t0 + 600 is not.
  EXPECT_EQ(plain.interval(), std::chrono::seconds(5));
  EXPECT_FALSE(plain.expired(t0 + 599));
  EXPECT_TRUE(plain.expired(t0 + 600));
  // An interval of 0 is raised to 1 second, so that polling never runs without a pause.
  d.interval = 0;
  EXPECT_EQ(DevicePoller(d, t0).interval(), std::chrono::seconds(1));
  d.interval = 7;
  d.expires_in = 30;
  DevicePoller slow(d, t0);
  EXPECT_TRUE(slow.expired(t0 + 30));
  // nullopt means keep polling. Each slow_down also adds 5 seconds for good, so two of them take 7
  // to 17.
  EXPECT_EQ(slow.handle_error(R"({"error":"slow_down"})"), std::nullopt);
  EXPECT_EQ(slow.handle_error(R"({"error":"slow_down","error_description":"easy"})"), std::nullopt);
  EXPECT_EQ(slow.interval(), std::chrono::seconds(17));

  struct Case {
    const char* body;
    // A text ends the sign-in, nullopt continues it. Spaces around the error name are ignored, and
    // a body that is no OAuth error is quoted as it came, even when empty.
    std::optional<std::string> outcome;
  } cases[] = {
      {R"({"error":"authorization_pending"})", std::nullopt},
      {R"({"error":"authorization_pending","error_description":"not yet: soon"})", std::nullopt},
      {R"({"error":" authorization_pending "})", std::nullopt},
      {R"({"error":"access_denied","error_description":"End-User aborted interaction"})",
       "device grant failed: access_denied: End-User aborted interaction"},
      {R"({"error":"access_denied"})", "device grant failed: access_denied"},
      {R"({"error":"expired_token"})", "device grant failed: expired_token"},
      {"<html>oops</html>", "device grant failed: <html>oops</html>"},
      {"", "device grant failed: "},
  };
  // A fresh poller, since the one above has already been slowed to 17 seconds.
  DevicePoller p(d, t0);
  for (const auto& c : cases) EXPECT_EQ(p.handle_error(c.body), c.outcome) << c.body;
  // Pending answers and final errors leave the interval alone; slow_down is the one answer tested
  // that changes it.
  EXPECT_EQ(p.interval(), std::chrono::seconds(7));
}

TEST(BrowserOpener, CommandsFromTheBrowserVariable) {
  using Commands = std::vector<std::vector<std::string>>;
  const std::string url = "http://id.test/auth?a=1";
  // With the variable unset, xdg-open is the sole command.
  EXPECT_EQ(browser_commands(nullptr, url), (Commands{{"xdg-open", url}}));
  // Colons separate the commands and empty entries are dropped. A command without %s gets the URL
  // as its last argument, one with %s has it put there, and %%s stands for a literal %s. xdg-open
  // stays last as the fallback. The URL's own colon is not split on.
  EXPECT_EQ(browser_commands("firefox --new-tab:chromium %s --x=%%s::", url),
            (Commands{{"firefox", "--new-tab", url}, {"chromium", url, "--x=%s"}, {"xdg-open", url}}));
}

}  // namespace
}  // namespace zorva::auth
