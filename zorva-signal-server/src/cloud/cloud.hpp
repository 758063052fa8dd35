// The cloud storage engine of the server: configuration and plans, replies
// and gates, user paths and object keys, random tokens, and the shared cloud
// state with its in-memory tables (uploads in progress, in-flight parts).
//
// The state lives for the whole process and is shared by reference counting
// with every storage route and the janitor. Its tables sit behind plain
// mutexes that are held only for short sections that never wait on the
// network, the database or the object store, and never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/rt/wait_list.hpp>
#include <zorva/s3/object_store.hpp>
#include <zorva/server/http.hpp>

#include "cloud/share_limits.hpp"

namespace zorva::rt {
class Clock;
}

namespace zorva::server {
struct AppState;
namespace pg {
class Pool;
}
}  // namespace zorva::server

namespace zorva::server::cloud {

// ------------------------------------------------------------------ plans

enum class Plan { Free = 0, Basic = 1, Premium = 2, Max = 3 };
// "free", "basic", "premium", "max".
std::string_view plan_name(Plan p);
// Trimmed, ASCII letters lower-cased; unknown or empty gives Free.
Plan parse_plan(std::string_view text);

// Byte limits of a plan; 0 means no limit.
struct CloudLimits {
  std::uint64_t storage = 0;
  std::uint64_t ingress = 0;  // per UTC month
  std::uint64_t egress = 0;   // per UTC month
  friend bool operator==(const CloudLimits&, const CloudLimits&) = default;
};
CloudLimits builtin_limits(Plan p);
// The send-batch limits of a free account when the map has no "free-send".
CloudLimits builtin_free_send_limits();

// ZORVA_CLOUD_LIMITS: a JSON object of names to {storageBytes, ingressBytes,
// egressBytes} objects or three-number arrays. Error: the JSON reader's text.
Result<std::map<std::string, CloudLimits>> parse_limits(std::string_view text);

// ".send/<32 lower-case hex>/<at least one more character>".
bool is_send_file_path(std::string_view path);
// Exactly 32 characters of 0-9 and a-f (a send batch's id).
bool is_hex_id32(std::string_view s);

// ------------------------------------------------------------------ actors and errors

struct UserActor {
  std::string sub;
};
struct PortalActor {
  std::string owner_sub;
  std::string package_id;
  std::string portal_token;
};
using UploadActor = std::variant<UserActor, PortalActor>;
// The account whose space and limits are used.
const std::string& owner_of(const UploadActor& a);
bool is_portal(const UploadActor& a);

struct CloudError {
  enum class Kind { QuotaExceeded, MonthlyLimit, BadRequest, Backend } kind = Kind::Backend;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::string what;  // MonthlyLimit: "ingress" or "egress"
  std::string text;  // BadRequest and Backend
  // Backend: the database could not be reached or went away during the
  // request, so the same request may go through later.
  bool database_down = false;

  static CloudError quota(std::uint64_t used, std::uint64_t limit) { return {Kind::QuotaExceeded, used, limit, {}, {}}; }
  static CloudError monthly(std::string what, std::uint64_t used, std::uint64_t limit) {
    return {Kind::MonthlyLimit, used, limit, std::move(what), {}};
  }
  static CloudError bad_request(std::string text) { return {Kind::BadRequest, 0, 0, {}, std::move(text)}; }
  static CloudError backend(std::string text) { return {Kind::Backend, 0, 0, {}, std::move(text)}; }
};

template <class T>
using CloudResult = Expected<T, CloudError>;
using CloudStatus = Expected<void, CloudError>;

// 507 / 429 / 400 / 500 with the fixed bodies; Backend texts are logged
// ("cloud_error") and never sent. A Backend error of a database that cannot
// be reached (`database_down`, or a "pg pool: " text) is the busy 503 with
// retry-after instead.
Response cloud_error_response(CloudError e);
// A portal sender learns nothing of the owner's usage.
Response recipient_error_response(const UploadActor& a, CloudError e);
std::string cloud_error_text(const CloudError& e);
// `text` with the account folder of every store key in it ("users/<name>")
// written as "users/#" and the name's log hash: store and database texts
// go into log events only this way.
std::string log_safe_text(std::string_view text);
std::optional<Response> free_plan_gate(const UploadActor& a, Plan plan, std::string_view path);
std::optional<Response> check_send_file_size(bool is_free, std::string_view path, std::uint64_t size);

// The declared length of a request body: "x-zorva-size" when it reads as a
// number, else "Content-Length"; visible ASCII and tab only, white space at
// both ends ignored, an optional '+', decimal digits that fit 64 bits.
std::optional<std::uint64_t> declared_size(const HeaderMap& headers);
// The same rules, but a present "x-zorva-size" decides alone: a value that
// does not read as a number declares nothing (portal uploads).
std::optional<std::uint64_t> declared_size_strict(const HeaderMap& headers);

enum class BusyScope { AccountLimit = 0, PortalLimit = 1, ServerLimit = 2 };
Response busy_reply(BusyScope scope);
std::string inflight_key(const UploadActor& a);

// ------------------------------------------------------------------ paths and tokens

// The Unicode Bidi_Control characters (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which make a text show in another order than it
// is written ("\u202Egnp.exe" as "exe.png"). Paths, brand names and every
// display text of shares and portals refuse them.
bool is_bidi_control(char32_t cp);
bool has_bidi_control(std::string_view text);
// What a text shown to other people refuses, besides the Bidi_Control
// characters: the C0 and C1 controls, the invisible zero-width space, word
// joiner and zero-width no-break space (U+200B, U+2060, U+FEFF), and the
// line and paragraph separators (U+2028, U+2029). A text of several lines
// (`lines`) keeps line feed, carriage return and tab. The zero-width
// joiner and non-joiner stay: Persian, the Indic scripts and emoji
// sequences are written with them.
bool hidden_in_text(char32_t cp, bool lines);

// The normalised user path, or the refusal text.
Result<std::string> clean_path(std::string_view text, bool allow_empty);
// Whether a file's path, white space trimmed, ends in "/" after a name:
// it names a folder, and a file stored there would take the folder's name.
bool names_a_folder(std::string_view text);
// Whether the subject names its folder as it is (see user_root).
bool subject_is_plain(std::string_view sub);
// The account's folder: "users/<sub>" for a plain subject (ASCII letters,
// digits, ".", "_", "-"; not "." or ".."; not of the hex form), else
// "users/x" and the lower-case hex of the subject's bytes. A folder name of
// either form longer than 255 bytes is bounded instead: "users/x", the hex
// of the subject's first 64 bytes, "~" and the hex of its SHA-256.
std::string user_root(std::string_view sub);
// The folder that servers before the present naming gave the account: the
// same, except that a plain subject of the hex form kept its own name (so
// "x617c62" and "a|b" met in users/x617c62). Only the layout settling at
// start-up reads it.
std::string former_user_root(std::string_view sub);
// "x" followed by pairs of lower-case hex digits: what the hex form of a
// subject looks like.
bool is_hex_form(std::string_view name);
// The subject whose hex form `name` is (any bytes), or nothing.
std::optional<std::string> subject_of_hex_form(std::string_view name);
std::string user_object_path(std::string_view sub, std::string_view path);
std::string part_object_path(std::string_view sub, std::string_view upload_id, std::uint32_t n);
std::string clip_text(std::string_view text, std::size_t max_bytes, std::string_view fallback);
std::optional<std::string> patch_text(const std::optional<std::string>& stored,
                                      const std::optional<std::string>& update);
std::optional<std::string> check_move_target(std::string_view from, std::string_view to);

// 32 lower-case hex digits of 16 random bytes (libsodium).
std::string random_token();
// "YYYY-MM" of Unix seconds, UTC.
std::string month_key(std::int64_t unix_secs);

// ------------------------------------------------------------------ in-memory tables

struct Upload {
  std::string owner_sub;
  std::string path;
  std::string month_key;
  std::optional<std::string> package_id;
  std::set<std::uint32_t> parts;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint64_t received = 0;
  std::uint64_t wasted = 0;
  std::int64_t created_at = 0;
  std::int64_t touched_at = 0;
  std::uint32_t part_count = 0;
  std::uint32_t rejected = 0;
};

struct InflightSlots {
  std::mutex m;
  std::map<std::string, std::uint64_t> per_key;
  std::uint64_t global = 0;
  std::uint64_t user_limit = 16;
  std::uint64_t portal_limit = 4;
  std::uint64_t global_limit = 64;
};

// Settings that tests shorten; defaults are the service's.
struct CloudSettings {
  // Unix time of expiry, idle clocks and month keys. Null: the system clock.
  const rt::Clock* clock = nullptr;
  // Period of the janitor pass (its first pass comes one period after start).
  std::chrono::milliseconds janitor_period{std::chrono::seconds(600)};
  // Idle lifetime of an owner's own upload.
  std::int64_t user_upload_ttl_secs = 21600;
  // First wait, and the longest, before egress that the database could not
  // take is written again.
  std::chrono::milliseconds egress_retry{std::chrono::seconds(1)};
  std::chrono::milliseconds egress_retry_max{std::chrono::seconds(30)};
};

// Egress changes that the database could not take, by (account, month),
// and whether the task that writes them runs (see change_egress).
struct PendingEgress {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::int64_t> bytes;
  bool flushing = false;
};

// A step of the janitor pass after the expiry of uploads (portal packages,
// send batches).
using JanitorStep = std::function<boost::asio::awaitable<void>()>;

struct CloudConfig : std::enable_shared_from_this<CloudConfig> {
  std::shared_ptr<s3::ObjectStore> store;
  std::shared_ptr<pg::Pool> pool;
  std::map<std::string, CloudLimits> limits;
  std::string public_url;
  bool part_geometry_fixed = false;
  std::uint64_t copy_max_bytes = 5368709120ull;
  std::int64_t package_upload_ttl_secs = 3600;
  // The longest a part's body may send nothing: its part is held for the
  // request meanwhile, and a client that gave the request up retries the
  // part only once it is let go.
  std::chrono::milliseconds part_stall{60000};
  InflightSlots inflight;
  CloudSettings settings;
  // The runtime on which detached work runs (refunds of abandoned requests,
  // egress counting, expiry clean-up).
  boost::asio::any_io_executor io;

  // Uploads in progress, by id, and the starts that hold a place in the
  // in-progress count while they reserve (by pending key).
  std::mutex uploads_m;
  std::map<std::string, Upload> uploads;
  std::map<std::string, std::uint32_t> starting;
  // Expired uploads whose parts and record are still being deleted: their
  // record must not bring them back meanwhile.
  std::set<std::string> discarding;

  // Keys whose object an upload is publishing now, each with its gate and
  // the uploads holding or awaiting it (see CommitGate).
  struct KeyGate {
    rt::Semaphore gate{1};
    std::size_t users = 0;
  };
  std::mutex commits_m;
  std::map<std::string, std::shared_ptr<KeyGate>> commits;

  // The one-time schema batch.
  std::mutex schema_m;
  bool schema_done = false;
  bool schema_running = false;
  rt::detail::WaitList schema_waiters;

  // Wrong share and portal passwords by (object, client), the folder-share
  // visitors counted within the hour, and the password hashes that may run
  // at once on the blocking pool.
  AddressWindows pass_failures{kPassWindow};
  AddressWindows recent_downloads{kRecountWindow};
  rt::Semaphore password_hashes{password_hash_permits()};
  PendingEgress pending_egress;

  // Set by the send service: refuses files into a closed send batch (null:
  // every batch is open).
  std::function<boost::asio::awaitable<std::optional<Response>>(std::string owner, std::string path)> check_send_open;
  // Added by later services before the janitor starts.
  std::vector<JanitorStep> janitor_steps;

  std::int64_t unix_now() const;
};

// cloud_config_from_env: the configuration, or null when cloud storage is
// off (the reason printed). `pool` is the server's pool; `listen` the bound
// listen address (the default public URL is http://<listen>/storage).
std::shared_ptr<CloudConfig> cloud_config_from_env(std::shared_ptr<pg::Pool> pool, boost::asio::any_io_executor io,
                                                   const std::string& listen, CloudSettings settings = {});

CloudLimits plan_limits(const CloudConfig& c, Plan p);
CloudLimits effective_limits(const CloudConfig& c, Plan p, std::string_view path);

// The sign-in gates: (subject, plan) or the refusal.
struct Account {
  std::string sub;
  Plan plan = Plan::Free;
};
boost::asio::awaitable<std::variant<Account, Response>> cloud_auth_account(const std::shared_ptr<AppState>& s,
                                                                           const HeaderMap& headers);
boost::asio::awaitable<std::variant<Account, Response>> cloud_user(const std::shared_ptr<AppState>& s,
                                                                   const HeaderMap& headers);

}  // namespace zorva::server::cloud
