/*
 * Drives the daemon's router in-process and checks statuses, headers and bodies as a client would
 * see them. The fixture fills a DaemonState, builds the router from it and runs a request to its
 * end on its own runtime, so no listening server is needed. Files go under a temporary config
 * root, while the active account and the usage-sharing flag are process-wide and have to be put
 * back by whoever changes them. Several tests depend on the order of a handler's checks, such as a
 * body being read before its CSRF token is looked at. Error texts are part of what is compared.
 */
#include "main/handlers.hpp"
#include "main/routes.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace zorva::webd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorva::test::EnvVar;
using zorva::test::TempDir;

// The fixture puts this value in the state, and post_json sends it back in the x-zorva-csrf
// header, so the two agree unless a test leaves the header out.
const std::string kCsrf = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

// Reads from the source tree, so served assets are compared with the files they come from and need
// no copy here.
std::string source_file(const std::string& rel) {
  return zorva::test::read_file(fs::path(ZORVA_WEBD_SOURCE_DIR) / rel);
}

// Each test gets a new config root, state and router, so settings saved by one test are not there
// for the next.
class Routes : public ::testing::Test {
 protected:
  Routes() : cfg_("ZORVA_CONFIG_ROOT", root_.path().string().c_str()) {
    st_.csrf_token = kCsrf;
    st_.signal_url = "ws://127.0.0.1:8080/ws";
    st_.download_dir = "/home/ann/Downloads";
    st_.access_token = std::make_shared<const std::string>("access");
    st_.allowed_hosts = std::make_shared<const std::vector<std::string>>();
    // Both sets of picked paths start empty. That is why saving "/etc" as out_dir is refused
    // further down: no folder has been picked yet.
    st_.picked_paths = std::make_shared<PathSet>();
    st_.picked_folders = std::make_shared<PathSet>();
    // Shared by pointer, so a test can flip the flag after the router is built and the pick
    // handler still sees it.
    st_.dialog_open = std::make_shared<std::atomic<bool>>(false);
    // Has to come last, once the state it is built from is filled in.
    router_ = build_daemon_router(st_);
  }
  // The active account outlives the fixture. Without this reset the account set by the
  // locked-profile test would still be active in the tests after it.
  ~Routes() override { core::set_active_account(std::nullopt); }

  struct Sent {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  server::Response send(const Sent& s) {
    server::Request req;
    req.method = s.method;
    // Splits at the first '?': "/api/gencode?style=words" gives that path and the query
    // "style=words". With no '?', q is npos, the path is the whole target and the query stays
    // empty.
    auto q = s.target.find('?');
    req.path = s.target.substr(0, q);
    if (q != std::string::npos) req.query = s.target.substr(q + 1);
    for (const auto& [n, v] : s.headers) req.headers.add(n, v);
    req.body = s.body;
    // Blocks the test thread until the handler's coroutine has finished, so effects on files and
    // flags can be checked right after the call.
    return runtime_.block_on(router_->handle(req));
  }
  server::Response get(const std::string& target) { return send({"GET", target, "", {}}); }
  // Passing false for csrf leaves the header out altogether; it does not send a wrong token.
  server::Response post_json(const std::string& target, const std::string& body, bool csrf = true) {
    Sent s{"POST", target, body, {{"content-type", "application/json"}}};
    if (csrf) s.headers.push_back({"x-zorva-csrf", kCsrf});
    return send(s);
  }
  // Gives "(none)" for an absent header, which keeps it distinct from one that is present but
  // empty.
  static std::string header(const server::Response& r, const std::string& name) {
    const std::string* v = r.find_header(name);
    return v ? *v : "(none)";
  }

  // Declaration order matters. cfg_ is constructed from root_'s path, so root_ must come first;
  // destruction runs backwards, so the router and state go before the runtime, and the folder goes
  // last.
  TempDir root_;
  EnvVar cfg_;
  rt::Runtime runtime_{2, 2};
  DaemonState st_;
  std::shared_ptr<server::Router> router_;
};

TEST_F(Routes, TheTableHoldsEveryEndpoint) {
  // Adding or removing a route means changing these figures as well, which makes a lost or
  // accidental registration show up.
  EXPECT_EQ(router_->path_count(), 121u);
  EXPECT_EQ(router_->registration_count(), 131u);
}

TEST_F(Routes, UnmatchedPathsAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"PUT", "/api/settings", 405, "GET,HEAD,POST"},
      {"POST", "/api/events", 405, "GET,HEAD"},
      {"POST", "/api/tag/contacts/someone", 405, "DELETE"},
      {"GET", "/api/csrf/", 404, "(none)"},
      {"GET", "/API/CSRF", 404, "(none)"},
      {"GET", "/api/tag", 404, "(none)"},
      {"GET", "/api/tag/", 404, "(none)"},
      {"GET", "/nowhere", 404, "(none)"},
  };
  // A known path with the wrong method gives 405 and lists the methods it has, with HEAD beside
  // GET. Case and a trailing slash matter, and a mere prefix of a route such as "/api/tag" is a
  // 404.
  for (const auto& c : cases) {
    auto r = send({c.method, c.target, "", {}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(header(r, "allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "") << c.method << " " << c.target;
  }
  // The literal segment wins: POST exists on /contacts/request (its body is
  // read, and refused), not on /contacts/{tag}.
  EXPECT_EQ(post_json("/api/tag/contacts/request", "{}").status, 422);
}

TEST_F(Routes, ThePageCarriesThisProcesssCsrfToken) {
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "cache-control"), "no-store");
  EXPECT_NE(page.body.find("<meta name=\"zorva-csrf\" content=\"" + kCsrf + "\">"), std::string::npos);
  // The empty placeholder must be gone from the page, not just joined by a filled one.
  EXPECT_EQ(page.body.find("content=\"\">"), std::string::npos);
  EXPECT_EQ(get("/index.html").body, page.body);
  EXPECT_EQ(send({"HEAD", "/", "", {}}).status, 200);
  EXPECT_EQ(fill_csrf("a<meta name=\"zorva-csrf\" content=\"\">b", "T"), "a<meta name=\"zorva-csrf\" content=\"T\">b");

  // The sources of a route, joined in the build's order ("a|b|c").
  auto joined = [](std::string_view list) {
    std::string out;
    // The bound is inclusive and bar is capped at the list's size, so the last name, which has no
    // '|' after it, is read too. For "a|bc" the first pass takes "a" and sets at to 2; the second
    // finds no bar, takes "bc" and sets at to 5, past the size of 4, which ends the loop.
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t bar = std::min(list.find('|', at), list.size());
      out += source_file(std::string(list.substr(at, bar - at)));
      at = bar + 1;
    }
    return out;
  };
  const std::string script = joined(ZORVA_WEBD_SCRIPTS);
  // The script and styles must not be cached, while the icon may be kept for 86400 seconds, one
  // day. Its "?v=2" plays no part in finding the route.
  struct Case {
    std::string path, type, body, cache;
  } cases[] = {
      {"/app.js", "application/javascript; charset=utf-8", script, "no-store"},
      {"/style.css", "text/css; charset=utf-8", joined(ZORVA_WEBD_STYLES), "no-store"},
      {"/zorva-icon.png?v=2", "image/png", source_file("web/zorva-icon.png"), "public, max-age=86400"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(header(r, "content-type"), c.type) << c.path;
    EXPECT_EQ(header(r, "cache-control"), c.cache) << c.path;
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of two whole files.
    EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size() << " bytes, want " << c.body.size();
  }
}

TEST_F(Routes, LanguageRoute) {
  for (const char* p : {"/locales/en", "/locales/en.json"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(header(r, "content-type"), "application/json; charset=utf-8") << p;
    EXPECT_EQ(header(r, "cache-control"), "no-store") << p;
    EXPECT_TRUE(json::parse(r.body).is_object()) << p;  // the catalogue itself, with its final line end
    EXPECT_EQ(r.body.back(), '\n') << p;
  }
  for (const char* p : {"/locales/index", "/locales/index.json"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 200) << p;
    // The index is sent without a charset, unlike the catalogues above.
    EXPECT_EQ(header(r, "content-type"), "application/json") << p;
    EXPECT_EQ(header(r, "cache-control"), "no-store") << p;
    EXPECT_EQ(r.body,
              R"([{"code":"en","endonym":"English"},{"code":"de","endonym":"Deutsch"},)"
              R"({"code":"es","endonym":"Español"},{"code":"fr","endonym":"Français"},)"
              R"({"code":"it","endonym":"Italiano"},{"code":"pl","endonym":"Polski"},)"
              R"({"code":"sv","endonym":"Svenska"},{"code":"uk","endonym":"Українська"},)"
              R"({"code":"ru","endonym":"Русский"}])");
  }
  // The code must match exactly, in lower case, and at most one ".json" is taken off:
  // "en.json.json" leaves "en.json", which is no language.
  for (const char* p : {"/locales/EN.json", "/locales/en.JSON", "/locales/pt.json", "/locales/.json", "/locales/xx",
                        "/locales/en.json.json"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "") << p;
    EXPECT_TRUE(r.headers.empty()) << p;
  }
}

TEST_F(Routes, SmallReads) {
  auto csrf = get("/api/csrf");
  EXPECT_EQ(csrf.body, R"({"csrf":")" + kCsrf + "\"}");
  EXPECT_EQ(header(csrf, "cache-control"), "(none)");
  auto defaults = get("/api/defaults");
  // The servers the account's pages wait for, named as their waiting lines
  // name them.
  EXPECT_EQ(json::parse(defaults.body),
            json({{"signalUrl", "ws://127.0.0.1:8080/ws"},
                  {"downloadDir", "/home/ann/Downloads"},
                  {"version", "0.28.1"},
                  {"congestion", "CUBIC"},
                  {"cloudServer", "127.0.0.1:8080"},
                  {"tagServer", "127.0.0.1:8080"}}));
  EXPECT_EQ(header(defaults, "cache-control"), "(none)");

  auto who = get("/api/auth/whoami");
  // With no account active the members are still all present, as null, false or 0, so a page can
  // read them without testing for absence.
  EXPECT_EQ(json::parse(who.body), json::parse(R"({"signedIn":false,"user":null,"subject":null,"email":null,)"
                                               R"("picture":null,"plan":null,"maxFileSize":0,"signInAsking":null,"keyError":null})"));
  EXPECT_EQ(header(who, "cache-control"), "no-store");

  auto ifs = get("/api/interfaces");
  EXPECT_EQ(ifs.status, 200);
  EXPECT_TRUE(json::parse(ifs.body)["interfaces"].is_array());

  // Twelve words, one followed by eleven with a leading hyphen, or thirty characters of the base32
  // alphabet. Only the exact style "words" selects the first; "Words", another value or no style
  // at all gives the second.
  const std::regex words("[a-z]+(-[a-z]+){11}"), base32("[A-Z2-7]{30}");
  struct Case {
    std::string target;
    const std::regex* form;
  } codes[] = {{"/api/gencode?style=words", &words},
               {"/api/gencode?style=Words", &base32},
               {"/api/gencode?style=random", &base32},
               {"/api/gencode", &base32},
               {"/api/gencode?other=1", &base32}};
  for (const auto& c : codes) {
    auto r = get(c.target);
    EXPECT_EQ(header(r, "cache-control"), "no-store");
    EXPECT_TRUE(std::regex_match(json::parse(r.body)["code"].get<std::string>(), *c.form)) << c.target << r.body;
  }
  // A repeated parameter is an error rather than a case of the first or last one winning.
  auto twice = get("/api/gencode?style=words&style=random");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `style`");
}

TEST_F(Routes, SettingsRoundTripAndRefusals) {
  // Nothing has been saved yet, so only the revision is reported. The save below shows that
  // members the settings do not know are dropped from the reply.
  EXPECT_EQ(get("/api/settings").body, R"({"settings_rev":1})");
  auto saved = post_json("/api/settings", R"({"theme":"light","relay":true,"unknown":1})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"settings_rev":1,"relay":true,"theme":"light"})");
  EXPECT_EQ(get("/api/settings").body, saved.body);

  // The rows also show the order of checks: broken JSON without a token gives 400, so the body is
  // parsed first, and only a readable body gets as far as the 403. The last row is one byte over
  // the 2 MiB limit.
  struct Case {
    std::string body;
    bool csrf;
    std::string type;
    int status;
    std::string text;
  } cases[] = {
      {"[1,2]", true, "application/json", 400, "the settings patch must be a JSON object"},
      {R"({"gen_words":"yes"})", true, "application/json", 400,
       "settings: invalid type: string \"yes\", expected a boolean"},
      {R"({"out_dir":"/etc"})", true, "application/json", 400,
       "refusing to save into a folder not chosen via the file picker: /etc"},
      {R"({"relay":false})", false, "application/json", 403, "missing or invalid CSRF token"},
      {"not json", false, "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{}", true, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {std::string(2 * 1024 * 1024 + 1, ' '), true, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    Sent s{"POST", "/api/settings", c.body, {{"content-type", c.type}}};
    if (c.csrf) s.headers.push_back({"x-zorva-csrf", kCsrf});
    auto r = send(s);
    // The label is cut to 40 characters because one of the bodies is over 2 MiB long.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    // Compares only the beginning, since the parse error goes on with details after the fixed
    // text.
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body.substr(0, 40);
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(get("/api/settings").body, saved.body);  // nothing of the refused patches stuck
}

TEST_F(Routes, ASettingsSaveThatFailsIsReportedAndChangesNothing) {
  // The settings file's place is taken by a folder: the save cannot land.
  auto dir = core::user_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  // The inner folder makes gui_settings.json a directory that is not empty, so neither writing to
  // that path nor renaming a file over it can succeed.
  fs::create_directories(*dir / "gui_settings.json" / "in-the-way");
  // Starts from the opposite of what the patch asks for; otherwise a flag changed too early could
  // not be noticed.
  set_usage_sharing(false);
  auto r = post_json("/api/settings", R"({"share_usage":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.substr(0, 15), "save settings: ") << r.body;
  EXPECT_FALSE(usage_sharing_enabled());  // the running value stays that of the file
  // The flag is shared by the whole process, so it is switched back on for the tests that follow.
  set_usage_sharing(true);
}

TEST_F(Routes, ALockedProfileAnswers423) {
  // Set before user_dir is asked, so that the files below land in the folder of the account the
  // requests will use.
  core::set_active_account("ann");
  auto dir = core::user_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  // The presence of this file is enough to lock the profile; here it is empty.
  zorva::test::write_file(*dir / ".sealed", "");
  zorva::test::write_file(*dir / "gui_settings.json", R"({"theme":"light"})");
  auto r = get("/api/settings");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, R"({"asking":null,"error":null,"keyDoesNotOpen":false,"keyGone":false,"keyServer":"ws://127.0.0.1:8080/ws","locked":true})");
  EXPECT_EQ(header(r, "cache-control"), "no-store");
  auto p = post_json("/api/settings", R"({"theme":"dark"})");
  EXPECT_EQ(p.status, 423);
  EXPECT_EQ(p.body, "profile is locked — reconnect to unlock");
  // The refused save must leave the file's bytes as they were.
  EXPECT_EQ(zorva::test::read_file(*dir / "gui_settings.json"), R"({"theme":"light"})");
}

TEST_F(Routes, PickRefusals) {
  EXPECT_EQ(post_json("/api/pick", R"({"kind":"folders"})", false).status, 403);
  auto bad = post_json("/api/pick", R"({"kind":5})");
  EXPECT_EQ(bad.status, 422);
  // Column 9 is where the 5 stands in {"kind":5}, counting from 1.
  EXPECT_EQ(bad.body, "Failed to deserialize the JSON body into the target type: kind: invalid type: integer `5`, "
                      "expected a string at line 1 column 9");
  // Plays the part of a dialog already on screen. A second pick has to be turned away with 409 and
  // must not clear a flag it did not set.
  st_.dialog_open->store(true);
  auto busy = post_json("/api/pick", R"({"kind":"files"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "a file dialog is already open — finish or cancel it first");
  EXPECT_TRUE(st_.dialog_open->load());  // the open dialog is left alone
  st_.dialog_open->store(false);
  EnvVar seam("ZORVA_PICKER_CMD", "/nonexistent/picker");
  // An empty object gets past the body check, so kind may be left out. The picker command does not
  // exist, which makes the launch itself fail.
  auto failed = post_json("/api/pick", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "file picker: /nonexistent/picker: not found");
  // A failed launch has to release the flag, or later picks would be answered with 409 for good.
  EXPECT_FALSE(st_.dialog_open->load());
}

TEST_F(Routes, ShareAndPortalBodiesAreReadStrictlyBeforeTheCsrfCheck) {
  const std::string refused = "Failed to deserialize the JSON body into the target type: ";
  // No row sends the token, so the status tells how far a body got: 422 or 400 means it was
  // refused while being read, and 403 means it was accepted and then stopped at the CSRF check.
  struct Case {
    std::string target, body;
    bool csrf;
    int status;
    std::string fragment;  // of the reply's body
  } cases[] = {
      {"/api/cloud/share-update", "{}", false, 422, "missing field `token`"},
      {"/api/cloud/share", R"({"path":"a","path":"b"})", false, 422, "duplicate field `path`"},
      {"/api/cloud/share", R"({"path":"a","dir":null})", false, 422, "expected a boolean"},
      {"/api/cloud/share", R"({"path":"a","expiresSecs":1.5})", false, 422, "1.5"},
      {"/api/cloud/share", R"({"path":"a","maxDownloads":-1})", false, 422, "-1"},
      {"/api/cloud/share-revoke", "[]", false, 422, "invalid length 0"},
      {"/api/cloud/share-revoke", R"({"token":null})", false, 422, "expected a string"},
      {"/api/cloud/portals/enable", R"({"token":"t"})", false, 422, "missing field `enabled`"},
      {"/api/cloud/portals/enable", R"({"token":"t","enabled":"yes"})", false, 422, "expected a boolean"},
      {"/api/cloud/portals/create", R"({"name":null})", false, 422, "expected a string"},
      {"/api/cloud/portals/update", R"({"token":"t","maxDailyBytes":-2})", false, 422, "-2"},
      {"/api/cloud/portals/package-delete", R"({"id":"i","path":null})", false, 422, "expected a string"},
      {"/api/cloud/branding", R"({"name":null})", false, 422, "expected a string"},
      {"/api/cloud/branding", R"({"name":"a"} x)", false, 400, "Failed to parse the request body as JSON"},
      // Admitted bodies meet the CSRF check: extra members, the array form,
      // and for the brand name the empty array.
      {"/api/cloud/share-revoke", R"({"token":"t","extra":[1]})", false, 403, "missing or invalid CSRF token"},
      {"/api/cloud/share-revoke", R"(["t"])", false, 403, "missing or invalid CSRF token"},
      {"/api/cloud/portals/enable", R"(["t",false])", false, 403, "missing or invalid CSRF token"},
      {"/api/cloud/branding", "[]", false, 403, "missing or invalid CSRF token"},
      {"/api/cloud/branding/logo-delete", "5", false, 403, "missing or invalid CSRF token"},
  };
  for (const auto& c : cases) {
    auto r = post_json(c.target, c.body, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.fragment), std::string::npos) << c.target << " " << c.body << " " << r.body;
    if (c.status == 422) {
      EXPECT_TRUE(r.body.starts_with(refused)) << r.body;
    }
  }
  // A valid token does not help without a JSON content type, even on a route that accepts a bare 5
  // as its body.
  EXPECT_EQ(send({"POST", "/api/cloud/branding/logo-delete", "{}", {{"x-zorva-csrf", kCsrf}}}).status, 415);
  // The last value is 2^63, one more than a signed 64-bit integer can hold; an empty value is
  // refused as well and not taken as absent.
  for (const char* since : {"", "x", "9223372036854775808"}) {
    auto r = get(std::string("/api/cloud/portals/packages?since=") + since);
    EXPECT_EQ(r.status, 400) << since;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

TEST(RequestRecords, EndReqShape) {
  // An empty optional means the body is acceptable; otherwise it holds the reason. Unlike the
  // share bodies above, an array is refused here, while extra members are still let through.
  struct Case {
    std::string body;
    std::optional<std::string> why;
  } cases[] = {
      {R"({"transferId":"ab"})", std::nullopt},
      {R"({"transferId":"ab","more":[1,2]})", std::nullopt},
      {"{}", "missing field `transferId` at line 1 column 2"},
      {R"({"transferId":5})", "transferId: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(end_req_shape(c.body), c.why) << c.body;
}

TEST_F(Routes, TheEventStreamNeedsAWebSocketUpgrade) {
  // The method and path match, so this is not a 404 or 405; what is lacking is the upgrade, which
  // gets its own status, 426.
  auto r = send({"GET", "/api/events", "", {}});
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.body, "expected a WebSocket upgrade");
}

}  // namespace
}  // namespace zorva::webd
