// The Storages page's layout decisions: the editor's rows per provider, the
// crumbs of a browsed prefix and the sort labels' clicks.
#include "storage/storage_layout.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

// The layout depends on the provider record alone, so a table row pairs a provider id with the
// flags the editor must give for it. The null row is the fallback: it shows and requires the
// endpoint, shows region, credentials and access key, and leaves the checksum row out.
TEST(StorageLayout, EditorRowsFollowTheProvider) {
  struct Case {
    const char* provider;  // nullptr: an id this build does not know
    bool endpoint, endpoint_required, region, google_account, folder_example, credentials, access_key, azure_names,
        json_secret, checksum;
  };
  const Case cases[] = {
      // endpoint req   region gdrive folder creds  key    azure  json   checksum
      {"amazon-s3", true, false, true, false, false, true, true, false, false, true},
      {"minio", true, true, false, false, false, true, true, false, false, true},
      {"azure-blob", true, false, false, false, false, true, true, true, false, false},
      {"google-cloud", true, false, false, false, false, true, false, false, true, false},
      {"local-mount", true, false, false, false, true, false, false, false, false, false},
      {"google-drive", false, false, false, true, false, false, false, false, false, false},
      {"dropbox", true, false, false, false, false, false, false, false, false, false},
      {nullptr, true, true, true, false, false, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    const s3::Provider* prov = c.provider ? s3::provider_by_id(c.provider) : nullptr;
    // A misspelt id in the table would come back as null and be compared as the unknown provider,
    // so the test stops before the layout is built.
    if (c.provider) ASSERT_NE(prov, nullptr) << c.provider;
    const EditorLayout l = editor_layout(prov);
    const std::string what = c.provider ? c.provider : "unknown";
    EXPECT_EQ(l.endpoint, c.endpoint) << what;
    EXPECT_EQ(l.endpoint_required, c.endpoint_required) << what;
    EXPECT_EQ(l.region, c.region) << what;
    EXPECT_EQ(l.google_account, c.google_account) << what;
    EXPECT_EQ(l.folder_example, c.folder_example) << what;
    EXPECT_EQ(l.credentials, c.credentials) << what;
    EXPECT_EQ(l.access_key, c.access_key) << what;
    EXPECT_EQ(l.azure_names, c.azure_names) << what;
    EXPECT_EQ(l.json_secret, c.json_secret) << what;
    EXPECT_EQ(l.checksum, c.checksum) << what;
  }
}

// A crumb's path is put together again from the segments that were kept, with a slash at its end,
// not cut out of the input: "a//b" gives the paths "a/" and "a/b/", and a leading slash makes no
// crumb.
TEST(StorageLayout, PrefixCrumbsSkipEmptySegments) {
  struct Case {
    const char* prefix;
    std::vector<PrefixCrumb> crumbs;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"a", {{"a", "a/"}}},
      {"a/b/", {{"a", "a/"}, {"b", "a/b/"}}},
      {"a//b", {{"a", "a/"}, {"b", "a/b/"}}},
      {"/photos 2024/ä/", {{"photos 2024", "photos 2024/"}, {"ä", "photos 2024/ä/"}}},
  };
  for (const Case& c : cases) {
    const auto got = prefix_crumbs(c.prefix);
    // The loop indexes both lists by the size of the result, so a differing size has to end the
    // test first.
    ASSERT_EQ(got.size(), c.crumbs.size()) << c.prefix;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.crumbs[i].name) << c.prefix;
      EXPECT_EQ(got[i].path, c.crumbs[i].path) << c.prefix;
    }
  }
}

// Key 0 is the name and key 1 the size. The old direction counts when the sorted key is clicked
// again; a click on the other key discards it.
TEST(StorageLayout, SortClicksFlipOrChooseTheKeysDirection) {
  struct Case {
    std::uint8_t key;
    bool ascending;
    std::uint8_t clicked;
    std::uint8_t want_key;
    bool want_ascending;
  };
  const Case cases[] = {
      {0, true, 0, 0, false},  // the sorted key flips
      {0, false, 0, 0, true},
      {1, false, 1, 1, true},
      {0, true, 1, 1, false},  // size: largest first
      {0, false, 1, 1, false},
      {1, true, 0, 0, true},   // name: A to Z
      {1, false, 0, 0, true},
  };
  for (const Case& c : cases) {
    // The click writes the new order through these two arguments, so they are copies, and the
    // failure message can still print the state before the click.
    std::uint8_t key = c.key;
    bool ascending = c.ascending;
    storage_sort_click(c.clicked, key, ascending);
    EXPECT_EQ(key, c.want_key) << int(c.key) << c.ascending << int(c.clicked);
    EXPECT_EQ(ascending, c.want_ascending) << int(c.key) << c.ascending << int(c.clicked);
  }
}

}  // namespace
}  // namespace zorva::gui
