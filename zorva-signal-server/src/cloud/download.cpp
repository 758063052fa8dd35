// The streamed download of one object, counted as the payer's egress when
// its body ends.
#include <zorva/core/sigv4.hpp>
#include <zorva/server/cloud_texts.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;

namespace {

// The object's bytes as the response body; what was handed to the HTTP
// layer is counted once the body is dropped (finished, failed or abandoned).
class EgressCountingStream final : public ResponseStream {
 public:
  EgressCountingStream(std::unique_ptr<s3::ByteStream> inner, std::string payer, std::string month,
                       std::shared_ptr<CloudConfig> c)
      : inner_(std::move(inner)), payer_(std::move(payer)), month_(std::move(month)), c_(std::move(c)) {}
  ~EgressCountingStream() override {
    if (delivered_ > 0 && c_->io) add_egress_task(payer_, month_, c_, delivered_);
  }
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    auto chunk = co_await inner_->next();
    if (!chunk) co_return fail(chunk.error().text);
    if (*chunk) delivered_ += (*chunk)->size();
    co_return std::move(*chunk);
  }

 private:
  std::unique_ptr<s3::ByteStream> inner_;
  std::string payer_, month_;
  std::shared_ptr<CloudConfig> c_;
  std::uint64_t delivered_ = 0;
};

}  // namespace

std::string percent_encode(std::string_view s) {
  // The unreserved set of RFC 3986 kept, every other byte "%XX": the
  // encoder SigV4 uses for query values.
  return core::sigv4_uri_encode(s, false);
}

std::string content_disposition(std::string_view name) {
  std::string fallback;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      fallback += (c >= '!' && c <= '~' && c != '"') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per non-ASCII character.
    std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    fallback += '_';
    i += len;
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + percent_encode(name);
}

asio::awaitable<Response> stream_download(std::shared_ptr<CloudConfig> c, std::string key, std::string download_name,
                                          std::string payer, std::optional<Plan> plan) {
  const std::string month = month_key(c->unix_now());
  auto meta = co_await c->store->head(key);
  if (!meta) {
    if (meta.error().not_found) co_return Response::json_error(404, texts::kNoSuchFile);
    co_return cloud_error_response(CloudError::backend("head: " + meta.error().text));
  }
  auto allowed = co_await sync_plan_and_egress(*c, payer, month, meta->size, plan);
  if (!allowed) {
    CloudError e = std::move(allowed).error();
    if (!plan && e.kind == CloudError::Kind::MonthlyLimit) co_return Response::json_error(429, texts::kRecipientFull);
    co_return cloud_error_response(std::move(e));
  }
  auto stream = co_await c->store->get_stream(key);
  if (!stream) co_return cloud_error_response(CloudError::backend("get: " + stream.error().text));
  Response r;
  r.status = 200;
  r.header("content-length", std::to_string(meta->size));
  r.header("content-type", "application/octet-stream");
  r.header("content-disposition", content_disposition(download_name));
  r.stream = std::make_shared<EgressCountingStream>(std::move(*stream), payer, month, c);
  co_return r;
}

}  // namespace zorva::server::cloud
