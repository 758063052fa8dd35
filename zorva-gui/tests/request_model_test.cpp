// The Request files page's pure rules: the portal form's check, the
// gigabyte fields, the mail link, the requests built from the form, the
// package merge and announcements, the reducer and the background schedule.
#include "i18n/i18n.hpp"
#include "request_tab/request_model.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

using cl::CloudClientError;

std::string rep(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Starts from new_portal_form(), so whatever a test does not pass keeps the default of a new
// portal, such as the required email that shows up in the create body.
PortalForm form(std::string name, std::string message = "", std::string recipients = "", std::string max = "",
                std::string daily = "") {
  PortalForm f = new_portal_form();
  f.name = std::move(name);
  f.message = std::move(message);
  f.recipients = std::move(recipients);
  f.max_package = std::move(max);
  f.daily_cap = std::move(daily);
  return f;
}

TEST(PortalForm, ValidationTable) {
  // The expected messages are literal English text, so the language is fixed before any check
  // runs.
  set_language("en");
  const std::string kName = "Give the portal a name.";
  const std::string kNumber = "Enter a number of gigabytes, or leave the field blank for the default.";
  struct Case {
    PortalForm form;
    std::optional<std::string> want;
  } cases[] = {
      {form(""), kName},
      {form("   \t"), kName},
      {form("\u3000"), kName},  // ideographic space is white space
      {form(rep("a", 100)), std::nullopt},
      {form(rep("a", 101)), "Name: at most 100 characters"},
      {form("  " + rep("a", 100) + "  "), std::nullopt},
      {form(rep("\u00E4", 100)), std::nullopt},  // characters, not bytes
      {form("n", rep("\U0001F600", 1000)), std::nullopt},
      {form("n", rep("x", 1001)), "Message: at most 1000 characters"},
      {form("n", rep(" ", 1001)), "Message: at most 1000 characters"},  // untrimmed
      {form("n", "", rep("r", 1000)), std::nullopt},
      {form("n", "", rep("r", 1001)), "Recipients: at most 1000 characters"},
      {form("n", "", "", "1,5"), std::nullopt},
      {form("n", "", "", " 2.25 ", "10"), std::nullopt},
      {form("n", "", "", "0"), kNumber},
      {form("n", "", "", "-1"), kNumber},
      {form("n", "", "", "2 GB"), kNumber},
      {form("n", "", "", "1,5,0"), kNumber},
      {form("n", "", "", "inf"), kNumber},
      {form("n", "", "", "nan"), kNumber},
      {form("n", "", "", "", "abc"), kNumber},
      {form("", "", "", "abc"), kName},  // only the first problem
      {form(rep("a", 101), rep("x", 1001)), "Name: at most 100 characters"},
  };
  // Both sides are optionals: nullopt means the form may be sent, and a text is the one message to
  // show.
  for (const auto& c : cases) EXPECT_EQ(validate_portal_form(c.form), c.want) << c.form.name << "|" << c.form.max_package;
}

TEST(PortalForm, GigabyteFields) {
  using K = GbField::Kind;
  // Decimal comma and point are both accepted, and a gigabyte counts as 1073741824 bytes: "12.5"
  // gives 12.5 * 1073741824 = 13421772800. "1e400" does not fit a double and is invalid, while
  // "1e30" is a valid double whose byte count exceeds 64 bits, so it is held at UINT64_MAX instead
  // of wrapping.
  struct Case {
    std::string_view text;
    GbField want;
  } cases[] = {
      {"", {K::Blank, 0}},       {"   ", {K::Blank, 0}},         {"1", {K::Bytes, 1073741824}},
      {"1,5", {K::Bytes, 1610612736}}, {"1.50", {K::Bytes, 1610612736}}, {"12.5", {K::Bytes, 13421772800}},
      {"1e1", {K::Bytes, 10737418240}}, {"0", {K::Invalid, 0}},       {"-2", {K::Invalid, 0}},
      {"x", {K::Invalid, 0}},    {"1e400", {K::Invalid, 0}},      {"1e30", {K::Bytes, UINT64_MAX}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gb(c.text), c.want) << c.text;
  // Zero bytes stands for the default limit and so becomes a blank field, the reverse of a cleared
  // field being sent as 0.
  EXPECT_EQ(format_gb(0), "");
  EXPECT_EQ(format_gb(1610612736), "1.5");
  EXPECT_EQ(format_gb(2147483648), "2");
  EXPECT_EQ(format_gb(10737418240), "10");
  EXPECT_EQ(format_gb(1), "0");
  // At most two decimals are kept: 1234567890 / 1073741824 is about 1.1498, shown as 1.15. Reading
  // 1.15 back gives about 1234803097 bytes, so formatting and parsing are not an exact round trip.
  EXPECT_EQ(format_gb(1234567890), "1.15");
}

// Both limits are sizes that the form can show exactly, "10" and "1.5", so the tests can compare
// the field texts and the byte counts without rounding.
cl::Portal portal(std::string token, std::string name = "Inbox") {
  cl::Portal p;
  p.token = std::move(token);
  p.url = "http://h/p/" + p.token;
  p.name = std::move(name);
  p.dest_path = "Requests/Inbox";
  p.max_daily_bytes = 10737418240;  // 10 GiB
  p.max_package_bytes = 1610612736;  // 1.5 GiB
  p.notify_emails = "a@x";
  return p;
}

TEST(PortalForm, UpdateSendsOnlyWhatChanged) {
  const cl::Portal p = portal("t1");
  // The form remembers what it was filled with, and the patch holds the fields that differ from
  // that. An untouched form therefore gives an empty patch. Limits are compared as text: "1.5"
  // left alone sends nothing, while "1.50" is sent even though it means the same bytes.
  PortalForm f = portal_form_from(p);
  EXPECT_EQ(f.max_package, "1.5");
  EXPECT_EQ(f.daily_cap, "10");
  EXPECT_TRUE(patch_empty(portal_update_patch(f)));

  f.daily_cap = "12.5";
  EXPECT_EQ(cl::portal_settings_body(portal_update_patch(f)), R"({"maxDailyBytes":13421772800})");
  // Built afresh from the portal before each case, since an earlier edit left in the form would
  // also appear in the next body.
  f = portal_form_from(p);
  f.max_package = "1.50";  // retyped: a change, the same bytes
  EXPECT_EQ(cl::portal_settings_body(portal_update_patch(f)), R"({"maxPackageBytes":1610612736})");
  f = portal_form_from(p);
  f.max_package = "";  // cleared: back to the default
  EXPECT_EQ(cl::portal_settings_body(portal_update_patch(f)), R"({"maxPackageBytes":0})");
  f = portal_form_from(p);
  f.dest = "  ";  // an empty destination never moves the portal
  f.password = "secret";
  // Removal wins over a typed password: the body carries an empty password and "secret" is not
  // sent.
  f.remove_password = true;
  EXPECT_EQ(cl::portal_settings_body(portal_update_patch(f)), R"({"password":""})");
  f = portal_form_from(p);
  // An edit form has one more expiry choice than a new one, so the same index means different
  // things in the two modes. Index 1 here sends 0 to lift the expiry, while the untouched choice
  // sends nothing.
  f.expiry = 1;  // "never" while editing
  f.name = " Inbox 2 ";
  f.require_email = false;
  EXPECT_EQ(cl::portal_settings_body(portal_update_patch(f)),
            R"({"name":"Inbox 2","requireEmail":false,"expiresSecs":0})");
}

TEST(PortalForm, CreateRequest) {
  PortalForm f = form(" Q3 ");
  // Empty optional fields are left out of the body, but requireEmail is written even when it has
  // its default value. The name is trimmed first.
  EXPECT_EQ(cl::portal_settings_body(portal_create_request(f)), R"({"name":"Q3","requireEmail":true})");
  // The quote and the line break inside the name must come out escaped, or the body would not be
  // valid JSON. The outer blanks of message and destination are trimmed.
  f = form("a\"b\nc", " hi ", "a@x, b@y", "1,5", "2");
  f.dest = " In/2026 ";
  f.password = "pw";
  // Index 3 of the new-portal choices is 7776000 seconds, which is 90 days of 86400 seconds.
  f.expiry = 3;
  EXPECT_EQ(cl::portal_settings_body(portal_create_request(f)),
            R"({"name":"a\"b\nc","destPath":"In/2026","message":"hi","requireEmail":true,"password":"pw",)"
            R"("maxPackageBytes":1610612736,"maxDailyBytes":2147483648,"notifyEmails":"a@x, b@y","expiresSecs":7776000})");
  f.expiry = 0;  // "never" for a new portal leaves the member out
  EXPECT_EQ(portal_create_request(f).expires_secs, std::nullopt);
  // An index beyond the list gives no expiry rather than a read past its end.
  EXPECT_EQ(expiry_secs(false, 9), std::nullopt);
  EXPECT_EQ(expiry_choices(true).size(), 5u);
  EXPECT_EQ(expiry_choices(false).size(), 4u);
}

TEST(RequestRules, MailLinkPathsAndPortalStates) {
  set_language("en");
  cl::Portal p = portal("t");
  p.name = "Q3 reports & more";
  p.message = "Hi   ";
  // The address has its own "?" and slashes. They must be percent-encoded, because a bare "?" or
  // "&" could be taken as part of the mail link's own query.
  p.url = "https://h/p/x?y";
  // The trailing blanks of the message go, then an empty line (%0A%0A) separates it from the
  // upload line. Blanks are written as %20, not as a plus sign.
  EXPECT_EQ(mailto_link(p),
            "mailto:?subject=Please%20send%20me%20files%3A%20Q3%20reports%20%26%20more"
            "&body=Hi%0A%0AUpload%20here%3A%20https%3A%2F%2Fh%2Fp%2Fx%3Fy");
  // Encoding works on UTF-8 bytes, so this one character becomes the two escapes %C3%84.
  p.name = "\u00C4";
  EXPECT_TRUE(mailto_link(p).find("%C3%84&body=") != std::string::npos);

  // Outer blanks and the slashes at both ends go, inner slashes stay. A lone slash becomes the
  // empty path.
  EXPECT_EQ(normalize_folder_path("  /Requests/Jane/ "), "Requests/Jane");
  EXPECT_EQ(normalize_folder_path("/"), "");

  // The plan name is compared without regard to case or outer blanks; an empty plan has no
  // portals.
  EXPECT_TRUE(plan_has_portals(" Premium "));
  EXPECT_FALSE(plan_has_portals("pro"));
  EXPECT_FALSE(plan_has_portals(""));

  cl::Portal q = portal("q");
  // The expiry moment itself counts as expired: live at 99, no longer at 100.
  q.expires_at = 100;
  EXPECT_FALSE(portal_live(q, 100));
  EXPECT_TRUE(portal_live(q, 99));
  EXPECT_EQ(portal_state_tag(q, 100), "request.expired");
  // From here the states pile up on one portal to show which wins: disabled hides expired, and
  // deleted hides both. The last check uses time 0, when the portal would not be expired.
  q.enabled = false;
  EXPECT_EQ(portal_state_tag(q, 100), "request.disabled");
  q.revoked = true;
  EXPECT_EQ(portal_state_tag(q, 0), "request.deleted");
}

// Without a completion time the creation time takes its place in ordering, which lets a test leave
// it out.
cl::Package package(std::string id, std::int64_t created, std::optional<std::int64_t> completed = std::nullopt,
                    cl::PackageStatus status = cl::PackageStatus::Complete) {
  cl::Package p;
  p.id = std::move(id);
  p.created_at = created;
  p.completed_at = completed;
  p.status = status;
  return p;
}

TEST(RequestPackages, NamesOfPackages) {
  set_language("en");
  cl::Package p = package("a", 1);
  EXPECT_EQ(package_sender(p), "anonymous");
  EXPECT_EQ(package_title(p), "(untitled)");
  // The display name tries the package name, then the sender. With neither it falls back to the
  // untitled text, not to "anonymous".
  EXPECT_EQ(package_display_name(p), "(untitled)");
  // A name of blanks counts as missing, so the sender falls through to the trimmed email.
  p.sender_name = "   ";
  p.sender_email = "  sam@x ";
  EXPECT_EQ(package_sender(p), "sam@x");
  p.sender_name = " Sam ";
  EXPECT_EQ(package_display_name(p), "Sam");
  p.package_name = "  ";
  EXPECT_EQ(package_title(p), "(untitled)");
  p.package_name = " March ";
  // Blanks decide only whether a package name counts as present; a name that does is returned
  // untrimmed, unlike the sender's.
  EXPECT_EQ(package_title(p), " March ");
  EXPECT_EQ(package_display_name(p), " March ");
}

TEST(RequestPackages, MergeOrderAndAnnouncements) {
  RequestPageState s;
  merge_packages(s, {{package("a", 100), package("b", 300), package("c", 50, 500), package("d", 150)}, 900});
  // The first load sets two separate cursors. The announcement limit is the latest package time in
  // the list, here 500 from the completion of "c", while the next poll starts from the server's
  // clock, 900.
  EXPECT_EQ(s.announce_after, 500);
  EXPECT_EQ(s.poll_since, 900);
  ASSERT_EQ(s.packages.size(), 4u);
  EXPECT_EQ(s.packages[0].id, "c");  // completed 500 before created 300
  EXPECT_EQ(s.packages[1].id, "b");

  // Goes through the reducer, so a poll's flag, merge, cursor and announcement are checked
  // together.
  const auto poll = [&](std::vector<cl::Package> ps, std::int64_t now) {
    apply_request_msg(s, rmsg::PackagesPolled{cl::PackagesSince{std::move(ps), now}, false});
  };
  s.poll_busy = true;
  // The limit is strict: "e" completed at 500, equal to the limit, and stays silent; "f" at 501 is
  // announced.
  poll({package("e", 400, 500), package("f", 400, 501)}, 1000);
  EXPECT_FALSE(s.poll_busy);
  EXPECT_EQ(s.poll_since, 1000);
  EXPECT_EQ(s.new_package_ids, std::vector<std::string>{"f"});
  ASSERT_EQ(s.package_notifications.size(), 1u);
  // The same package again: merged once, announced once.
  poll({package("f", 400, 501)}, 1100);
  // The limit is still 500, so the time test alone would let "f" through again; ids already
  // announced have to be remembered.
  EXPECT_EQ(s.new_package_ids.size(), 1u);
  EXPECT_EQ(std::count_if(s.packages.begin(), s.packages.end(), [](auto& p) { return p.id == "f"; }), 1);
  // Uploading with a later time: updated, never announced.
  poll({package("a", 100, 2000, cl::PackageStatus::Uploading)}, 1200);
  EXPECT_EQ(s.new_package_ids.size(), 1u);
  // The record with the same id was replaced and the list sorted again: time 2000 moves "a" from
  // the end to the front.
  EXPECT_EQ(s.packages[0].id, "a");
  // A later full load moves neither cursor.
  apply_request_msg(s, rmsg::PackagesLoaded{cl::PackagesSince{{}, 5000}});
  // Moving this limit to the time of a later load would silence packages completed in between that
  // no poll has announced yet.
  EXPECT_EQ(s.announce_after, 500);
  EXPECT_EQ(s.poll_since, 1200);
  EXPECT_TRUE(s.packages_loaded);

  RequestPageState e;
  merge_packages(e, {{}, 77});
  // An empty first list has no package time to use, so the server's clock, 77, becomes the limit
  // and "x" at 78 counts as new.
  EXPECT_EQ(e.announce_after, 77);
  apply_request_msg(e, rmsg::PackagesPolled{cl::PackagesSince{{package("x", 70, 78)}, 80}, false});
  EXPECT_EQ(e.new_package_ids, std::vector<std::string>{"x"});
  // A failed poll changes nothing but its flag; a rejected sign-in shows no text.
  e.poll_busy = true;
  apply_request_msg(e, rmsg::PackagesPolled{unexpected(CloudClientError::other("network: refused")), false});
  EXPECT_FALSE(e.poll_busy);
  EXPECT_FALSE(e.error);
  apply_request_msg(e, rmsg::PackagesPolled{unexpected(CloudClientError::not_signed_in("gone")), false});
  EXPECT_TRUE(e.session_rejected);
  EXPECT_FALSE(e.error);
}

TEST(RequestReducer, LoadsChangesAndPicker) {
  set_language("en");
  RequestPageState s;
  s.portals = {portal("old")};
  s.portals_loading = true;
  // Results are queued on the channel and take effect when drained, so nothing in the state has
  // changed yet at this point.
  s.channel->send(rmsg::PortalsLoaded{unexpected(CloudClientError::not_signed_in("expired"))});
  s.channel->send(rmsg::PortalsLoaded{unexpected(CloudClientError::other("bad response: no portals"))});
  s.channel->send(rmsg::StatusLoaded{cl::CloudStatus{}});
  drain_request_results(s);  // all three, in order
  EXPECT_FALSE(s.portals_loading);
  // A failed load keeps the portals already shown.
  EXPECT_EQ(s.portals.size(), 1u);
  EXPECT_EQ(s.error, "bad response: no portals");
  EXPECT_FALSE(s.session_rejected);  // cleared by the status
  EXPECT_TRUE(s.status);

  // A failed create keeps the editor; a success closes it with the link.
  s.editor = form("n");
  s.editor.saving = true;
  s.action_busy = true;
  CloudClientError quota{CloudClientError::Kind::Quota, "", 10, 5};
  apply_request_msg(s, rmsg::Created{unexpected(quota)});
  EXPECT_TRUE(s.editor.open());
  EXPECT_FALSE(s.editor.saving);
  // A prefix test, since the rest of the message depends on how the two sizes are formatted.
  EXPECT_EQ(s.editor.error->rfind("storage quota exceeded (", 0), 0u);
  EXPECT_EQ(s.editor.name, "n");
  // Set so that the check below can show that a successful create marks the list as stale.
  s.portals_loaded = true;
  apply_request_msg(s, rmsg::Created{cl::PortalCreated{"t2", "http://h/p/t2"}});
  EXPECT_FALSE(s.editor.open());
  EXPECT_EQ(s.notice, "Portal created: http://h/p/t2");
  // The success also clears the page error left by the failed portal load above.
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.portals_loaded);
  // Without an editor a failed change goes to the page, not-signed-in included.
  apply_request_msg(s, rmsg::PortalChanged{unexpected(CloudClientError::not_signed_in("no token"))});
  // A change the user asked for must report its failure, so a missing sign-in is shown as text
  // here, where a load would set session_rejected and show none.
  EXPECT_EQ(s.error, "not signed in: no token");
  EXPECT_FALSE(s.session_rejected);

  // Package deletion kept: the path, also when a translation lacks it.
  apply_request_msg(s, rmsg::PackageDeleted{PackageDeleteOutcome{"Requests/A"}});
  EXPECT_NE(s.warning->shown().find("\u201CRequests/A\u201D"), std::string::npos);
  EXPECT_FALSE(s.notice);
  // An outcome without a path means nothing was kept. Notice and warning replace each other, so
  // the earlier warning goes.
  apply_request_msg(s, rmsg::PackageDeleted{PackageDeleteOutcome{}});
  EXPECT_EQ(s.notice, "Package deleted.");
  EXPECT_FALSE(s.warning);

  // Listings of a folder the picker has left are dropped.
  s.picker = RequestFolderPicker{"B", {}, std::nullopt, true};
  std::vector<cl::Entry> entries(2);
  entries[0].name = "sub";
  entries[0].is_dir = true;
  entries[1].name = "f.txt";
  // The answer names the folder it belongs to. "A" is not the open folder "B", so the picker goes
  // on waiting for its own listing.
  apply_request_msg(s, rmsg::FolderListed{"A", entries});
  EXPECT_TRUE(s.picker->loading);
  apply_request_msg(s, rmsg::FolderListed{"B", entries});
  EXPECT_FALSE(s.picker->loading);
  // Files are filtered out; the picker offers folders only.
  EXPECT_EQ(s.picker->folders, std::vector<std::string>{"sub"});
  // The picker has its own error line, so this failure touches neither the page error nor the
  // session flag.
  apply_request_msg(s, rmsg::FolderListed{"B", unexpected(CloudClientError::not_signed_in("x"))});
  EXPECT_EQ(s.picker->error, "not signed in: x");
  EXPECT_FALSE(s.session_rejected);
}

// A load's failure lands after a list that was sent later has loaded (the
// hub kept the first request waiting while it was silent): it is not shown,
// nor a rejected sign-in of it. A failure of a load sent after the latest
// list shows; the status is no list.
TEST(RequestReducer, AFailureOlderThanTheLatestListThatLoadedIsNotShown) {
  set_language("en");
  enum class Kind { Status, Portals, Packages, Poll };
  struct Step {
    Kind kind;
    // Numbers the requests in the order they left, while the steps run in the order the answers
    // arrive. With portals sent as 2 loaded first, a status failure sent as 1 is older and stays
    // hidden; with the numbers swapped it shows.
    std::uint64_t sent;
    bool ok;
    bool rejected = false;  // the failure is a rejected sign-in
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool error, session_rejected;
  } cases[] = {
      {"status sent before the portals", {{Kind::Portals, 2, true}, {Kind::Status, 1, false}}, false, false},
      {"portals sent before the packages", {{Kind::Packages, 3, true}, {Kind::Portals, 1, false}}, false, false},
      {"packages sent before a poll", {{Kind::Poll, 4, true}, {Kind::Packages, 2, false}}, false, false},
      {"rejected before the portals", {{Kind::Portals, 2, true}, {Kind::Status, 1, false, true}}, false, false},
      {"poll rejected before the portals", {{Kind::Portals, 2, true}, {Kind::Poll, 1, false, true}}, false, false},
      {"status sent after the portals", {{Kind::Portals, 1, true}, {Kind::Status, 2, false}}, true, false},
      {"rejected after the portals", {{Kind::Portals, 1, true}, {Kind::Portals, 2, false, true}}, false, true},
      {"portals before a status that loaded", {{Kind::Status, 3, true}, {Kind::Portals, 2, false}}, true, false},
  };
  const CloudClientError stalled = CloudClientError::other("network: Operation too slow");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestPageState s;
    for (const auto& st : c.steps) {
      const CloudClientError e = st.rejected ? CloudClientError::not_signed_in("expired") : stalled;
      switch (st.kind) {
        case Kind::Status:
          // The explicit result type is needed because the two branches of the conditional have no
          // common type otherwise.
          apply_request_msg(s, rmsg::StatusLoaded{st.ok ? cl::CloudResult<cl::CloudStatus>(cl::CloudStatus{})
                                                        : unexpected(e),
                                                  st.sent});
          break;
        case Kind::Portals:
          apply_request_msg(s, rmsg::PortalsLoaded{st.ok ? cl::CloudResult<std::vector<cl::Portal>>({portal("a")})
                                                         : unexpected(e),
                                                   st.sent});
          break;
        case Kind::Packages:
          apply_request_msg(s, rmsg::PackagesLoaded{st.ok ? cl::CloudResult<cl::PackagesSince>(cl::PackagesSince{{}, 9})
                                                          : unexpected(e),
                                                    st.sent});
          break;
        case Kind::Poll:
          apply_request_msg(s, rmsg::PackagesPolled{st.ok ? cl::CloudResult<cl::PackagesSince>(cl::PackagesSince{{}, 9})
                                                          : unexpected(e),
                                                    false, st.sent});
          break;
      }
    }
    EXPECT_EQ(s.error.has_value(), c.error) << (s.error ? s.error->shown() : "");
    if (c.error) EXPECT_EQ(s.error, "network: Operation too slow");
    EXPECT_EQ(s.session_rejected, c.session_rejected);
    EXPECT_FALSE(s.status_loading || s.portals_loading || s.packages_loading || s.poll_busy);
  }
}

TEST(RequestReducer, BackgroundSchedule) {
  using namespace std::chrono_literals;
  RequestPageState s;
  // Times are passed in as offsets from one start, so the test covers many minutes without
  // waiting.
  const ReqTime t0 = ReqClock::now();
  // Never loaded: a portal load at once, then every 600 s; not while away with an error.
  EXPECT_EQ(background_step(s, false, t0), BackgroundStep::LoadPortals);
  EXPECT_EQ(background_step(s, false, t0 + 599s), BackgroundStep::Nothing);
  s.error = "x";
  // The load is due but held back, and holding it back must not use up the slot: the next call, at
  // the same instant, starts it.
  EXPECT_EQ(background_step(s, true, t0 + 600s), BackgroundStep::Nothing);
  EXPECT_EQ(background_step(s, false, t0 + 600s), BackgroundStep::LoadPortals);
  // A live portal: packages every 30 s here, 120 s away; one poll at a time.
  s.portals = {portal("a")};
  s.portals_loaded = true;
  const ReqTime t1 = t0 + 600s;
  EXPECT_EQ(background_step(s, false, t1 + 29s), BackgroundStep::Nothing);
  // The interval runs from the last background step of either sort, here the portal load at t1.
  // That is why 29 seconds is too early and 30 is enough.
  EXPECT_EQ(background_step(s, false, t1 + 30s), BackgroundStep::PollPackages);
  EXPECT_EQ(background_step(s, true, t1 + 90s), BackgroundStep::Nothing);
  // Away, 120 seconds count from the poll at t1 + 30. The error is still set, so it holds back
  // portal loads but not package polls.
  EXPECT_EQ(background_step(s, true, t1 + 150s), BackgroundStep::PollPackages);
  s.poll_busy = true;
  // 250 seconds after the last poll one would be due, but the running one blocks it.
  EXPECT_EQ(background_step(s, false, t1 + 400s), BackgroundStep::Nothing);
  s.poll_busy = false;
  // Every portal removed: portals again every 600 s, no package polls.
  s.portals[0].revoked = true;
  EXPECT_EQ(background_step(s, false, t1 + 400s), BackgroundStep::Nothing);
  // 600 seconds after the poll at t1 + 150, again counted from the last step of either sort.
  EXPECT_EQ(background_step(s, false, t1 + 750s), BackgroundStep::LoadPortals);
}

TEST(RequestPackages, RecentCompleteForActivity) {
  std::vector<cl::Package> ps;
  for (int i = 0; i < 7; ++i) ps.push_back(package(std::to_string(i), 100 - i, 100 - i));
  // The upload sits second and has the latest time, so it would be among the five if it were not
  // skipped. It takes no place either: ids 0 to 4 still fill the list in their given order.
  ps.insert(ps.begin() + 1, package("u", 200, std::nullopt, cl::PackageStatus::Uploading));
  const auto recent = recent_complete_packages(ps, 5);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0].id, "0");
  EXPECT_EQ(recent[4].id, "4");
}

// Another account: its portals, packages, cursors and lines go, and an answer
// still on its way is dropped; the next page frame loads afresh.
TEST(RequestPackages, AnotherAccountLeavesNothingOfTheFirst) {
  RequestPageState s;
  merge_packages(s, {{package("a", 100), package("b", 300, 400)}, 900});
  s.portals.resize(1);
  s.portals_loaded = s.packages_loaded = true;
  s.status = cl::CloudStatus{};
  s.error = "network: refused";
  s.notice = "Portal deleted.";
  s.new_package_ids = {"b"};
  // Even a zero time makes this optional hold a value, so the check below can see it cleared.
  s.last_refresh = ReqTime{};
  // A second owner of the channel, standing for a request still running for the first account; it
  // keeps the channel alive after the reset.
  const auto old_channel = s.channel;

  reset_requests_account(s);
  old_channel->send(rmsg::PackagesLoaded{cl::PackagesSince{{package("c", 100)}, 1000}});
  // Reads the channel the state holds now. Had the reset kept the old one, package "c" would turn
  // up under the other account.
  drain_request_results(s);
  EXPECT_TRUE(s.packages.empty() && s.portals.empty() && s.new_package_ids.empty() && s.seen_package_ids.empty());
  EXPECT_FALSE(s.portals_loaded || s.packages_loaded || s.status || s.error || s.notice || s.last_refresh);
  // With both cursors unset, the new account's first load sets them afresh, as in the merge test.
  EXPECT_FALSE(s.poll_since || s.announce_after);
}

}  // namespace
}  // namespace zorva::gui
