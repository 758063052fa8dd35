// Folder archives of the cloud service: preparing one (listing, limits,
// exact length, an archive slot, the egress check and charge), the writer
// task that streams the ZIP layout of zip_stream.hpp through a bounded
// channel, and the HTTP response whose body passes the chunks on and, when
// it is dropped, stops the writer, corrects the egress to the bytes sent and
// gives the slot back.
//
// Every operation may run on any runtime thread; the writer runs as a task of
// its own on the cloud configuration's runtime. Callers pass texts and plans
// as named values (GCC 12, see cloud/engine.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/http.hpp>

#include "archive/zip_stream.hpp"
#include "cloud/cloud.hpp"

namespace zorva::server::archive {

// The limits of one archive.
inline constexpr std::size_t kMaxFiles = 20000;
inline constexpr std::uint64_t kMaxBytes = 200ull << 30;
// Bytes of one chunk of the response body, and chunks waiting at most.
inline constexpr std::size_t kChunkBytes = 262144;
inline constexpr std::size_t kChannelItems = 8;

// One of the archives that may stream at once in the process
// (ZORVA_CLOUD_MAX_CONCURRENT_ZIPS, 8 when unset or unreadable, 0: no
// limit); given back once, when dropped.
class ZipSlot {
 public:
  ZipSlot() = default;
  explicit ZipSlot(std::atomic<std::uint64_t>* active) : active_(active) {}
  ZipSlot(ZipSlot&& o) noexcept : active_(std::exchange(o.active_, nullptr)) {}
  ZipSlot& operator=(ZipSlot&& o) noexcept;
  ~ZipSlot() { release(); }
  void release();

 private:
  std::atomic<std::uint64_t>* active_ = nullptr;
};
// A slot, or nothing while every slot is taken.
std::optional<ZipSlot> take_zip_slot();
// The limit from its variable's text: unsigned decimal with an optional "+";
// anything else (or nothing) is 8.
std::uint64_t zip_limit_from(std::optional<std::string> text);

struct ArchivePlan {
  std::vector<ArchiveEntry> entries;  // by the bytes of `name`
  std::uint64_t total_size = 0;
  std::uint64_t archive_size = 0;
  std::string month;  // the month the egress was charged to
  ZipSlot slot;
};

// Lists the folder (`path` cleaned; empty: the whole space without the
// service folders), leaves out ".keep" markers, enforces 20,000 files and
// 200 GiB (413 with their texts), 404 "no such folder (or it is empty)",
// takes a slot (503 busy reply), checks and charges the whole archive to the
// owner's egress of the month. With no `payer_plan` (visitors) egress
// refusals read "the recipient cannot accept more files right now".
boost::asio::awaitable<Expected<ArchivePlan, Response>> prepare_archive(std::shared_ptr<cloud::CloudConfig> c,
                                                                         std::string owner_sub, std::string path,
                                                                         std::optional<cloud::Plan> payer_plan);

// Corrects the month's egress by `delta` bytes (never below 0), kept for
// later when the database is away (cloud::change_egress).
boost::asio::awaitable<void> adjust_egress(std::shared_ptr<cloud::CloudConfig> c, std::string sub,
                                           std::string month, std::int64_t delta);

// An item of the archive channel: a chunk of 1 to 256 KiB, or the failure.
using ArchiveChunk = Result<std::string>;
using ArchiveChannel = rt::Channel<ArchiveChunk>;

// The writer task: the entries in order, each object read through the store
// to its end; an object shorter or longer than listed (it changed after the
// listing) or one the store reports as changed while read fails the archive.
// A complete archive closes the channel, a failure sends its text first (and
// logs "cloud_zip_failed" unless the client went away).
boost::asio::awaitable<void> write_zip_archive(std::vector<ArchiveEntry> entries,
                                               std::shared_ptr<ArchiveChannel> out,
                                               std::shared_ptr<s3::ObjectStore> store);

// 200 with "application/zip", the disposition of `display_name` + ".zip",
// "x-zorva-total" and the public headers ("no-store"); the body streams the
// archive. `payer` pays the egress.
Response zip_response(std::string payer, std::shared_ptr<cloud::CloudConfig> c, ArchivePlan plan,
                      const std::string& display_name);

}  // namespace zorva::server::archive
