// One libcurl multi handle driven by a thread of its own: every HTTP request
// of a store runs there, so no I/O thread and no blocking-pool thread waits on
// the network. Callers await completions from any executor.
//
// A streamed response is paused (CURL_WRITEFUNC_PAUSE) while more than 1 MiB
// of it waits for its reader, so a slow reader slows the transfer instead of
// filling memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/http_client.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::s3 {

// A request body produced while the request is sent: pieces pushed by a
// producer task (at most `capacity` queued; the producer waits for room)
// and handed to libcurl as it asks for bytes. The transfer pauses while the
// queue is empty and resumes on the next push. `fail` ends the request with
// that text. Once the request is over every push returns false.
class BodyFeed {
 public:
  BodyFeed(std::uint64_t length, std::size_t capacity) : length_(length), pieces_(capacity) {}
  std::uint64_t length() const { return length_; }
  rt::Awaitable<bool> push(std::string piece);
  void fail(std::string text);
  // No more pieces (the body ends when the queue is drained).
  void finish();
  // Bytes handed to libcurl so far.
  std::uint64_t sent() const { return sent_.load(); }

  // Driver side.
  void set_wake(std::function<void()> wake);
  // libcurl's read callback: bytes copied, 0 at the end, or the libcurl
  // codes for pause and abort.
  std::size_t read(char* p, std::size_t max);
  std::optional<std::string> error() const;
  void close() { pieces_.close(); }

 private:
  struct Piece {
    std::string bytes;
    std::optional<std::string> error;
  };
  void notify();
  std::uint64_t length_;
  rt::Channel<Piece> pieces_;
  mutable std::mutex m_;
  std::string current_;
  std::size_t at_ = 0;
  bool paused_ = false;
  std::optional<std::string> error_;
  std::function<void()> wake_;
  std::atomic<std::uint64_t> sent_{0};
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for PUT, POST and PATCH
  // Sent instead of `body` when set (its length is the Content-Length).
  std::shared_ptr<BodyFeed> feed;
  core::HttpClientSettings settings;
  // Sent from this local IP address ("host!<address>"): one bonded lane.
  std::string local_address;
  // The most body bytes a whole (not streamed) reply may bring; 0: no limit.
  // Error replies (status 300 and above) bring at most kMaxErrorBody in any
  // case. A longer body ends the request with "reply body over <n> bytes".
  std::uint64_t max_reply = 0;
};
inline constexpr std::uint64_t kMaxErrorBody = 1u << 20;
// The body limit of the stores' metadata requests (listings, uploads' start
// and completion, deletions).
inline constexpr std::uint64_t kMaxMetadataReply = 16u << 20;

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  const std::string* header(std::string_view name) const;
};

struct Transfer;
class CurlMulti;

// The body of a streamed response; dropping it ends the transfer.
class ReplyStream {
 public:
  ReplyStream(std::shared_ptr<CurlMulti> multi, std::shared_ptr<Transfer> t);
  ~ReplyStream();
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  // The next bytes (up to 256 KiB), nothing at the end, or the transfer's
  // error ("<libcurl message>").
  boost::asio::awaitable<Result<std::optional<std::string>>> next();

 private:
  std::shared_ptr<CurlMulti> multi_;
  std::shared_ptr<Transfer> t_;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // Fails with "libcurl: <text>".
  static Result<std::shared_ptr<CurlMulti>> create();
  ~CurlMulti();

  // The whole response (any status); a transport failure gives "<libcurl
  // message>".
  boost::asio::awaitable<Result<HttpReply>> perform(HttpCall call);
  // The status and headers once they arrived, and the body as a stream.
  boost::asio::awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> open(HttpCall call);

  // Driver-side commands (any thread).
  void resume(const std::shared_ptr<Transfer>& t);
  void cancel(const std::shared_ptr<Transfer>& t);

 private:
  CurlMulti() = default;
  Result<std::shared_ptr<Transfer>> start(HttpCall call, bool streaming);
  void run();

  void* multi_ = nullptr;  // CURLM*
  std::thread thread_;
  std::mutex m_;
  bool stop_ = false;
  struct Command {
    enum Kind { Add, Resume, Cancel } kind;
    std::shared_ptr<Transfer> t;
  };
  std::vector<Command> commands_;
};

}  // namespace zorva::s3
