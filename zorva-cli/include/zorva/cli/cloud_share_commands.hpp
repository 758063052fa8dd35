// The pure parts of `zorva cloud` share, shares, edit-share, unshare,
// portal, brand and speedtest: argument checks, request bodies and the text
// the verbs print (the verbs themselves run in `run_cloud_command`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/cli/records.hpp>
#include <zorva/cloud/portals.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

namespace zorva::cli {

namespace cloudlib = ::zorva::cloud;

// An optional free text trimmed of Unicode white space (nothing when that
// leaves nothing); more than `limit` characters: "<field> is <n> characters;
// the limit is <limit>".
Result<std::optional<std::string>> check_text_limit(std::string_view field, const std::optional<std::string>& value,
                                                    std::size_t limit);

// `share`: the creation body (every key, null when absent, keys ascending)
// and the checked package name and note.
struct ShareRequest {
  json::Value body;
  std::optional<std::string> name, message;
};
Result<ShareRequest> share_request_from_args(const cloud::Share& args);
// `edit-share`: the update body (expiresSecs, maxDownloads, password, name,
// message; only those given), or the limit or "nothing to change" text.
Result<std::string> share_update_from_args(const cloud::EditShare& args);
// `shares`: the lines of one link.
std::string share_block(const cloudlib::ShareInfo& share);

// `portal create` / `portal edit`: the settings to send, or the check's text.
Result<cloudlib::PortalSettings> portal_create_from_args(const portal::Create& args);
Result<cloudlib::PortalSettings> portal_patch_from_args(const portal::Edit& args);
// `portal list`: the lines of one portal at `now` (Unix seconds).
std::string portal_block(const cloudlib::Portal& portal, std::int64_t now);
// `portal packages`: the lines of one package, and its event.
std::string package_block(const cloudlib::Package& package);
json::Value package_event(const cloudlib::Package& package);
// `portal delete-package`: the first package with exactly this id.
const cloudlib::Package* find_package(const std::vector<cloudlib::Package>& packages, std::string_view id);

// `brand set --logo`: the bytes and MIME type decided by content.
struct LogoFile {
  std::string bytes;
  std::string mime;  // "image/png", "image/jpeg" or "image/webp"
};
inline constexpr std::uint64_t kLogoLimit = 524'288;
Result<LogoFile> check_logo_file(const std::filesystem::path& path);
// The MIME type of image bytes, or none.
std::optional<std::string> logo_mime_of(std::string_view bytes);
std::string branding_block(const cloudlib::Branding& branding);
json::Value branding_event(const cloudlib::Branding& branding);

// `speedtest`: the report after a run (`stored`: whether the measurement was
// kept as the server's steering record), and one verdict line.
std::string speedtest_report(const cloudlib::SpeedtestOutcome& outcome, bool stored = true);
std::string speedtest_verdict(std::string_view direction, double single_bps, double parallel_bps);
// A rate as "<human_bytes>/s" (fraction dropped, negative or NaN as 0).
std::string rate_text(double bps);

}  // namespace zorva::cli
