// The storage client before any request: key helpers, endpoints, the
// profiles file and where each secret goes, and the connection refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/test/support.hpp>

namespace zorva::s3 {
namespace {

// An empty side adds no slash, and spaces and repeated slashes around the relative part are
// dropped: "team" and "//x/y//" give "team/x/y".
TEST(StorageKeys, JoinAndNormalize) {
  struct Join {
    const char *base, *rel, *want;
  } joins[] = {
      {"team", " /docs/ ", "team/docs"}, {"", "a", "a"},        {"team", "", "team"},
      {"team", "a//", "team/a"},          {"", " / ", ""},        {"team", "//x/y//", "team/x/y"},
  };
  for (const auto& j : joins) EXPECT_EQ(join_object_key(j.base, j.rel), j.want) << j.base << " + " << j.rel;

  // Segments are also cleaned inside: "x//y/" counts as x and y. Segments with nothing but slashes
  // vanish, so the result has no leading, trailing or double slash.
  EXPECT_EQ(join_key_segments({"team", "x//y/", ".keep"}), "team/x/y/.keep");
  EXPECT_EQ(join_key_segments({"", "/", ""}), "");
  EXPECT_EQ(join_key_segments({"/a/", "", "b"}), "a/b");

  // Besides dropping empty parts, normalizing encodes the parts "." and "..", so that they stay
  // names in the key and are not resolved as path steps. The control byte 1 becomes %01. Its
  // literal is split in two because C++ would otherwise read the following b as a further hex
  // digit.
  struct Norm {
    const char *key, *want;
  } norms[] = {
      {"", ""},           {"/", ""},          {"/a/b/", "a/b"},           {"a/b", "a/b"},
      {"a//b", "a/b"},    {"a/./b", "a/%2E/b"}, {"a/../b", "a/%2E%2E/b"}, {"a/\x01" "b", "a/%01b"},
  };
  for (const auto& n : norms) EXPECT_EQ(normalize_key(n.key), n.want) << n.key;

  // The cut is at the last slash; a key without one has an empty parent.
  EXPECT_EQ(split_parent("a/b/c"), (std::pair<std::string, std::string>{"a/b", "c"}));
  EXPECT_EQ(split_parent("c"), (std::pair<std::string, std::string>{"", "c"}));
}

TEST(StorageKeys, MissingBucketAndRegion) {
  // The message text is matched without regard to case. Azure's answer about a missing container
  // is not taken for a missing bucket, although it also ends in "does not exist".
  EXPECT_TRUE(is_missing_bucket("s3 LIST x: 404 NoSuchBucket: The specified bucket does not exist"));
  EXPECT_TRUE(is_missing_bucket("The specified BUCKET DOES NOT EXIST."));
  EXPECT_FALSE(is_missing_bucket("azure LIST: 404 ContainerNotFound: The specified container does not exist."));
  // A blank region falls back to us-east-1; others are trimmed.
  EXPECT_EQ(default_region("  "), "us-east-1");
  EXPECT_EQ(default_region(" eu-west-3 "), "eu-west-3");
}

TEST(StorageEndpoints, ResolveAndAddress) {
  Profile p;
  p.bucket = "b";
  p.region = "eu-west-3";
  // No endpoint is set yet, so the host is derived from the region.
  auto amazon = resolve_endpoint(p);
  ASSERT_TRUE(amazon);
  EXPECT_EQ(amazon->scheme + "://" + amazon->host, "https://s3.eu-west-3.amazonaws.com");
  // The bucket goes in front of the host. The key is encoded byte by byte, so the two bytes of one
  // letter become %C3%A4, while the slash stays a separator.
  EXPECT_EQ(s3_request_target(p, *amazon, "a b/\xC3\xA4").url, "https://b.s3.eu-west-3.amazonaws.com/a%20b/%C3%A4");

  struct Bad {
    const char* endpoint;
    bool allow_http;
    const char* text;
  } bad[] = {
      {"http://minio.local:9000", false, "endpoint uses http:// but allow_http is not enabled for this profile"},
      {"https://", false, "bad endpoint URL: empty host"},
      {"https://minio.local:86537", false, "bad endpoint URL: port 86537 is not a number from 1 to 65535"},
      {"http://minio.local:0/", true, "bad endpoint URL: port 0 is not a number from 1 to 65535"},
      {"http://127.0.0.1:22999:22001", true, "bad endpoint URL: port 22999:22001 is not a number from 1 to 65535"},
  };
  // The profile is reused, so both fields are set for each row. What follows the host's colon must
  // as a whole be a number from 1 to 65535; "22999:22001" is refused and not cut at its second
  // colon.
  for (const auto& b : bad) {
    p.endpoint = b.endpoint;
    p.allow_http = b.allow_http;
    auto r = resolve_endpoint(p);
    ASSERT_FALSE(r) << b.endpoint;
    EXPECT_EQ(r.error().text, b.text);
  }
  p.endpoint = "https://s3.example.net:443";
  auto e443 = resolve_endpoint(p);
  ASSERT_TRUE(e443);
  EXPECT_FALSE(e443->port);  // the scheme's own port is not named
  p.endpoint = "http://10.0.0.5:9000";
  // Without this the plain http endpoint would be refused, as in the first row above.
  p.allow_http = true;
  // path_style was not set, so the numeric address alone decides the form: a bucket put in front
  // of it, as in b.10.0.0.5, would not be a usable host name.
  auto ip = resolve_endpoint(p);
  ASSERT_TRUE(ip);
  EXPECT_EQ(s3_request_target(p, *ip, "k").url, "http://10.0.0.5:9000/b/k");  // IP: path-style
}

// What a profile's endpoint becomes before it is saved or connected: the
// region goes into a template, an empty endpoint takes the provider's, and
// what would still be incomplete is refused with its reason.
TEST(StorageEndpoints, TemplatesTakeTheRegionAndIncompleteOnesAreRefused) {
  // Exactly one of want and error is set in a row, and a null error means success. An empty want
  // is a success too: it stands for providers where no endpoint has to be given.
  struct Case {
    const char *provider, *endpoint, *region;
    const char *want, *error;
  } cases[] = {
      {"wasabi", "", "eu-central-1", "https://s3.eu-central-1.wasabisys.com", nullptr},
      {"wasabi", " https://s3.{region}.wasabisys.com ", " eu-central-1 ", "https://s3.eu-central-1.wasabisys.com",
       nullptr},
      {"digitalocean-spaces", "", "fra1", "https://fra1.digitaloceanspaces.com", nullptr},
      {"ibm-cos", "", "eu-de", "https://s3.eu-de.cloud-object-storage.appdomain.cloud", nullptr},
      {"storj", "", "", "https://gateway.storjshare.io", nullptr},
      {"amazon-s3", "", "eu-west-3", "", nullptr},  // the client derives Amazon's host
      {"wasabi", "https://files.example.test:8443", "", "https://files.example.test:8443", nullptr},
      {"acme", "https://s3.{region}.example.test", "r1", "https://s3.r1.example.test", nullptr},
      {"wasabi", "", "", nullptr, "enter the region: the endpoint https://s3.{region}.wasabisys.com needs it"},
      {"lyve-cloud", "", " ", nullptr, "enter the region: the endpoint https://s3.{region}.lyvecloud.seagate.com needs it"},
      {"wasabi", "https://s3..wasabisys.com", "eu-central-1", nullptr,
       "the endpoint https://s3..wasabisys.com is incomplete (its host has an empty part): enter the region or the "
       "whole endpoint URL"},
      {"digitalocean-spaces", "https://.digitaloceanspaces.com/", "", nullptr,
       "the endpoint https://.digitaloceanspaces.com/ is incomplete (its host has an empty part): enter the region or "
       "the whole endpoint URL"},
      {"other-s3", "", "", nullptr, "Other S3-compatible needs an endpoint URL"},
      // A region goes into a host only as a region name.
      {"wasabi", "", "x@127.0.0.1:9/", nullptr,
       "the region 'x@127.0.0.1:9/' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {"wasabi", "https://s3.{region}.wasabisys.com", "eu.evil", nullptr,
       "the region 'eu.evil' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {"amazon-s3", "", " evil.test/ ", nullptr,
       "the region 'evil.test/' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {"acme", "", "a#b", nullptr,
       "the region 'a#b' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      // One label of a host: no "-" at either end, at most 63 characters; also
      // where a form filled the template with it.
      {"wasabi", "", "-", nullptr,
       "the region '-' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {"wasabi", "https://s3.-.wasabisys.com", " - ", nullptr,
       "the region '-' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {"digitalocean-spaces", "https://-fra1.digitaloceanspaces.com", "-fra1", nullptr,
       "the region '-fra1' is not a region name: use letters, digits and \"-\", with a letter or digit first and "
       "last (for example eu-central-1)"},
      {"amazon-s3", "", "eu-", nullptr,
       "the region 'eu-' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {"wasabi", "https://s3.x.wasabisys.com", "-", "https://s3.x.wasabisys.com", nullptr},  // not in the host
      {"minio", "https://minio.example.test", "x@y", "https://minio.example.test", nullptr},  // not in the host
      {"azure-blob", "", "x@y", "", nullptr},
      {"minio", "http://user@10.0.0.5:9000", "", "http://user@10.0.0.5:9000", nullptr},
      {"minio", "http://[::1]:9000", "", "http://[::1]:9000", nullptr},
      {"minio", "https://minio.local./", "", "https://minio.local./", nullptr},
      {"google-cloud", "gs://b", "", "gs://b", nullptr},
      {"local-mount", "", "", "", nullptr},
  };
  for (const auto& c : cases) {
    // An id that is not in the provider table, such as "acme", still makes a profile here;
    // connect_backend is what refuses it, in the last test of this file.
    Profile p = new_s3_profile("n", c.provider);
    p.endpoint = c.endpoint;
    p.region = c.region;
    auto e = complete_endpoint(p);
    if (c.error) {
      ASSERT_FALSE(e) << c.provider << " " << c.endpoint;
      EXPECT_EQ(e.error().text, c.error);
    } else {
      // The streamed message is evaluated just when the assertion fails, so error() is not read
      // from a successful result. A failed ASSERT leaves the whole test, so later rows do not run.
      ASSERT_TRUE(e) << c.provider << " " << c.endpoint << ": " << e.error().text;
      EXPECT_EQ(*e, c.want);
    }
  }
  const Provider& wasabi = *provider_by_id("wasabi");
  EXPECT_EQ(endpoint_for_region(wasabi, "us-west-1"), "https://s3.us-west-1.wasabisys.com");
  // This provider has no endpoint template, so there is nothing to put a region into.
  EXPECT_EQ(endpoint_for_region(*provider_by_id("minio"), "x"), "");
  // The form's field keeps the template while the region is none.
  EXPECT_EQ(endpoint_for_region(wasabi, "eu/x"), "https://s3.{region}.wasabisys.com");
  // Hyphens may repeat inside a name, and a single letter or digit is enough. The length limit is
  // that of a DNS label: 63 characters pass and 64, in the next list, do not.
  for (const std::string& region :
       std::vector<std::string>{"eu-central-1", "fra1", "EU-West-2", "a", "1", "a--b", std::string(63, 'r')})
    EXPECT_TRUE(region_name(region)) << region;
  // Letters means ASCII letters, so the encoded accented letter fails, as do the underscore and
  // the dot. A dot would add a further label to the host.
  for (const std::string& region : std::vector<std::string>{"", "eu central", "eu.west", "x@y", "eu/1", "\xc3\xabu", "a_b",
                                                            "-", "--", "-eu", "eu-", std::string(64, 'r')})
    EXPECT_FALSE(region_name(region)) << region;

  // Before a save: the endpoint as it will be used, and a local folder whole.
  Profile w = new_s3_profile("w", "wasabi");
  w.region = "ap-northeast-1";
  // The call changes its argument: on success the profile holds the completed endpoint, not the
  // template.
  ASSERT_TRUE(prepare_profile_for_save(w));
  EXPECT_EQ(w.endpoint, "https://s3.ap-northeast-1.wasabisys.com");
  Profile local = new_s3_profile("l", "local-mount");
  // For a local mount the bucket field holds the folder path. The error shows it without its outer
  // spaces, so it is trimmed before the check for a leading slash.
  local.bucket = " data/nas ";
  auto refused = prepare_profile_for_save(local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the folder path data/nas is relative: give the whole path (for example /mnt/nas/share)");
  // The test does not create this folder: saving needs a whole path, not an existing one.
  local.bucket = "/srv/nas";
  EXPECT_TRUE(prepare_profile_for_save(local));
}

TEST(StorageProfiles, FileFormatAndIds) {
  // Name and provider are the same on purpose; the ids must differ all the same, since secrets are
  // stored and removed by id.
  Profile a = new_s3_profile("photos", "minio");
  Profile b = new_s3_profile("photos", "minio");
  std::regex form("s3-[0-9a-f]+-[0-9a-f]+");
  EXPECT_TRUE(std::regex_match(a.id, form)) << a.id;
  EXPECT_NE(a.id, b.id);
  // These fields are filled so that the round trip would show one that is lost in writing or
  // reading. The comparison covers whole profiles and their order.
  a.bucket = "bk";
  a.prefix = "p/q";
  a.path_style = true;
  auto back = parse_profiles(write_profiles({a, b}));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, (std::vector<Profile>{a, b}));
  // A file without a "profiles" key is an empty list, not an error; a profile that lacks a
  // required field makes the parse fail.
  EXPECT_TRUE(parse_profiles("{}").value().empty());
  auto missing = parse_profiles(R"({"profiles":[{"id":"x","name":"n","provider_id":"minio"}]})");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match just at the start, so this tests the beginning
  // of the message. Which missing field is named first is left open.
  EXPECT_EQ(missing.error().text.rfind("missing field `", 0), 0u) << missing.error().text;
}

// Secrets go to the credential store (here its 0600 file, no Secret
// Service), never into s3_profiles.json; removing a profile removes its
// secret.
TEST(StorageProfiles, SecretsStayOutOfTheProfilesFile) {
  test::TempDir root;
  // Profiles and secrets go to the temporary folder, so the user's own settings are not touched.
  // It must be set before the first call that reads or writes them.
  setenv("ZORVA_CONFIG_ROOT", root.path().c_str(), 1);
  // No bus listens at this address, so the Secret Service cannot be reached and the credential
  // file is used, even on a desktop where the service runs.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zg_bus", 1);
  Profile p = new_s3_profile("it", "other-s3");
  p.bucket = "bk";
  const std::string secret = "zg-very-secret/+=";
  auto id = add_s3_profile(p, secret);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(*id, p.id);
  std::string file = test::read_file(root.path() / "s3_profiles.json");
  EXPECT_EQ(file.find(secret), std::string::npos);
  // A missing secret alone would also hold for an empty file; finding the id shows that the
  // profile was really written there.
  EXPECT_NE(file.find(p.id), std::string::npos);
  // A failed load becomes an empty text and shows as a mismatch, so the test can go on.
  EXPECT_EQ(load_s3_secret(p.id).value_or(""), secret);
  auto listed = load_s3_profiles();
  ASSERT_TRUE(listed);
  // The stored profile equals the one passed in, so adding it changed none of the compared fields.
  EXPECT_EQ(*listed, std::vector<Profile>{p});
  // One call clears both places: the list is empty afterwards, and loading the secret by the same
  // id gives an error instead of an empty text.
  ASSERT_TRUE(remove_s3_profile(p.id));
  EXPECT_TRUE(load_s3_profiles().value().empty());
  auto gone = load_s3_secret(p.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "OS keychain: No matching entry found in secure storage");
  unsetenv("ZORVA_CONFIG_ROOT");
}

TEST(StorageConnect, Refusals) {
  // Credentials set in the developer's environment would let the Google Drive row get past its
  // configuration check.
  unsetenv("ZORVA_GDRIVE_CLIENT_ID");
  unsetenv("ZORVA_GDRIVE_CLIENT_SECRET");
  // The bucket field means different things here: a folder path for local-mount, where a single
  // space counts as unset, and a bucket name for Amazon. The Drive row has it filled, so the
  // missing client id is what stops it.
  struct Case {
    const char *provider, *bucket, *endpoint, *text;
  } cases[] = {
      {"acme", "b", "", "unknown provider 'acme'"},
      {"dropbox", "b", "",
       "the Other backend is not implemented yet \xE2\x80\x94 pick an S3-compatible, Azure, GCS, Google Drive, or "
       "local/mounted provider"},
      {"local-mount", " ", "", "set a folder path"},
      {"google-drive", "Google Drive", "",
       "Google Drive is not configured in this build: set ZORVA_GDRIVE_CLIENT_ID and ZORVA_GDRIVE_CLIENT_SECRET to "
       "the client id and secret of a Google OAuth client of the \"Desktop app\" type, and restart."},
      {"google-cloud", "b", "https://storage.example", "bad bucket URL: https://storage.example"},
      {"amazon-s3", "b", "http://127.0.0.1:9", "plain http endpoints are not allowed"},
  };
  for (const auto& c : cases) {
    Profile p = new_s3_profile("x", c.provider);
    p.bucket = c.bucket;
    // allow_http is left as a new profile has it, and the Amazon row with plain http is refused.
    // Its text is not the one resolve_endpoint gives for the same case, so the two messages have
    // to be kept apart.
    p.endpoint = c.endpoint;
    auto b = connect_backend(p, "secret");
    ASSERT_FALSE(b) << c.provider;
    // The exact text is compared, so an error from a failed network attempt would not pass for a
    // refusal.
    EXPECT_EQ(b.error().text, c.text) << c.provider;
  }
}

}  // namespace
}  // namespace zorva::s3
