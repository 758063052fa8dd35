// The upload engine and the download of the cloud service: the upload
// registry (init, status, abort, pending), clean-up and expiry with the
// janitor, part staging under in-flight limits, single-request bodies,
// assembly of staged parts, and the streamed download with egress counting.
//
// Every operation may run on any runtime thread, several at once. Requests
// that the server abandons (the client went away and the task is cancelled)
// leave the accounting and the store as a failure would: scope guards give
// reservations, part claims and in-flight slots back and drop unfinished
// multipart uploads, in detached tasks on the configuration's runtime.
//
// Callers pass actors and texts as named values, never as aggregate
// temporaries inside the co_await expression (GCC 12 destroys those twice).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::cloud {

// ------------------------------------------------------------------ geometry

// Client part geometry of a registered upload.
struct Geometry {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
};
Geometry part_geometry(std::uint64_t size, std::optional<std::uint64_t> max_part_size, bool fixed);

// The part size of the store's own multipart uploads for an object of `size`
// bytes: max(5 MiB, ceil(size / 10,000) rounded up to a whole MiB), so that
// no object needs more than S3's 10,000 parts.
std::uint64_t store_part_size(std::uint64_t size);
// Store parts in flight at once: at most 8, fewer for large parts (the
// parts in flight together hold at most 40 MiB, one at least).
std::size_t store_parts_in_flight(std::uint64_t part_size);

// ------------------------------------------------------------------ registry

struct PendingUploads {
  std::uint32_t count = 0;
  std::uint64_t declared_bytes = 0;
  std::uint64_t received_bytes = 0;
};

boost::asio::awaitable<Response> init_upload(std::optional<std::uint64_t> max_part_size,
                                             std::shared_ptr<CloudConfig> c, UploadActor actor, std::string path,
                                             std::uint64_t size, Plan plan);
boost::asio::awaitable<Response> upload_status(std::shared_ptr<CloudConfig> c, UploadActor actor,
                                               std::string upload_id);
// An id that is not in the table: 200 {"ok": true} for a signed-in user,
// 404 "no such upload" for a portal sender (whose refunds follow only an
// upload this call took out).
boost::asio::awaitable<Response> abort_upload(std::shared_ptr<CloudConfig> c, UploadActor actor,
                                              std::string upload_id);
// Takes an upload that this process does not hold (it began before the
// server was started again) back into the table from the record kept beside
// its staged parts, for the actor's own account; false when there is none.
boost::asio::awaitable<bool> restore_upload(std::shared_ptr<CloudConfig> c, const UploadActor& actor,
                                            const std::string& upload_id);
std::optional<PendingUploads> pending_uploads_under(CloudConfig& c, const std::string& owner_sub,
                                                    const std::string& path, bool folder);

// ------------------------------------------------------------------ clean-up

boost::asio::awaitable<void> delete_staging(CloudConfig& c, std::string owner_sub, std::string upload_id,
                                            std::set<std::uint32_t> parts);
// The caller has taken the upload out of the table.
boost::asio::awaitable<void> discard_upload(std::shared_ptr<CloudConfig> c, std::string upload_id, Upload u);
// Removes idle uploads at once and discards them in a detached task.
void expire_stale_uploads(const std::shared_ptr<CloudConfig>& c);
// One janitor pass: the expiry, then the configuration's further steps.
boost::asio::awaitable<void> janitor_pass(std::shared_ptr<CloudConfig> c);
// Every janitor period (first one period after start), one pass; passes never
// overlap; runs until the runtime ends.
boost::asio::awaitable<void> janitor_loop(std::shared_ptr<CloudConfig> c, std::shared_ptr<AppState> app);

// ------------------------------------------------------------------ part staging

// A held in-flight slot; given back exactly once, when dropped.
class PartSlot {
 public:
  PartSlot() = default;
  PartSlot(InflightSlots* slots, std::string key) : slots_(slots), key_(std::move(key)) {}
  PartSlot(PartSlot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), key_(std::move(o.key_)) {}
  PartSlot& operator=(PartSlot&& o) noexcept;
  ~PartSlot() { release(); }
  void release();

 private:
  InflightSlots* slots_ = nullptr;
  std::string key_;
};
std::variant<PartSlot, BusyScope> acquire_part_slot(InflightSlots& slots, std::string key);
void release_part_claim(CloudConfig& c, const std::string& upload_id, std::uint32_t n);
boost::asio::awaitable<Response> record_part_failure(std::shared_ptr<CloudConfig> c, std::string upload_id,
                                                     std::uint32_t n, std::uint64_t bytes, bool malformed,
                                                     Response reply);
boost::asio::awaitable<Response> put_upload_part(std::optional<std::uint64_t> declared_len,
                                                 std::shared_ptr<CloudConfig> c, UploadActor actor,
                                                 std::string upload_id, BodyStream& body, std::uint32_t n);

// ------------------------------------------------------------------ names

// Whether `path` (a cleaned user path of `owner`) may be written as a file
// (`as_file`) or made a folder: none of its parent folders may be a file,
// and a file may not take the name of a folder (nor a folder that of a
// file). Checked through the store's listing and head requests, so that a
// local folder (where the file system refuses such a write) and an object
// store (which would take it) answer alike. Nothing, or 409 {"error": "a
// folder named '<name>' already exists" | "a file named '<name>' already
// exists" | "'<name>' is a file, not a folder"} (the last component only);
// a store failure is the backend reply.
boost::asio::awaitable<std::optional<Response>> name_conflict(CloudConfig& c, std::string owner, std::string path,
                                                              bool as_file);

// ------------------------------------------------------------------ whole objects

// {"ok": true, "size": n} or the finished error reply.
using ObjectResult = Expected<nlohmann::json, Response>;

// On a failure, `received` (when given) holds the body bytes taken before it
// (0 when it failed before reading); they stay charged as ingress.
boost::asio::awaitable<ObjectResult> stream_body_to_object(std::shared_ptr<CloudConfig> c, UploadActor actor,
                                                           std::string path, BodyStream& body, std::uint64_t size,
                                                           Plan plan, std::uint64_t* received = nullptr);
boost::asio::awaitable<ObjectResult> put_body(std::shared_ptr<CloudConfig> c, UploadActor actor, std::string path,
                                              BodyStream& body, std::uint64_t size, Plan plan);
boost::asio::awaitable<ObjectResult> complete_upload(std::shared_ptr<CloudConfig> c, UploadActor actor,
                                                     std::string upload_id);

// ------------------------------------------------------------------ download

// "attachment; filename=\"<fallback>\"; filename*=UTF-8''<encoded>".
std::string content_disposition(std::string_view name);
std::string percent_encode(std::string_view s);
// The 200 streaming reply (egress counted when its body ends) or an error.
boost::asio::awaitable<Response> stream_download(std::shared_ptr<CloudConfig> c, std::string key,
                                                 std::string download_name, std::string payer,
                                                 std::optional<Plan> plan);

}  // namespace zorva::server::cloud
