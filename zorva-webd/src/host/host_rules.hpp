// The pure rules of the host endpoints: the transfer-code rule, the option
// readers of a host request, the plan-limit notice and the staged-name rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/agent/route_choice.hpp>
#include <zorva/core/result.hpp>

namespace zorva::agent {
class HostedFiles;
}

namespace zorva::webd {

class PathSet;

// 26 to 120 bytes of ASCII letters, digits, "-" and "_"; the message otherwise.
Status check_code_strength(std::string_view trimmed_code);

agent::TransportMode parse_transport_preference(std::string_view text);
// 0 fast, 1 default, 2 max.
std::uint8_t parse_compression_level(std::string_view text);
// (codec, level): codec 0 none, 1 zstd, 2 lz4.
std::pair<std::uint8_t, std::uint8_t> parse_compression_spec(std::string_view text);
// The request's choice: `compress` empty or "off" takes the environment's
// `ZORVA_COMPRESS` (`env`, nothing when unset), else "<compress>:<level>".
std::pair<std::uint8_t, std::uint8_t> host_compression(std::string_view compress, std::string_view level,
                                                      const std::optional<std::string>& env);
// Megabits per second to bytes per second; not above 0 is no cap, saturating.
std::uint64_t bandwidth_limit_of(double mbps);
// The addresses that read, in order; others are dropped.
std::vector<agent::IpAddress> read_interfaces(const std::vector<std::string>& texts);

// Every path, made canonical, must be on the allow-list; the error text is
// the first path that is not (as given).
Status require_picked_paths(const PathSet& picked, const std::vector<std::string>& paths);

// "512 KB", "150.0 MB", "2.0 GB" (the plan notices' size form).
std::string plan_size_text(std::uint64_t bytes);
// Takes every file above the signed-in plan's per-file limit out of `hosted`
// and appends one notice each ("<name> (<size>) exceeds your <plan> plan
// limit (<limit>) — upgrade at <pricing>"). No plan or a 0 limit: nothing.
void enforce_plan_size_limit(agent::HostedFiles& hosted, std::vector<std::string>& notices,
                             std::string_view pricing_url);
// ZORVA_PRICING_URL, or the default pricing page.
std::string pricing_url();

// The dropped file's name made safe to stage: trimmed; empty, over 255
// bytes, "." or "..", a control character or one of "*/:<>?\| is refused.
std::optional<std::string> clean_upload_name(std::string_view name);

// 422 details of the request records, or nothing when the body fits.
std::optional<std::string> host_req_shape(std::string_view body);
std::optional<std::string> host_add_req_shape(std::string_view body);
std::optional<std::string> host_remove_req_shape(std::string_view body);
std::optional<std::string> join_req_shape(std::string_view body);
std::optional<std::string> download_req_shape(std::string_view body);
std::optional<std::string> confirm_sas_req_shape(std::string_view body);

}  // namespace zorva::webd
