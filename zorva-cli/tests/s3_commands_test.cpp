// The pure texts of `zorva s3 …`: sizes, listing rows, the provider and
// integration tables, and where the secret of `add` comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <zorva/cli/s3_commands.hpp>

namespace zorva::cli {
namespace {

// Units step by 1024, and a value below that prints whole with no decimals. The unit is picked
// before rounding: 1048575 / 1024 is 1023.999, which stays in KB and rounds to "1024.0 KB" instead
// of turning into "1.0 MB". PB is the last unit, so 2^60 bytes and the largest 64-bit value print
// as thousands of PB.
TEST(S3Texts, HumanSize) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},      {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},   {1572864, "1.5 MB"},
      {1ull << 60, "1024.0 PB"}, {~0ull, "16384.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

TEST(S3Texts, ListingRowsSortFoldersFirstByLowerCasedName) {
  EXPECT_EQ(listing_text({}), "(empty)\n");
  std::vector<ListedEntry> entries = {
      {"cherry", 0, false}, {"Banana", 1536, false}, {"apple", 512, false},
      {"Zeta", 0, true},    {"\xC3\x89t\xC3\xA9", 1, false},  // "Été" lower-cases to "été", after the ASCII names
      {"alpha", 0, true},   {"Apple", 7, false},               // equal to "apple" lower-cased: kept in order
  };
  // The size is right-aligned in 14 columns with two spaces after it. A folder shows "-" there and
  // gets a "/" after its name.
  EXPECT_EQ(listing_text(entries),
            "             -  alpha/\n"
            "             -  Zeta/\n"
            "         512 B  apple\n"
            "           7 B  Apple\n"
            "        1.5 KB  Banana\n"
            "           0 B  cherry\n"
            "           1 B  \xC3\x89t\xC3\xA9\n");
}

TEST(S3Texts, ListingHidesFolderMarkers) {
  store::Listing l;
  l.folders = {"team/docs/sub/"};
  // Two of the three keys vanish: the one equal to the listed prefix and the ".keep" marker. The
  // rest lose "team/docs/", so a.txt is the one file left.
  l.objects = {{"team/docs", 0, 0}, {"team/docs/.keep", 0, 0}, {"team/docs/a.txt", 9, 0}};
  auto e = listing_entries(l, "team/docs");
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "sub");
  EXPECT_TRUE(e[0].folder);
  EXPECT_EQ(e[1].name, "a.txt");
  EXPECT_EQ(e[1].size, 9u);
}

TEST(S3Texts, ProvidersWithoutDriveClient) {
  // The test must not depend on the variable being set in the caller's environment: the
  // google-drive row is expected to be absent without it.
  unsetenv("ZORVA_GDRIVE_CLIENT_ID");
  std::string t = providers_text();
  EXPECT_EQ(t.substr(0, t.find('\n') + 1),
            "ID                     NAME                         BACKEND\n");
  // The newlines at both ends pin the match to a whole row. This name has 31 characters in a
  // 28-wide column: it is not cut, it pushes the backend to the right.
  EXPECT_NE(t.find("\nlocal-mount            Desktop / mounted storage (NAS) LocalMount\n"), std::string::npos);
  EXPECT_NE(t.find("\nbox                    Box                          Other  (planned)\n"), std::string::npos);
  EXPECT_EQ(t.find("google-drive"), std::string::npos);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 16);  // header and 15 rows
}

TEST(S3Texts, IntegrationsTable) {
  EXPECT_EQ(integrations_text({}), "(no integrations \xE2\x80\x94 add one with `zorva s3 add`)\n");
  store::Profile a;
  a.name = "a";
  a.provider_id = "amazon-s3";
  a.bucket = "b1";
  // A copy of the first profile, so the bucket b1 is carried over.
  store::Profile z = a;
  z.name = "z";
  z.provider_id = "acme";  // not in the table
  z.region = " eu-west-3 ";
  // With no endpoint the column shows the region in its place, trimmed of the spaces given above.
  z.endpoint = "";
  // A local folder has no region: its folder is the bucket.
  store::Profile nas = a;
  nas.name = "nas";
  nas.provider_id = "local-mount";
  nas.bucket = "/srv/nas";
  // Rows keep the order passed in: nas stays after z. An unknown provider id is shown as plain
  // "S3".
  EXPECT_EQ(integrations_text({a, z, nas}),
            "NAME                 PROVIDER                 ENDPOINT                     BUCKET\n"
            "a                    Amazon S3                (region us-east-1)           b1\n"
            "z                    S3                       (region eu-west-3)           b1\n"
            "nas                  Desktop / mounted storage (NAS) (local folder)               /srv/nas\n");
}

// Every line of the s3 verbs that names something shows the name escaped:
// an OSC sequence in a file name (ESC, or its C1 form) would set the
// terminal's title.
TEST(S3Texts, EveryLineThatNamesSomethingEscapesTheName) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // "b" would be read as part of \x9d. The bytes C2 9D are U+009D in UTF-8.
  const std::string n = "a\x1b]0;t\x07\xc2\x9d" "b";
  const std::string e = "a\\u{1b}]0;t\\u{7}\\u{9d}b";
  // Only the control characters change; the "/" in paths and the printable "]0;t" stay. The
  // autotune traffic is the probe size times five transfers: 4 MiB * (1 + 4) = 20 MiB.
  struct Line {
    std::string got, want;
  } lines[] = {
      {s3_lines::saved_integration(n, "s3-1-2"), "Saved integration '" + e + "' (s3-1-2).\n"},
      {s3_lines::removed(n), "Removed '" + e + "'.\n"},
      {s3_lines::reachable(n), "OK \u2014 '" + e + "' is reachable.\n"},
      {s3_lines::created_bucket(n), "Created bucket '" + e + "'.\n"},
      {s3_lines::folder_saved_as(n, "/w/" + n), "Folder path " + e + " saved as /w/" + e + ".\n"},
      {s3_lines::signed_in_as(n), "Signed in as " + e + ".\n"},
      {s3_lines::uploading(n + "/"), "Uploading " + e + "/"},
      {s3_lines::downloading(n), "Downloading " + e},
      {s3_lines::uploaded_folder(2, n), "Uploaded 2 file(s) from " + e + "/\n"},
      {s3_lines::uploaded("/w/" + n, "team/" + n), "Uploaded /w/" + e + " -> team/" + e + "\n"},
      {s3_lines::saved_objects(4, n + "/", "out/" + n), "Saved 4 object(s) from " + e + "/ -> out/" + e + "\n"},
      {s3_lines::saved_object("k/" + n, "out/" + n), "Saved k/" + e + " -> out/" + e + "\n"},
      {s3_lines::create_bucket_question(n), "\nBucket does not exist. Create it for '" + e + "'?"},
      {s3_lines::bucket_made_retrying(n, false), "Created bucket '" + e + "'. Retrying upload\u2026\n"},
      {s3_lines::bucket_made_retrying(n, true), "Created bucket '" + e + "'. Retrying\u2026\n"},
      {s3_lines::autotuning(n, 4), "Autotuning '" + e + "' (4 MiB probe, ~20 MiB traffic: 1 up + 4 down)\u2026\n"},
      {s3_lines::speedtesting(n, 9), "Speedtest '" + e + "': 9 MiB up + down\u2026\n"},
      {s3_lines::mirror_skips("/w/" + n), "note: --mirror-s3 skips '/w/" + e + "' (folders aren't mirrored yet)\n"},
      {s3_lines::mirroring(3, n), "mirroring 3 file(s) to S3 '" + e + "'\u2026\n"},
  };
  for (const auto& l : lines) EXPECT_EQ(l.got, l.want);
  // The integrations table: name, endpoint and bucket.
  store::Profile p;
  p.name = n;
  p.provider_id = "minio";
  p.endpoint = "http://127.0.0.1:9/" + n;
  p.bucket = n;
  const std::string table = integrations_text({p});
  // The escaped name is 23 characters long, over the 20 of its column, so a single space follows
  // it. The endpoint overflows in the same way.
  EXPECT_EQ(table.substr(table.find('\n') + 1),
            e + " MinIO                    http://127.0.0.1:9/" + e + " " + e + "\n");
  // Independent of the expected texts: a raw ESC fails here even if it had slipped into both sides
  // above.
  for (const auto& l : lines) EXPECT_EQ(l.got.find('\x1b'), std::string::npos);
}

TEST(S3Texts, SecretInputOrder) {
  // Counts how often the prompt is reached, to show that a flag or a variable with a value
  // prevents it.
  int asked = 0;
  auto typed = [&]() -> std::optional<std::string> {
    ++asked;
    return std::string("  typed key \t");
  };
  setenv("ZORVA_S3_SECRET", " env key ", 1);
  EXPECT_EQ(read_secret_input(" flag ", typed), " flag ");  // as given
  EXPECT_EQ(read_secret_input("", typed), " env key ");     // as given
  // Set but empty counts as not set, so the prompt is used.
  setenv("ZORVA_S3_SECRET", "", 1);
  EXPECT_EQ(read_secret_input("", typed), "typed key");  // trimmed
  unsetenv("ZORVA_S3_SECRET");
  // This prompt yields no value, which gives an empty secret. It does not touch the counter.
  EXPECT_EQ(read_secret_input("", [] { return std::optional<std::string>(); }), "");  // end of input
  // Of the three calls given the counting prompt, only the one with an empty flag and an empty
  // variable asked.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace zorva::cli
