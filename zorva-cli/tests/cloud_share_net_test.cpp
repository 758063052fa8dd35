// `zorva cloud` share links, upload portals, the brand, uploads over the
// QUIC plane and the speed test, tried as a new user would against a
// zorva_signal with PostgreSQL, its cloud QUIC plane on loopback and the
// test identity provider. The links and portal pages are fetched as a
// browser would.
#include <zorva/cloud/client.hpp>

#include "cloud_signal.hpp"

namespace zorva::cli::testing {
namespace {

OidcProvider::Options share_provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  for (const char* sub : {"u-dee", "u-eve", "u-fay", "u-gus", "u-hal", "u-ivy"})
    o.users.push_back({sub, sub + 2, std::string(sub + 2) + "@example.test", "premium"});
  return o;
}

// Each pair of digits becomes one byte, so "0a" gives the byte 10. An empty text gives an empty
// result, an odd last digit is dropped, and a pair that does not start with a hex digit makes
// std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// GoogleTest builds a new fixture for every test, so no account, share or file passes from one
// test to the next. The order of the members matters: the server is constructed from the provider,
// so the provider must be declared first and is destroyed after it.
class CloudShares : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE. Without that they would go on with a root that is not signed in.
  void sign_in(SignedInRoot& root, const std::string& sub) {
    Ended in = root.device_login(sub);
    ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  }
  // The storage API of the server the client reaches ("http://…/storage").
  std::string storage() const {
    std::string s = server_.signal();
    s.replace(0, 5, "http://");
    return s.substr(0, s.size() - 3) + "/storage";
  }
  OidcProvider idp_{share_provider_options()};
  // Port 0 lets the kernel pick a free port for the QUIC plane, so runs side by side do not
  // collide.
  CloudSignal server_{idp_, {{"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"}}};
  TempDir work_;
};

// One token is followed from creation to revocation, and the download count ties the steps
// together. The fetch with the password makes it 1 of 5, the one after the edit makes it 2 of 2,
// and the next is refused with 410. The steps therefore cannot be reordered, nor a successful
// fetch added, without changing the expected counts.
TEST_F(CloudShares, ShareLinksServeTheFileAndFollowEdits) {
  SignedInRoot dee(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(dee, "u-dee"));
  zorva::test::write_file(work_ / "report.txt", "quarterly numbers");
  EXPECT_OK(dee.run(cloud(server_, {"up", (work_ / "report.txt").string(), "docs"})));

  // The blanks around the name are deliberate: the event below must carry it trimmed, as "Q3".
  ProgramRun made = EXPECT_OK(dee.run(
      cloud(server_, {"share", "docs/report.txt", "--password", "s3cret", "--name", " Q3 ", "--max-downloads", "5"}, true)));
  auto ev = json_lines(made.out);
  // This has to be fatal, because the lines below index the first event.
  ASSERT_EQ(ev.size(), 1u) << made.out;
  EXPECT_EQ(ev[0]["event"], "shared");
  EXPECT_EQ(ev[0]["name"], "Q3");
  EXPECT_EQ(ev[0]["message"], nullptr);
  EXPECT_EQ(ev[0]["isDir"], false);
  // The password was given on the command line and must not be echoed among the messages on
  // standard error.
  EXPECT_EQ(made.err.find("s3cret"), std::string::npos);
  const std::string token = ev[0]["token"];
  const std::string url = ev[0]["url"];
  EXPECT_TRUE(url.ends_with("/s/" + token)) << url;

  const std::string dl = storage() + "/s/" + token + "/dl";
  // The refused request must not use up a download: the listing below still shows 1/5 after this
  // fetch and the successful one.
  EXPECT_EQ(fetch(dl).status, 401);
  Fetched got = fetch(dl, {"x-zorva-share-pass: s3cret"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "quarterly numbers");

  ProgramRun listed = EXPECT_OK(dee.run(cloud(server_, {"shares"})));
  EXPECT_EQ(listed.out, token + "  Q3  [password, 1/5 downloads]\n  docs/report.txt\n  " + url + "\n");

  // Without the password and with one download left, the link serves it once more.
  EXPECT_EQ(EXPECT_OK(dee.run(cloud(server_, {"edit-share", token, "--clear-password", "--max-downloads", "2",
                                              "--message", " for the board "})))
                .out,
            "share updated\n");
  // No password header is sent this time, so a 200 also shows that the edit took the password off
  // the existing link.
  got = fetch(dl);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "quarterly numbers");
  EXPECT_EQ(fetch(dl).status, 410);
  ProgramRun again = EXPECT_OK(dee.run(cloud(server_, {"shares"}, true)));
  ev = json_lines(again.out);
  ASSERT_EQ(ev.size(), 1u) << again.out;
  EXPECT_EQ(ev[0]["hasPassword"], false);
  EXPECT_EQ(ev[0]["downloads"], 2);
  EXPECT_EQ(ev[0]["maxDownloads"], 2);
  EXPECT_EQ(ev[0]["message"], "for the board");

  EXPECT_EQ(EXPECT_OK(dee.run(cloud(server_, {"unshare", token}))).out, "Revoked " + token + "\n");
  EXPECT_EQ(fetch(dl).status, 410);
  ProgramRun gone = EXPECT_OK(dee.run(cloud(server_, {"shares"})));
  // A spent limit and a revoked link both answer 410, so it is the word REVOKED that tells them
  // apart. The share stays in the listing with its final count and its note.
  EXPECT_NE(gone.out.find("2/2 downloads, REVOKED]\n"), std::string::npos) << gone.out;
  EXPECT_NE(gone.out.find("  note: for the board\n"), std::string::npos) << gone.out;
}

// Eve owns the portal and Fay is a second account that must not reach it. The portal goes through
// editing, closing, reopening, one delivery, duplication and deletion, and each stage relies on
// the state the one before it left.
TEST_F(CloudShares, PortalsRoundTrip) {
  SignedInRoot eve(idp_), fay(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(eve, "u-eve"));
  ASSERT_NO_FATAL_FAILURE(sign_in(fay, "u-fay"));
  ProgramRun made = EXPECT_OK(eve.run(cloud(server_, {"portal", "create", " Invoices ", "--dest", "/In/2026/",
                                                      "--max-package", "1M", "--password", "pw"},
                                            true)));
  auto ev = json_lines(made.out);
  ASSERT_EQ(ev.size(), 1u) << made.out;
  EXPECT_EQ(ev[0]["event"], "portalCreated");
  // The outer slashes of "/In/2026/" are removed, and the later checks on the listing and the
  // package folder expect this form.
  EXPECT_EQ(ev[0]["destPath"], "In/2026");
  EXPECT_EQ(ev[0]["name"], "Invoices");
  const std::string token = ev[0]["token"];

  // Clearing the password matters further down, where the sender's requests carry none.
  EXPECT_EQ(EXPECT_OK(eve.run(cloud(server_, {"portal", "edit", token, "--message", "Hi", "--optional-email",
                                              "--clear-password"})))
                .out,
            "portal updated\n");
  // A destination of blanks and slashes names no folder: nothing to change,
  // and the portal keeps its folder.
  ProgramRun blank = eve.run(cloud(server_, {"portal", "edit", token, "--dest", " / / "}));
  // Refusal means status 1, an empty standard output and the reason on standard error.
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_NE(blank.err.find("zorva: error: nothing to change — pass --name / --dest / "), std::string::npos)
      << blank.err;
  EXPECT_NE(EXPECT_OK(eve.run(cloud(server_, {"portal", "list"}))).out.find("  → In/2026  ·  "), std::string::npos);
  EXPECT_EQ(EXPECT_OK(eve.run(cloud(server_, {"portal", "disable", token}))).out,
            "Portal disabled — its page answers \"closed\" until you enable it.\n");
  const std::string pkg_url = storage() + "/p/" + token + "/package";
  // The declared size of 5 has to agree with the x-zorva-size header and the body "hello" sent
  // below. The blanks around the sender's name are there to be trimmed, and the listing shows
  // "Sam". The same offer is posted while the portal is disabled and again once it is enabled, so
  // only the portal's state differs.
  const std::string offer = R"({"senderName":" Sam ","packageName":"March","files":[{"path":"a.txt","size":5}]})";
  EXPECT_NE(fetch(pkg_url, {"content-type: application/json"}, "POST", offer).status, 200);
  EXPECT_EQ(EXPECT_OK(eve.run(cloud(server_, {"portal", "enable", token}, true))).out,
            "{\"enabled\":true,\"event\":\"portalEnabled\",\"token\":\"" + token + "\"}\n");

  // A sender delivers one package through the public page.
  Fetched opened = fetch(pkg_url, {"content-type: application/json"}, "POST", offer);
  ASSERT_EQ(opened.status, 200) << opened.body;
  // Opening a package returns its id and a grant. The upload passes both in its query, while
  // completion has the id in the path and the grant in the JSON body.
  const auto grant = nlohmann::json::parse(opened.body);
  const std::string id = grant["packageId"], g = grant["grant"];
  ASSERT_EQ(fetch(storage() + "/p/" + token + "/file?pkg=" + id + "&grant=" + g + "&path=a.txt",
                  {"x-zorva-size: 5"}, "PUT", std::string("hello"))
                .status,
            200);
  ASSERT_EQ(fetch(storage() + "/p/" + token + "/package/" + id + "/complete", {"content-type: application/json"},
                  "POST", R"({"grant":")" + g + R"("})")
                .status,
            200);

  ProgramRun pk = EXPECT_OK(eve.run(cloud(server_, {"portal", "packages", token, "--since", "0"})));
  // The comparison ends at the "@", and what follows it is left open.
  const std::string head = id + "  complete  Sam  March  1/1 file(s)  5 B  @";
  EXPECT_EQ(pk.out.substr(0, head.size()), head) << pk.out;
  // This call, with a token and --since, must not print the hint, whereas Fay's call without
  // either must.
  EXPECT_EQ(pk.out.find("(next time"), std::string::npos);
  const std::string lead = "\n  Invoices → ";
  const auto arrow = pk.out.find(lead + "In/2026/");
  ASSERT_NE(arrow, std::string::npos) << pk.out;
  // The folder runs from just after the arrow to the end of that line, so "Invoices → In/2026/X"
  // yields "In/2026/X". The fatal check above keeps npos out of this sum. Sizes and positions are
  // both in bytes, so the multi-byte arrow does no harm.
  const std::size_t from = arrow + lead.size();
  const std::string folder = pk.out.substr(from, pk.out.find('\n', from) - from);

  ProgramRun del = EXPECT_OK(eve.run(cloud(server_, {"portal", "delete-package", id})));
  EXPECT_EQ(del.out, "Deleted package " + id + " and its folder " + folder + "\n");

  // Fay's portals are her own: a duplicate of Eve's token is refused.
  ProgramRun foreign = fay.run(cloud(server_, {"portal", "duplicate", token}));
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.out, "");
  ProgramRun none = EXPECT_OK(fay.run(cloud(server_, {"portal", "packages"})));
  // The 34 characters cover the text up to and including "--since ", and the value after it is not
  // compared.
  EXPECT_EQ(none.out.substr(0, 34), "(no packages)\n(next time: --since ") << none.out;
  EXPECT_EQ(EXPECT_OK(fay.run(cloud(server_, {"portal", "list"}))).out, "(no portals — `--all` includes deleted ones)\n");

  ProgramRun dup = EXPECT_OK(eve.run(cloud(server_, {"portal", "duplicate", token}, true)));
  ev = json_lines(dup.out);
  ASSERT_EQ(ev.size(), 1u) << dup.out;
  EXPECT_EQ(ev[0]["duplicatedFrom"], token);
  // The copy has a token of its own, so it must still be open after the original is deleted. It
  // also keeps the optional e-mail and the 1 MB limit.
  const std::string copy = ev[0]["token"];
  EXPECT_EQ(EXPECT_OK(eve.run(cloud(server_, {"portal", "delete", token}))).out,
            "Deleted portal " + token + " — its link is gone for good; packages already received stay in your cloud.\n");
  ProgramRun rest = EXPECT_OK(eve.run(cloud(server_, {"portal", "list", "--all"})));
  EXPECT_NE(rest.out.find(copy + "  Invoices (copy)  [open, e-mail optional, max package 1.0 MB, "), std::string::npos)
      << rest.out;
  EXPECT_NE(rest.out.find(token + "  Invoices  [REVOKED, e-mail optional, max package 1.0 MB, "), std::string::npos)
      << rest.out;
}

// The share is made before the brand is set, so the public metadata of an existing link has to
// follow later changes to the brand.
TEST_F(CloudShares, BrandChangesThePublicPages) {
  SignedInRoot gus(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(gus, "u-gus"));
  zorva::test::write_file(work_ / "f.txt", "x");
  EXPECT_OK(gus.run(cloud(server_, {"up", (work_ / "f.txt").string(), ""})));
  ProgramRun shared = EXPECT_OK(gus.run(cloud(server_, {"share", "f.txt"}, true)));
  // If no event was printed, at() throws and the test fails here instead of reading past the end.
  const std::string token = json_lines(shared.out).at(0)["token"];

  // A PNG named .jpg: 1×1 pixel, checked by content.
  const std::string png = from_hex(
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002000001e221bc33"
      "0000000049454e44ae426082");
  zorva::test::write_file(work_ / "logo.jpg", png);
  ProgramRun set = EXPECT_OK(gus.run(cloud(server_, {"brand", "set", "--name", " Acme Ltd ", "--logo",
                                                      (work_ / "logo.jpg").string()})));
  EXPECT_TRUE(set.out.starts_with("Brand updated.\nBranding: included in your plan\nName:     Acme Ltd\n")) << set.out;
  // The expected size goes through the client library's own formatter, so it follows the length of
  // the image.
  EXPECT_NE(set.out.find("Logo:     image/png, " + ::zorva::cloud::human_bytes(png.size()) + "\n"), std::string::npos)
      << set.out;
  Fetched meta = fetch(storage() + "/s/" + token + "/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_NE(meta.body.find("Acme Ltd"), std::string::npos) << meta.body;

  ProgramRun cleared = EXPECT_OK(gus.run(cloud(server_, {"brand", "clear-logo"}, true)));
  auto ev = json_lines(cleared.out);
  ASSERT_EQ(ev.size(), 1u) << cleared.out;
  EXPECT_EQ(ev[0]["event"], "brand");
  EXPECT_EQ(ev[0]["hasLogo"], false);
  // Removing the logo must leave the name alone; the name is cleared separately below with an
  // empty --name.
  EXPECT_EQ(ev[0]["name"], "Acme Ltd");
  EXPECT_OK(gus.run(cloud(server_, {"brand", "set", "--name", ""})));
  ProgramRun shown = EXPECT_OK(gus.run(cloud(server_, {"brand", "show"})));
  EXPECT_TRUE(shown.out.starts_with("Branding: included in your plan\nName:     (none)\nLogo:     (none)\n"))
      << shown.out;
  EXPECT_EQ(fetch(storage() + "/s/" + token + "/meta").body.find("Acme"), std::string::npos);

  // Local checks refuse before any request.
  zorva::test::write_file(work_ / "fake.png", "not an image");
  ProgramRun bad = gus.run(cloud(server_, {"brand", "set", "--name", std::string(61, 'n'), "--logo",
                                           (work_ / "fake.png").string()}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("fake.png: not a PNG, JPEG or WebP image (checked by content, not by name)"), std::string::npos)
      << bad.err;
  ProgramRun none = gus.run(cloud(server_, {"brand", "set"}));
  EXPECT_NE(none.err.find("zorva: error: nothing to set — pass --name and/or --logo <file>\n"), std::string::npos);
}

// Hal transfers files and Ivy measures. Keeping the accounts apart lets the empty listing near the
// end show that the speed test leaves no files behind in Ivy's cloud.
TEST_F(CloudShares, QuicUploadsAndTheSpeedTest) {
  SignedInRoot hal(idp_), ivy(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(hal, "u-hal"));
  ASSERT_NO_FATAL_FAILURE(sign_in(ivy, "u-ivy"));
  const std::string big = zorva::test::random_bytes(20u << 20, 41);
  zorva::test::write_file(work_ / "big.bin", big);
  hal.set_env("ZORVA_CLOUD_QUIC_DEBUG", "1");
  ProgramRun up = EXPECT_OK(hal.run(cloud(server_, {"--quic", "up", (work_ / "big.bin").string(), "q"})));
  // The upload succeeds over either path, so the dispatch line is what shows that QUIC carried it.
  EXPECT_NE(up.err.find("dispatch: QUIC done\n"), std::string::npos) << up.err;
  EXPECT_OK(hal.run(cloud(server_, {"down", "q/big.bin", "--to", (work_ / "back").string()})));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 20 MiB of random bytes.
  EXPECT_TRUE(zorva::test::read_file(work_ / "back" / "big.bin") == big);

  // A server without the plane: the same upload goes by HTTPS.
  CloudSignal plain(idp_);
  ProgramRun fallback = EXPECT_OK(hal.run(cloud(plain, {"--quic", "up", (work_ / "big.bin").string(), "q"})));
  EXPECT_NE(fallback.err.find("quic: not enabled (enabled=false addr='')\n"), std::string::npos) << fallback.err;
  EXPECT_NE(fallback.err.find("dispatch: QUIC unavailable → HTTPS\n"), std::string::npos) << fallback.err;
  // A separate folder keeps the file from the first download from passing for this one.
  EXPECT_OK(hal.run(cloud(plain, {"down", "q/big.bin", "--to", (work_ / "back2").string()})));
  EXPECT_TRUE(zorva::test::read_file(work_ / "back2" / "big.bin") == big);

  ProgramRun st = EXPECT_OK(ivy.run(cloud(server_, {"--quic", "speedtest", "--mb", "16", "--parallel", "2"})));
  EXPECT_NE(st.err.find("Speedtest: 16 MiB × (1 stream, then 2 parallel), each way…\n"), std::string::npos) << st.err;
  EXPECT_EQ(st.out.substr(0, 18), "HTTP mode: http1\nT") << st.out;
  // The measured rates differ from run to run, so only the fixed pieces of the report around them
  // are looked for.
  for (const char* part : {"Upload:\n  1 stream       ", "  2 parallel     ", "Download:\n",
                           "QUIC upload:\n  1 connection   ", "  (UDP, QUIC)\n\nVerdict:\n  upload: parallel",
                           "\n  download: parallel"})
    EXPECT_NE(st.out.find(part), std::string::npos) << part << "\n" << st.out;
  ProgramRun status = EXPECT_OK(ivy.run(cloud(server_, {"status"})));
  EXPECT_NE(status.out.find("Speedtest: measured just now over HTTP · HTTP/1.1 [http1]: 1× "), std::string::npos)
      << status.out;
  // The run with --quic also measured that path, so the stored result must not report it as
  // missing.
  EXPECT_EQ(status.out.find("QUIC not measured"), std::string::npos) << status.out;
  EXPECT_EQ(EXPECT_OK(ivy.run(cloud(server_, {"ls", ""}))).out, "(empty)\n");
  ProgramRun forget = EXPECT_OK(ivy.run(cloud(server_, {"speedtest", "--forget"})));
  EXPECT_EQ(forget.out, "Forgot the stored speedtest for " + storage() +
                            " — uploads use the --quic-driven lane and the default fan-out until the next "
                            "measurement.\n");
  // With the measurement forgotten, the status has to fall back to saying that none is stored.
  EXPECT_NE(EXPECT_OK(ivy.run(cloud(server_, {"status"}))).out.find("Speedtest: none stored"), std::string::npos);
}

}  // namespace
}  // namespace zorva::cli::testing
