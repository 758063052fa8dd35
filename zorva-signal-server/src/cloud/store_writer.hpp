// Private pieces of the upload engine: the streaming writer of one object
// into the store's multipart upload, the reservation guard, and the check
// whether an uncertain write published this upload's object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/rt.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::cloud {

// Writes one object as a multipart upload: bytes are cut into parts of
// store_part_size(size); each full part is uploaded by a task of its own, at
// most store_parts_in_flight at once (write() waits for a free one, so a slow
// store slows the caller instead of filling memory). Memory: the part being
// filled plus the parts in flight. An unfinished writer that is dropped
// cancels its part uploads and aborts the store upload in a detached task:
// nothing appears at the key.
class StoreWriter {
 public:
  StoreWriter(std::shared_ptr<CloudConfig> c, std::string key, std::uint64_t size, std::string writer_tag);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  boost::asio::awaitable<s3::StoreStatus> start();
  // An error is the first failed part upload.
  boost::asio::awaitable<s3::StoreStatus> write(std::string_view bytes);
  // The last part, every part awaited, the upload completed.
  boost::asio::awaitable<s3::StoreStatus> finish();
  // Cancels the parts and aborts the store upload (outcome ignored).
  boost::asio::awaitable<void> abort();

  struct Shared {
    explicit Shared(std::size_t slots) : slots(slots) {}
    std::mutex m;
    std::optional<s3::StoreError> error;
    std::vector<s3::CompletedPart> done;
    rt::Semaphore slots;
  };

 private:
  boost::asio::awaitable<s3::StoreStatus> send_part();

  std::shared_ptr<CloudConfig> c_;
  std::string key_;
  std::string tag_;
  std::uint64_t part_size_;
  std::shared_ptr<Shared> shared_;
  std::vector<rt::Task> tasks_;
  std::string buf_;
  std::uint32_t next_number_ = 1;
  std::optional<std::string> upload_id_;
  bool finished_ = false;
};

// A reservation of reserve_ingress that is refunded unless kept: by
// refund(), or, when the request task is dropped first, by a detached task.
class Reservation {
 public:
  Reservation(std::shared_ptr<CloudConfig> c, std::string sub, std::string month, std::uint64_t size)
      : c_(std::move(c)), sub_(std::move(sub)), month_(std::move(month)), size_(size) {}
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  std::uint64_t received = 0;  // body bytes taken so far (charged as ingress)
  void keep() { armed_ = false; }
  boost::asio::awaitable<void> refund();

 private:
  std::shared_ptr<CloudConfig> c_;
  std::string sub_, month_;
  std::uint64_t size_;
  bool armed_ = true;
};

// The publication of an upload's object at its key. Uploads of one key in
// this process publish one at a time: open() waits its turn and then looks at
// the object that stands at the key, which the publication replaces and so
// frees from the usage (whoever wrote it, also when it appeared after this
// upload began). Held until destroyed; may wait on any executor.
class CommitGate {
 public:
  CommitGate(CloudConfig& c, std::string key);
  ~CommitGate();
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;

  // The size of the object the publication will replace (none when the key
  // is free), or the store's failure to tell.
  boost::asio::awaitable<s3::StoreResult<std::optional<std::uint64_t>>> open();

 private:
  CloudConfig& c_;
  std::string key_;
  std::shared_ptr<CloudConfig::KeyGate> gate_;
  rt::Semaphore::Permit turn_;
};

// After a write whose outcome is unknown: whether the object at `key` is the
// one this upload wrote (its writer tag and size), none of it (no object, or
// another writer's), or cannot be told.
enum class Published { No, Ours, Unknown };
boost::asio::awaitable<Published> published_by(CloudConfig& c, const std::string& key, const std::string& tag,
                                               std::uint64_t size);

}  // namespace zorva::server::cloud
