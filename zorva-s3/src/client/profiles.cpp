#include <zorva/s3/profiles.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <zorva/core/json.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/secrets_store.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/s3/texts.hpp>

namespace zorva::s3 {

namespace {

using K = ProviderKind;

constexpr std::array<Provider, 16> kProviders = {{
    {std::nullopt, "amazon-s3", "Amazon S3", "#ff9900", K::S3, true, false, false, true},
    {std::nullopt, "minio", "MinIO", "#c72e49", K::S3, true, true, true, false},
    {"https://s3.{region}.wasabisys.com", "wasabi", "Wasabi", "#01cd3e", K::S3, true, false, false, true},
    {"https://{region}.digitaloceanspaces.com", "digitalocean-spaces", "DigitalOcean Spaces", "#0080ff", K::S3, true,
     false, false, true},
    {"https://gateway.storjshare.io", "storj", "Storj", "#2683ff", K::S3, true, true, false, false},
    {"https://s3.{region}.lyvecloud.seagate.com", "lyve-cloud", "Lyve Cloud", "#00b2a9", K::S3, true, false, true,
     true},
    {"https://s3.{region}.cloud-object-storage.appdomain.cloud", "ibm-cos", "IBM Cloud Object Storage", "#0f62fe",
     K::S3, true, false, true, true},
    {std::nullopt, "qumulo-s3", "Qumulo S3", "#1f3a93", K::S3, true, true, true, false},
    {std::nullopt, "other-s3", "Other S3-compatible", "#6b7280", K::S3, true, true, true, false},
    {std::nullopt, "azure-blob", "Azure Blob Storage", "#0078d4", K::AzureBlob, true, false, false, false},
    {std::nullopt, "google-cloud", "Google Cloud Storage", "#4285f4", K::Gcs, true, false, false, false},
    {std::nullopt, "local-mount", "Desktop / mounted storage (NAS)", "#64748b", K::LocalMount, true, true, false,
     false},
    {std::nullopt, "google-drive", "Google Drive", "#1fa463", K::GoogleDrive, true, false, false, false},
    {std::nullopt, "dropbox", "Dropbox", "#0061ff", K::Other, false, false, false, false},
    {std::nullopt, "onedrive", "OneDrive / SharePoint", "#0364b8", K::Other, false, false, false, false},
    {std::nullopt, "box", "Box", "#0061d5", K::Other, false, false, false, false},
}};

constexpr std::string_view kFields[] = {"id",         "name",       "provider_id", "endpoint",
                                        "region",     "bucket",     "access_key",  "path_style",
                                        "allow_http", "prefix",     "checksum"};
constexpr bool kRequired[] = {true, true, true, false, false, true, false, false, false, false, false};

std::atomic<std::uint64_t> g_profile_counter{0};

bool blank(const char* v) {
  if (!v) return true;
  for (const char* p = v; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') return false;
  return true;
}

std::string locked_or(const core::ProtectedError& e) { return e.text(); }

constexpr std::string_view kRegionMark = "{region}";

std::string trim_text(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string fill_region(std::string_view t, std::string_view region) {
  std::string out;
  for (auto at = t.find(kRegionMark); at != std::string_view::npos; at = t.find(kRegionMark)) {
    out.append(t.substr(0, at)).append(region);
    t.remove_prefix(at + kRegionMark.size());
  }
  return out.append(t);
}

// Whether an http(s) URL names a host without an empty label ("s3..x.com"
// and ".x.com" are what a region left out of a template gives); a final dot
// is allowed, and a URL without a host is left to the URL reader.
bool host_complete(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return true;
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return true;
  std::string_view host = url.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') return true;
  host = host.substr(0, host.find(':'));
  if (host.empty()) return true;
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    if ((dot == std::string_view::npos ? host.size() : dot) == start) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::filesystem::path> profiles_path() {
  auto dir = core::user_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / std::string(texts::kProfilesFile);
}

std::string secret_name(std::string_view id) { return std::string(texts::kSecretPrefix) + std::string(id); }

Result<core::CredentialItem> keychain_item(std::string_view id) {
  auto item = core::CredentialItem::open(core::texts::kServiceS3, id);
  if (!item) return fail(core::keychain_error_text(item.error()));
  return item;
}

Profile read_profile(json::Reader& r) {
  Profile p;
  bool seen[std::size(kFields)] = {};
  auto form = r.read_struct("Profile", std::span<const std::string_view>(kFields), [&](std::size_t f, json::Reader& v) {
    seen[f] = true;
    switch (f) {
      case 0: p.id = v.read_string(); break;
      case 1: p.name = v.read_string(); break;
      case 2: p.provider_id = v.read_string(); break;
      case 3: p.endpoint = v.read_string(); break;
      case 4: p.region = v.read_string(); break;
      case 5: p.bucket = v.read_string(); break;
      case 6: p.access_key = v.read_string(); break;
      case 7: p.path_style = v.read_bool(); break;
      case 8: p.allow_http = v.read_bool(); break;
      case 9: p.prefix = v.read_string(); break;
      case 10: p.checksum = v.read_bool(); break;
    }
  });
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    if (!seen[i] && (form.array || kRequired[i])) r.missing_field(form, "Profile", std::size(kFields), kFields[i]);
  return p;
}

}  // namespace

std::string_view kind_name(ProviderKind k) {
  switch (k) {
    case K::S3: return "S3";
    case K::AzureBlob: return "AzureBlob";
    case K::Gcs: return "Gcs";
    case K::LocalMount: return "LocalMount";
    case K::GoogleDrive: return "GoogleDrive";
    case K::Other: break;
  }
  return "Other";
}

const std::array<Provider, 16>& providers() { return kProviders; }

const Provider* provider_by_id(std::string_view id) {
  for (const auto& p : kProviders)
    if (p.id == id) return &p;
  return nullptr;
}

KindAttributes kind_attributes(ProviderKind k) {
  switch (k) {
    case K::S3: return {"bucket", true, true, false, false, true, "Bucket", "Access key", "Secret key"};
    case K::AzureBlob: return {"blob", true, true, false, false, false, "Container", "Account name", "Account key"};
    case K::Gcs: return {"cloud", true, false, true, false, false, "Bucket", "Access key", "Service account JSON"};
    case K::LocalMount: return {"folder", false, false, false, false, false, "Folder path", "Access key", "Secret key"};
    case K::GoogleDrive:
      return {"drive", true, false, false, true, false, "Drive", "Google account", "Google sign-in"};
    case K::Other: break;
  }
  return {"drive", true, false, false, false, false, "Bucket", "Access key", "Secret key"};
}

Result<std::pair<std::string, std::string>> gdrive_oauth_client() {
  const char* id = std::getenv("ZORVA_GDRIVE_CLIENT_ID");
  const char* secret = std::getenv("ZORVA_GDRIVE_CLIENT_SECRET");
  if (blank(id) || blank(secret)) return fail(std::string(texts::kDriveNotConfigured));
  return std::make_pair(std::string(id), std::string(secret));
}

// Google Drive needs an OAuth client, which only the environment gives.
bool provider_available(std::string_view id) { return id != "google-drive" || gdrive_oauth_client().has_value(); }

Result<std::vector<Profile>> parse_profiles(std::string_view text) {
  return json::read_text<std::vector<Profile>>(text, [](json::Reader& r) {
    std::vector<Profile> out;
    static constexpr std::string_view kFileFields[] = {"profiles"};
    r.read_struct("ProfilesFile", std::span<const std::string_view>(kFileFields), [&](std::size_t, json::Reader& v) {
      v.read_seq([&](json::Reader& e) { out.push_back(read_profile(e)); });
    });
    return out;
  });
}

std::string write_profiles(const std::vector<Profile>& profiles) {
  json::Writer w(true);
  w.begin_object().key("profiles").begin_array();
  for (const auto& p : profiles) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("name").string(p.name);
    w.key("provider_id").string(p.provider_id);
    w.key("endpoint").string(p.endpoint);
    w.key("region").string(p.region);
    w.key("bucket").string(p.bucket);
    w.key("access_key").string(p.access_key);
    w.key("path_style").boolean(p.path_style);
    w.key("allow_http").boolean(p.allow_http);
    w.key("prefix").string(p.prefix);
    w.key("checksum").boolean(p.checksum);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<std::vector<Profile>> load_s3_profiles() {
  auto path = ZORVA_TRY(profiles_path());
  auto bytes = core::read_protected(path);
  if (!bytes) return fail(locked_or(bytes.error()));
  if (!*bytes) return std::vector<Profile>{};
  auto parsed = parse_profiles(**bytes);
  if (!parsed) return fail(std::string(texts::kParse) + path.string() + ": " + parsed.error().text);
  return parsed;
}

Status save_s3_profiles(const std::vector<Profile>& profiles) {
  auto path = ZORVA_TRY(profiles_path());
  auto st = core::write_protected(path, write_profiles(profiles));
  if (!st) return fail(locked_or(st.error()));
  return {};
}

Result<std::vector<std::string>> s3_profile_ids() {
  auto profiles = load_s3_profiles();
  if (!profiles) return unexpected(profiles.error());
  std::vector<std::string> ids;
  for (const auto& p : *profiles) ids.push_back(p.id);
  return ids;
}

bool region_name(std::string_view region) {
  // One label of a host name (RFC 1123): 1 to 63 letters, digits and "-",
  // neither first nor last a "-".
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string endpoint_for_region(const Provider& provider, std::string_view region) {
  if (!provider.endpoint) return std::string();
  // A region that is no region name is not written into a host ("x.evil"
  // or "evil/" would name another one): the template stays as it is.
  if (!region.empty() && !region_name(region)) return std::string(*provider.endpoint);
  return fill_region(*provider.endpoint, region);
}

FilledEndpoint fill_endpoint(const Profile& profile) {
  const Provider* row = provider_by_id(profile.provider_id);
  FilledEndpoint out{trim_text(profile.endpoint), EndpointGap::None};
  if (row && row->kind != K::S3 && row->kind != K::AzureBlob) return out;
  const std::string region = trim_text(profile.region);
  if (out.endpoint.empty()) {
    if (row && row->endpoint) {
      out.endpoint = std::string(*row->endpoint);
    } else {
      if (row && row->needs_endpoint) out.gap = EndpointGap::Missing;
      // The client makes Amazon's host of the region.
      else if ((!row || row->kind == K::S3) && !region.empty() && !region_name(region))
        out.gap = EndpointGap::BadRegion;
      return out;
    }
  }
  // An endpoint that is its provider's template filled with the region (a
  // form that filled it itself) holds the region in its host as well.
  if (row && row->endpoint && !region.empty() && !region_name(region) &&
      out.endpoint == fill_region(*row->endpoint, region)) {
    out.gap = EndpointGap::BadRegion;
    return out;
  }
  if (out.endpoint.find(kRegionMark) != std::string::npos) {
    if (region.empty()) {
      out.gap = EndpointGap::Region;
      return out;
    }
    if (!region_name(region)) {
      out.gap = EndpointGap::BadRegion;
      return out;
    }
    out.endpoint = fill_region(out.endpoint, region);
  }
  if (!host_complete(out.endpoint)) out.gap = EndpointGap::Host;
  return out;
}

Result<std::string> complete_endpoint(const Profile& profile) {
  FilledEndpoint e = fill_endpoint(profile);
  switch (e.gap) {
    case EndpointGap::None: return std::move(e.endpoint);
    case EndpointGap::Region:
      return fail(std::string(texts::kEndpointNeedsRegion1) + e.endpoint + std::string(texts::kEndpointNeedsRegion2));
    case EndpointGap::Host:
      return fail(std::string(texts::kEndpointIncomplete1) + e.endpoint + std::string(texts::kEndpointIncomplete2));
    case EndpointGap::BadRegion:
      return fail(std::string(texts::kBadRegion1) + trim_text(profile.region) + std::string(texts::kBadRegion2));
    case EndpointGap::Missing: break;
  }
  const Provider* row = provider_by_id(profile.provider_id);
  return fail(std::string(row ? row->name : std::string_view("S3")) + std::string(texts::kNeedsEndpoint));
}

Status prepare_profile_for_save(Profile& profile) {
  const Provider* row = provider_by_id(profile.provider_id);
  if (row && row->kind == K::LocalMount) {
    const std::string folder = trim_text(profile.bucket);
    if (!folder.empty() && !std::filesystem::path(folder).is_absolute())
      return fail(std::string(texts::kRelativeFolder1) + folder + std::string(texts::kRelativeFolder2));
    return {};
  }
  profile.endpoint = ZORVA_TRY(complete_endpoint(profile));
  return {};
}

Profile new_s3_profile(std::string_view name, std::string_view provider_id) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  char id[64];
  std::snprintf(id, sizeof id, "s3-%llx-%llx", static_cast<unsigned long long>(ns),
                static_cast<unsigned long long>(g_profile_counter.fetch_add(1)));
  Profile p;
  p.id = id;
  p.name = std::string(name);
  p.provider_id = std::string(provider_id);
  return p;
}

Status store_s3_secret(std::string_view id, std::string_view secret) {
  if (core::profile_key()) {
    auto st = core::set_secret(secret_name(id), secret);
    if (!st) return fail(locked_or(st.error()));
    return {};
  }
  auto item = ZORVA_TRY(keychain_item(id));
  if (auto st = item.set(secret); !st) return fail(core::keychain_error_text(st.error()));
  return {};
}

Result<std::string> load_s3_secret(std::string_view id) {
  if (core::profile_key()) {
    auto v = core::get_secret(secret_name(id));
    if (!v) return fail(locked_or(v.error()));
    if (*v) return std::move(**v);
  }
  // Secrets stored before the profile was sealed stay in the credential store.
  auto item = ZORVA_TRY(keychain_item(id));
  auto v = item.get();
  if (!v) return fail(core::keychain_error_text(v.error()));
  if (!*v) return fail(core::keychain_error_text(Error(std::string(texts::kNoKeychainEntry))));
  return std::move(**v);
}

Status delete_s3_secret(std::string_view id) {
  if (core::profile_key()) {
    auto st = core::remove_secret(secret_name(id));
    if (!st) return fail(locked_or(st.error()));
  }
  auto item = ZORVA_TRY(keychain_item(id));
  if (auto r = item.remove(); !r) return fail(core::keychain_error_text(r.error()));
  return {};
}

std::mutex& profiles_file_lock() {
  static std::mutex m;
  return m;
}

Status edit_s3_profiles(const std::function<Status(std::vector<Profile>&)>& change) {
  std::lock_guard lock(profiles_file_lock());
  auto list = ZORVA_TRY(load_s3_profiles());
  ZORVA_TRY(change(list));
  return save_s3_profiles(list);
}

Result<std::string> add_s3_profile(const Profile& profile, std::string_view secret) {
  ZORVA_TRY(edit_s3_profiles([&](std::vector<Profile>& list) -> Status {
    ZORVA_TRY(store_s3_secret(profile.id, secret));
    list.push_back(profile);
    return {};
  }));
  return profile.id;
}

namespace {

struct Removal {
  std::string id, name;
};

Result<std::filesystem::path> removals_path() {
  auto dir = core::user_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / std::string(texts::kSecretRemovalsFile);
}

// The retry list: {"removals":[{"id":..,"name":..}, ...]}. A text that does not
// read as one is an empty list (what it named cannot be found any more).
Result<std::vector<Removal>> load_removals() {
  auto path = ZORVA_TRY(removals_path());
  auto bytes = core::read_protected(path);
  if (!bytes) return fail(locked_or(bytes.error()));
  std::vector<Removal> out;
  if (!*bytes) return out;
  auto doc = json::parse(**bytes);
  if (!doc || !doc->is_object()) return out;
  auto list = doc->find("removals");
  if (list == doc->end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto name = e.find("name");
    if (id == e.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    out.push_back({id->get<std::string>(), name != e.end() && name->is_string() ? name->get<std::string>() : ""});
  }
  return out;
}

// An empty list removes the file.
Status save_removals(const std::vector<Removal>& removals) {
  auto path = ZORVA_TRY(removals_path());
  if (removals.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail("remove " + path.string() + ": " + ec.message());
    return {};
  }
  json::Writer w;
  w.begin_object().key("removals").begin_array();
  for (const auto& r : removals) w.begin_object().key("id").string(r.id).key("name").string(r.name).end_object();
  w.end_array().end_object();
  auto st = core::write_protected(path, w.take());
  if (!st) return fail(locked_or(st.error()));
  return {};
}

// Deletes the secret of every entry that no saved profile has (a profile
// saved again under that id keeps its secret); the deleted ones leave the
// list, the failures stay on it and come back.
std::vector<LeftSecret> delete_listed_secrets(std::vector<Removal>& removals, const std::vector<Profile>& profiles) {
  std::vector<LeftSecret> left;
  std::erase_if(removals, [&](const Removal& r) {
    for (const auto& p : profiles)
      if (p.id == r.id) return true;
    Status st = delete_s3_secret(r.id);
    if (st) return true;
    left.push_back({r.id, r.name.empty() ? r.id : r.name, st.error().text});
    return false;
  });
  return left;
}

}  // namespace

std::string left_secret_text(const LeftSecret& left) {
  return std::string(texts::kSecretLeftHead) + left.name + std::string(texts::kSecretLeftMiddle) + left.error +
         std::string(texts::kSecretLeftTail);
}

std::string left_secrets_text(const std::vector<LeftSecret>& left) {
  std::string out;
  for (const auto& l : left) out += (out.empty() ? "" : "; ") + left_secret_text(l);
  return out;
}

Result<std::vector<LeftSecret>> remove_s3_profile(std::string_view id) {
  std::lock_guard lock(profiles_file_lock());
  auto list = ZORVA_TRY(load_s3_profiles());
  auto removals = ZORVA_TRY(load_removals());
  std::string name(id);
  for (const auto& p : list)
    if (p.id == id) {
      name = p.name;
      break;
    }
  // Listed before anything is deleted: a removal that fails half-way, or is
  // cut short, leaves its secret findable.
  const bool listed = std::any_of(removals.begin(), removals.end(), [&](const Removal& r) { return r.id == id; });
  if (!listed) {
    removals.push_back({std::string(id), name});
    ZORVA_TRY(save_removals(removals));
  }
  std::erase_if(list, [&](const Profile& p) { return p.id == id; });
  if (Status saved = save_s3_profiles(list); !saved) {
    if (!listed) {
      removals.pop_back();
      (void)save_removals(removals);
    }
    return unexpected(saved.error());
  }
  auto left = delete_listed_secrets(removals, list);
  // A list that cannot be written keeps entries already deleted: their next
  // deletion finds nothing, which counts as done.
  (void)save_removals(removals);
  return left;
}

Result<std::vector<LeftSecret>> retry_s3_secret_removals() {
  std::lock_guard lock(profiles_file_lock());
  auto path = ZORVA_TRY(removals_path());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::vector<LeftSecret>{};
  if (core::profile_is_locked()) return std::vector<LeftSecret>{};
  auto removals = ZORVA_TRY(load_removals());
  if (removals.empty()) return std::vector<LeftSecret>{};
  auto list = ZORVA_TRY(load_s3_profiles());
  const std::size_t before = removals.size();
  auto left = delete_listed_secrets(removals, list);
  if (removals.size() != before) (void)save_removals(removals);
  return left;
}

}  // namespace zorva::s3
