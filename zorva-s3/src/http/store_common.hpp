// Pieces shared by the network stores: the limits of a call, the metadata of
// a HEAD reply, listing pages, a streamed reply handed out as a ByteStream,
// the error body of a refused stream, and upload ids that carry the writer
// tag to the completion (for services that record metadata only when an
// upload is joined).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <zorva/s3/object_store.hpp>

#include "http/curl_multi.hpp"

namespace zorva::s3 {

// The connect and stall limits of the store's settings on every call; a
// metadata request also gets the whole-request limit, and its reply is
// bounded (a listing page of 1,000 entries of 1,024-byte names, escaped, and
// every other metadata reply fit well within that).
template <class Settings>
void limit_call(HttpCall& call, const Settings& s, bool metadata) {
  call.settings.connect_timeout = s.connect_timeout;
  call.settings.stall_timeout = s.stall_timeout;
  if (metadata) {
    call.settings.total_timeout = s.metadata_timeout;
    call.max_reply = kMaxMetadataReply;
  }
}

// The size, date and writer tag (in header `writer_header`) of a HEAD reply.
ObjectMeta meta_of_head(const HttpReply& r, std::string_view writer_header);

// Every page of a listing: `fetch(token)` reads the page after `token`
// (nothing: the first one), a page with the objects and folders it lists
// and the token of the next one, if any.
template <class Fetch>
boost::asio::awaitable<StoreResult<Listing>> collect_pages(Fetch fetch) {
  Listing out;
  std::optional<std::string> token;
  for (;;) {
    auto page = co_await fetch(token);
    if (!page) co_return unexpected(page.error());
    for (auto& o : page->objects) out.objects.push_back(std::move(o));
    for (auto& f : page->folders) out.folders.push_back(std::move(f));
    if (!page->next_token) break;
    token = std::move(page->next_token);
  }
  co_return out;
}

// The first object of a listing page, if it has one.
template <class Page>
std::optional<ObjectEntry> first_entry(Page& page) {
  if (page.objects.empty()) return std::nullopt;
  return std::move(page.objects.front());
}

// A store whose service lists page by page and has no rename: list and
// list_level over list_pages, a rename as a copy and then the delete of the
// source. Its counting views (ObjectStore::counting) hold their count here.
class PagedStore : public ObjectStore {
 public:
  boost::asio::awaitable<StoreResult<std::vector<ObjectEntry>>> list(std::string prefix) override {
    auto r = co_await list_pages(prefix, false);
    if (!r) co_return unexpected(r.error());
    co_return std::move(r->objects);
  }

  boost::asio::awaitable<StoreResult<Listing>> list_level(std::string prefix) override {
    co_return co_await list_pages(prefix, true);
  }

  boost::asio::awaitable<StoreStatus> rename(std::string from, std::string to) override {
    // Onto itself the copy would leave one object and the delete take it:
    // the object only has to be there.
    if (from == to) {
      auto there = co_await head(std::move(from));
      if (!there) co_return unexpected(there.error());
      co_return StoreStatus{};
    }
    if (auto st = co_await copy(from, to); !st) co_return st;
    co_return co_await remove(from);
  }

 protected:
  // Every object under `prefix`; with `delimited` those of its level only,
  // with the folders below it.
  virtual boost::asio::awaitable<StoreResult<Listing>> list_pages(const std::string& prefix, bool delimited) = 0;

  // A call that moves object bytes (not a metadata request) adds them to a
  // counting view's count.
  void count_in_flight(HttpCall& call, bool metadata) const {
    if (!metadata) call.in_flight = in_flight_;
  }

  std::shared_ptr<core::InFlightBytes> in_flight_;  // a counting view's
};

// A stream's error that broke a body off after its head: its kind kept
// when it has one, else NetFailure::CutOff.
Error body_broke_off(Error e);

// Transfer errors come back as "<prefix>: <libcurl message>" with their
// network failure's kind (`body_broke_off`: the head came before).
class ReplyByteStream final : public ByteStream {
 public:
  ReplyByteStream(std::unique_ptr<ReplyStream> s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    auto r = co_await s_->next();
    if (!r)
      co_return unexpected(StoreError{prefix_ + ": " + r.error().text, false, false,
                                      core::net_failure_of_code(body_broke_off(r.error()).code)});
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

// `call_for(from, count)` builds the request of bytes [from, from + count)
// of a range; it must not set the call's own count of bytes in flight.
using RangeCallFor = std::function<boost::asio::awaitable<Result<HttpCall>>(std::uint64_t from, std::uint64_t count)>;

// How a store names the failures of a range read: a request that got no
// reply or whose body broke off (`transport`, given the transfer's error),
// and a reply that is no part of the range (`refused`, given the reply
// with its error document; a 206 of another range comes as a 200 and a 2xx
// of another shape without its body). Besides, "<prefix>: offset past the
// end" (a 416) and "<prefix>: range longer than asked".
struct RangeFailures {
  std::string prefix;  // "s3 GET <key>"
  std::function<StoreError(const Error&)> transport;
  std::function<StoreError(const HttpReply&)> refused;
};

// The `length` bytes at `offset` as a stream of the chunks as they arrive
// (ObjectStore::get_range_stream), whose retries go on where the tries
// before them stopped: a try cut by a stall or a dropped connection is
// followed, under the policy, by a request of the rest only (`call_for`),
// so that no byte of the range is fetched twice, and the policy's retries
// and budget count again from a try that brought bytes (the store
// answered). The stream ends after the range's last byte, or where a 206
// comes to its end before it (the object ends first: the caller tells
// whether that is right). A body that broke off with no other known kind
// fails as NetFailure::CutOff. Opening fails as the first try's request
// fails for good. The stream holds the driver; `call_for` must keep what it
// uses. No byte is counted in flight: the reader counts what it takes.
boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> open_range_stream(
    std::shared_ptr<CurlMulti> multi, RetryPolicy policy, std::uint64_t offset, std::uint64_t length,
    RangeCallFor call_for, RangeFailures failures);

// The whole of a range stream just opened (or its opening's failure), for
// ObjectStore::get_range: its bytes count in `in_flight` (when set) as they
// arrive, and are refused when the range fails.
boost::asio::awaitable<StoreResult<std::string>> read_whole(StoreResult<std::unique_ptr<ByteStream>> opened,
                                                          std::shared_ptr<core::InFlightBytes> in_flight);

// `n` random lower-case hex digits (n even).
std::string random_hex(std::size_t n);
// 16 random hex digits, then "." and the hex of the writer tag when there is
// one.
std::string upload_id_with_writer(const WriteOptions& o);
// The writer tag of such an id.
std::optional<std::string> writer_of_upload_id(std::string_view upload_id);

}  // namespace zorva::s3
