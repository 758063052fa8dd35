// The Drive client against the project's Drive test server on loopback: the
// browser sign-in, the request rules (a refresh after 401, back-off after
// 429 and 5xx), paths and their cache, uploads resumed after a cut
// connection, ranged downloads and the stall limits.
#include <gtest/gtest.h>

#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/s3/drive.hpp>
#include <zorva/s3/drive_sign_in.hpp>
#include <zorva/s3/transfer.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

namespace zorva::s3 {
namespace {

namespace fs = std::filesystem;
using core::NetFailure;
using core::net_failure_of_code;
using test::DriveTestServer;
using namespace std::chrono_literals;

// A status of 0 means that the transfer did not complete; the body may then hold whatever arrived
// before it broke off.
struct Page {
  long status = 0;
  std::string body;
};

// The browser: a plain HTTP client that follows the authorization
// endpoint's redirect to the loopback listener.
Page browse(const std::string& url, bool follow = true) {
  CURL* c = curl_easy_init();
  Page p;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  // Bounds the wait, so a listener that never answers makes the test fail and not hang.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. The callback must return the full byte count, or curl treats it as a
  // write error and ends the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &p.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.status);
  curl_easy_cleanup(c);
  return p;
}

// The page the loopback listener serves, compared byte for byte, so a change to the listener's
// markup has to be repeated here. The message goes in without escaping.
std::string page_of(const std::string& message) {
  return "<!doctype html><meta charset=utf-8><title>zorva</title><body style=\"font-family:system-ui,sans-serif;"
         "max-width:32rem;margin:4rem auto;text-align:center\"><h2>zorva</h2><p>" +
         message + "</p></body>";
}

// A fresh set for each test: server, environment, settings, runtime and folder. Tests change
// `settings` first and then call client() or begin_drive_sign_in(settings), the two ways in. The
// client id and secret reach make_drive_client as arguments and the sign-in through the
// environment.
class DriveNet : public ::testing::Test {
 protected:
  DriveNet() : id_(test::EnvVar("ZORVA_GDRIVE_CLIENT_ID", DriveTestServer::kClientId)),
               secret_(test::EnvVar("ZORVA_GDRIVE_CLIENT_SECRET", DriveTestServer::kClientSecret)) {
    settings.auth_endpoint = server.auth_url();
    settings.token_endpoint = server.token_url();
    settings.api_base = server.api_base();
    settings.upload_base = server.upload_base();
    // Waits of a few milliseconds keep the retry tests quick; a test that measures the waiting
    // sets its own value.
    settings.backoff = 20ms;
    settings.upload_retry_unit = 10ms;
    settings.upload_tick = 20ms;
  }
  // Makes a new client on each call, with the settings as they are now and the server's grant. A
  // new client begins without the paths that an earlier one cached, which tests use to force a
  // look-up on the server.
  std::shared_ptr<DriveClient> client() {
    auto c = make_drive_client(DriveTestServer::kClientId, DriveTestServer::kClientSecret, server.grant(), settings);
    EXPECT_TRUE(c);
    return *c;
  }
  template <class T>
  T run(rt::Awaitable<T> aw) {
    return runtime.block_on(std::move(aw));
  }
  // Fetches the request log and empties it in the same step, so a call returns what happened since
  // the call before. Tests also call it and drop the result just to start counting from zero.
  nlohmann::json requests() { return nlohmann::json::parse(server.control("/_test/requests", "", "DELETE")); }
  // Matches the path exactly: "/drive/v3/files" does not count a request for one file below it.
  // The logged path has no query string.
  static int count(const nlohmann::json& log, const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : log) n += r["method"] == method && r["path"] == path;
    return n;
  }
  // Hands the server a JSON list of the faults it is to play; "[]" clears what is left.
  void faults(const std::string& json) { server.control("/_test/faults", json); }
  // The sign-in's wait for the browser, run on the runtime while the test
  // plays the browser; its outcome goes to `out`.
  auto connect_in_background(PendingDriveSignIn p, rt::OneShot<Result<DriveAccount>>& out) {
    return rt::spawn(runtime.executor(),
                     [](PendingDriveSignIn p, rt::OneShot<Result<DriveAccount>>& out) -> rt::Awaitable<void> {
                       // The outcome is stored on success and on failure alike, so whoever waits
                       // on `out` wakes either way. `out` is held by reference and has to outlive
                       // the task, which is why the tests wait for it before they return.
                       out.set(co_await connect_drive(std::move(p)));
                     }(std::move(p), out));
  }

  // Members are destroyed in reverse order, so the runtime with its tasks goes before the server
  // they talk to. Keep the server declared first.
  DriveTestServer server;
  test::EnvVar id_, secret_;
  DriveSettings settings;
  rt::Runtime runtime{2};
  test::TempDir dir;
};

// ---------------------------------------------------------------- sign-in

TEST_F(DriveNet, BrowserSignInGivesTheRefreshTokenAndTheAccount) {
  auto pending = run(begin_drive_sign_in(settings));
  ASSERT_TRUE(pending) << pending.error().text;
  // Two sign-ins may be pending together, and each must get its own state and verifier, or one
  // browser's return could complete the other.
  auto other = run(begin_drive_sign_in(settings));
  ASSERT_TRUE(other);
  EXPECT_NE(pending->state, other->state);
  EXPECT_NE(pending->verifier, other->verifier);
  EXPECT_EQ(pending->state.size(), 22u);
  // PKCE allows a verifier of 43 characters at the least, which is what 32 bytes give in base64url
  // without padding; in the same way 16 bytes give the 22 characters of the state.
  EXPECT_EQ(pending->verifier.size(), 43u);
  // Copied now because the pending sign-in is moved into the background task below and must not be
  // read after that.
  const std::string url = pending->authorization_url, callback = pending->redirect_uri;
  // Each request after the browser's return is told as it starts and ends.
  auto asked = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  // The callback runs while the sign-in is at work on the runtime's threads and the test reads the
  // list from its own, hence the lock. It shares ownership of the list, so it cannot outlive it.
  pending->asking = [asked](const std::string& u) {
    std::lock_guard lk(asked->first);
    asked->second.push_back(u);
  };
  rt::OneShot<Result<DriveAccount>> done;
  auto task = connect_in_background(std::move(*pending), done);
  // A stray request first: answered 404, and the wait goes on.
  auto stray = browse(callback.substr(0, callback.rfind('/')) + "/favicon.ico");
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(stray.body, "not found");
  // One call plays the whole browser: it opens the authorization URL, follows the redirect to the
  // loopback listener and returns the page shown there.
  auto page = browse(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, page_of("Google Drive is connected — you can close this tab and return to zorva."));
  auto account = runtime.block_on(done.wait());
  // Two levels again: the outer test says that an outcome was delivered, the inner one that the
  // sign-in succeeded.
  ASSERT_TRUE(account && *account) << (account && !*account ? (*account).error().text : "");
  EXPECT_EQ((*account)->email, DriveTestServer::kEmail);
  {
    std::lock_guard lk(asked->first);
    // An address is noted when a request starts and an empty string when it ends. The list
    // therefore shows the token exchange finished before the account look-up began.
    EXPECT_EQ(asked->second, (std::vector<std::string>{settings.token_endpoint, "",
                                                       settings.api_base + "/about?fields=user(emailAddress)", ""}));
  }
  // The token works for a Drive client (the server checked the PKCE
  // verifier against the challenge of the URL).
  auto c = make_drive_client(DriveTestServer::kClientId, DriveTestServer::kClientSecret, (*account)->refresh_token,
                             settings);
  EXPECT_EQ(*run(drive_account_email(**c)), DriveTestServer::kEmail);
}

TEST_F(DriveNet, RedirectsThatEndTheSignIn) {
  struct Case {
    std::string query;  // "" : the server refuses; "STATE" is replaced by the pending state
    std::string page, error;
  } cases[] = {
      {"", "Authorization failed.", "Google authorization error: access_denied"},
      {"?state=STATE", "Authorization failed — return to zorva and try again.", "no authorization code in the redirect"},
  };
  for (const auto& c : cases) {
    auto pending = run(begin_drive_sign_in(settings));
    ASSERT_TRUE(pending);
    std::string target = c.query.empty() ? pending->authorization_url : pending->redirect_uri + c.query;
    // The placeholder is replaced after the sign-in has begun, because the state is not known
    // before. Without the right state the redirect would be passed over and the wait would go on.
    if (auto at = target.find("STATE"); at != std::string::npos) target.replace(at, 5, pending->state);
    // Must be set before the browser opens the URL, since it changes the server's answer to that
    // very request.
    if (c.query.empty()) server.control("/_test/deny");
    // Drops the log so far, so that the count below covers this sign-in alone.
    requests();
    rt::OneShot<Result<DriveAccount>> done;
    auto task = connect_in_background(std::move(*pending), done);
    EXPECT_EQ(browse(target).body, page_of(c.page)) << c.query;
    auto r = runtime.block_on(done.wait());
    ASSERT_TRUE(r && !*r) << c.query;
    EXPECT_EQ((*r).error().text, c.error);
    // Both redirects lack a code, so there is nothing to exchange and the sign-in must end without
    // contacting the token endpoint.
    EXPECT_EQ(count(requests(), "POST", "/token"), 0) << "refused before any request to Google";
  }
}

// Only the redirect with the sign-in's own state answers it: a code without
// a state, or a redirect with another state (a stale tab, a forged request),
// gets the retry page and the sign-in goes on.
TEST_F(DriveNet, RedirectsOfAnotherStateArePassedOver) {
  auto pending = run(begin_drive_sign_in(settings));
  ASSERT_TRUE(pending);
  const std::string url = pending->authorization_url, callback = pending->redirect_uri;
  // As long as the real state but shifted by one character, so a check of mere presence or length
  // would let it through.
  const std::string other = pending->state.substr(1) + "x";
  rt::OneShot<Result<DriveAccount>> done;
  auto task = connect_in_background(std::move(*pending), done);
  for (const std::string& q :
       std::vector<std::string>{"?code=abc", "?code=abc&state=" + other, "?error=access_denied&state=" + other})
    EXPECT_EQ(browse(callback + q).body, page_of("Authorization failed — return to zorva and try again.")) << q;
  // The same listener is still waiting after three wrong redirects, and the right one completes
  // the sign-in. Even the error with a foreign state did not end it.
  EXPECT_EQ(browse(url).body, page_of("Google Drive is connected — you can close this tab and return to zorva."));
  auto account = runtime.block_on(done.wait());
  ASSERT_TRUE(account && *account) << (account && !*account ? (*account).error().text : "");
  EXPECT_EQ((*account)->email, DriveTestServer::kEmail);
}

// Google's error that carries no state at all (a request it refused before
// reading it) ends the sign-in with that error: no other sign-in can claim it.
TEST_F(DriveNet, AnErrorWithoutAStateEndsTheSignIn) {
  auto pending = run(begin_drive_sign_in(settings));
  ASSERT_TRUE(pending);
  const std::string callback = pending->redirect_uri;
  rt::OneShot<Result<DriveAccount>> done;
  auto task = connect_in_background(std::move(*pending), done);
  // The plus in the query stands for a space, so the description is decoded before it is added
  // after the error code.
  EXPECT_EQ(browse(callback + "?error=invalid_client&error_description=Unknown+client").body,
            page_of("Authorization failed."));
  auto r = runtime.block_on(done.wait());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ((*r).error().text, "Google authorization error: invalid_client Unknown client");
  EXPECT_EQ(count(requests(), "POST", "/token"), 0);
}

TEST_F(DriveNet, SignInWithoutARefreshTokenOrABrowserFails) {
  server.control("/_test/no-refresh-token");
  auto pending = run(begin_drive_sign_in(settings));
  ASSERT_TRUE(pending);
  const std::string url = pending->authorization_url;
  rt::OneShot<Result<DriveAccount>> done;
  auto task = connect_in_background(std::move(*pending), done);
  // The page does not matter here; the request only brings the sign-in to its token exchange.
  browse(url);
  auto r = runtime.block_on(done.wait());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ((*r).error().text,
            "Google returned no refresh token — expected with access_type=offline&prompt=consent");
  // The missing refresh token is noticed right after the exchange, so the account is never asked
  // for.
  EXPECT_EQ(count(requests(), "GET", "/drive/v3/about"), 0);

  // Set before the next sign-in begins, which is the one it applies to.
  settings.sign_in_wait = 300ms;
  auto idle = run(begin_drive_sign_in(settings));
  ASSERT_TRUE(idle);
  // Nobody plays the browser this time, so connect_drive can run in the foreground and returns by
  // itself when the wait is over.
  auto timed_out = run(connect_drive(std::move(*idle)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text, "timed out waiting for the browser sign-in");
}

// ---------------------------------------------------------------- request rules

TEST_F(DriveNet, AFirst401RefreshesOnceAndTheRequestSucceeds) {
  auto c = client();
  // The first call makes the client fetch an access token. Clearing the log afterwards keeps that
  // exchange out of the counts below.
  ASSERT_TRUE(run(drive_account_email(*c)));
  requests();
  // The server now rejects a token that the client still believes valid, so the client learns of
  // it only from the 401.
  server.control("/_test/expire-tokens");
  auto email = run(drive_account_email(*c));
  ASSERT_TRUE(email) << email.error().text;
  auto log = requests();
  // The refused request and its repeat make two, with a single refresh between them.
  EXPECT_EQ(count(log, "GET", "/drive/v3/about"), 2);
  EXPECT_EQ(count(log, "POST", "/token"), 1);
  // Twice 401: the second reply is the answer.
  faults(R"([{"method":"GET","path":"/drive/v3/about","status":401,"times":2}])");
  auto twice = run(drive_account_email(*c));
  ASSERT_FALSE(twice);
  // rfind with position 0 tests for a beginning. The text is the operation, the status line and
  // then the reply's JSON, of which only the opening brace is fixed here.
  EXPECT_EQ(twice.error().text.rfind("about.get: HTTP 401 Unauthorized {", 0), 0u) << twice.error().text;
  // The request is sent twice and not a third time: one refresh per request is the limit, which
  // keeps a lasting 401 from looping.
  EXPECT_EQ(count(requests(), "GET", "/drive/v3/about"), 2);
}

TEST_F(DriveNet, BusyRepliesBackOffOneThenTwoSeconds) {
  // A full second as the unit makes the growth of the waits measurable.
  settings.backoff = 1000ms;
  auto c = client();
  // Fetches the token beforehand, so the time measured below is the back-off and not the first
  // refresh.
  ASSERT_TRUE(run(drive_account_email(*c)));
  faults(R"([{"method":"GET","path":"/drive/v3/about","status":429,"times":1},
             {"method":"GET","path":"/drive/v3/about","status":503,"times":1}])");
  requests();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(drive_account_email(*c)));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The waits are 1 s after the 429 and 2 s after the 503, 3 s together. The lower limit leaves
  // 100 ms for timer error, and the upper one is wide because a busy machine may be slow.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(count(requests(), "GET", "/drive/v3/about"), 3);
  // Three 5xx replies: the third is final.
  settings.backoff = 10ms;
  // A new client, made after the change, works with the short back-off.
  auto quick = client();
  faults(R"([{"method":"GET","path":"/drive/v3/files","status":500,"times":3}])");
  auto listed = run(list_drive_folder(*quick, "root"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text.rfind("files.list: HTTP 500 Internal Server Error {", 0), 0u);
  // Three requests in all: the first and two retries. The third reply is returned as the error
  // even though it is still a 500.
  EXPECT_EQ(count(requests(), "GET", "/drive/v3/files"), 3);
}

TEST_F(DriveNet, ARevokedGrantNamesTheRemedy) {
  // This client has no access token yet, so its first request starts with a refresh, and that is
  // where the revoked grant shows.
  auto c = client();
  server.control("/_test/revoke");
  auto r = run(drive_account_email(*c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Google token refresh: HTTP 400 Bad Request {", 0), 0u) << r.error().text;
  // The advice follows on a line of its own after the service's reply, so the original cause stays
  // readable.
  EXPECT_TRUE(r.error().text.ends_with("\nIf the grant was revoked, edit the integration and sign in again."));
}

// ---------------------------------------------------------------- network failures

// A request that cannot reach its server carries the failure's kind as its
// error's code, and the failure names the server it went to: the Drive
// API's for the listing, metadata and folder requests and for the sign-in's
// account look-up, the token endpoint's for a token refresh and for the
// sign-in's code exchange. A refusal by the service is no network failure.
TEST_F(DriveNet, ANetworkFailureCarriesItsKindAndNamesItsServer) {
  std::string closed;
  {
    test::SilentFront gone;
    // The address outlives its listener: once the front is destroyed nothing answers there, and a
    // connection is refused.
    closed = gone.address();
  }
  // This one stays up but never replies, so the one-second limits below decide when the request
  // ends. It gives NoReply where the closed address gives CannotConnect.
  test::SilentFront silent;
  settings.request_timeout = 1s;
  settings.stall_timeout = 1s;
  using Op = std::function<Error(const DriveClient&)>;
  // A success becomes an error with a text of its own, so an operation that should have failed
  // shows up in the checks on the text.
  const auto error_of = [](auto r) { return r ? Error("(succeeded)") : r.error(); };
  const Op list = [=, this](const DriveClient& c) { return error_of(run(list_drive_folder(c, "root"))); };
  const Op about = [=, this](const DriveClient& c) { return error_of(run(drive_account_email(c))); };
  // Making a folder first looks for an existing one, and renaming first finds the item, so both
  // report files.list as the call that failed.
  const Op make = [=, this](const DriveClient& c) { return error_of(run(resolve_drive_folder(c, "new", true))); };
  const Op move = [=, this](const DriveClient& c) { return error_of(run(move_drive_item(c, "a", "b"))); };
  const Op remove = [=, this](const DriveClient& c) { return error_of(run(delete_drive_file(c, "f1"))); };
  struct Case {
    const char* name;
    std::string api, token;  // the addresses; empty: the test server's
    std::string faults;
    Op op;
    NetFailure kind;
    std::string server, words;  // the server named and the text's beginning
  };
  const std::string api = "http://" + closed + "/drive/v3", quiet = "http://" + silent.address() + "/drive/v3";
  const Case cases[] = {
      {"listing", api, "", "", list, NetFailure::CannotConnect, closed, "files.list: Failed to connect to "},
      {"account", api, "", "", about, NetFailure::CannotConnect, closed, "about.get: Failed to connect to "},
      {"new folder", api, "", "", make, NetFailure::CannotConnect, closed, "files.list: Failed to connect to "},
      {"rename", api, "", "", move, NetFailure::CannotConnect, closed, "files.list: Failed to connect to "},
      {"delete", api, "", "", remove, NetFailure::CannotConnect, closed, "files.delete: Failed to connect to "},
      {"silent service", quiet, "", "", about, NetFailure::NoReply, silent.address(), "about.get: "},
      {"token refresh", "", "http://" + closed + "/token", "", list, NetFailure::CannotConnect, closed,
       "Google token refresh: Failed to connect to "},
      {"silent token endpoint", "", "http://" + silent.address() + "/token", "", about, NetFailure::NoReply,
       silent.address(), "Google token refresh: "},
      {"refused by the service", "", "", R"([{"method":"GET","path":"/drive/v3/files","status":500,"times":3}])", list,
       NetFailure::None, core::server_label(server.api_base()), "files.list: HTTP 500 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both addresses are set anew in each round, so a closed one from the case before does not
    // carry over.
    settings.api_base = c.api.empty() ? server.api_base() : c.api;
    settings.token_endpoint = c.token.empty() ? server.token_url() : c.token;
    faults(c.faults.empty() ? "[]" : c.faults);
    // A new client has no token, so each case begins with a refresh. With the token endpoint
    // closed even a listing fails as "Google token refresh"; with only the API closed the refresh
    // succeeds and the operation's own name appears.
    const Error e = c.op(*client());
    EXPECT_EQ(net_failure_of_code(e.code), c.kind) << e.text;
    // The error does not spell out the server; it is worked out from the error and the settings
    // the request ran with. Pass the same settings, or the wrong host is named.
    EXPECT_EQ(drive_failure_server(settings, e), c.server) << e.text;
    EXPECT_TRUE(e.text.starts_with(c.words)) << e.text;
    // A revoked grant is named only as the cause of a refusal.
    EXPECT_FALSE(e.text.ends_with("edit the integration and sign in again.")) << e.text;
  }

  // The sign-in: its code exchange, then its account look-up.
  struct SignIn {
    // In the first row the code exchange itself fails. In the second it succeeds and the look-up
    // of the account fails. The authorization endpoint stays on the test server in both, so the
    // browser's part works.
    std::string api, token;
    std::string words;
  };
  const SignIn sign_ins[] = {
      {server.api_base(), "http://" + closed + "/token", "Google token exchange: Failed to connect to "},
      {api, server.token_url(), "about.get: Failed to connect to "},
  };
  faults("[]");
  for (const SignIn& c : sign_ins) {
    SCOPED_TRACE(c.words);
    settings.api_base = c.api;
    settings.token_endpoint = c.token;
    auto pending = run(begin_drive_sign_in(settings));
    ASSERT_TRUE(pending) << pending.error().text;
    const std::string url = pending->authorization_url;
    rt::OneShot<Result<DriveAccount>> done;
    auto task = connect_in_background(std::move(*pending), done);
    browse(url);
    auto r = runtime.block_on(done.wait());
    ASSERT_TRUE(r && !*r);
    const Error& e = (*r).error();
    EXPECT_EQ(net_failure_of_code(e.code), NetFailure::CannotConnect) << e.text;
    EXPECT_EQ(drive_failure_server(settings, e), closed) << e.text;
    EXPECT_TRUE(e.text.starts_with(c.words)) << e.text;
  }
}

// ---------------------------------------------------------------- paths

TEST_F(DriveNet, FoldersAreMadeOnceAndServedFromTheCache) {
  auto c = client();
  // Leading, doubled and trailing slashes are dropped, so this is the path "a/b". Both folders are
  // missing, hence two POST requests.
  auto made = run(resolve_drive_folder(*c, "/a//b/", true));
  ASSERT_TRUE(made && *made) << (made ? "" : made.error().text);
  EXPECT_EQ(count(requests(), "POST", "/drive/v3/files"), 2);
  EXPECT_EQ(*run(resolve_drive_folder(*c, "a/b", false)), *made);
  EXPECT_EQ(requests().size(), 0u) << "a cached path costs no request";
  // A path of nothing but slashes has no names to look up and means Drive's top folder, known by
  // the alias "root".
  EXPECT_EQ(*run(resolve_drive_folder(*c, "///", false)), "root");
  // Another connection finds them in Drive; a missing middle folder stops
  // the walk.
  auto fresh = client();
  EXPECT_EQ(*run(resolve_drive_folder(*fresh, "a/b", false)), *made);
  // The outer result is a success and the inner one is empty: a missing folder is an answer, not
  // an error, when nothing is to be created.
  EXPECT_FALSE(*run(resolve_drive_folder(*fresh, "a/x/y", false)));
  // Two look-ups for "a" and "b", then one for "x", since "a" is cached by then. "y" is not asked
  // for because its parent does not exist.
  EXPECT_EQ(count(requests(), "GET", "/drive/v3/files"), 3);
  // Two creating resolutions at once make each folder once.
  auto p1 = rt::spawn(runtime.executor(), [](std::shared_ptr<DriveClient> d) -> rt::Awaitable<void> {
    (void)co_await resolve_drive_folder(*d, "n/m/o", true);
  }(fresh));
  auto second = run(resolve_drive_folder(*fresh, "n/m/o", true));
  // Both resolutions must have ended before the requests are counted.
  runtime.block_on(p1.join());
  ASSERT_TRUE(second && *second);
  // One POST each for "n", "m" and "o". Drive allows two folders of the same name in one place, so
  // without coordination both callers could create their own.
  EXPECT_EQ(count(requests(), "POST", "/drive/v3/files"), 3);
  // Names with quotes and backslashes survive the query.
  for (std::string name : {"O'Brien", "back\\slash"}) {
    // Drive's search puts the name between single quotes and escapes with a backslash, so either
    // character left as it is would break the query or change the name.
    auto f = run(resolve_drive_folder(*fresh, "a/" + name, true));
    ASSERT_TRUE(f && *f);
    // New clients are used so that the name really goes through a query and is not answered from
    // the cache of the client that made the folder.
    auto found = run(find_drive_child(*client(), *run(resolve_drive_folder(*client(), "a", false)).value(), name,
                                      DriveKind::Folder));
    ASSERT_TRUE(found && *found) << name;
    EXPECT_EQ((*found)->id, **f);
  }
  forget_drive_path(*fresh, "a");
  // Forgetting "a" also drops the paths below it, while "n/m" stays.
  EXPECT_FALSE(cached_drive_id(*fresh, "a/b", DriveKind::Any));
  EXPECT_TRUE(cached_drive_id(*fresh, "n/m", DriveKind::Folder));
}

TEST_F(DriveNet, WalkListsFilesDepthFirstAcrossPages) {
  auto c = client();
  auto p = **run(resolve_drive_folder(*c, "p", true));
  // Puts items on the server directly, past the client under test. Four base64 characters carry
  // three bytes, which is the size expected for these files.
  auto add = [&](const std::string& parent, const std::string& name, bool folder) {
    nlohmann::json f = {{"name", name}, {"parent", parent}, {"data", "AAAA"}};
    if (folder) f["mimeType"] = kDriveFolderType;
    return nlohmann::json::parse(server.control("/_test/files", f.dump()))["id"].get<std::string>();
  };
  add(p, "f1", false);
  auto d1 = add(p, "d1", true);
  auto d2 = add(p, "d2", true);
  add(d1, "g", false);
  add(d2, "h", false);
  nlohmann::json doc = {{"name", "doc"}, {"parent", p}, {"mimeType", "application/vnd.google-apps.document"}};
  server.control("/_test/files", doc.dump());
  auto walked = run(walk_drive_folder(*c, "/p/"));
  ASSERT_TRUE(walked) << walked.error().text;
  // A folder's own files come first and then its subfolders, the last one found going first, so
  // "d2" precedes "d1". The Google document has no binary content and is listed with size 0. The
  // keys have no leading slash although the path given had one.
  std::vector<std::pair<std::string, std::uint64_t>> want = {{"p/f1", 3}, {"p/doc", 0}, {"p/d2/h", 3}, {"p/d1/g", 3}};
  EXPECT_EQ(*walked, want);
  // Walking a folder that does not exist yields an empty list, not an error.
  EXPECT_TRUE(run(walk_drive_folder(*c, "missing"))->empty());
  // 1001 items come in two pages.
  auto many = **run(resolve_drive_folder(*c, "many", true));
  for (int i = 0; i < 1001; ++i) add(many, "x" + std::to_string(i), false);
  requests();
  auto listed = run(list_drive_folder(*c, many));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1001u);
  // The last item added is also the last listed, so joining the two pages has kept their order.
  EXPECT_EQ(listed->back().name, "x1000");
  EXPECT_EQ(count(requests(), "GET", "/drive/v3/files"), 2);
}

// ---------------------------------------------------------------- content

TEST_F(DriveNet, UploadAndRangedDownloadAreByteIdentical) {
  auto c = client();
  // 17084423 bytes: 16 MiB and an uneven rest, which the download below splits into two ranges
  // when it may run in parallel.
  const std::string bytes = test::random_bytes((16u << 20) + 300 * 1024 + 7, 3);
  test::write_file(dir / "big.bin", bytes);
  std::uint64_t last_done = 0, calls = 0;
  Status up = run(drive_resumable_upload(*c, (dir / "big.bin").string(), "/reports/2024/big.bin/",
                                         [&](std::uint64_t d, std::uint64_t t) {
                                           EXPECT_EQ(t, bytes.size());
                                           last_done = d;
                                           ++calls;
                                         }));
  ASSERT_TRUE(up) << up.error().text;
  // The last progress call has to report the full size, or a display would stop short of the end.
  EXPECT_EQ(last_done, bytes.size());
  // The upload leaves the new file's id in the cache, under the path without its outer slashes.
  const std::string id = *cached_drive_id(*c, "reports/2024/big.bin", DriveKind::File);
  for (std::size_t parallel : {1, 4}) {
    auto dest = dir / ("out" + std::to_string(parallel)) / "big.bin";
    requests();
    // The new client must find the path on the server, and the target's folder does not exist yet,
    // so the download creates it.
    auto down = run(drive_download(*client(), "reports/2024/big.bin", dest.string(), parallel, {}));
    ASSERT_TRUE(down) << down.error().text;
    EXPECT_EQ(test::bytes_differ(test::read_file(dest), bytes), "");
    auto log = requests();
    int ranged = 0;
    for (const auto& r : log) ranged += r.contains("range");
    // A single stream asks for the whole file without a Range header; with up to four at once the
    // file is fetched in two ranges.
    EXPECT_EQ(ranged, parallel == 1 ? 0 : 2);
    // One entry means that the finished file stands alone, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator{}), 1);
  }
  // A second upload of the same name replaces the content under the same id.
  test::write_file(dir / "big.bin", "small now");
  ASSERT_TRUE(run(drive_resumable_upload(*client(), (dir / "big.bin").string(), "reports/2024/big.bin", {})));
  auto files = nlohmann::json::parse(server.control("/_test/files", "", "GET"));
  int named = 0;
  for (const auto& f : files) named += f["name"] == "big.bin";
  // Drive would accept a second file of the same name, so the upload must find and update the
  // existing one. The unchanged id below confirms it, and links to the file keep working.
  EXPECT_EQ(named, 1);
  EXPECT_EQ(*run(resolve_drive_path(*client(), "reports/2024/big.bin", DriveKind::File)), id);
  // An empty file opens no session.
  test::write_file(dir / "empty", "");
  requests();
  ASSERT_TRUE(run(drive_resumable_upload(*c, (dir / "empty").string(), "empty", {})));
  EXPECT_EQ(count(requests(), "POST", "/upload/drive/v3/files"), 0);
  // Zero bytes cannot be split into ranges; the download must still create an empty file, even
  // with eight allowed in parallel.
  ASSERT_TRUE(run(drive_download(*c, "empty", (dir / "empty.out").string(), 8, {})));
  EXPECT_EQ(test::read_file(dir / "empty.out"), "");
}

TEST_F(DriveNet, ACutUploadResumesFromTheServersRange) {
  auto c = client();
  const std::string bytes = test::random_bytes(6u << 20, 9);
  test::write_file(dir / "f.bin", bytes);
  // The server breaks the connection after 2 MiB of the 6 MiB body.
  faults(R"([{"cutUploadAfter":2097152}])");
  Status up = run(drive_resumable_upload(*c, (dir / "f.bin").string(), "f.bin", {}));
  ASSERT_TRUE(up) << up.error().text;
  auto log = requests();
  std::vector<std::string> ranges;
  for (const auto& r : log)
    if (r["method"] == "PUT") ranges.push_back(r["contentRange"]);
  // Three PUT requests: the whole file, a question about what has arrived, and the rest.
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "bytes 0-6291455/6291456");
  // An asterisk in place of a range sends no data; it asks the server how much of the 6291456
  // bytes it holds.
  EXPECT_EQ(ranges[1], "bytes */6291456");
  // Where the rest begins depends on how much the server kept, so the test fixes only that it is
  // not the full range again and that it runs to the last byte.
  EXPECT_NE(ranges[2], ranges[0]);
  EXPECT_TRUE(ranges[2].ends_with("-6291455/6291456"));
  ASSERT_TRUE(run(drive_download(*c, "f.bin", (dir / "back").string(), 1, {})));
  EXPECT_EQ(test::bytes_differ(test::read_file(dir / "back"), bytes), "");
}

TEST_F(DriveNet, AStalledUploadIsAbandonedAndRetriedFiveTimes) {
  settings.upload_stall = 300ms;
  auto c = client();
  // More than the loopback socket buffers take while the server reads nothing.
  test::write_file(dir / "f.bin", test::random_bytes(48u << 20, 4));
  faults(R"([{"stallUpload":true}])");
  std::uint64_t ticks = 0;
  Status up = run(drive_resumable_upload(*c, (dir / "f.bin").string(), "f.bin",
                                         [&](std::uint64_t, std::uint64_t) { ++ticks; }));
  ASSERT_FALSE(up);
  // The wording is fixed and speaks of 2 minutes, while the limit in force here is the 300 ms set
  // above.
  EXPECT_EQ(up.error().text, "upload stalled (no bytes moved for 2 minutes)");
  // Named as Drive's server that did not answer in time.
  EXPECT_EQ(core::net_failure_of_code(up.error().code), core::NetFailure::NoReply);
  int streams = 0, probes = 0;
  for (const auto& r : requests())
    if (r["method"] == "PUT") (r.value("contentRange", "") == "bytes */50331648" ? probes : streams) += 1;
  EXPECT_EQ(streams, 5);
  // The client asks for the server's position between attempts, so five attempts have four
  // questions between them and none follows the last.
  EXPECT_EQ(probes, 4);
  // Progress is reported on a timer even while no byte moves. Five stalls of 300 ms at a 20 ms
  // tick allow about 75 calls; the test asks for far fewer so that a slow machine passes.
  EXPECT_GT(ticks, 10u);
}

TEST_F(DriveNet, AStalledDownloadEndsAndLeavesNothing) {
  settings.download_stall = 500ms;
  auto c = client();
  test::write_file(dir / "f.bin", test::random_bytes(100000, 2));
  ASSERT_TRUE(run(drive_resumable_upload(*c, (dir / "f.bin").string(), "f.bin", {})));
  // The target exists already. Its old content must survive, so the download may not write into it
  // before it has everything.
  test::write_file(dir / "keep", "old");
  faults(R"([{"stallDownload":true}])");
  auto down = run(drive_download(*c, "f.bin", (dir / "keep").string(), 1, {}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "download stalled (no bytes for 2 minutes)");
  EXPECT_EQ(core::net_failure_of_code(down.error().code), core::NetFailure::NoReply);
  EXPECT_EQ(test::read_file(dir / "keep"), "old");
  // The uploaded source and the old target are the two entries; a partial left behind would be a
  // third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

// A download cut part-way keeps its partial for the retry, whether it came
// as one stream or in ranges, with every byte that came before the cut;
// the retry asks only for the bytes the partial misses and puts the whole file in place. The user's files beside it, and
// the destination's old content until then, stay as they are.
TEST_F(DriveNet, ACutDownloadKeepsItsPartialAndItsRetryAsksOnlyForTheRest) {
  auto c = client();
  const std::string bytes = test::random_bytes((40u << 20) + 5, 12);
  test::write_file(dir / "big.bin", bytes);
  ASSERT_TRUE(run(drive_resumable_upload(*c, (dir / "big.bin").string(), "big.bin", {})));
  // 20971523 of the 41943045 bytes. That lies beyond the first 16 MiB range and inside the second,
  // so the parallel download breaks with one range complete and another begun.
  const std::uint64_t cut = (20u << 20) + 3;
  for (std::size_t parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    const fs::path out = dir / ("out" + std::to_string(parallel));
    fs::create_directories(out);
    test::write_file(out / "big.bin", "old");
    // This name resembles that of a partial, so clean-up or resumption that went by the name alone
    // would take or delete the user's file.
    test::write_file(out / ".big.bin.zorva-part-mine", "the user's");
    faults(R"([{"cutDownloadAfter":)" + std::to_string(cut) + "}]");
    // Shared by the failed download and its retry: it carries what the partial holds from the one
    // to the other. The caller has to pass the same object again.
    auto resume = std::make_shared<DownloadResume>();
    auto failed = run(drive_download(*c, "big.bin", (out / "big.bin").string(), parallel, {}, resume));
    ASSERT_FALSE(failed);
    // A body that broke off says so by its kind, which a page names in its
    // own language.
    EXPECT_EQ(core::net_failure_of_code(failed.error().code), core::NetFailure::CutOff) << failed.error().text;
    // What came before the cut: of one stream, or of the ranges, the first
    // whole and the second up to the cut (before, only the whole range).
    EXPECT_GT(resume->held(), parallel == 1 ? 0u : 16u << 20);
    EXPECT_LE(resume->held(), cut);
    EXPECT_EQ(test::read_file(out / "big.bin"), "old");
    // The old target, the user's file and the partial.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), 3) << "the partial is not kept";
    faults("[]");
    requests();
    // Read before the retry, because a successful download sets it back to 0.
    const std::uint64_t held = resume->held();
    std::vector<std::uint64_t> told;
    auto st = run(drive_download(*c, "big.bin", (out / "big.bin").string(), parallel,
                                   [&](std::uint64_t d, std::uint64_t) { told.push_back(d); }, resume));
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(test::read_file(out / "big.bin") == bytes);
    ASSERT_FALSE(told.empty());
    // Progress counts from the start of the file, so a resumed download begins at the held bytes
    // and does not fall back to 0.
    EXPECT_EQ(told.front(), held) << "the retry starts from what the partial holds";
    std::uint64_t asked = 0;
    for (const auto& r : requests()) {
      // Skips look-ups and requests for other items, leaving those for this file's own address.
      // Those without a range are skipped next, as they name no bytes.
      if (r["path"] != "/drive/v3/files/" + *cached_drive_id(*c, "big.bin", DriveKind::File)) continue;
      if (!r.contains("range") || r["range"].is_null()) continue;
      std::uint64_t first = 0, last = 0;
      ASSERT_EQ(std::sscanf(r["range"].get<std::string>().c_str(), "bytes=%lu-%lu", &first, &last), 2) << r.dump();
      EXPECT_GE(first, held) << "asked again for bytes the partial holds: " << r.dump();
      // Both ends of a range are inclusive, hence the + 1: "bytes=20971523-41943044" asks for
      // 20971522 bytes.
      asked += last + 1 - first;
    }
    // With each range starting at or after the held bytes, a sum equal to the missing amount shows
    // that nothing was asked for twice.
    EXPECT_EQ(asked, bytes.size() - held);
    EXPECT_EQ(resume->held(), 0u);
    EXPECT_EQ(test::read_file(out / ".big.bin.zorva-part-mine"), "the user's");
    // The partial has become the target, so only the target and the user's file remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), 2);
  }
}

TEST_F(DriveNet, RefusalsOfDownloadAndDelete) {
  auto c = client();
  nlohmann::json doc = {{"name", "sheet"}, {"mimeType", "application/vnd.google-apps.spreadsheet"}};
  server.control("/_test/files", doc.dump());
  ASSERT_TRUE(run(resolve_drive_folder(*c, "folder", true)));
  struct Case {
    std::string key, error;
  } cases[] = {{"sheet",
                "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google "
                "Drive itself"},
               {"folder", "no such file in Drive: folder"},
               {"", "no such file in Drive: "}};
  for (const auto& k : cases) {
    // The folder "x" does not exist beforehand. The check after the error shows that a refused
    // download does not even create the target's folder.
    auto st = run(drive_download(*c, k.key, (dir / "x" / "out").string(), 1, {}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, k.error);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
  // Deleting takes a file id, not a path, so an unknown one goes to the server and comes back as
  // its 404; the downloads above fail with the client's own wording.
  Status gone = run(delete_drive_file(*c, "nope"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text.rfind("files.delete: HTTP 404 Not Found {", 0), 0u) << gone.error().text;
}

}  // namespace
}  // namespace zorva::s3
