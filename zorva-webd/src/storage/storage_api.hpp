// The storage API of zorvad (routes under /api/s3/): the profiles and the
// one connection (providers, profiles, save, delete, test, connect and
// cancel, state, Google Drive sign-in, bucket creation, disconnect) and the
// objects of the connected integration (listing, removal, rename, folders,
// uploads, downloads, their progress and cancel, the speed probe and the
// autotune).
//
// Replies: a failure after the CSRF check is status 200 with {"error",
// "missing" (the text names a missing bucket), "ok": false}; a success is
// {"ok": true, ...} except the two lists and the two state reads. Members are
// in ascending byte order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>

#include "main/handlers.hpp"

namespace zorva::webd {

// ---------------------------------------------------------------- profiles and connection (profiles_api.cpp)

Reply s3_state(DaemonState st, Request& req);
Reply s3_connect(DaemonState st, Request& req);
Reply s3_connect_cancel(DaemonState st, Request& req);
Reply s3_providers(DaemonState st, Request& req);
Reply s3_profiles(DaemonState st, Request& req);
Reply s3_save(DaemonState st, Request& req);
Reply s3_delete(DaemonState st, Request& req);
Reply s3_test(DaemonState st, Request& req);
Reply gdrive_start(DaemonState st, Request& req);
Reply gdrive_status(DaemonState st, Request& req);
Reply s3_create_bucket(DaemonState st, Request& req);
Reply s3_disconnect(DaemonState st, Request& req);

// The secrets that earlier removals left behind, deleted now (at the start
// and whenever the account or its profile key changes); each one still
// stored is printed as "zorvad: <text>". Nothing while the profile is locked.
rt::Awaitable<void> retry_left_secrets();

// ---------------------------------------------------------------- objects and transfers (objects_api.cpp)

Reply s3_list(DaemonState st, Request& req);
Reply s3_rm(DaemonState st, Request& req);
Reply s3_rename(DaemonState st, Request& req);
Reply s3_mkdir(DaemonState st, Request& req);
Reply s3_upload(DaemonState st, Request& req);
Reply s3_download(DaemonState st, Request& req);
Reply s3_progress(DaemonState st, Request& req);
Reply s3_cancel(DaemonState st, Request& req);
// Runs a failed download again in its row, from the partial it kept.
Reply s3_retry(DaemonState st, Request& req);
Reply s3_cancel_all(DaemonState st, Request& req);
Reply s3_speedtest(DaemonState st, Request& req);
Reply s3_autotune(DaemonState st, Request& req);

// ---------------------------------------------------------------- request bodies (storage_records.cpp)

// The request records of the storage routes.
enum class Record { Id, Save, List, Rm, Rename, Mkdir, Upload, Download, Cancel };
// Reads the request's JSON text strictly as `record` (the router has checked
// the content type and that it parses): object form with unknown members
// skipped and a member given twice refused, or the array form of the member
// values in declared order. Fills `out` with the members present (nulls
// dropped) and returns nothing, or returns the 422 refusal.
std::optional<Response> read_storage_body(const Request& req, Record record, nlohmann::json& out);
std::uint64_t u64_of(const nlohmann::json& body, std::string_view name, std::uint64_t fallback);

// The storage API's failure reply for a text.
Response storage_error_reply(const std::string& text);
// The same for a request's error; a network failure (its kind in the code)
// also goes as its catalogue key and `server`, for the page to say in its
// own language, `error` keeping the words it came in.
Response storage_error_reply(const Error& error, const std::string& server);
// The same for a failure of a connection's requests, which names the server
// of `s3::backend_server`.
Response storage_error_reply(const Error& error, const s3::StorageBackend& backend);

// SaveReq as a profile: texts trimmed (Unicode white space), the prefix also
// stripped of "/" at both ends, the trimmed id or a new one
// ("s3-<ns since 1970>-<process counter>", both decimal). The secret is not
// part of it.
s3::Profile profile_from_request(const nlohmann::json& save_req);
// Unicode white space removed at both ends.
std::string trim_unicode(std::string_view s);

// The interface texts that read as IPv4 or IPv6 addresses, in order.
std::vector<std::string> parse_interface_addrs(const std::vector<std::string>& texts);

}  // namespace zorva::webd
