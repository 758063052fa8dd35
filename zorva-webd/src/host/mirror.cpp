#include "host/mirror.hpp"

#include <filesystem>
#include <set>

#include <zorva/core/utf8.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/s3/transfer.hpp>

namespace zorva::webd {

namespace fs = std::filesystem;

namespace {

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct MirrorItem {
  std::string name;
  std::string path;
};

// The regular files among the picked paths, in request order. Blocks.
std::vector<MirrorItem> mirror_items(const std::vector<std::string>& paths) {
  std::vector<MirrorItem> out;
  std::set<std::string> names;
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    std::string name = fs::path(p).filename().string();
    if (name.empty() || !core::valid_utf8(name) || !names.insert(name).second) continue;
    out.push_back({std::move(name), p});
  }
  return out;
}

}  // namespace

const s3::Profile* find_mirror_profile(const std::vector<s3::Profile>& profiles, std::string_view wanted) {
  for (const auto& p : profiles)
    if (same_ascii_case_insensitive(p.name, wanted) || p.id == wanted) return &p;
  return nullptr;
}

rt::Awaitable<Result<std::map<std::string, std::string>>> mirror_to_storage(std::string wanted,
                                                                            std::vector<std::string> paths) {
  auto profiles = co_await rt::run_blocking([] { return s3::load_s3_profiles(); });
  if (!profiles) co_return unexpected(profiles.error());
  const s3::Profile* found = find_mirror_profile(*profiles, wanted);
  if (!found) co_return fail("no S3 integration named '" + wanted + "'");
  const s3::Profile profile = *found;
  // Refused while the profile store is locked.
  auto secret = co_await rt::run_blocking([&] { return s3::load_s3_secret(profile.id); });
  if (!secret) co_return unexpected(secret.error());
  auto backend = co_await rt::run_blocking([&] { return s3::connect_backend(profile, *secret); });
  if (!backend) co_return unexpected(backend.error());
  const auto items = co_await rt::run_blocking([&] { return mirror_items(paths); });
  if (items.empty()) co_return fail("no regular files to mirror (folders aren't mirrored yet)");
  if (backend->kind != s3::ProviderKind::S3) co_return fail("web-seed mirroring needs an S3 backend (presigned URLs)");
  std::map<std::string, std::string> seeds;
  for (const auto& item : items) {
    const std::string key = s3::join_object_key(backend->prefix, item.name);
    auto upload = s3::upload_object(*backend, item.path, key, {});
    if (Status sent = co_await std::move(upload); !sent) co_return unexpected(sent.error());
    // The upload stored the key in its normal form.
    auto url = s3::presign_get_url(*backend, s3::normalize_key(key), kMirrorUrlSecs);
    if (!url) co_return unexpected(url.error());
    seeds[item.name] = std::move(*url);
  }
  co_return seeds;
}

}  // namespace zorva::webd
