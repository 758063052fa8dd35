// The handlers of zorvad's routes. Each takes its own copy of the state and
// the request as the router prepared it (path parameters, declared query
// fields and a JSON body already read and checked), and answers the whole
// response. State-changing handlers check the CSRF header first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/app_settings.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/http.hpp>

#include "main/state.hpp"

namespace zorva::webd {

using server::Request;
using server::Response;
using Reply = boost::asio::awaitable<Response>;

// ---------------------------------------------------------------- the page (shell_api.cpp)

Reply index_page(DaemonState st, Request& req);
Reply app_script(DaemonState st, Request& req);
Reply app_stylesheet(DaemonState st, Request& req);
Reply app_icon(DaemonState st, Request& req);
Reply locale_catalogue(DaemonState st, Request& req);

// The languages of the page, in the order of its selector.
struct LocaleEntry {
  std::string_view code;
  std::string_view endonym;
};
extern const LocaleEntry kLocales[9];
// The page with the token in its `zorva-csrf` meta tag.
std::string fill_csrf(std::string_view page_template, std::string_view csrf_token);

// ---------------------------------------------------------------- small reads (shell_api.cpp)

Reply csrf_token(DaemonState st, Request& req);
Reply settings_defaults(DaemonState st, Request& req);
Reply auth_whoami(DaemonState st, Request& req);
Reply interfaces_list(DaemonState st, Request& req);
Reply gencode(DaemonState st, Request& req);

// ---------------------------------------------------------------- settings (settings_api.cpp)

Reply settings_get(DaemonState st, Request& req);
Reply settings_update(DaemonState st, Request& req);

// Merges a patch into a settings record: members of the patch replace the
// record's (shallowly; null members are skipped), the result is read back by
// the settings file's rules. A changed `signal` that no hub dial could use
// is refused. Errors: "the settings patch must be a JSON object", "settings:
// <reader's message>", "settings: signal address refused: <why>", the last
// with the code kSignalAddressRefused (the settings writer answers it with
// its own reply).
inline constexpr int kSignalAddressRefused = 422;
Result<core::AppSettings> apply_settings_patch(const core::AppSettings& current, const nlohmann::json& patch);

// The saved destination folders a patch may move only to a picked folder:
// the error names the first one that changed to a folder not chosen in a
// dialog ("refusing to save into a folder not chosen via the file picker: <folder>").
Status check_destination_folders(const core::AppSettings& current, const core::AppSettings& patched,
                                 const PathSet& picked_folders);

// The values the running daemon keeps from the settings: usage and
// diagnostics sharing, diagnostics recording, the security level and
// verification enforcement (start-up sets them; a settings patch again).
void apply_runtime_settings(const core::AppSettings& settings);
bool usage_sharing_enabled();
bool diagnostics_sharing_enabled();
void set_usage_sharing(bool on);
void set_diagnostics_sharing(bool on);
// Held by every read-modify-write of the account's settings file in the
// daemon (the settings patch, the benchmark's save), from the read to the
// end of the write.
rt::Semaphore& settings_write_lock();

// ---------------------------------------------------------------- native dialogs (pick_api.cpp)

Reply pick_paths(DaemonState st, Request& req);

// ---------------------------------------------------------------- hosting (host/host_api.cpp)

Reply host_start(DaemonState st, Request& req);
Reply host_add(DaemonState st, Request& req);
Reply host_upload(DaemonState st, Request& req);
Reply host_remove(DaemonState st, Request& req);
Reply host_clear(DaemonState st, Request& req);
Reply host_files(DaemonState st, Request& req);

// ---------------------------------------------------------------- joining and the session controls (join/join_api.cpp)

Reply join_start(DaemonState st, Request& req);
Reply download_select(DaemonState st, Request& req);
Reply pause_file(DaemonState st, Request& req);
Reply disconnect_session(DaemonState st, Request& req);
Reply peer_speedtest(DaemonState st, Request& req);
Reply host_speedtest(DaemonState st, Request& req);
Reply speedtest_cancel(DaemonState st, Request& req);
Reply speedtest_info(DaemonState st, Request& req);
Reply confirm_sas(DaemonState st, Request& req);

// ---------------------------------------------------------------- the event stream (events/event_stream.cpp)

Reply event_stream(DaemonState st, Request& req);

// ---------------------------------------------------------------- request records shared by the endpoints

// Shape checks of the JSON body reader (over the body's text): the 422
// detail, or nothing when the body fits. `EndReq` is {"transferId": text}; `PickReq` {"kind": text, optional}.
std::optional<std::string> end_req_shape(std::string_view body);
std::optional<std::string> pick_req_shape(std::string_view body);
// Accepts any JSON value (the settings patch judges it itself).
std::optional<std::string> any_json_shape(std::string_view body);

// 32 lower-case hexadecimal digits of a fresh random 128-bit number: the
// transfer ids and the SAS confirmIds.
std::string new_transfer_id();

// Members of a body that its route's shape check admitted: an absent text
// reads empty, an absent flag false, an absent list empty.
std::string text_of(const nlohmann::json& body, std::string_view name);
bool flag_of(const nlohmann::json& body, std::string_view name);
std::vector<std::string> texts_of(const nlohmann::json& body, std::string_view name);

// The CSRF refusal: 403 with "missing or invalid CSRF token".
Response csrf_refusal();
// The CSRF refusal of the speed-test and benchmark routes: 403 "bad csrf".
Response bad_csrf();
// 200 with `members` and "ok": true.
Response ok_reply(nlohmann::json members = nlohmann::json::object());

}  // namespace zorva::webd
