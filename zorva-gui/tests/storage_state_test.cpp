// The Storages page's pure parts and reducers: names, keys, the search and
// order of a listing, the progress texts, the form mapping and validation,
// the intake of task results by generation, and the actions that need no
// task to finish.
#include "format/format.hpp"
#include "i18n/net_failure_text.hpp"
#include "storage/storage_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using Kind = StorageActionKind;

// Makes a listing row whose key lies under "base/". The key has to be built before the name is
// moved out of the parameter. The rename test relies on this prefix: it expects new keys under
// "base/" although the page's own prefix is empty.
StorageEntry entry(std::string name, std::uint64_t size = 0, bool dir = false) {
  StorageEntry e;
  e.key = "base/" + name;
  e.name = std::move(name);
  e.size = size;
  e.is_dir = dir;
  return e;
}

// A local-mount profile needs neither an access key nor a secret, so the tests can use it without
// credentials. The id is what selections and results are matched by.
s3::Profile profile(std::string id, std::string name = "P") {
  s3::Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.provider_id = "local-mount";
  p.bucket = "/tmp/x";
  return p;
}

// A page connected to integration "a" (generation 7), as the intake leaves
// it after a successful connect.
StoragePage connected_page() {
  // "a" has index 0 and "b" index 1, which is what the actions with an index refer to. The prefix
  // stays empty, so a listing result must carry "" as its folder to count as this page's.
  StoragePage p;
  p.integrations = {profile("a", "Alpha"), profile("b", "Beta")};
  p.selected_id = "a";
  p.connected_id = "a";
  p.connection = s3::StorageBackend{};
  p.conn_generation = 7;
  return p;
}

// The number goes before the last extension, and at the end when the name is a folder, starts with
// its dot or ends in one. The function does not ask whether the wanted name itself is free:
// "a.txt" in an empty listing still becomes "a (1).txt", so it suits a caller that has already
// found a conflict.
TEST(StorageNames, NumberedNamesFollowTheKeepBothScheme) {
  struct Case {
    std::string name;
    bool folder;
    std::vector<std::string> listed;
    std::string want;
  };
  const Case cases[] = {
      {"report.pdf", false, {"x"}, "report (1).pdf"},
      {"archive.tar.gz", false, {"x"}, "archive.tar (1).gz"},
      {".env", false, {"x"}, ".env (1)"},
      {"notes.", false, {"x"}, "notes. (1)"},
      {"Photos", true, {"Photos"}, "Photos (1)"},
      {"photo.jpg", false, {"photo.jpg", "photo (1).jpg"}, "photo (2).jpg"},
      {"a.txt", false, {}, "a (1).txt"},
  };
  for (const auto& c : cases) {
    std::vector<StorageEntry> listed;
    for (const auto& n : c.listed) listed.push_back(entry(n));
    EXPECT_EQ(numbered_remote_name(c.name, c.folder, listed), c.want) << c.name;
  }
  // With the plain name and the numbers 1 to 9999 taken, the search gives up and appends "(copy)"
  // after the extension. The list is filled through name_with_suffix so that it holds the same
  // names the search tries.
  std::vector<StorageEntry> all{entry("photo.jpg")};
  for (unsigned n = 1; n <= 9999; ++n) all.push_back(entry(name_with_suffix("photo.jpg", false, n)));
  EXPECT_EQ(numbered_remote_name("photo.jpg", false, all), "photo.jpg (copy)");
}

TEST(StorageNames, NumberedLocalTargetSkipsWhatExists) {
  // The process id keeps test runs at the same time out of each other's folder, and the removal
  // below clears what an earlier run with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("gstor_local_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "photos");
  // The temporary stream closes at the end of its statement, so both files are on disk before the
  // search looks. With the plain name and "(1)" present, "(2)" is the first free one.
  std::ofstream(dir / "report.pdf") << "x";
  std::ofstream(dir / "report (1).pdf") << "x";
  EXPECT_EQ(numbered_local_target((dir / "report.pdf").string(), false), (dir / "report (2).pdf").string());
  EXPECT_EQ(numbered_local_target((dir / "photos").string(), true), (dir / "photos (1)").string());
  fs::remove_all(dir);
}

// Moving up or opening a folder gives a prefix without a slash at its end, whether the old one had
// it or not: "a/b/" goes up to "a" and opens "x" as "a/b/x". Going up from the root stays at the
// root.
TEST(StorageNames, FolderMovesAndKeys) {
  struct Case {
    std::string prefix, up, open_x;
  };
  const Case cases[] = {{"a/b/c", "a/b", "a/b/c/x"}, {"a", "", "a/x"}, {"", "", "x"}, {"a/b/", "a", "a/b/x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(prefix_after_up(c.prefix), c.up) << c.prefix;
    EXPECT_EQ(prefix_after_open(c.prefix, "x"), c.open_x) << c.prefix;
  }
  // An empty prefix must add no slash, because "/n" and "n" are different object keys. A prefix
  // that already ends in one gets no second.
  EXPECT_EQ(join_key_prefix("", "n"), "n");
  EXPECT_EQ(join_key_prefix("a/b/", "n"), "a/b/n");
}

// An established connection decides first; an attempt under way counts when nothing is connected.
// So with "a" selected, connected "a" and connecting "b" does not leave, while connected "b" and
// connecting "a" does.
TEST(StorageActions, SelectingAnotherIntegrationLeavesItsConnection) {
  using O = std::optional<std::string>;
  const struct {
    O connected, connecting;
    bool leaves;
  } cases[] = {
      {{}, {}, false},        {"a", {}, false},       {"b", {}, true},
      {{}, "a", false},       {{}, "b", true},        {"a", "b", false},
      {"b", "a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selection_leaves_connection(c.connected, c.connecting, "a"), c.leaves)
        << c.connected.value_or("-") << " " << c.connecting.value_or("-");
}

// The text is judged without its outer blanks, so " .. " is refused like "..", and " x " passes.
// Dots are refused when they are the whole name; "..a" is an ordinary one. The result is the
// message to show, or nothing when the name is accepted.
TEST(StorageNames, ObjectNameCheck) {
  const std::string empty = "Enter a name.";
  const std::string chars = "Use a single name without \u201c/\u201d or \u201c\\\u201d.";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", empty},       {"   ", empty},        {".", chars},          {"..", chars},          {" .. ", chars},
      {"a/b", chars},    {"a\\b", chars},       {"/", chars},          {"a.b", std::nullopt},  {"..a", std::nullopt},
      {"my folder", std::nullopt}, {" x ", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(check_object_name(text), want) << '"' << text << '"';
}

TEST(StorageListing, SearchAndOrderKeepFoldersFirst) {
  StoragePage p;
  p.entries = {entry("b.txt", 30), entry("Zeta", 0, true), entry("a.txt", 30), entry("c.bin", 5),
               entry("alpha", 0, true)};
  const auto names = [&] {
    std::vector<std::string> out;
    // The number after the # is the row's index in p.entries, not its place on the screen. Actions
    // such as StartRename take that index, so sorting or searching must hand it on unchanged.
    for (const auto& [i, e] : visible_entries(p)) out.push_back(e.name + "#" + std::to_string(i));
    return out;
  };
  // Names compare without regard to case: by bytes "Zeta" would come before "alpha".
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha#4", "Zeta#1", "a.txt#2", "b.txt#0", "c.bin#3"}));
  // The direction turns the order inside the two groups, folders and files, but does not move the
  // folders below the files.
  p.sort_ascending = false;
  EXPECT_EQ(names(), (std::vector<std::string>{"Zeta#1", "alpha#4", "c.bin#3", "b.txt#0", "a.txt#2"}));
  // The direction is still descending from the step above. Both folders have size 0, so they too
  // fall back to the reversed name order.
  p.sort_key = 1;  // size, largest first; equal sizes by name (reversed too)
  EXPECT_EQ(names(), (std::vector<std::string>{"Zeta#1", "alpha#4", "b.txt#0", "a.txt#2", "c.bin#3"}));
  // The search text is trimmed and matched without regard to case. Folders get no exemption:
  // neither name contains "txt", so both disappear. The indices still point into the full listing.
  p.search_text = "  TXT ";
  EXPECT_EQ(names(), (std::vector<std::string>{"b.txt#0", "a.txt#2"}));
}

TEST(StorageProgress, RatesAndTimesLeft) {
  struct Case {
    double secs;
    const char* want;
  };
  // Hours appear from 3600 seconds on. A negative time is shown as zero, and a time that is
  // infinite or not a number becomes a dash, so progress_view may return infinity for "not known".
  const Case cases[] = {{3599, "59:59"}, {3600, "1:00:00"}, {65, "1:05"}, {-3, "0:00"},
                        {std::numeric_limits<double>::infinity(), "\u2014"}, {std::nan(""), "\u2014"}};
  for (const auto& c : cases) EXPECT_EQ(format_eta(c.secs), c.want) << c.secs;

  // The arguments are the bytes done, the total and the seconds elapsed. A total of zero must give
  // the fraction 0, not the result of dividing by zero.
  ProgressView zero = progress_view(0, 0, 2);
  EXPECT_EQ(zero.fraction, 0.f);
  EXPECT_TRUE(std::isinf(zero.eta));
  // More bytes than the total, as when an object grew, hold the bar at full. No time left is given
  // although the rate, 20 bytes in 2 seconds, is known.
  ProgressView over = progress_view(20, 10, 2);
  EXPECT_EQ(over.fraction, 1.f);
  EXPECT_TRUE(std::isinf(over.eta));
  // One byte in one second is still too slow for an estimate: the rate has to be above 1 B/s, or
  // the 99 bytes left would read as 99 seconds.
  EXPECT_TRUE(std::isinf(progress_view(1, 100, 1).eta));  // exactly 1 B/s
  // 50 bytes in 10 seconds make 5 B/s, so the other 50 need 10 seconds more.
  ProgressView half = progress_view(50, 100, 10);
  EXPECT_FLOAT_EQ(half.fraction, 0.5f);
  EXPECT_DOUBLE_EQ(half.eta, 10);
}

TEST(StorageForm, MappingAndValidation) {
  IntegrationForm f = new_form();
  EXPECT_EQ(f.provider_id, "amazon-s3");
  EXPECT_TRUE(f.focus_name);
  // 2 is the state before a test has given a result; a failed test sets 0, as the form results
  // test below shows.
  EXPECT_EQ(f.test_state, 2);
  f.name = " Box ";
  f.provider_id = "google-drive";
  f.prefix = " /photos/2024/ ";
  // The same form is mapped twice to show that a new integration gets a fresh id per call. A
  // caller that needs the id again must keep the profile and not map the form a second time.
  s3::Profile a = form_to_profile(f);
  s3::Profile b = form_to_profile(f);
  // The Drive editor has no bucket to fill in, so the mapping supplies this fixed text. The prefix
  // loses its outer blanks and slashes.
  EXPECT_EQ(a.bucket, "Google Drive");
  EXPECT_EQ(a.prefix, "photos/2024");
  EXPECT_EQ(a.name, "Box");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.rfind("s3-", 0), 0u);

  // The secret does not come back into the form. An empty secret field together with an edit_id
  // therefore does not count as missing, which the validation cases below rely on.
  const IntegrationForm back = profile_to_form(profile("p1"));
  EXPECT_EQ(back.edit_id, "p1");
  EXPECT_TRUE(back.secret.empty());
  EXPECT_FALSE(back.secret_edited);

  struct Case {
    std::function<void(IntegrationForm&)> edit;
    std::optional<std::string> want;
  };
  // The starting form is a valid amazon-s3 one without region or endpoint, as the first case
  // confirms. A case then changes what it is about, so the expected message can have one cause.
  const auto s3form = [] {
    IntegrationForm g = new_form();
    g.name = "n";
    g.bucket = "b";
    g.access_key = "k";
    g.secret = "s";
    g.secret_edited = true;
    return g;
  };
  const Case cases[] = {
      {[](IntegrationForm&) {}, std::nullopt},
      {[](IntegrationForm& g) { g.name = "  "; }, "Give the integration a name."},
      {[](IntegrationForm& g) { g.provider_id = "nope"; }, "Pick a provider."},
      {[](IntegrationForm& g) { g.bucket = " "; }, "A bucket name is required."},
      {[](IntegrationForm& g) { g.provider_id = "minio"; }, "This provider needs an endpoint URL."},
      {[](IntegrationForm& g) { g.endpoint = "http://127.0.0.1:9"; },
       "Enable \u201cAllow http://\u201d to use an unencrypted endpoint."},
      {[](IntegrationForm& g) { g.endpoint = "HTTP://127.0.0.1:9"; }, std::nullopt},
      {[](IntegrationForm& g) { g.access_key = ""; }, "An access key is required for this provider."},
      {[](IntegrationForm& g) { g.secret = ""; }, "A secret or credential is required for this provider."},
      {[](IntegrationForm& g) {
         // The case above has the same empty secret and is refused. The edit_id makes the
         // difference: it marks a saved integration being edited.
         g.secret = "";
         g.edit_id = "x";
       },
       std::nullopt},
      {[](IntegrationForm& g) {
         // For a local mount the bucket is the folder's path, and neither key nor secret is asked
         // for.
         g.provider_id = "local-mount";
         g.bucket = "/srv/b";
         g.secret = "";
         g.access_key = "";
       },
       std::nullopt},
      {[](IntegrationForm& g) {
         // A relative path is refused, because what it names would depend on the directory the
         // program was started in.
         g.provider_id = "local-mount";
         g.bucket = "nas/b";
       },
       "Give the folder as a whole path, for example /mnt/nas/share."},
      {[](IntegrationForm& g) { g.provider_id = "wasabi"; }, "Enter the region: this provider's endpoint needs it."},
      {[](IntegrationForm& g) {
         // The blanks around the region do not count against it, and no endpoint has to be typed
         // when the region is there.
         g.provider_id = "wasabi";
         g.region = " eu-central-1 ";
       },
       std::nullopt},
      {[](IntegrationForm& g) {
         // Two dots in a row leave an empty host label where the region belongs. The region field
         // being filled does not make up for it: the endpoint is judged as it stands.
         g.provider_id = "wasabi";
         g.endpoint = "https://s3..wasabisys.com";
         g.region = "eu-central-1";
       },
       "The endpoint is incomplete: enter the region or the whole endpoint URL."},
      {[](IntegrationForm& g) { g.provider_id = "google-drive"; }, std::nullopt},  // a token was signed in
      {[](IntegrationForm& g) {
         // The check goes by secret_edited, not by the text: the secret "s" is still in the form,
         // yet without a sign-in the form is refused.
         g.provider_id = "google-drive";
         g.secret_edited = false;
       },
       "Sign in with Google to create this integration."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    IntegrationForm g = s3form();
    cases[i].edit(g);
    EXPECT_EQ(validate_integration(g), cases[i].want) << "case " << i;
  }
}

// A regional provider's template stands in the endpoint field and takes the
// region as it is typed, for a new integration and for a saved one whose
// endpoint is that template's; an endpoint the user typed stays.
TEST(StorageForm, TheTemplateEndpointFollowsTheRegion) {
  StoragePage p;
  p.form = new_form();
  p.form->provider_id = "wasabi";
  execute_action(p, {Kind::ProviderChanged});
  // A reference into the page's form, so what execute_action writes below is seen through f
  // without fetching it again.
  IntegrationForm& f = *p.form;
  // The region is still empty, so the placeholder stays visible in the field.
  EXPECT_EQ(f.endpoint, "https://s3.{region}.wasabisys.com");
  f.region = "eu-central-1";
  region_changed(f);
  EXPECT_EQ(f.endpoint, "https://s3.eu-central-1.wasabisys.com");
  // The placeholder is gone by now, so the endpoint has to be recognised as the template filled
  // with a region. Replacing "{region}" alone would leave the first region standing.
  f.region = "ap-northeast-1";
  region_changed(f);
  EXPECT_EQ(f.endpoint, "https://s3.ap-northeast-1.wasabisys.com");
  // A change of provider keeps the region and fills it into the new template at once.
  f.provider_id = "digitalocean-spaces";
  execute_action(p, {Kind::ProviderChanged});
  EXPECT_EQ(f.endpoint, "https://ap-northeast-1.digitaloceanspaces.com");
  f.endpoint = "https://files.example.test";
  f.region = "fra1";
  region_changed(f);
  EXPECT_EQ(f.endpoint, "https://files.example.test");

  s3::Profile saved = profile("w");
  saved.provider_id = "wasabi";
  saved.region = "eu-central-1";
  saved.endpoint = "https://s3.eu-central-1.wasabisys.com";
  // The form comes from a saved profile and has seen no ProviderChanged. The endpoint must still
  // be known as the template's, although the region field already holds the new value when
  // region_changed runs.
  IntegrationForm edit = profile_to_form(saved);
  edit.region = "us-west-1";
  region_changed(edit);
  EXPECT_EQ(edit.endpoint, "https://s3.us-west-1.wasabisys.com");
  // A blank region counts as none: the placeholder stays, where filling in the blank would make a
  // broken host name.
  EXPECT_EQ(gui::endpoint_for_region(*s3::provider_by_id("wasabi"), " "), "https://s3.{region}.wasabisys.com");
}

// Which results still belong to the page: connected to "a" (generation 7)
// with "a" selected, in folder "x/", an editor of form generation 3 open.
TEST(StorageIntake, AResultBelongsToThePageByItsKeys) {
  StoragePage p = connected_page();
  p.prefix = "x/";
  p.form = new_form();
  p.form_generation = 3;
  using Entries = std::vector<StorageEntry>;
  using Account = std::pair<std::string, std::string>;
  // Results of a connection need the generation and the integration's id to match, and a listing
  // its folder as well. Editor results go by the form generation. A finished transfer, a created
  // bucket and a picked path count whatever is connected, since such work outlasts the connection
  // it began in.
  const std::pair<StorageResult, bool> cases[] = {
      {Connected{7, "a", s3::StorageBackend{}}, true},
      {Connected{6, "a", s3::StorageBackend{}}, false},
      {Connected{7, "b", s3::StorageBackend{}}, false},
      {Listed{7, "a", "x/", Entries{}}, true},
      {Listed{7, "a", "", Entries{}}, false},
      {Listed{6, "a", "x/", Entries{}}, false},
      {Listed{7, "b", "x/", Entries{}}, false},
      {DestinationChecked{7, "a", {}, false}, true},
      {DestinationChecked{7, "b", {}, false}, false},
      {SpeedTested{7, "a", SpeedTestResult{}}, true},
      {SpeedTested{8, "a", SpeedTestResult{}}, false},
      {ObjectOpDone{7, "a", false, ""}, true},
      {ObjectOpDone{7, "b", false, ""}, false},
      {AutoTuned{7, "a", Unexpected<std::string>{"x"}}, true},
      {AutoTuned{6, "a", Unexpected<std::string>{"x"}}, false},
      {Tested{3, std::nullopt}, true},
      {Tested{2, std::nullopt}, false},
      {DriveSignedIn{3, Account{}}, true},
      {DriveSignedIn{4, Account{}}, false},
      {DriveAsking{3, "https://oauth2.test/token"}, true},
      {DriveAsking{4, "https://oauth2.test/token"}, false},
      {TransferDone{1, "b", false, ""}, true},
      {BucketCreated{"b", std::nullopt}, true},
      {Picked{}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(result_is_current(p, cases[i].first), cases[i].second) << "case " << i;
  // Without an editor no form result belongs; without a connection no
  // connection's result does.
  p.form.reset();
  EXPECT_FALSE(result_is_current(p, Tested{3, std::nullopt}));
  EXPECT_FALSE(result_is_current(p, DriveSignedIn{3, Account{}}));
  p.connected_id.reset();
  EXPECT_FALSE(result_is_current(p, ObjectOpDone{7, "a", false, ""}));
  // A connect result cannot ask for a connected id, because applying it is what sets one. It is
  // held against the selection and the generation instead.
  EXPECT_TRUE(result_is_current(p, Connected{7, "a", s3::StorageBackend{}}));
}

TEST(StorageIntake, ResultsOfAnOlderGenerationOrIntegrationAreDropped) {
  StoragePage p = connected_page();
  // The three flags stand for newer tasks still running. A stale result must leave them set, or
  // the page would show the newer work as finished.
  p.listing = true;
  p.object_op_running = true;
  p.speedtest_running = true;
  apply_result(p, Listed{6, "a", "", std::vector<StorageEntry>{entry("old")}});
  apply_result(p, Listed{7, "b", "", std::vector<StorageEntry>{entry("other")}});
  apply_result(p, Listed{7, "a", "elsewhere", std::vector<StorageEntry>{entry("moved")}});
  apply_result(p, ObjectOpDone{6, "a", false, "Deleted x"});
  apply_result(p, SpeedTested{6, "a", SpeedTestResult{1, 2, 3}});
  EXPECT_TRUE(p.entries.empty());
  EXPECT_TRUE(p.listing && p.object_op_running && p.speedtest_running);
  EXPECT_FALSE(p.notice);

  apply_result(p, Listed{7, "a", "", std::vector<StorageEntry>{entry("new")}});
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_FALSE(p.listing);
  // The missing bucket is recognised from the plain error text here, which carries no code. The
  // result is applied by its keys even though the page no longer waits for a listing.
  apply_result(p, Listed{7, "a", "", Unexpected<std::string>{"s3 LIST: 404 NoSuchBucket"}});
  EXPECT_EQ(p.entries.size(), 1u) << "a failed listing keeps the rows";
  EXPECT_EQ(p.missing_bucket_id, "a");
  EXPECT_EQ(p.error, "s3 LIST: 404 NoSuchBucket");

  // A listing that failed in the network: the error line is put into words
  // when drawn, in the language of the moment, without the network's English.
  const Error refused("s3 LIST : Failed to connect", core::net_failure_code(core::NetFailure::CannotConnect));
  apply_result(p, Listed{7, "a", "", Unexpected<LocalText>{net_failure_text(refused, "store:9000")}});
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->shown(), "Cannot connect to store:9000");
  // The same stored error gives the other language without a new result, so it must be kept as a
  // LocalText and not turned into a string on arrival.
  set_language("ru");
  EXPECT_EQ(p.error->shown(), "Не удаётся подключиться к store:9000");
  // The language is shared by the whole process. Later checks compare English texts, so it has to
  // be set back.
  set_language("en");

  // A store's refusal of a known kind: in the language of the moment, its
  // own words after it; a missing bucket is still offered for creation.
  const Error wrong_keys("s3 LIST : 403 InvalidAccessKeyId: unknown key",
                         core::server_refusal_code(core::ServerRefusal::WrongKeys));
  apply_result(p, Listed{7, "a", "", Unexpected<LocalText>{net_failure_text(wrong_keys, "store:9000")}});
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->shown(),
            "store:9000 refused the access key and secret key: check both (s3 LIST : 403 InvalidAccessKeyId: unknown key)");
  set_language("de");
  EXPECT_EQ(p.error->shown(), "store:9000 hat den Zugriffsschlüssel und den geheimen Schlüssel abgelehnt: prüfen Sie "
                              "beide (s3 LIST : 403 InvalidAccessKeyId: unknown key)");
  set_language("en");
  // Cleared so that the check below proves the coded refusal sets it; the plain text failure above
  // left the same id behind.
  p.missing_bucket_id.reset();
  const Error no_bucket("s3 LIST : 404 NoSuchBucket: The specified bucket does not exist",
                        core::server_refusal_code(core::ServerRefusal::NoSuchBucket));
  apply_result(p, Listed{7, "a", "", Unexpected<LocalText>{net_failure_text(no_bucket, "store:9000")}});
  EXPECT_EQ(p.error->shown(),
            "store:9000 has no bucket or container of that name (s3 LIST : 404 NoSuchBucket: The specified bucket does not exist)");
  EXPECT_EQ(p.missing_bucket_id, "a");
}

// A new error takes the place of an older notice, so the page never shows
// "Connected." next to the failure that came after it; a refused folder
// name is such an error, and the row keeps what was typed.
TEST(StorageIntake, AnErrorReplacesTheNoticeBeforeIt) {
  StoragePage p = connected_page();
  p.notice = "Connected.";
  execute_action(p, {Kind::StartNewFolder});
  p.new_folder_text = "a/b";
  execute_action(p, {Kind::ConfirmNewFolder});
  EXPECT_EQ(p.error, "Use a single name without \u201C/\u201D or \u201C\\\u201D.");
  EXPECT_FALSE(p.notice);
  EXPECT_TRUE(p.new_folder_open);
  EXPECT_EQ(p.new_folder_text, "a/b");
  EXPECT_TRUE(p.new_folder_focus) << "the field takes the keyboard back for the corrected name";
  p.notice = "Uploaded a.txt";
  // The flag after the id says that the operation failed and decides where the text goes: to the
  // error line when true, to the notice when false.
  apply_result(p, ObjectOpDone{7, "a", true, "s3 PUT: 403 AccessDenied"});
  EXPECT_EQ(p.error, "s3 PUT: 403 AccessDenied");
  EXPECT_FALSE(p.notice);
  // A success afterwards shows its notice and clears the error.
  apply_result(p, ObjectOpDone{7, "a", false, "Created folder c"});
  EXPECT_EQ(p.notice, "Created folder c");
  EXPECT_FALSE(p.error);
}

// A disconnect takes the notice of the connection with it: the line no
// longer says "Connected." beside "Not connected". What went wrong before
// stays said.
TEST(StorageIntake, ADisconnectTakesTheConnectionsNotice) {
  // Selecting "b", index 1, ends the connection to "a" just as a disconnect does.
  for (const Kind leave : {Kind::Disconnect, Kind::SelectIntegration}) {
    StoragePage p = connected_page();
    p.notice = "Connected.";
    p.error = "s3 LIST: 500 busy";
    if (leave == Kind::Disconnect)
      execute_action(p, {Kind::Disconnect});
    else
      execute_action(p, {Kind::SelectIntegration, 1});
    EXPECT_FALSE(p.notice);
    EXPECT_FALSE(p.connected_id);
    // The kept error is required of a disconnect alone; the test leaves open what a new selection
    // does with it.
    if (leave == Kind::Disconnect) {
      EXPECT_EQ(p.error, "s3 LIST: 500 busy");
    }
  }
}

TEST(StorageIntake, ConnectForAnotherSelectionIsDroppedAndAFailureShowsTheBanner) {
  StoragePage p;
  p.integrations = {profile("a"), profile("b")};
  execute_action(p, {Kind::Connect, 0});
  EXPECT_TRUE(p.connecting);
  EXPECT_EQ(p.connecting_id, "a");
  // Kept from before the selection changes, so the late answer below is exactly the one the
  // abandoned attempt would send.
  const std::uint64_t gen = p.conn_generation;
  execute_action(p, {Kind::SelectIntegration, 1});
  EXPECT_FALSE(p.connecting);
  // A success that arrives too late must not connect the page to "a" while "b" is selected.
  apply_result(p, Connected{gen, "a", s3::StorageBackend{}});
  EXPECT_FALSE(p.connection);
  EXPECT_EQ(p.selected_id, "b");

  execute_action(p, {Kind::Connect, 1});
  // The generation is read after the Connect action, which makes this answer current. Its wording,
  // without a status code, is enough to offer creating the bucket.
  apply_result(p, Connected{p.conn_generation, "b", Unexpected<std::string>{"The bucket does not exist"}});
  EXPECT_EQ(p.missing_bucket_id, "b");
  EXPECT_FALSE(p.connecting || p.connecting_id || p.connected_id);
  EXPECT_TRUE(p.connect_failed) << "a failed connect offers Retry";

  execute_action(p, {Kind::Connect, 1});
  // A new attempt takes the Retry offer away at its start, not when its result comes.
  EXPECT_FALSE(p.connect_failed);
  apply_result(p, Connected{p.conn_generation, "b", s3::StorageBackend{}});
  EXPECT_EQ(p.connected_id, "b");
  EXPECT_EQ(p.notice, "Connected.");
  EXPECT_TRUE(p.list_collapsed);
  EXPECT_TRUE(p.listing) << "a connection lists its root";
}

TEST(StorageIntake, FormResultsNeedTheirEditor) {
  StoragePage p;
  execute_action(p, {Kind::NewIntegration});
  // Closing and reopening the editor gives the form a new generation. This older number stands for
  // tasks that the first editor started.
  const std::uint64_t first = p.form_generation;
  p.form->testing = true;
  execute_action(p, {Kind::CloseEditor});
  execute_action(p, {Kind::NewIntegration});
  apply_result(p, Tested{first, std::nullopt});
  EXPECT_EQ(p.form->test_state, 2);
  // A token for a closed editor must not land in the form that replaced it, which may belong to
  // another integration.
  apply_result(p, DriveSignedIn{first, std::pair{std::string("tok"), std::string("me@x")}});
  EXPECT_TRUE(p.form->secret.empty());

  apply_result(p, Tested{p.form_generation, std::string("refused")});
  EXPECT_EQ(p.form->test_state, 0);
  EXPECT_EQ(p.form->message, "refused");
  // The sign-in names the server it asks until it ends.
  p.form->signing_in = true;
  apply_result(p, DriveAsking{p.form_generation, "https://oauth2.test/token"});
  EXPECT_EQ(p.form->drive_asking, "https://oauth2.test/token");
  // The account goes into the access key and the token into the secret. secret_edited has to be
  // set with them, because the validation of a Drive form looks at it. The old "refused" message
  // is cleared.
  apply_result(p, DriveSignedIn{p.form_generation, std::pair{std::string("tok"), std::string("me@x")}});
  EXPECT_TRUE(p.form->drive_asking.empty());
  EXPECT_EQ(p.form->secret, "tok");
  EXPECT_EQ(p.form->access_key, "me@x");
  EXPECT_TRUE(p.form->secret_edited && p.form->dirty);
  EXPECT_FALSE(p.form->message);
  // The sign-in made the form dirty, so the editor stays open behind the question and p.form can
  // still be used below.
  execute_action(p, {Kind::CloseEditor});
  EXPECT_TRUE(p.discard_open) << "a signed-in form asks before it closes";
  execute_action(p, {Kind::GoogleSignIn});
  EXPECT_TRUE(p.form->signing_in);
  // A marker: a second start that reset the form's message would wipe it.
  p.form->message = "x";
  execute_action(p, {Kind::GoogleSignIn});
  EXPECT_EQ(p.form->message, "x") << "a second sign-in while one runs is ignored";
}

TEST(StorageIntake, AutoTuneClampsAndTransfersReport) {
  StoragePage p = connected_page();
  p.autotune_running = true;
  // The value used is held between 1 and 32, while the notice reports the measured 40. An empty
  // curve leaves empty brackets.
  apply_result(p, AutoTuned{7, "a", std::pair{std::uint64_t{40}, std::vector<std::pair<std::uint64_t, double>>{}}});
  EXPECT_EQ(p.parallel, 32u);
  EXPECT_EQ(p.notice, "Autotune \u2192 parallel 40 ()");
  apply_result(p, AutoTuned{7, "a", std::pair{std::uint64_t{0}, std::vector<std::pair<std::uint64_t, double>>{}}});
  EXPECT_EQ(p.parallel, 1u);
  // Pairs of parallel count and bytes per second. The expected notice goes through format_speed
  // too, so a change in how speeds are written does not break this check.
  const std::vector<std::pair<std::uint64_t, double>> curve{{1, 15e6}, {2, 28.75e6}, {4, 51.25e6}, {8, 53.75e6}};
  EXPECT_EQ(autotune_notice(4, curve), "Autotune \u2192 parallel 4 (1:" + format_speed(15e6) + "  2:" +
                                           format_speed(28.75e6) + "  4:" + format_speed(51.25e6) + "  8:" +
                                           format_speed(53.75e6) + ")");

  // A transfer the user removed still reports; an unknown id cancels nothing.
  execute_action(p, {Kind::CancelTransfer, 0, {}, 99});
  EXPECT_NE(p.notice, "Transfer canceled");
  // The notice appears even though this page has no transfers to cancel.
  execute_action(p, {Kind::CancelAllTransfers});
  EXPECT_EQ(p.notice, "All transfers canceled");
  EXPECT_EQ(p.notice_tone, NoticeTone::Neutral) << "a cancel is no success";
  // No row with the id 3 exists, and the result still reports. A success in the connected
  // integration also lists the folder again, so that the new object appears.
  apply_result(p, TransferDone{3, "a", false, "Uploaded r.pdf"});
  EXPECT_EQ(p.notice, "Uploaded r.pdf");
  EXPECT_EQ(p.notice_tone, NoticeTone::Done);
  EXPECT_TRUE(p.listing);
  // A job or an object's change that ended in a network failure: the error
  // line is put into words when drawn, in the language of the moment.
  const Error silent("s3 GET r.pdf: Operation too slow", core::net_failure_code(core::NetFailure::NoReply));
  apply_result(p, TransferDone{4, "a", true, net_failure_text(silent, "store:9000")});
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->shown(), "store:9000 did not answer in time");
  set_language("de");
  EXPECT_EQ(p.error->shown(), "store:9000 hat nicht rechtzeitig geantwortet");
  set_language("en");
  p.object_op_running = true;
  apply_result(p, ObjectOpDone{7, "a", true, net_failure_text(silent, "store:9000")});
  set_language("ru");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->shown(), "store:9000 не ответил вовремя");
  set_language("en");
  apply_result(p, BucketCreated{"b", std::nullopt});
  EXPECT_EQ(p.notice, "Bucket created.");
  EXPECT_EQ(p.connected_id, "a") << "a bucket of another integration does not reconnect";
}

// A failed download of one object offers Retry on the error line while the
// line says so: Retry runs it again in a new row, from the partial it kept
// (the row starts at the bytes the partial holds); dismissing the line, or
// another message on it, lets the partial go. A failure of another
// connection offers none.
TEST(StorageActions, AFailedDownloadOffersRetryFromItsPartial) {
  StoragePage p = connected_page();
  DownloadRequest failed{entry("big.bin", 1000), "/tmp/dl/big.bin", std::nullopt, false, nullptr,
                         std::make_shared<s3::DownloadResume>()};
  TransferDone done{4, "a", true, "store:9000 did not answer in time"};
  done.again = failed;
  // failed keeps its own share of the resume state after done is moved away. The comparison below
  // can therefore show that the page holds the same object and not a copy of it.
  apply_result(p, std::move(done));
  ASSERT_TRUE(p.error && p.failed_download);
  EXPECT_EQ(p.failed_download->request.resume, failed.resume);
  execute_action(p, {Kind::RetryDownload});
  EXPECT_FALSE(p.error);
  EXPECT_FALSE(p.failed_download);
  ASSERT_EQ(p.transfers.size(), 1u);
  EXPECT_EQ(p.transfers[0].label.shown(), "Downloading big.bin");
  // Emptied so that the checks in the loop mean that Retry added no row.
  p.transfers.clear();

  // The two ways to lose the offer: the line is dismissed, or another message takes it. Retry must
  // then do nothing, as the request went with the line.
  for (const bool dismissed : {true, false}) {
    TransferDone again{5, "a", true, "store:9000 did not answer in time"};
    again.again = failed;
    apply_result(p, std::move(again));
    ASSERT_TRUE(p.failed_download);
    if (dismissed) execute_action(p, {Kind::DismissError});
    else set_error(p, LocalText("something else"));
    EXPECT_FALSE(p.failed_download);
    execute_action(p, {Kind::RetryDownload});
    EXPECT_TRUE(p.transfers.empty());
  }
  TransferDone other{6, "b", true, "elsewhere"};
  other.again = failed;
  // The page is connected to "a", so a retry for "b" would have no connection of its own to run
  // in.
  apply_result(p, std::move(other));
  EXPECT_FALSE(p.failed_download);
}

TEST(StorageActions, DialogsAndDownloadChecks) {
  StoragePage p = connected_page();
  p.entries = {entry("f.txt", 3)};
  execute_action(p, {Kind::StartRename, 0});
  EXPECT_EQ(p.rename_text, "f.txt");
  p.rename_text = " ";
  p.rename_focus = false;  // taken by the field when the row opened
  execute_action(p, {Kind::ConfirmRename});
  EXPECT_EQ(p.error, "Enter a name.");
  EXPECT_TRUE(p.rename_index) << "the rename stays open";
  EXPECT_TRUE(p.rename_focus) << "the field takes the keyboard back for the corrected name";
  execute_action(p, {Kind::AskDelete, 0});
  // Asking to delete closes the open rename, so the two do not stand open together.
  EXPECT_FALSE(p.rename_index);
  EXPECT_TRUE(dialog_open(p));
  execute_action(p, {Kind::CancelDelete});

  // A rename onto another file's name waits for the user's word; a folder
  // of that name is no file it would replace.
  p.entries = {entry("f.txt", 3), entry("g.txt", 4), entry("d", 0, true)};
  // The order matters: cancelling leaves no operation running, while replacing sets
  // object_op_running. The other way round, the check that nothing was renamed before the answer
  // would fail on the second pass.
  for (const Kind answer : {Kind::CancelRenameConflict, Kind::ReplaceOnRename}) {
    execute_action(p, {Kind::StartRename, 1});
    p.rename_text = "f.txt";
    execute_action(p, {Kind::ConfirmRename});
    ASSERT_TRUE(p.pending_rename);
    EXPECT_EQ(p.pending_rename->old_key, "base/g.txt");
    // The new key keeps the folder part of the old key. It does not come from the page's prefix,
    // which is empty here.
    EXPECT_EQ(p.pending_rename->new_key, "base/f.txt");
    EXPECT_TRUE(dialog_open(p));
    EXPECT_FALSE(p.object_op_running) << "nothing renamed before the answer";
    execute_action(p, {answer});
    EXPECT_FALSE(p.pending_rename);
    EXPECT_EQ(p.object_op_running, answer == Kind::ReplaceOnRename);
  }
  // No result is applied here to end the replacement. The flag is cleared by hand, or the check
  // after the next rename would pass on its old value.
  p.object_op_running = false;
  execute_action(p, {Kind::StartRename, 1});
  p.rename_text = "d";
  execute_action(p, {Kind::ConfirmRename});
  EXPECT_FALSE(p.pending_rename);
  EXPECT_TRUE(p.object_op_running);
  p.object_op_running = false;
  p.entries = {entry("f.txt", 3)};

  p.download_dir = "   ";
  execute_action(p, {Kind::Download, 0});
  EXPECT_EQ(p.error, "Choose a download folder before starting the download.");
  const fs::path file = fs::temp_directory_path() / ("gstor_file_" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  p.download_dir = file.string();
  execute_action(p, {Kind::Download, 0});
  EXPECT_EQ(p.error, "The download destination must be a folder.");
  fs::remove(file);
  // Cleared first, so that no error afterwards shows that this download raised none.
  p.error.reset();
  p.download_dir = (fs::temp_directory_path() / ("gstor_new_" + std::to_string(::getpid()))).string();
  execute_action(p, {Kind::Download, 0});
  EXPECT_FALSE(p.error);
  ASSERT_EQ(p.transfers.size(), 1u) << "a folder that does not exist yet is accepted";
  EXPECT_EQ(p.transfers[0].label, "Downloading f.txt");
  EXPECT_EQ(p.transfers[0].integration_name, "Alpha");
  // The total comes from the listed size, 3 bytes, so the row has it before data arrives.
  EXPECT_EQ(p.transfers[0].progress->get().second, 3u);
  execute_action(p, {Kind::CancelTransfer, 0, {}, p.transfers[0].id});
  EXPECT_TRUE(p.transfers.empty());
  EXPECT_EQ(p.notice, "Transfer canceled");
  EXPECT_EQ(p.notice_tone, NoticeTone::Neutral);

  // The listing holds "f.txt", so keeping both takes the first numbered name that is free.
  p.pending_upload = UploadRequest{"/x/f.txt", "f.txt", false};
  execute_action(p, {Kind::KeepBothRemote});
  ASSERT_EQ(p.transfers.size(), 1u);
  EXPECT_EQ(p.transfers[0].label, "Uploading f (1).txt");
  execute_action(p, {Kind::Disconnect});
  EXPECT_EQ(p.transfers.size(), 1u) << "transfers outlive a disconnect";
  // The running upload must not depend on the page's connection, which is gone at this point.
  EXPECT_FALSE(connection_snapshot(p));
}

// Files waiting for their destination check belong to the connection they
// were picked in: a disconnect or another connect drops them, so none of
// them is later uploaded into the integration connected next.
TEST(StorageActions, QueuedUploadsEndWithTheirConnection) {
  for (const Kind leave : {Kind::Disconnect, Kind::Connect}) {
    // Three files picked: the first one's check runs, two wait.
    StoragePage p = connected_page();
    p.checking_destination = true;
    p.upload_queue = {{"/x/b.txt", false}, {"/x/c.txt", false}};
    // Taken before leaving, because the late answer of the first file's check must carry the
    // generation it was started in.
    const std::uint64_t old = p.conn_generation;
    execute_action(p, {leave, 1});
    // After a disconnect "a" is still the selected one. "b" has to be selected, since a connect
    // result for another integration is dropped.
    if (leave == Kind::Disconnect) execute_action(p, {Kind::SelectIntegration, 1});
    execute_action(p, {Kind::Connect, 1});
    apply_result(p, Connected{p.conn_generation, "b", s3::StorageBackend{}});
    ASSERT_EQ(p.connected_id, "b");
    p.listing = false;
    // The old check's answer is stale; the next upload in "b" is its own.
    apply_result(p, DestinationChecked{old, "a", UploadRequest{"/x/a.txt", "a.txt", false}, false});
    // A finished check moves on to the next file in the queue. Had b.txt and c.txt survived, this
    // answer would start a check of b.txt in "b" and set checking_destination again.
    apply_result(p, DestinationChecked{p.conn_generation, "b", UploadRequest{"/x/n.txt", "n.txt", false}, false});
    ASSERT_EQ(p.transfers.size(), 1u);
    EXPECT_EQ(p.transfers[0].label, "Uploading n.txt");
    EXPECT_FALSE(p.checking_destination) << "a file picked for \"a\" went on to \"b\"";
    EXPECT_TRUE(p.upload_queue.empty());
  }
}

}  // namespace
}  // namespace zorva::gui
