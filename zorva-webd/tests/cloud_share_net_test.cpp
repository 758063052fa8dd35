// The daemon's share links, upload portals, received packages and branding
// as a new user meets them: a zorvad signed in through its page against a
// zorva_signal with PostgreSQL that keeps its files in a local folder; the
// public link and portal pages are fetched as a recipient's browser would.
#include "cloud_account_fixture.hpp"

#include <thread>

namespace zorva::webd::testing {
namespace {

// A 1×1 PNG as far as a server looks: the signature and the IHDR chunk.
std::string tiny_png() {
  // The lengths are given because the bytes hold zeros, where a plain C string would end. The
  // parts add up to 8 + 4 + 4 + 13 + 4 + 4 + 4 + 4 = 45 bytes, which is the size a stored logo
  // must report in the branding test. There is no image data between the two chunks, so this suits
  // checks of type and size, not a real decoder.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0d", 4) + "IHDR" + std::string("\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 13);
  png += std::string("\x1f\x15\xc4\x89", 4);
  png += std::string("\0\0\0\0", 4) + "IEND" + std::string("\xae\x42\x60\x82", 4);
  return png;
}

// Adds the recipient's side to the account fixture: `web` and `storage` reach the public pages
// directly, while the inherited helpers and `d_` go through the daemon.
class CloudShareNet : public CloudAccountNet {
 protected:
  // Uploads `content` as the cloud file `dest`/`name` through the page.
  void upload(const std::string& name, const std::string& content, const std::string& dest) {
    // `name` is both the local file's name in the work folder and the name the cloud file ends up
    // with. An ASSERT in here leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise a test would go on without its file.
    zorva::test::write_file(work_.path() / name, content);
    pick({work_.path() / name});
    const json up = call("/api/cloud/upload", json{{"path", dest}}.dump());
    ASSERT_EQ(up["ids"].size(), 1u) << up;
    const json end = ended(up["ids"][0]);
    // Checked before its members are read: `end` is const, and indexing a const json value that is
    // not an object by key throws.
    ASSERT_TRUE(end.is_object());
    ASSERT_EQ(end["error"], nullptr) << end;
  }

  // A request to a public page of the server, as a browser sends it.
  static Reply web(const std::string& url, const std::string& method = "GET",
                   const std::vector<std::string>& headers = {}, const std::string& body = "") {
    // Unlike `Daemon::get`, this adds no session token, so the server sees a stranger with nothing
    // but the given headers. An empty `body` sends no data at all, and curl would take a body
    // starting with @ as the name of a file to send.
    std::vector<std::string> args{"-X", method};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return curl(args, url);
  }

  // The storage API's base as the server announces it ("http://…/storage").
  std::string storage() const {
    std::string s = server_->signal_url();
    s.replace(0, 5, "http://");
    return s.substr(0, s.size() - 3) + "/storage";
  }
};

// The bodies are well formed for their routes, so that the missing sign-in is the reason for the
// refusal and not the body.
TEST_F(CloudShareNet, SignedOutEveryRouteSaysSo) {
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/cloud/share", R"({"path":"a"})"},
      {"/api/cloud/share-update", R"({"token":"t"})"},
      {"/api/cloud/share-revoke", R"({"token":"t"})"},
      {"/api/cloud/portals/create", R"({"name":"p"})"},
      {"/api/cloud/portals/update", R"({"token":"t"})"},
      {"/api/cloud/portals/enable", R"({"token":"t","enabled":true})"},
      {"/api/cloud/portals/delete", R"({"token":"t"})"},
      {"/api/cloud/portals/duplicate", R"({"token":"t"})"},
      {"/api/cloud/portals/packages", R"({"token":"t"})"},
      {"/api/cloud/portals/package-delete", R"({"id":"i","path":"In/x"})"},
      {"/api/cloud/branding", R"({"name":"n"})"},
      {"/api/cloud/branding/logo-delete", "{}"},
  };
  for (const auto& c : cases) {
    const json r = call(c.path, c.body);
    EXPECT_EQ(r["ok"], false) << c.path << r;
    EXPECT_EQ(r["signedOut"], true) << c.path << r;
    // Only the start of the message is compared; what follows it may differ between routes.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("not signed in")) << c.path << r;
  }
  // Two of these paths also take a POST: the package list, by portal instead of by time, and the
  // logo, as an upload. Both methods must report the missing sign-in.
  for (const char* path : {"/api/cloud/shares", "/api/cloud/portals", "/api/cloud/portals/packages?since=5",
                           "/api/cloud/branding", "/api/cloud/branding/logo"}) {
    const json r = get(path);
    EXPECT_EQ(r["signedOut"], true) << path << r;
  }
  zorva::test::write_file(work_.path() / "logo.png", tiny_png());
  // The logo goes up as raw bytes instead of JSON. `Daemon::get` passes its extra arguments to
  // curl, so -X POST turns it into a POST that still carries the session token.
  const Reply logo = d_.get("/api/cloud/branding/logo", {"-X", "POST", "-H", "content-type: image/png", "-H",
                                                         "x-zorva-csrf: " + csrf_, "--data-binary",
                                                         "@" + (work_.path() / "logo.png").string()});
  const json logo_reply = json::parse(logo.body, nullptr, false);
  EXPECT_EQ(logo_reply["signedOut"], true) << logo.body;

  // The admission order: a bad body before the CSRF check, then the check.
  const Reply twice = post(d_, "/api/cloud/share", R"({"path":"a","path":"b"})", "");
  // `post` leaves out the CSRF header when its last argument is empty. A 422 instead of a 403
  // therefore shows that the body was judged first.
  EXPECT_EQ(twice.status, 422);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize the JSON body into the target type: duplicate field `path`"))
      << twice.body;
  EXPECT_EQ(post(d_, "/api/cloud/portals/enable", R"({"token":"t","enabled":null})", "").status, 422);
  // Text that is not JSON gives 400, while JSON that does not fit the route's members gives 422,
  // as in the two requests before.
  EXPECT_EQ(post(d_, "/api/cloud/share-revoke", "{", "").status, 400);
  const Reply forged = post(d_, "/api/cloud/share-revoke", R"({"token":"t"})", csrf_ + "x");
  // With a good body the token is what fails. Nobody is signed in here, so the 403 also shows that
  // the CSRF check comes before the sign-in check.
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "missing or invalid CSRF token");
  EXPECT_EQ(d_.get("/api/cloud/portals/packages?since=x").status, 400);
  // An upload of raw bytes has no JSON to judge, so the missing CSRF header is what refuses it,
  // whatever its content type.
  EXPECT_EQ(d_.get("/api/cloud/branding/logo", {"-X", "POST", "--data-binary", "x"}).status, 403);
}

// The steps build on each other: the download counted under the password uses up part of the limit
// that is set later, so requests to /dl cannot be added or moved without changing the numbers.
TEST_F(CloudShareNet, APasswordLinkServesTheFileUntilItIsRevoked) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_EQ(get("/api/cloud/shares"), json::parse(R"({"ok":true,"shares":[]})"));
  ASSERT_NO_FATAL_FAILURE(upload("report.txt", "quarterly numbers", "docs"));

  // Covers the tidying on creation: the name loses its outer spaces, a message of one ideographic
  // space counts as blank, and zero means no expiry and no limit. The listing below must show
  // these three as null. The space inside the password has to survive, since the download sends it
  // back exactly.
  const json made = call("/api/cloud/share", R"({"path":"docs/report.txt","password":"s3 cret","name":"  Q3  ",)"
                                             R"("message":"\u3000","expiresSecs":0,"maxDownloads":0})");
  ASSERT_EQ(made["ok"], true) << made;
  const std::string token = made["token"], url = made["url"];
  EXPECT_EQ(url, storage() + "/s/" + token);
  const Reply locked = web(url + "/dl");
  EXPECT_EQ(locked.status, 401) << locked.body;
  const Reply opened = web(url + "/dl", "GET", {"x-zorva-share-pass: s3 cret"});
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "quarterly numbers");

  json listed = get("/api/cloud/shares");
  ASSERT_EQ(listed["shares"].size(), 1u) << listed;
  json entry = listed["shares"][0];
  EXPECT_EQ(entry["displayName"], "Q3");
  EXPECT_EQ(entry["name"], "Q3");
  EXPECT_EQ(entry["message"], nullptr);
  EXPECT_EQ(entry["hasPassword"], true);
  EXPECT_EQ(entry["expiresAt"], nullptr);
  EXPECT_EQ(entry["maxDownloads"], nullptr);
  // Two requests were made, but the one refused with 401 does not count as a download.
  EXPECT_EQ(entry["downloads"], 1);
  EXPECT_EQ(entry["isDir"], false);
  EXPECT_EQ(entry["revoked"], false);
  EXPECT_EQ(entry["path"], "docs/report.txt");

  // Without the password, one download allowed, the name gone: the
  // display name falls back to the file's.
  EXPECT_EQ(call("/api/cloud/share-update", json{{"token", token}, {"password", ""}, {"maxDownloads", 2},
                                                 {"name", " \t "}, {"message", " for the board "}}.dump()),
            json::parse(R"({"ok":true})"));
  listed = get("/api/cloud/shares");
  entry = listed["shares"][0];
  // An empty password in an update removes the stored one, where a member left out would keep it.
  EXPECT_EQ(entry["hasPassword"], false) << entry;
  // The limit covers the link's whole life, not the time since the update. One download was
  // already counted, so a limit of 2 leaves one: the next request gets the file and the one after
  // it is refused.
  EXPECT_EQ(entry["maxDownloads"], 2);
  EXPECT_EQ(entry["name"], nullptr);
  EXPECT_EQ(entry["message"], "for the board");
  EXPECT_EQ(entry["displayName"], "report.txt");
  const Reply open = web(url + "/dl");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "quarterly numbers");
  EXPECT_NE(web(url + "/dl").status, 200);  // the limit is reached

  EXPECT_EQ(call("/api/cloud/share-revoke", json{{"token", token}}.dump()), json::parse(R"({"ok":true})"));
  EXPECT_NE(web(url + "/meta").status, 200);
  listed = get("/api/cloud/shares");
  // Leaves open whether a revoked link stays in the list; if it does, it must be marked as
  // revoked.
  for (const auto& s : listed["shares"])
    if (s["token"] == token) {
      EXPECT_EQ(s["revoked"], true) << s;
    }

  // The server's refusals come back with their status.
  const json missing = call("/api/cloud/share-revoke", R"({"token":"no such token"})");
  EXPECT_EQ(missing["ok"], false) << missing;
  // `status` carries the server's HTTP status inside the daemon's reply, and the error text
  // repeats it in front.
  EXPECT_EQ(missing["status"], 404) << missing;
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("404: ")) << missing;
  const json nothing = call("/api/cloud/share", R"({"path":"docs/none.txt"})");
  EXPECT_EQ(nothing["ok"], false) << nothing;
  // Only the presence of a status is required for a path that does not exist, not its value.
  EXPECT_TRUE(nothing.contains("status")) << nothing;
}

// One portal goes through its whole life here, with the same offer posted three times: refused
// while disabled, accepted once enabled again, and refused after the portal is deleted.
TEST_F(CloudShareNet, PortalsReceivePackagesAsANewUser) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const json none = get("/api/cloud/portals");
  EXPECT_EQ(none["portals"], json::array()) << none;
  EXPECT_GT(none["now"].get<std::int64_t>(), 1700000000);

  // Sent with padded and empty members: the name and folder must come back trimmed, and the empty
  // password must leave the portal without one.
  const json made = call("/api/cloud/portals/create", R"({"name":" Invoices ","destPath":" In ","message":"",)"
                                                      R"("password":"","maxPackageBytes":0,"requireEmail":false})");
  ASSERT_EQ(made["ok"], true) << made;
  const std::string token = made["token"];
  EXPECT_EQ(made["url"], storage() + "/p/" + token);
  json listed = get("/api/cloud/portals");
  ASSERT_EQ(listed["portals"].size(), 1u) << listed;
  json portal = listed["portals"][0];
  EXPECT_EQ(portal["name"], "Invoices");
  EXPECT_EQ(portal["destPath"], "In");
  EXPECT_EQ(portal["requireEmail"], false);
  EXPECT_EQ(portal["hasPassword"], false);
  EXPECT_EQ(portal["open"], true);

  EXPECT_EQ(call("/api/cloud/portals/update", json{{"token", token}, {"name", "  "}, {"message", " Hi "}}.dump()),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("/api/cloud/portals/enable", json{{"token", token}, {"enabled", false}}.dump()),
            json::parse(R"({"ok":true})"));
  listed = get("/api/cloud/portals");
  portal = listed["portals"][0];
  EXPECT_EQ(portal["name"], "Invoices") << portal;  // a blank name is not sent
  EXPECT_EQ(portal["message"], "Hi");
  EXPECT_EQ(portal["enabled"], false);
  // `open` is worked out from the other members, so disabling the portal closes it although it is
  // neither revoked nor expired.
  EXPECT_EQ(portal["open"], false);
  const std::string pkg_url = storage() + "/p/" + token + "/package";
  // The size must agree with the five bytes of "hello" uploaded below, and the padded sender name
  // is expected back as "Sam".
  const std::string offer = R"({"senderName":" Sam ","packageName":"March","files":[{"path":"a.txt","size":5}]})";
  EXPECT_NE(web(pkg_url, "POST", {"content-type: application/json"}, offer).status, 200);
  // The body may also be an array, with the members in their order: the token, then `enabled`. The
  // token is pasted in without escaping, so this relies on it holding no quote or backslash.
  EXPECT_EQ(call("/api/cloud/portals/enable", R"([")" + token + R"(",true])"), json::parse(R"({"ok":true})"));

  // A sender delivers one package through the public page.
  const json before = get("/api/cloud/portals/packages");
  // Still empty, so the offer refused while the portal was disabled left no package behind. The
  // `now` of this reply is the starting point for the query by time further down.
  EXPECT_EQ(before["packages"], json::array()) << before;
  const Reply offered = web(pkg_url, "POST", {"content-type: application/json"}, offer);
  ASSERT_EQ(offered.status, 200) << offered.body;
  const json grant = json::parse(offered.body);
  // The server answers an offer with an id and a grant, and both later steps must show the grant:
  // the file upload in its query, the completion in its JSON body. Completing comes last, after
  // the offered file has arrived.
  const std::string id = grant["packageId"], g = grant["grant"];
  ASSERT_EQ(web(storage() + "/p/" + token + "/file?pkg=" + id + "&grant=" + g + "&path=a.txt", "PUT",
                {"x-zorva-size: 5"}, "hello")
                .status,
            200);
  ASSERT_EQ(web(storage() + "/p/" + token + "/package/" + id + "/complete", "POST",
                {"content-type: application/json"}, json{{"grant", g}}.dump())
                .status,
            200);

  // One second is taken off so that a package finished in the same second as the `before` reply is
  // found, whether or not the bound itself counts.
  const json since = get("/api/cloud/portals/packages?since=" + std::to_string(before["now"].get<std::int64_t>() - 1));
  ASSERT_EQ(since["packages"].size(), 1u) << since;
  const json pkg = since["packages"][0];
  EXPECT_EQ(pkg["id"], id);
  EXPECT_EQ(pkg["status"], "complete");
  EXPECT_EQ(pkg["sender"], "Sam");
  EXPECT_EQ(pkg["senderEmail"], nullptr);
  EXPECT_EQ(pkg["portalName"], "Invoices");
  EXPECT_EQ(pkg["portalToken"], token);
  EXPECT_EQ(pkg["files"], 1);
  EXPECT_EQ(pkg["bytes"], 5);
  // Pins the number of members, so adding one to the package entry, or dropping one, has to be
  // matched here.
  EXPECT_EQ(pkg.size(), 19u) << pkg;
  const std::string folder = pkg["path"];
  EXPECT_TRUE(folder.starts_with("In/")) << pkg;
  // %2B is an encoded plus sign, because a bare + in a query commonly stands for a space. The
  // route must accept a number with a leading sign.
  const json later = get("/api/cloud/portals/packages?since=%2B" + std::to_string(since["now"].get<std::int64_t>()));
  EXPECT_EQ(later["packages"], json::array()) << later;  // nothing new since
  const json of_portal = call("/api/cloud/portals/packages", json{{"token", token}}.dump());
  ASSERT_EQ(of_portal["packages"].size(), 1u) << of_portal;
  // The list by portal and the list by time must give the same entry, member for member.
  EXPECT_EQ(of_portal["packages"][0], pkg);

  // Deleting it removes its folder, then its record.
  EXPECT_EQ(call("/api/cloud/portals/package-delete", json{{"id", id}, {"path", " " + folder + " "}}.dump()),
            json::parse(R"({"ok":true})"));
  const json after = get("/api/cloud/portals/packages");
  EXPECT_EQ(after["packages"], json::array()) << after;
  const json in = call("/api/cloud/list", R"({"path":"In"})");
  // Entry names carry no folder, so "In/" is put in front before the comparison. An empty folder
  // passes as well.
  for (const auto& e : in["entries"]) EXPECT_NE("In/" + e["name"].get<std::string>(), folder) << in;
  // The path may be left out. The record is already gone, so the server's 404 comes through.
  const json gone = call("/api/cloud/portals/package-delete", json{{"id", id}}.dump());
  EXPECT_EQ(gone["ok"], false) << gone;
  EXPECT_EQ(gone["status"], 404) << gone;

  // Duplicated, then deleted: the copy stays open, the original is closed.
  const json copy = call("/api/cloud/portals/duplicate", json{{"token", token}}.dump());
  ASSERT_EQ(copy["ok"], true) << copy;
  EXPECT_NE(copy["token"], token);
  EXPECT_EQ(copy["url"], storage() + "/p/" + copy["token"].get<std::string>());
  EXPECT_EQ(call("/api/cloud/portals/delete", json{{"token", token}}.dump()), json::parse(R"({"ok":true})"));
  listed = get("/api/cloud/portals");
  std::map<std::string, json> by_token;
  // Keyed by token because the order of the list is not relied on.
  for (const auto& p : listed["portals"]) by_token[p["token"]] = p;
  ASSERT_EQ(by_token.count(copy["token"]), 1u) << listed;
  EXPECT_EQ(by_token[copy["token"]]["open"], true);
  // The message set by the update above was copied along with the portal.
  EXPECT_EQ(by_token[copy["token"]]["message"], "Hi");
  // A deleted portal may vanish from the list or stay in it as closed; both are accepted. The
  // count comes first because indexing the map would add an empty entry.
  if (by_token.count(token)) {
    EXPECT_EQ(by_token[token]["open"], false) << listed;
  }
  EXPECT_NE(web(pkg_url, "POST", {"content-type: application/json"}, offer).status, 200);
}

TEST_F(CloudShareNet, BrandNameAndLogoRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Compared as parsed JSON, so the order of members does not matter, but an extra or missing one
  // fails.
  EXPECT_EQ(get("/api/cloud/branding"),
            json::parse(R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"",)"
                        R"("ok":true,"updatedAt":null})"));
  const Reply no_logo = d_.get("/api/cloud/branding/logo?v=1");
  EXPECT_EQ(no_logo.status, 404);
  EXPECT_EQ(no_logo.body, R"({"error":"no logo","ok":false,"status":404})");

  json named = call("/api/cloud/branding", R"({"name":"  Acme Ltd  "})");
  EXPECT_EQ(named["ok"], true) << named;
  EXPECT_EQ(named["name"], "Acme Ltd");
  EXPECT_TRUE(named["updatedAt"].is_number_integer()) << named;

  const auto post_logo = [&](const std::string& type, const std::string& bytes) {
    // The bytes go through a file because a command-line argument can hold neither the zeros of
    // the PNG nor the megabytes sent further down. Each call overwrites the same file, which is
    // fine as curl has ended before the next one.
    zorva::test::write_file(work_.path() / "logo", bytes);
    std::vector<std::string> args{"-X", "POST", "-H", "x-zorva-csrf: " + csrf_, "--data-binary",
                                  "@" + (work_.path() / "logo").string()};
    // A header name with nothing after the colon makes curl leave the header out. Without it curl
    // would send its own form type, and the case of a missing type would not be tested.
    args.insert(args.end(), {"-H", type.empty() ? "content-type:" : "content-type: " + type});
    return d_.get("/api/cloud/branding/logo", args);
  };
  // What the daemon refuses itself; nothing reaches the server.
  struct Case {
    // The limit is 512 × 1024 = 524288 bytes, and 524289 is the first size refused. The message
    // rounds to one decimal, so that size still reads 512.0 KB, and 1000000 / 1024 = 976.56 reads
    // 976.6 KB.
    std::string type, bytes, error;
  } refused[] = {
      {"image/gif", tiny_png(), "unsupported image type (use PNG, JPEG or WebP)"},
      {"image/jpg", tiny_png(), "unsupported image type (use PNG, JPEG or WebP)"},
      {"", tiny_png(), "unsupported image type (use PNG, JPEG or WebP)"},
      {"image/png", "", "empty image"},
      {"image/png", std::string(524289, 'x'), "logo too large (512.0 KB; max 512.0 KB)"},
      {"image/webp", std::string(1000000, 'x'), "logo too large (976.6 KB; max 512.0 KB)"},
  };
  for (const auto& c : refused) {
    const Reply r = post_logo(c.type, c.bytes);
    EXPECT_EQ(r.status, 200) << c.type;
    // The whole body is compared: the daemon's own refusals have no `status` member, unlike those
    // passed on from the server.
    EXPECT_EQ(r.body, json({{"error", c.error}, {"ok", false}}).dump()) << c.type;
  }
  // Over the body limit: the same refusal as every other route's.
  const Reply over = post_logo("image/png", std::string(3000000, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  const Reply mismatch = post_logo("image/jpeg", tiny_png());  // the server compares bytes and type
  const json mismatch_reply = json::parse(mismatch.body, nullptr, false);
  EXPECT_EQ(mismatch_reply["status"], 400) << mismatch.body;

  // Case, outer spaces and parameters of the type are ignored, and the plain form is what gets
  // stored.
  const Reply stored = post_logo(" Image/PNG ; q=1", tiny_png());
  const json with_logo = json::parse(stored.body, nullptr, false);
  EXPECT_EQ(with_logo["hasLogo"], true) << stored.body;
  EXPECT_EQ(with_logo["logoMime"], "image/png");
  EXPECT_EQ(with_logo["logoBytes"], tiny_png().size());
  EXPECT_EQ(with_logo["name"], "Acme Ltd");
  const Reply served = d_.get("/api/cloud/branding/logo?v=" + with_logo["updatedAt"].dump());
  EXPECT_EQ(served.status, 200);
  // A plain comparison inside EXPECT_TRUE keeps the binary bytes out of a failure message.
  EXPECT_TRUE(served.body == tiny_png());
  EXPECT_EQ(served.header("content-type"), "image/png");
  EXPECT_EQ(served.header("cache-control"), "no-store");
  EXPECT_EQ(get("/api/cloud/branding"), with_logo);

  // logo-delete takes any JSON body, and only JSON.
  const Reply plain = d_.get("/api/cloud/branding/logo-delete",
                             {"-X", "POST", "-H", "x-zorva-csrf: " + csrf_, "--data-binary", "{}"});
  // Given data without a content type, curl declares a form, so the request is refused although
  // its body is valid JSON.
  EXPECT_EQ(plain.status, 415);
  const json removed = call("/api/cloud/branding/logo-delete", "[1]");
  EXPECT_EQ(removed["hasLogo"], false) << removed;
  EXPECT_EQ(removed["logoMime"], nullptr);
  // Removing the logo leaves the brand name alone, just as storing it did.
  EXPECT_EQ(removed["name"], "Acme Ltd");
  EXPECT_EQ(d_.get("/api/cloud/branding/logo").status, 404);
}

}  // namespace
}  // namespace zorva::webd::testing
