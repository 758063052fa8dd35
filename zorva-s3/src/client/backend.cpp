#include <zorva/s3/backend.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <zorva/s3/texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/service_url.hpp>

#include "client/s3_request.hpp"
#include "s3/s3_wire.hpp"
#include "sigv4/sigv4.hpp"

namespace zorva::s3 {

namespace {

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool invalid_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool valid_segment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  for (unsigned char c : seg)
    if (invalid_byte(c)) return false;
  return true;
}

std::string escape_segment(std::string_view seg) {
  if (seg == ".") return "%2E";
  if (seg == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : seg) {
    if (invalid_byte(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && !trim_view(v).empty() ? v : nullptr;
}

Result<std::shared_ptr<ObjectStore>> network_store(const Profile& p, const std::string& secret, ProviderKind kind,
                                                   const ConnectSettings& cs) {
  switch (kind) {
    case ProviderKind::S3: {
      S3Settings s;
      // A regional provider's empty endpoint is its template, never Amazon's
      // host (which would be handed this provider's keys).
      std::string endpoint = ZORVA_TRY(complete_endpoint(p));
      s.region = default_region(p.region);
      s.endpoint = endpoint.empty() ? "https://s3." + s.region + ".amazonaws.com" : endpoint;
      s.bucket = p.bucket;
      s.path_style = p.path_style;
      s.allow_http = p.allow_http;
      s.checksum = p.checksum;
      s.access_key = trim(p.access_key);
      if (!s.access_key.empty()) s.secret_key = secret;
      s.metadata_timeout = cs.metadata_timeout;
      s.connect_timeout = cs.connect_timeout;
      s.stall_timeout = cs.stall_timeout;
      s.retry = cs.retry;
      return open_s3_store(std::move(s));
    }
    case ProviderKind::AzureBlob: {
      AzureSettings s;
      s.container = trim(p.bucket);
      if (p.allow_http) {
        // The local emulator, with its published development account.
        s.endpoint = cs.azurite_endpoint;
        s.account = cs.azurite_account;
        s.account_key = cs.azurite_key;
        s.allow_http = true;
      } else {
        s.account = trim(p.access_key);
        s.account_key = secret;
        s.endpoint = trim(p.endpoint);
      }
      s.metadata_timeout = cs.metadata_timeout;
      s.connect_timeout = cs.connect_timeout;
      s.stall_timeout = cs.stall_timeout;
      s.retry = cs.retry;
      return open_azure_store(std::move(s));
    }
    case ProviderKind::Gcs: {
      GcsSettings s;
      s.bucket = trim(p.bucket);
      // An endpoint names the bucket in the gs:// form; the API address is
      // always the setting's.
      if (std::string url = trim(p.endpoint); !url.empty()) {
        std::string_view rest = url;
        if (rest.substr(0, 5) != "gs://" || trim_slashes(rest.substr(5)).empty())
          return core::fail_usage(std::string(texts::kBadBucketUrl) + url);
        rest = trim_slashes(rest.substr(5));
        s.bucket = std::string(rest.substr(0, rest.find('/')));
      }
      s.service_account_json = trim(secret);
      s.api_endpoint = cs.gcs_api_endpoint;
      s.token_uri = cs.gcs_token_uri;
      s.allow_http = p.allow_http;
      s.metadata_timeout = cs.metadata_timeout;
      s.connect_timeout = cs.connect_timeout;
      s.stall_timeout = cs.stall_timeout;
      s.retry = cs.retry;
      return open_gcs_store(std::move(s));
    }
    default: break;
  }
  return core::fail_usage("no object store for this kind");
}

}  // namespace

ConnectSettings connect_settings_from_env() {
  ConnectSettings s;
  if (const char* v = env_text("ZORVA_GCS_API_URL")) s.gcs_api_endpoint = trim(v);
  if (const char* v = env_text("ZORVA_GCS_TOKEN_URI")) s.gcs_token_uri = trim(v);
  s.stall_timeout = core::seconds_setting("ZORVA_STORAGE_STALL_SECS", s.stall_timeout);
  s.metadata_timeout = core::seconds_setting(
      "ZORVA_STORAGE_METADATA_SECS", std::chrono::duration_cast<std::chrono::seconds>(s.metadata_timeout));
  s.retry.budget = core::seconds_setting("ZORVA_STORAGE_RETRY_SECS",
                                         std::chrono::duration_cast<std::chrono::seconds>(s.retry.budget));
  s.drive = drive_settings_from_env();
  return s;
}

Result<StorageBackend> connect_backend(const Profile& profile, const std::string& secret,
                                       const ConnectSettings& settings) {
  const Provider* row = provider_by_id(profile.provider_id);
  if (!row) return core::fail_usage(std::string(texts::kUnknownProvider) + profile.provider_id + "'");
  StorageBackend b;
  b.kind = row->kind;
  switch (row->kind) {
    case ProviderKind::Other:
      return core::fail_usage(std::string(texts::kNotImplementedPrefix) + std::string(kind_name(row->kind)) +
                  std::string(texts::kNotImplementedSuffix));
    case ProviderKind::LocalMount: {
      std::string folder = trim(profile.bucket);
      if (folder.empty()) return core::fail_usage(std::string(texts::kSetFolderPath));
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec)
        return core::fail_local(std::string(texts::kCreateFolder) + folder + ": " + ec.message(),
                                LocalFault{LocalFault::Step::Create, folder, ec.value()});
      b.store = ZORVA_TRY(open_local_store(folder));
      break;
    }
    case ProviderKind::GoogleDrive: {
      auto client = ZORVA_TRY(gdrive_oauth_client());
      if (trim(secret).empty()) return core::fail_usage(std::string(texts::kNoDriveSignIn));
      b.drive = ZORVA_TRY(make_drive_client(client.first, client.second, secret, settings.drive));
      break;
    }
    default:
      b.store = ZORVA_TRY(network_store(profile, secret, row->kind, settings));
      break;
  }
  b.prefix = std::string(trim_slashes(trim_view(profile.prefix)));
  b.profile = profile;
  if (row->kind != ProviderKind::LocalMount) b.secret = secret;
  b.multipath_stats = std::make_shared<MultipathSlot>();
  b.parallelism = 8;
  return b;
}

std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> interface_clients(MultipathSlot& slot,
                                                                            const std::vector<std::string>& addresses) {
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;
  for (std::size_t i = 0; i < addresses.size(); ++i) counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(slot.m);
  slot.stats = MultipathStats{addresses, counters, now};
  return counters;
}

std::string normalize_key(std::string_view key) {
  if (key.empty() || key == "/") return {};
  if (key.front() == '/') key.remove_prefix(1);
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  bool valid = !key.empty();
  for (auto seg : segments(key)) valid = valid && valid_segment(seg);
  if (valid) return std::string(key);
  std::string out;
  for (auto seg : segments(key)) {
    if (seg.empty()) continue;
    if (!out.empty()) out += '/';
    out += escape_segment(seg);
  }
  return out;
}

std::string join_object_key(std::string_view base, std::string_view rel) {
  rel = trim_slashes(trim_view(rel));
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(rel);
}

std::string join_prefix(std::string_view prefix, std::string_view folder, std::string_view name) {
  std::string j = join_object_key(prefix, folder);
  return j.empty() ? std::string(name) : j + "/" + std::string(name);
}

std::string join_key_segments(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts)
    for (auto seg : segments(p)) {
      if (seg.empty()) continue;
      if (!out.empty()) out += '/';
      out += seg;
    }
  return out;
}

std::pair<std::string, std::string> split_parent(std::string_view key) {
  auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(key)};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

boost::asio::awaitable<Status> test_connection(const StorageBackend& backend) {
  if (backend.drive) {
    auto email = co_await drive_account_email(*backend.drive);
    if (!email) co_return unexpected(email.error());
    co_return Status{};
  }
  std::string path = backend.prefix.empty() ? std::string() : normalize_key(backend.prefix);
  // The objects below a path: the path's own objects are "path/...". Named
  // first: GCC 12 destroys a conditional's temporary twice inside co_await.
  if (!path.empty()) path += '/';
  auto first = co_await backend.store->first(std::move(path));
  if (!first) co_return unexpected(store_error(first.error()));
  co_return Status{};
}

std::string backend_server(const StorageBackend& backend, const Error& error) {
  if (backend.drive) return drive_failure_server(backend.drive->settings, error);
  return backend.store ? backend.store->failure_server(error) : std::string();
}

bool is_missing_bucket(std::string_view error_text) {
  std::string lower(error_text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("nosuchbucket") != std::string::npos || lower.find("bucket does not exist") != std::string::npos;
}

boost::asio::awaitable<Status> create_bucket(const Profile& profile, const std::string& secret) {
  std::string bucket = trim(profile.bucket);
  if (bucket.empty()) co_return core::fail_usage(std::string(texts::kBucketEmpty));
  const Provider* row = provider_by_id(profile.provider_id);
  ProviderKind kind = row ? row->kind : ProviderKind::S3;
  if (kind == ProviderKind::LocalMount) {
    std::error_code ec;
    std::filesystem::create_directories(bucket, ec);
    if (ec) co_return core::fail_local(std::string(texts::kCreateFolderPlain) + ec.message());
    co_return Status{};
  }
  if (kind != ProviderKind::S3)
    co_return core::fail_usage(std::string(texts::kCreateUnsupportedPrefix) + std::string(kind_name(kind)) +
                   std::string(texts::kCreateUnsupportedSuffix));
  Profile p = profile;
  p.bucket = bucket;
  std::string region = default_region(p.region);
  // A named endpoint takes the bucket where it is; Amazon's regional hosts
  // want the region as the location constraint.
  std::string body = trim(p.endpoint).empty() ? create_bucket_body(region) : "";
  auto multi = new_store_driver();
  if (!multi) co_return fail(std::string(texts::kCreateBucketRequest) + multi.error().text);
  S3RequestSpec spec;
  spec.method = "PUT";
  spec.payload_hash = sha256_hex(body);
  spec.body = body;
  // An endpoint that cannot be used is its own message; a request that
  // went nowhere is the request's (its transport failure keeps its kind).
  auto call = build_s3_request(p, secret, spec, static_cast<std::int64_t>(std::time(nullptr)));
  if (!call) co_return unexpected(std::move(call).error());
  call->settings = core::storage_http_settings();
  auto r = co_await (*multi)->open(std::move(*call));
  if (!r) co_return unexpected(Error(std::string(texts::kCreateBucketRequest) + r.error().text, r.error().code));
  auto& [head, stream] = *r;
  std::string reply;
  for (;;) {
    auto c = co_await stream->next();
    if (!c) co_return fail(std::string(texts::kCreateBucketRequest) + c.error().text);
    if (!*c) break;
    reply += **c;
    if (reply.size() > kMaxErrorBody) break;  // what is shown of it fits in far less
  }
  if ((head.status >= 200 && head.status < 300) || head.status == 409) co_return Status{};
  std::string status = std::to_string(head.status);
  if (auto reason = reason_phrase(head.status); !reason.empty()) status += " " + std::string(reason);
  co_return core::fail_as(core::http_status_kind(head.status),
                          std::string(texts::kCreateBucketFailed) + status + " " + trim(reply));
}

}  // namespace zorva::s3
