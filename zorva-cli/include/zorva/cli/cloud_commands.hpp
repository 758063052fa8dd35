// `zorva cloud`: the signed-in account's cloud storage from a terminal.
// One `CloudClient` per invocation (base URL, HTTP mode and QUIC switches
// settled from the environment, the command line and the saved settings),
// then one verb. Results go to standard output (with `--json`: one JSON
// event per result, keys in ascending order), progress lines to standard
// error. A failing verb prints nothing itself and returns its error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/cli/records.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli {

// The cloud client (`cloud` in this namespace names the parsed records).
namespace cloudlib = ::zorva::cloud;

rt::Awaitable<Status> run_cloud_command(Cloud command);

// The client of one invocation: base from ZORVA_CLOUD_URL or the signal URL,
// ZORVA_CLOUD_HTTP, then --http-mode or the saved `cloud_http_mode`;
// ZORVA_CLOUD_QUIC or --quic. Error: "--http-mode '<value>': expected auto,
// h2-adaptive or http1".
Result<cloudlib::CloudClient> cloud_command_client(const Cloud& command);

// ---- the pure parts of the verbs (for the tests)

// `ls`: "         -  name/" or "    1.5 KB  name".
std::string cloud_listing_line(const cloudlib::Entry& entry);
// `up`: the last component of LOCAL (trailing separators aside), or
// "upload.bin".
std::string upload_file_name(const std::filesystem::path& local);
// `up`: DEST without its outer "/", "/", name; name alone for an empty DEST;
// without white space or "/" at its ends, as the server stores it.
std::string upload_remote_path(std::string_view dest, std::string_view name);
// `down`: the last segment of PATH made safe as a local name, or "download.bin".
std::string download_item_name(std::string_view path);
// The local file name rule: after the last "/" or "\", trimmed of white
// space and dots, NUL " * : < > ? | as "_", "download.bin" when empty.
std::string base_name(std::string_view name);
// `down --dir`: entries neither fetched nor entered.
bool skipped_listing_name(std::string_view name);
// " · <rate>/s" after more than 0.05 s with bytes done, else "".
std::string rate_suffix(std::uint64_t done, std::chrono::duration<double> elapsed);
// `mv`/`cp`: a 409 gets " — re-run with --overwrite to …".
std::string copy_move_error_text(const cloudlib::CloudClientError& error, bool dir);
// The status code at the start of a refused request's text, 100..599.
std::optional<int> cloud_error_detail(const cloudlib::CloudClientError& error);
// What a locked profile keeps from `status`: the account's own HTTP mode
// setting (when no --http-mode names the mode) and its stored speedtest.
struct HiddenByLock {
  bool http_mode = false;
  bool speedtest = false;
};
// `status` and `speedtest`: "HTTP mode: <mode>", with why it is the default
// when the account's setting is hidden.
std::string http_mode_line(cloudlib::CloudHttpMode mode, bool hidden);
// `status`: the human lines.
std::string cloud_status_text(const cloudlib::CloudStatus& status, const std::optional<std::string>& transport,
                              cloudlib::CloudHttpMode mode, const std::optional<cloudlib::SpeedtestRecord>& speedtest,
                              std::int64_t now_unix, HiddenByLock hidden = {});
std::string speedtest_summary(const cloudlib::SpeedtestRecord& record, std::int64_t now_unix);

}  // namespace zorva::cli
