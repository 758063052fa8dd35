// Pieces shared by the network stores: a streamed reply handed out as a
// ByteStream, the error body of a refused stream, and upload ids that carry
// the writer tag to the completion (for services that record metadata only
// when an upload is joined).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <zorva/s3/object_store.hpp>

#include "http/curl_multi.hpp"

namespace zorva::s3 {

// Transfer errors come back as "<prefix>: <libcurl message>".
class ReplyByteStream final : public ByteStream {
 public:
  ReplyByteStream(std::unique_ptr<ReplyStream> s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    auto r = co_await s_->next();
    if (!r) co_return unexpected(StoreError{prefix_ + ": " + r.error().text, false, false});
    co_return std::move(*r);
  }

 private:
  std::unique_ptr<ReplyStream> s_;
  std::string prefix_;
};

// Reads the (small) error document of a refused streamed request into
// `head.body`, at most 64 KiB.
inline boost::asio::awaitable<void> read_error_body(HttpReply& head, ReplyStream& stream) {
  std::string body;
  while (body.size() < 65536) {
    auto c = co_await stream.next();
    if (!c || !*c) break;
    body += **c;
  }
  head.body = std::move(body);
}

// One request under a retry policy (see RetryPolicy): the last reply or
// transport error.
boost::asio::awaitable<Result<HttpReply>> perform_retrying(CurlMulti& multi, HttpCall call, const RetryPolicy& p);
// A streamed request under the policy, retried until its headers arrive.
boost::asio::awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> open_retrying(
    CurlMulti& multi, HttpCall call, const RetryPolicy& p);

// `n` random lower-case hex digits (n even).
std::string random_hex(std::size_t n);
// 16 random hex digits, then "." and the hex of the writer tag when there is
// one.
std::string upload_id_with_writer(const WriteOptions& o);
// The writer tag of such an id.
std::optional<std::string> writer_of_upload_id(std::string_view upload_id);

}  // namespace zorva::s3
