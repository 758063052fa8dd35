// The S3 transfers of a backend with selected local addresses: the
// multipart upload with its resume journal and the ranged download, their
// requests spread round-robin over the addresses (one libcurl lane each).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/s3/transfer.hpp>

#include "transfer/plan.hpp"

namespace zorva::s3 {

using Counters = std::vector<std::shared_ptr<std::atomic<std::uint64_t>>>;

struct LaneSettings {
  std::optional<std::uint64_t> inflight_budget;  // bytes; none or 0: no cap
  // The transfer's bytes in flight (StorageBackend::in_flight), or none.
  std::shared_ptr<core::InFlightBytes> in_flight;
};

boost::asio::awaitable<Status> multipart_upload(const Profile& profile, const std::string& secret,
                                                const std::vector<std::string>& addresses, const Counters& counters,
                                                std::string path, std::string key, TransferProgress progress,
                                                std::size_t parallelism, LaneSettings settings);

boost::asio::awaitable<Result<core::SavedName>> s3_ranged_download(const Profile& profile, const std::string& secret,
                                                  const std::vector<std::string>& addresses, const Counters& counters,
                                                  std::string key, core::DownloadTarget destination, TransferProgress progress,
                                                  std::size_t parallelism, LaneSettings settings = {},
                                                  std::shared_ptr<DownloadResume> resume = nullptr);

// The journal file of a profile and key in the account's "s3_multipart"
// folder (created here), or none when there is no account folder.
std::optional<std::string> journal_path(const Profile& profile, const std::string& key);
std::optional<MpJournal> load_journal(const std::string& path);
// Written through the sealed-file writer (temporary file, rename).
Status save_journal(const std::string& path, const MpJournal& j);
void remove_journal(const std::string& path);

}  // namespace zorva::s3
