// The pure rules of upload portals as tables: declared paths and file lists,
// e-mail plausibility, package folder names, pending uploads, the declared
// size of a portal upload and the manifest's form.
#include <gtest/gtest.h>

#include <limits>

#include "cloud/cloud.hpp"
#include "portal/rules.hpp"

namespace zorva::server::portal {
namespace {

using Json = nlohmann::json;

// Pulls the refusal text out of a Response's JSON body, giving "" when the object has no error
// member. The tests of file lists, notify lists and portal edits go through it. Path refusals
// carry their text directly, so the path test reads that instead.
std::string error_of(const Response& r) { return Json::parse(r.body).value("error", ""); }

// Cleaning removes outer white space and outer slashes but keeps letter case. Inside the path
// nothing is repaired: an empty component, as in "a//b", or ".." refuses the whole path.
TEST(PortalRules, DeclaredPathsAreCleanedAndKeepTheManifestNameFree) {
  struct Case {
    const char* path;
    const char* want;  // the cleaned path, or the refusal text
  };
  // The reserved manifest name is refused at any depth, but only in its exact letter case.
  // ".uploads/x" also starts with a full stop, yet it must get the more specific reserved-name
  // text, so that rule has to win over the general one. The bytes E2 80 AE are U+202E, the
  // right-to-left override, which would make "gnp.exe" display as "exe.png".
  for (const auto& c : std::vector<Case>{
           {"/docs/a.txt/", "docs/a.txt"},
           {"  Docs/a.txt ", "Docs/a.txt"},
           {"docs/.hidden", "names starting with '.' are reserved"},
           {".git/config", "names starting with '.' are reserved"},
           {"a/.b/c", "names starting with '.' are reserved"},
           {"zorva-package.json", "'zorva-package.json' is a reserved name"},
           {"sub/zorva-package.json", "'zorva-package.json' is a reserved name"},
           {"sub/Zorva-package.json", "sub/Zorva-package.json"},
           {"a//b", "invalid path component"},
           {"a/../b", "invalid path component"},
           {"/", "empty path"},
           {".uploads/x", "'.uploads' is a reserved name"},
           {"a\\b", "invalid character in path"},
           {"photos/\xE2\x80\xAEgnp.exe", "invalid character in path"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = normalize_package_path(c.path);
    // One column serves both outcomes: an accepted path is compared as cleaned, a refused one by
    // its error text.
    EXPECT_EQ(r ? *r : r.error().text, c.want);
  }
}

TEST(PortalRules, FileListsHoldOneToFiveHundredDistinctFilesOfUsableSizes) {
  // 2^63 - 1, the largest value a signed 64-bit integer holds and the largest size a single file
  // may declare.
  const std::uint64_t i63 = 9223372036854775807ull;
  // Builds n distinct names of size 1, so that the count is the only rule such a list can break.
  auto many = [](std::size_t n) {
    std::vector<DeclaredFile> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({"f" + std::to_string(i), 1});
    return v;
  };
  struct Case {
    const char* name;
    std::vector<DeclaredFile> files;
    std::string error;  // empty: accepted
  };
  // Duplicates are looked for after cleaning, which is why "/docs/a.txt/" collides with
  // "docs/a.txt", and the message names the cleaned form. In the total case each size is
  // acceptable alone, but i63 + i63 + 2 is 2^64, which wraps to 0 in an unsigned 64-bit sum, so a
  // check of the final sum alone would miss it. The last case breaks both the path and the size
  // rule and fixes which one is reported.
  for (const auto& c : std::vector<Case>{
           {"none", {}, "a package holds 1 to 500 files"},
           {"501", many(501), "a package holds 1 to 500 files"},
           {"500", many(500), ""},
           {"the same path written twice", {{"/docs/a.txt/", 1}, {"docs/a.txt", 2}}, "duplicate file path: docs/a.txt"},
           {"letter case makes two files", {{"Docs/a.txt", 1}, {"docs/a.txt", 2}}, ""},
           {"an empty file", {{"a", 0}}, "file sizes must be > 0"},
           {"2^63", {{"a", i63 + 1}}, "file size is out of range"},
           {"2^63 - 1", {{"a", i63}}, ""},
           {"a total past 64 bits", {{"a", i63}, {"b", i63}, {"c", 2}}, "package size is out of range"},
           {"the path rule first", {{"x/.y", 0}}, "names starting with '.' are reserved"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = validate_file_decls(c.files);
    if (c.error.empty()) {
      // ASSERT leaves the test at once on failure, so the result is not dereferenced below when it
      // holds an error. The error body is read only when the assertion fails.
      ASSERT_TRUE(r) << r.error().body;
      EXPECT_EQ(r->files.size(), c.files.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 400);
      EXPECT_EQ(error_of(r.error()), c.error);
    }
  }
  // An accepted list keeps the order it was declared in, carries the cleaned paths and sums the
  // sizes: 3 + 4 = 7.
  auto ok = validate_file_decls({{"/b", 3}, {"a/", 4}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->total, 7u);
  EXPECT_EQ(ok->files[0].path, "b");
  EXPECT_EQ(ok->files[1].path, "a");
}

TEST(PortalRules, PlausibleEmails) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A full stop has to follow the @, so "a.b@c" fails although it contains one. Blanks are refused
  // rather than trimmed, including the no-break space U+00A0, while letters outside ASCII pass.
  // The length cases sit on either side of the limit: 2 + 248 + 4 = 254 passes and 255 does not.
  for (const auto& c : std::vector<Case>{
           {"a@b.c", true},
           {"@b.c", false},
           {"a@", false},
           {"a@bc", false},
           {"a.b@c", false},
           {"a@b.c ", false},
           {"a b@c.d", false},
           {"a@b\u00a0.c", false},
           {"a@" + std::string(248, 'x') + ".com", true},  // 254 characters
           {"a@" + std::string(249, 'x') + ".com", false},
           {"\u00e9@b.c", true},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plausible_email(c.text), c.ok);
  }
}

TEST(PortalRules, PackageFoldersAreNamedByTimeSenderNameAndId) {
  const std::int64_t at = 1741356300;  // 2025-03-07 14:05 UTC
  // Only the first eight characters, 3f9c2a1b, appear in the folder name.
  const std::string id = "3f9c2a1b00000000000000000000000000";
  struct Case {
    const char* name;
    std::optional<std::string> sender, email, package;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"the worked example", "Anna  Berg", std::nullopt, "Q1: invoices", "2025-03-07 14-05 Anna Berg Q1_ invoices 3f9c2a1b"},
           {"no sender, no name", std::nullopt, std::nullopt, std::nullopt, "2025-03-07 14-05 anonymous package 3f9c2a1b"},
           {"blank sender falls back to the e-mail's local part", "   ", " bo@x.test", std::nullopt,
            "2025-03-07 14-05 bo package 3f9c2a1b"},
           {"a name of full stops", "A", std::nullopt, "...", "2025-03-07 14-05 A package 3f9c2a1b"},
           {"a long sender is cut at a character boundary", std::string(39, 'x') + "\u00e9\u00e9", std::nullopt,
            std::nullopt, "2025-03-07 14-05 " + std::string(39, 'x') + " package 3f9c2a1b"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(package_folder_name(at, c.sender, c.email, c.package, id), c.want);
  }
}

TEST(PortalRules, AnUploadIsPendingUntilItsPathLandedInTheFolder) {
  // Landed paths are relative to the package folder, while the upload's path includes that folder.
  const std::set<std::string> landed = {"a.txt", "sub/b.txt"};
  struct Case {
    const char* path;
    std::set<std::string> landed;
    bool pending;
  };
  // "In/pkga.txt" guards the separator: stripping the bare prefix "In/pkg" would leave "a.txt",
  // which has landed, and an upload outside the folder would wrongly count as done.
  // "In/other/a.txt" shows that an equal file name in another folder does not count either.
  for (const auto& c : std::vector<Case>{
           {"In/pkg/a.txt", landed, false},
           {"In/pkg/sub/b.txt", landed, false},
           {"In/other/a.txt", landed, true},
           {"In/pkga.txt", {"a.txt"}, true},
           {"In/pkg/c.txt", landed, true},
           {"In/pkg/a.txt", {}, true},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(upload_still_pending("In/pkg", c.path, c.landed), c.pending);
  }
}

TEST(PortalRules, APresentSizeHeaderDecidesAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> size;
  };
  // Once x-zorva-size is present, content-length is not consulted, even when the former cannot be
  // used: "-1" beside "5" yields no size, not 5. A leading plus sign and surrounding white space
  // are tolerated. 2^64 is one more than an unsigned 64-bit integer can hold, so it declares
  // nothing instead of wrapping to 0.
  for (const auto& c : std::vector<Case>{
           {"x-zorva-size wins", {{"x-zorva-size", "12"}, {"content-length", "5"}}, 12},
           {"an unusable x-zorva-size declares nothing", {{"x-zorva-size", "-1"}, {"content-length", "5"}}, std::nullopt},
           {"content-length alone", {{"content-length", "+42"}}, 42},
           {"white space around", {{"x-zorva-size", " 42 "}}, 42},
           {"2^64", {{"x-zorva-size", "18446744073709551616"}}, std::nullopt},
           {"neither", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    HeaderMap h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(cloud::declared_size_strict(h), c.size);
  }
}

TEST(PortalRules, TheManifestIsIndentedSortedAndNamesWhatLanded) {
  // The last four numbers are the creation time, the completion time, the declared file count and
  // the declared bytes. The declared figures, 3 files and 30 bytes, deliberately differ from the
  // two landed files of 12 bytes in total, so the text shows that they come from the head and are
  // not recomputed from the list.
  ManifestHead head{"pkgid", "tok", "Portal", std::nullopt, std::nullopt, std::nullopt, 100, 200, 3, 30};
  const std::string text = manifest_text(package_manifest(head, {{"a", 5, 150}, {"b/c", 7, 160}}));
  // The whole text is compared, so key order, the two-space indent, explicit nulls and the absence
  // of a final newline are all fixed here. A new or renamed member has to be added to this
  // literal.
  EXPECT_EQ(text,
            "{\n"
            "  \"completedAt\": 200,\n"
            "  \"createdAt\": 100,\n"
            "  \"declared\": {\n"
            "    \"bytes\": 30,\n"
            "    \"files\": 3\n"
            "  },\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"a\",\n"
            "      \"size\": 5,\n"
            "      \"uploadedAt\": 150\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"b/c\",\n"
            "      \"size\": 7,\n"
            "      \"uploadedAt\": 160\n"
            "    }\n"
            "  ],\n"
            "  \"format\": \"zorva-package/1\",\n"
            "  \"name\": null,\n"
            "  \"packageId\": \"pkgid\",\n"
            "  \"portal\": {\n"
            "    \"name\": \"Portal\",\n"
            "    \"token\": \"tok\"\n"
            "  },\n"
            "  \"sender\": {\n"
            "    \"email\": null,\n"
            "    \"emailVerified\": false,\n"
            "    \"name\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(status_line(507), "507 Insufficient Storage");
  EXPECT_EQ(status_line(403), "403 Forbidden");
}

// The suffix " (copy)" is seven characters long, so 93 kept characters give at most 100, the
// longest name that merging an edit accepts.
TEST(PortalRules, CopyNamesKeepNinetyThreeCharactersWithoutTrailingSpace) {
  const std::string e3 = "\xE2\x82\xAC";  // three bytes, one character
  std::string euros;
  // 100 characters but 300 bytes. The expected cut keeps 93 characters, or 279 bytes, so a limit
  // counted in bytes would fail this case.
  for (int i = 0; i < 100; ++i) euros += e3;
  std::string euros93;
  for (int i = 0; i < 93; ++i) euros93 += e3;
  struct Case {
    std::string name, want;
  };
  // Trailing white space is removed after the cut, not only before it: 92 n's, a space and seven
  // x's are cut to 93 characters, which end in the space, and that space then goes too. Leading
  // space stays. An existing suffix is not recognised, so a copy of a copy gets a second one.
  for (const auto& c : std::vector<Case>{
           {"Inbox", "Inbox (copy)"},
           {"Inbox (copy)", "Inbox (copy) (copy)"},
           {"Trailing  \t", "Trailing (copy)"},
           {"  Leading", "  Leading (copy)"},
           {std::string(100, 'n'), std::string(93, 'n') + " (copy)"},
           {std::string(92, 'n') + " " + std::string(7, 'x'), std::string(92, 'n') + " (copy)"},
           {euros, euros93 + " (copy)"},
           {"", " (copy)"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_name(c.name), c.want);
  }
}

TEST(PortalRules, NotifyListsAreSplitCheckedKeptOnceAndBounded) {
  struct Case {
    std::string text;
    int status;  // 0: the list
    std::string want;
  };
  std::string many;
  // Each address has 15 characters and all are distinct, so even joined they come to 100 * 15 + 99
  // * 2 = 1698, well over 1000.
  for (int i = 0; i < 100; ++i) many += "user" + std::to_string(1000 + i) + "@x.test ";
  for (const auto& c : std::vector<Case>{
           {"", 0, ""},
           {" ,; \n", 0, ""},
           {"a@b.test; c@d.test,e@f.test", 0, "a@b.test, c@d.test, e@f.test"},
           {"a@b.test; a@b.test", 0, "a@b.test"},
           {"a@b.test A@b.test a@b.test", 0, "a@b.test, A@b.test"},
           {"a@b.test\xE2\x80\x83" "c@d.test", 0, "a@b.test, c@d.test"},
           {"ok@b.test x@y", 400, "invalid recipient e-mail: x@y"},
           {"@b.test", 400, "invalid recipient e-mail: @b.test"},
           {many, 400, "recipients too long (max 1000 characters)"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = parse_notify_emails(c.text);
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().body;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(error_of(r.error()), c.want);
    }
  }
  // Repeats do not count towards the bound.
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += "same@x.test ";
  // The raw text is 2400 characters long, but it collapses to a single address of 11. The fallback
  // "?" turns a refusal into a plain mismatch.
  EXPECT_EQ(parse_notify_emails(repeated).value_or("?"), "same@x.test");
}

TEST(PortalRules, AnEditMergesPresentMembersIntoTheStoredSettings) {
  // Every setting shown by the row helper starts with a recognisable value of its own, so a merge
  // that touches the wrong one changes the compared text.
  PortalRow stored;
  stored.name = "Name";
  stored.message = "Hello";
  stored.dest_path = "Inbox";
  stored.require_email = true;
  stored.pass_salt = "salt";
  stored.pass_hash = "hash";
  stored.max_package_bytes = 10;
  stored.max_daily_bytes = 20;
  stored.notify_emails = "a@b.test";
  stored.expires_at = 5000;
  stored.enabled = true;
  const std::int64_t now = 1000, i63 = std::numeric_limits<std::int64_t>::max();

  struct Case {
    const char* name;
    PortalPatch patch;
    std::string want;  // the merged settings, or the refusal text
  };
  // Flattens the settings into one line, so each case can state the full result and thereby prove
  // that the members it did not patch were left alone. The password shows up only through its
  // salt.
  auto row = [](const PortalSettings& s) {
    return s.name + "|" + s.message + "|" + s.dest_path + "|" + (s.require_email ? "t" : "f") + "|" +
           s.pass_salt.value_or("-") + "|" + std::to_string(s.max_package_bytes) + "|" +
           std::to_string(s.max_daily_bytes) + "|" + s.notify_emails + "|" +
           (s.expires_at ? std::to_string(*s.expires_at) : "never") + "|" + (s.enabled ? "t" : "f");
  };
  const std::string same = "Name|Hello|Inbox|t|salt|10|20|a@b.test|5000|t";
  // Absent, blank and zero mean different things by member. A blank message or notify list clears
  // the stored one, a blank destination keeps it and a blank name is refused. Zero seconds remove
  // the expiry, while zero limits select the defaults of 10 and 20 GiB. Other expiries count from
  // now, 1000 + 60 = 1060. UINT64_MAX must saturate at the signed maximum, since a plain unsigned
  // sum would wrap to 999, a moment already past.
  std::vector<Case> cases = {
      {"nothing", {}, same},
      {"name trimmed", {.name = "  New  "}, "New|Hello|Inbox|t|salt|10|20|a@b.test|5000|t"},
      {"name of 100", {.name = std::string(100, 'n')}, std::string(100, 'n') + "|Hello|Inbox|t|salt|10|20|a@b.test|5000|t"},
      {"name of 101", {.name = std::string(101, 'n')}, "name too long (max 100 characters)"},
      {"blank name", {.name = "   "}, "name is required"},
      {"blank message", {.message = " "}, "Name||Inbox|t|salt|10|20|a@b.test|5000|t"},
      {"long message", {.message = std::string(1001, 'm')}, "message too long (max 1000 characters)"},
      {"blank destination", {.dest_path = "  "}, same},
      {"destination cleaned", {.dest_path = " /A/B/ "}, "Name|Hello|A/B|t|salt|10|20|a@b.test|5000|t"},
      {"destination of slashes", {.dest_path = "//"}, "empty path"},
      {"reserved destination", {.dest_path = ".branding"}, "'.branding' is a reserved name"},
      {"notify cleared", {.notify_emails = ""}, "Name|Hello|Inbox|t|salt|10|20||5000|t"},
      {"notify refused", {.notify_emails = "x"}, "invalid recipient e-mail: x"},
      {"no expiry", {.expires_secs = 0}, "Name|Hello|Inbox|t|salt|10|20|a@b.test|never|t"},
      {"expiry from now", {.expires_secs = 60}, "Name|Hello|Inbox|t|salt|10|20|a@b.test|1060|t"},
      {"largest expiry", {.expires_secs = UINT64_MAX}, "Name|Hello|Inbox|t|salt|10|20|a@b.test|" + std::to_string(i63) + "|t"},
      {"default limits", {.max_package_bytes = 0, .max_daily_bytes = 0},
       "Name|Hello|Inbox|t|salt|10737418240|21474836480|a@b.test|5000|t"},
      {"capped limits", {.max_package_bytes = UINT64_MAX, .max_daily_bytes = 7},
       "Name|Hello|Inbox|t|salt|" + std::to_string(i63) + "|7|a@b.test|5000|t"},
      {"flags", {.require_email = false, .enabled = false}, "Name|Hello|Inbox|f|salt|10|20|a@b.test|5000|f"},
      {"password left to the caller", {.password = ""}, same},
      {"first refusal wins", {.name = " ", .message = std::string(1001, 'm')}, "name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_patch(stored, c.patch, now);
    // A merged result is compared as its flattened row and a refusal by its error text, so a wrong
    // outcome of either kind prints what came back.
    EXPECT_EQ(merged ? row(*merged) : error_of(merged.error()), c.want);
    if (!merged) {
      EXPECT_EQ(merged.error().status, 400);
    }
  }

  // True only when switching off is the sole change. A member counts as soon as it is present,
  // even with a value such as an empty password or zero seconds, and an empty patch disables
  // nothing.
  EXPECT_TRUE(only_disable({.enabled = false}));
  EXPECT_FALSE(only_disable({.enabled = true}));
  EXPECT_FALSE(only_disable({}));
  EXPECT_FALSE(only_disable({.name = "x", .enabled = false}));
  EXPECT_FALSE(only_disable({.password = "", .enabled = false}));
  EXPECT_FALSE(only_disable({.expires_secs = 0, .enabled = false}));
}

TEST(PortalRules, PackageRecordsNameTheFolderAndKeepNulls) {
  PackageListRow k;
  k.id = "id";
  k.portal_token = "tok";
  k.portal_name = "Portal";
  k.status = "uploading";
  k.created_at = 7;
  const Json nulls = package_json(k);
  // All 18 members are written even when unset, as null, so a reader can rely on each key being
  // there.
  EXPECT_EQ(nulls.size(), 18u);
  EXPECT_EQ(nulls.dump(),
            R"({"bytes":0,"completedAt":null,"createdAt":7,"declaredBytes":0,"declaredFiles":0,"error":null,)"
            R"("files":0,"folder":null,"id":"id","message":null,"packageName":null,"path":null,)"
            R"("portalName":"Portal","portalToken":"tok","senderEmail":null,"senderName":null,"status":"uploading",)"
            R"("tag":null})");
  // "path" carries the stored folder in full and "folder" just the part after the last slash: the
  // whole text when there is no slash, and empty when the slash comes last.
  for (const auto& [folder, name] : std::vector<std::pair<std::string, std::string>>{
           {"Inbox/Clients/2026-01-02 10-00 Ann x 12345678", "2026-01-02 10-00 Ann x 12345678"},
           {"Only", "Only"},
           {"Ends/", ""}}) {
    k.folder = folder;
    const Json j = package_json(k);
    EXPECT_EQ(j["folder"], name);
    EXPECT_EQ(j["path"], folder);
  }

  PortalRow p;
  p.token = "t1";
  // The salt, hash and day counter are filled in so that the checks below would catch them leaking
  // into the JSON. Of the password, only the fact that one is set may show.
  p.pass_salt = "s";
  p.pass_hash = "h";
  p.day_bytes = 9;
  const Json portal = portal_json(p, "https://x.test/storage");
  EXPECT_EQ(portal["url"], "https://x.test/storage/p/t1");
  EXPECT_EQ(portal["hasPassword"], true);
  EXPECT_EQ(portal["expiresAt"], nullptr);
  // Looks for the keys at the top level of the object; the streamed name tells which one appeared.
  for (const char* hidden : {"passSalt", "passHash", "dayBytes", "dayStart", "ownerSub", "plan"})
    EXPECT_FALSE(portal.contains(hidden)) << hidden;
}

}  // namespace
}  // namespace zorva::server::portal
