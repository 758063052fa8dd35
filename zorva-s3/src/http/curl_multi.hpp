// The stores' HTTP requests run on the shared libcurl driver
// (zorva/core/curl_multi.hpp): bodies fed while they are sent, lagging
// replies paused, requests bonded to a local address, reply sizes capped.
#pragma once

#include <cstdint>

#include <zorva/core/curl_multi.hpp>

namespace zorva::s3 {

using core::BodyFeed;
using core::CurlMulti;
using core::kMaxErrorBody;
using HttpCall = core::CurlCall;
using HttpReply = core::CurlReply;
using ReplyStream = core::CurlStream;

// The body limit of the stores' metadata requests (listings, uploads' start
// and completion, deletions).
inline constexpr std::uint64_t kMaxMetadataReply = 16u << 20;

// The error of requests still running when a store's driver is dropped.
inline constexpr std::string_view kStoreClosed = "the store was closed";

// A driver for one store.
inline Result<std::shared_ptr<CurlMulti>> new_store_driver() {
  return CurlMulti::create(CurlMulti::Options{true, std::string(kStoreClosed)});
}

}  // namespace zorva::s3
