#include "tcp/tls_stream.hpp"

#include <zorva/transport/quic_texts.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstring>

namespace zorva::transport::tcp {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxWriteBatch = 256 * 1024;
constexpr std::size_t kRecordPayload = 16384;
// TLS record header: type, legacy version, 16-bit length (RFC 8446, 5.1).
constexpr std::size_t kRecordHeader = 5;

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

Error stream_error(std::string text) { return io_error(IoKind::Stream, std::move(text)); }

// A cancelled operation is our own doing, not a failure of the connection.
Error socket_error(const boost::system::error_code& ec) {
  return io_error(ec == asio::error::operation_aborted ? IoKind::Other : IoKind::Stream, ec.message());
}

}  // namespace

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    if (end == name.size()) break;
    start = end + 1;
  }
  return true;
}

TlsStream::TlsStream(Socket sock, std::unique_ptr<TlsSession> session)
    : sock_(std::move(sock)), tls_(std::move(session)) {
  gnutls_session_t s = tls_->get();
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_push_function(s, reinterpret_cast<gnutls_push_func>(&TlsStream::push_fn));
  gnutls_transport_set_pull_function(s, reinterpret_cast<gnutls_pull_func>(&TlsStream::pull_fn));
  gnutls_transport_set_pull_timeout_function(
      s, reinterpret_cast<gnutls_pull_timeout_func>(&TlsStream::pull_timeout_fn));
  // Deadlines belong to the callers; GnuTLS must never wait on its own.
  gnutls_handshake_set_timeout(s, 0);
  // Reads and writes are tried at once and wait for the socket only when it
  // has no bytes or no room: on a busy stream most of them complete in
  // place, without handing the coroutine to another thread.
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
}

TlsStream::~TlsStream() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Status TlsStream::set_server_name(std::string_view name) {
  const int rc = gnutls_server_name_set(tls_->get(), GNUTLS_NAME_DNS, name.data(), name.size());
  if (rc < 0) return fail(gnutls_strerror(rc));
  return {};
}

ssize_t TlsStream::push_fn(void* self, const void* data, std::size_t len) {
  auto* t = static_cast<TlsStream*>(self);
  const auto* p = static_cast<const std::uint8_t*>(data);
  t->out_.insert(t->out_.end(), p, p + len);
  return static_cast<ssize_t>(len);
}

ssize_t TlsStream::pull_fn(void* self, void* data, std::size_t len) {
  auto* t = static_cast<TlsStream*>(self);
  const std::size_t avail = t->in_tail_ - t->in_head_;
  if (avail == 0) {
    if (t->in_eof_) return 0;
    gnutls_transport_set_errno(t->tls_->get(), EAGAIN);
    errno = EAGAIN;
    return -1;
  }
  const std::size_t n = std::min(avail, len);
  std::memcpy(data, t->in_.get() + t->in_head_, n);
  t->in_head_ += n;
  if (t->in_head_ == t->in_tail_) t->in_head_ = t->in_tail_ = 0;
  return static_cast<ssize_t>(n);
}

int TlsStream::pull_timeout_fn(void* self, unsigned) {
  auto* t = static_cast<TlsStream*>(self);
  if (t->in_tail_ > t->in_head_ || t->in_eof_) return 1;
  gnutls_transport_set_errno(t->tls_->get(), EAGAIN);
  errno = EAGAIN;
  return -1;
}

Bytes TlsStream::take_output() {
  Bytes out;
  out.swap(out_);
  out_.swap(spare_);  // the buffer of the last write, emptied but not freed
  return out;
}

void TlsStream::give_back_output(Bytes out) {
  if (out.capacity() > kMaxWriteBatch + kMaxWriteBatch / 8) return;  // a rare large flush: freed
  out.clear();
  std::lock_guard lk(mu_);
  if (out.capacity() > spare_.capacity()) spare_ = std::move(out);
}

namespace {

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<Status> TlsStream::write_socket(Bytes& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    boost::system::error_code ec;
    const std::size_t n = sock_.write_some(asio::buffer(out.data() + done, out.size() - done), ec);
    if (would_block(ec)) break;
    if (ec) co_return unexpected(socket_error(ec));
    done += n;
  }
  if (done == out.size()) co_return Status{};
  auto [ec, n] =
      co_await asio::async_write(sock_, asio::buffer(out.data() + done, out.size() - done), tuple_awaitable());
  (void)n;
  if (ec) co_return unexpected(socket_error(ec));
  co_return Status{};
}

asio::awaitable<Result<bool>> TlsStream::fill() {
  std::uint8_t* room = nullptr;
  std::size_t room_len = 0;
  {
    std::lock_guard lk(mu_);
    if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
    // Less than a record of room left: move the unread bytes to the front.
    if (kReadChunk - in_tail_ < kRecordPayload + 64 && in_head_ > 0) {
      std::memmove(in_.get(), in_.get() + in_head_, in_tail_ - in_head_);
      in_tail_ -= in_head_;
      in_head_ = 0;
    }
    room = in_.get() + in_tail_;
    room_len = kReadChunk - in_tail_;
  }
  boost::system::error_code ec;
  std::size_t n = sock_.read_some(asio::buffer(room, room_len), ec);
  if (would_block(ec)) {
    auto [aec, an] = co_await sock_.async_read_some(asio::buffer(room, room_len), tuple_awaitable());
    ec = aec;
    n = an;
  }
  std::lock_guard lk(mu_);
  if (n > 0) {
    in_tail_ += n;
    co_return true;
  }
  if (ec == asio::error::eof || (!ec && n == 0)) {
    in_eof_ = true;
    co_return false;
  }
  co_return unexpected(socket_error(ec));
}

asio::awaitable<Status> TlsStream::handshake() {
  for (;;) {
    int rc;
    Bytes out;
    {
      std::lock_guard lk(mu_);
      rc = gnutls_handshake(tls_->get());
      out = take_output();
    }
    auto st = co_await write_socket(out);
    if (!st) co_return st;
    if (rc == GNUTLS_E_SUCCESS) co_return Status{};
    if (rc == GNUTLS_E_AGAIN) {
      auto more = co_await fill();
      if (!more) co_return unexpected(std::move(more).error());
      continue;
    }
    if (rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rc)) continue;
    std::string text;
    {
      std::lock_guard lk(mu_);
      text = tls_->error_text(rc);
      gnutls_alert_send_appropriate(tls_->get(), rc);
      out = take_output();
    }
    (void)co_await write_socket(out);
    co_return fail(text);
  }
}

bool TlsStream::record_ready() const {
  if (gnutls_record_check_pending(tls_->get()) > 0) return true;
  const std::size_t avail = in_tail_ - in_head_;
  if (avail < kRecordHeader) return false;
  const std::uint8_t* h = in_.get() + in_head_;
  const std::size_t body = (std::size_t{h[3]} << 8) | h[4];
  return avail >= kRecordHeader + body;
}

asio::awaitable<Result<std::size_t>> TlsStream::read(MutByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    ssize_t rc;
    std::size_t total = 0;
    {
      std::lock_guard lk(mu_);
      if (held_result_) {
        rc = *std::exchange(held_result_, std::nullopt);
      } else {
        rc = gnutls_record_recv(tls_->get(), buf.data(), buf.size());
        // One record per call would cost a resumption of every reader up
        // the stack per 16 KiB: the records already here are taken along, as
        // long as each can be decrypted without waiting for the socket.
        while (rc > 0) {
          total += static_cast<std::size_t>(rc);
          if (total == buf.size() || !record_ready()) break;
          rc = gnutls_record_recv(tls_->get(), buf.data() + total, buf.size() - total);
          // The end of the stream or an error after some bytes: those bytes
          // first, the outcome at the next call.
          if (rc <= 0 && rc != GNUTLS_E_AGAIN) held_result_ = rc;
        }
      }
    }
    if (total > 0) co_return total;
    if (rc >= 0) co_return static_cast<std::size_t>(rc);
    if (rc == GNUTLS_E_AGAIN) {
      auto more = co_await fill();
      if (!more) co_return unexpected(std::move(more).error());
      continue;
    }
    if (rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    if (rc == GNUTLS_E_PREMATURE_TERMINATION)
      co_return unexpected(io_error(IoKind::UnexpectedEof, gnutls_strerror(static_cast<int>(rc))));
    co_return unexpected(stream_error(gnutls_strerror(static_cast<int>(rc))));
  }
}

asio::awaitable<Result<std::size_t>> TlsStream::write(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  std::size_t total = 0;
  Bytes out;
  {
    std::lock_guard lk(mu_);
    if (bye_sent_) co_return unexpected(io_error(IoKind::Other, "write after the TLS stream was shut down"));
    const std::size_t limit = std::min(buf.size(), kMaxWriteBatch);
    // Room for the records and their overhead at once: the pushes append
    // without moving the bytes already queued.
    out_.reserve(out_.size() + limit + (limit / kRecordPayload + 1) * 64);
    while (total < limit) {
      const std::size_t n = std::min(limit - total, kRecordPayload);
      const ssize_t rc = gnutls_record_send(tls_->get(), buf.data() + total, n);
      if (rc < 0) {
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
        out_.clear();
        co_return unexpected(stream_error(gnutls_strerror(static_cast<int>(rc))));
      }
      total += static_cast<std::size_t>(rc);
    }
    out = take_output();
  }
  auto st = co_await write_socket(out);
  if (!st) co_return unexpected(std::move(st).error());
  give_back_output(std::move(out));
  co_return total;
}

asio::awaitable<Status> TlsStream::flush() {
  Bytes out;
  {
    std::lock_guard lk(mu_);
    out = take_output();
  }
  co_return co_await write_socket(out);
}

asio::awaitable<Status> TlsStream::shutdown_write() {
  Bytes out;
  {
    std::lock_guard lk(mu_);
    if (!bye_sent_) {
      bye_sent_ = true;
      gnutls_bye(tls_->get(), GNUTLS_SHUT_WR);
    }
    out = take_output();
  }
  auto st = co_await write_socket(out);
  if (!st) co_return st;
  boost::system::error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return unexpected(stream_error(ec.message()));
  co_return Status{};
}

Result<Key32> TlsStream::export_keying_material() {
  std::lock_guard lk(mu_);
  return export_sas_material(tls_->get());
}

std::optional<Endpoint> TlsStream::peer_endpoint() const {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace zorva::transport::tcp
