// The storage client before it connects: the fixed provider table, the
// signed-in account's saved connection profiles (`s3_profiles.json` in the
// user directory, sealed while the profile key is held) and each profile's
// secret, which never enters that file: it is the sealed secrets store's entry
// "s3:<id>" while the profile key is held, else the OS credential store's
// item (service "zorva.s3", item = the profile id).
//
// Every call blocks on file or credential-store I/O: run it on the blocking
// pool. Errors are the texts of texts.hpp and of core's stores.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::s3 {

// Which backend serves a provider. Printed by its name ("S3", "AzureBlob",
// "Gcs", "LocalMount", "GoogleDrive", "Other").
enum class ProviderKind { S3, AzureBlob, Gcs, LocalMount, GoogleDrive, Other };
std::string_view kind_name(ProviderKind k);

struct Provider {
  // Default for the endpoint field of a new profile ("{region}" marks the
  // region); connecting never reads it.
  std::optional<std::string_view> endpoint;
  std::string_view id;
  std::string_view name;
  std::string_view brand;  // "#rrggbb"
  ProviderKind kind;
  bool listed;
  bool path_style;
  bool needs_endpoint;
  bool needs_region;
};

// The 16 rows, in the order of the provider list.
const std::array<Provider, 16>& providers();
// The row whose id equals `id` byte for byte, hidden rows included.
const Provider* provider_by_id(std::string_view id);

// What a kind means for the profile form.
struct KindAttributes {
  std::string_view family;  // "bucket", "blob", "cloud", "folder", "drive"
  bool needs_credentials;
  bool needs_access_key;
  bool secret_multiline;
  bool oauth;
  bool supports_checksum;
  std::string_view bucket_label;
  std::string_view access_key_label;
  std::string_view secret_label;
};
KindAttributes kind_attributes(ProviderKind k);

// The Google Drive OAuth client of ZORVA_GDRIVE_CLIENT_ID and
// ZORVA_GDRIVE_CLIENT_SECRET (read on every call; a variable counts when it is
// set and not blank, and is returned as read), or the "Google Drive is not
// configured in this build: ..." text.
Result<std::pair<std::string, std::string>> gdrive_oauth_client();
// For "google-drive" whether `gdrive_oauth_client` succeeds; true for every
// other id.
bool provider_available(std::string_view id);

// One saved connection; fields in the order they are written.
struct Profile {
  std::string id;
  std::string name;
  std::string provider_id;
  std::string endpoint;
  std::string region;
  std::string bucket;  // bucket, container or folder path
  std::string access_key;
  bool path_style = false;
  bool allow_http = false;
  std::string prefix;
  bool checksum = false;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The profiles of a `s3_profiles.json` text; a missing `profiles` member is an
// empty list, unknown members are ignored. Errors: the reader's text ("missing
// field `bucket` at line 1 column 60").
Result<std::vector<Profile>> parse_profiles(std::string_view text);
// The file text: pretty-printed with two spaces, fields in order, every text
// written, no final line break.
std::string write_profiles(const std::vector<Profile>& profiles);

// Empty for a missing file; "profile is locked — sign in (or reconnect) to
// unlock"; "read <path>: <error>"; "parse <path>: <parser error>"; the user
// directory's error.
Result<std::vector<Profile>> load_s3_profiles();
// The `id` of every profile, in file order (the seal task's secrets
// migration); errors as `load_s3_profiles`.
Result<std::vector<std::string>> s3_profile_ids();
// Replaces the whole file (or leaves the old one).
Status save_s3_profiles(const std::vector<Profile>& profiles);

// Whether `region` can go into a host name as one label of it: 1 to 63
// letters, digits and "-", with a letter or digit at both ends.
bool region_name(std::string_view region);
// The provider's endpoint template with every "{region}" replaced by
// `region` as given (the template unfilled when `region` is not empty and
// no region name); "" for a provider without a template.
std::string endpoint_for_region(const Provider& provider, std::string_view region);

// The endpoint a profile reaches: its endpoint trimmed, where every
// "{region}" takes the trimmed region; an empty endpoint takes the template
// of its provider so filled (Amazon S3 has none: it stays empty and the
// client derives Amazon's regional host). Only URL endpoints (S3-compatible,
// Azure and unknown providers) are looked at; the others come back as they
// are. `gap` says what keeps it from being reached as it stands. A region
// goes into a host only when it is a region name (region_name); an endpoint
// that is the provider's template filled with a region that is none (as a
// form may have filled it) is BadRegion too.
enum class EndpointGap {
  None,
  Region,     // a "{region}" and no region
  BadRegion,  // a region that would go into a host and is no region name
  Host,     // the host has an empty part ("https://s3..wasabisys.com")
  Missing,  // none given, and the provider has no template but needs one
};
struct FilledEndpoint {
  std::string endpoint;
  EndpointGap gap = EndpointGap::None;
};
FilledEndpoint fill_endpoint(const Profile& profile);
// The same with the gaps as errors: "enter the region: the endpoint
// <endpoint> needs it", "the region '<region>' is not a region name: use
// letters, digits and \"-\", with a letter or digit first and last (for
// example eu-central-1)", "the endpoint
// <endpoint> is incomplete (its host has an empty part): enter the region or
// the whole endpoint URL", "<provider name> needs an endpoint URL".
Result<std::string> complete_endpoint(const Profile& profile);

// What every client checks of a profile before it saves it, and the
// profile as saved: the endpoint completed as above, and a local folder's
// path absolute ("the folder path <path> is relative: give the whole path
// (for example /mnt/nas/share)"), since a relative one would be read
// against whatever folder the program runs in.
Status prepare_profile_for_save(Profile& profile);

// A new profile with the id "s3-<ns since 1970>-<process counter>" (both in
// lower-case hex), the two texts and everything else empty or false.
Profile new_s3_profile(std::string_view name, std::string_view provider_id);

// The secret of a profile: see the top of this file. Errors: the locked
// text, the secrets store's text, "OS keychain: <error>" (a missing item on
// load is "OS keychain: No matching entry found in secure storage").
Status store_s3_secret(std::string_view id, std::string_view secret);
Result<std::string> load_s3_secret(std::string_view id);
// Deletes from the sealed store (when a key is held) and the credential
// store; a missing entry is no error.
Status delete_s3_secret(std::string_view id);

// Reads the file, lets `change` edit the list, and saves it, all under one
// process-wide lock of the profiles file, so that two edits never undo each
// other. A failed read or a failed `change` writes nothing.
Status edit_s3_profiles(const std::function<Status(std::vector<Profile>&)>& change);

// Stores the secret, then appends the profile and saves; returns the id. A
// failed secret leaves the file alone.
Result<std::string> add_s3_profile(const Profile& profile, std::string_view secret);
// A secret of a removed integration that is still stored: its deletion
// failed with `error`, and the id stays on the account's retry list
// (`s3_secret_removals.json`, sealed like the profiles file).
struct LeftSecret {
  std::string id;
  std::string name;  // the integration's name when it was removed (else the id)
  std::string error;
  friend bool operator==(const LeftSecret&, const LeftSecret&) = default;
};
// "the stored secret of the removed integration '<name>' could not be
// deleted (<error>); deleting it is tried again at the next removal or start"
std::string left_secret_text(const LeftSecret& left);
// The texts of several, joined by "; ".
std::string left_secrets_text(const std::vector<LeftSecret>& left);

// The removal of an integration, the one routine of every program: the id
// goes on the retry list, every profile with the id leaves the file, then
// the secrets of everything on the list whose id no saved profile has are
// deleted (this one and those of earlier removals) and leave the list. The
// secrets still stored afterwards come back (none: all gone). Errors: those
// of the profiles file and of the retry list, before anything was removed.
Result<std::vector<LeftSecret>> remove_s3_profile(std::string_view id);

// The retry alone, for the start of a program: nothing while the list is
// empty or the profile is locked (the secrets wait for the key); otherwise
// as above. Errors: the profiles file or the list cannot be read.
Result<std::vector<LeftSecret>> retry_s3_secret_removals();

}  // namespace zorva::s3
