#include "tcp/tls_stream.hpp"

#include <zorva/transport/quic_texts.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>

#include <cerrno>
#include <sys/socket.h>
#include <cstring>

namespace zorva::transport::tcp {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxWriteBatch = 256 * 1024;
constexpr std::size_t kRecordPayload = 16384;
// TLS record header: type, legacy version, 16-bit length (RFC 8446, 5.1).
constexpr std::size_t kRecordHeader = 5;
// TLS 1.3 (RFC 8446, 5.1-5.2): the outer type of every protected record, the
// inner type of application data, and the longest ciphertext a record may hold.
constexpr std::uint8_t kApplicationData = 23;
constexpr std::size_t kMaxCiphertext = 16384 + 256;
constexpr std::size_t kNonceSize = 12;

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

Error stream_error(std::string text) { return io_error(IoKind::Stream, std::move(text)); }

// A cancelled operation is our own doing, not a failure of the connection.
Error socket_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return io_error(IoKind::Other, ec.message());
  return io_error(ec == asio::error::timed_out ? IoKind::TimedOut : IoKind::Stream, ec.message());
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

// The traffic keys of each direction, as GnuTLS holds them for the current
// epoch, and our own sequence numbers while the records are made here.
struct TlsStream::OwnRecords {
  struct Direction {
    gnutls_aead_cipher_hd_t aead = nullptr;
    std::array<std::uint8_t, 32> key{};
    std::size_t key_size = 0;
    std::array<std::uint8_t, kNonceSize> iv{};
    std::uint64_t seq = 0;

    ~Direction() {
      if (aead) gnutls_aead_cipher_deinit(aead);
    }
    // The per-record nonce (RFC 8446, 5.3): the IV with the sequence number
    // XORed into its last 8 bytes.
    std::array<std::uint8_t, kNonceSize> nonce() const {
      auto n = iv;
      for (int i = 0; i < 8; ++i) n[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
      return n;
    }
  };

  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
  std::size_t tag = 0;
  // The longest plaintext a record carries (GnuTLS's record size limit of
  // the session, at most 2^14).
  std::size_t max_plaintext = kRecordPayload;
  Direction rx, tx;
  // GnuTLS opened a record of another kind (a key update may ask for ours):
  // the next write goes through it first.
  bool tx_through_gnutls = false;
  // A record's bytes that did not fit the caller's buffer: [plain_head, plain_tail).
  std::unique_ptr<std::uint8_t[]> plain = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxCiphertext);
  std::size_t plain_head = 0;
  std::size_t plain_tail = 0;

  // Loads a direction's keys and sequence number from GnuTLS; false when it
  // has none this code can use.
  bool load(gnutls_session_t s, Direction& d, bool read) {
    gnutls_datum_t iv{}, key{};
    unsigned char seq[8];
    if (gnutls_record_get_state(s, read ? 1 : 0, nullptr, &iv, &key, seq) < 0) return false;
    if (iv.size != kNonceSize || key.size == 0 || key.size > d.key.size()) return false;
    if (!d.aead || key.size != d.key_size || std::memcmp(key.data, d.key.data(), key.size) != 0) {
      if (d.aead) gnutls_aead_cipher_deinit(std::exchange(d.aead, nullptr));
      if (gnutls_aead_cipher_init(&d.aead, cipher, &key) < 0) {
        d.aead = nullptr;
        return false;
      }
      std::memcpy(d.key.data(), key.data, key.size);
      d.key_size = key.size;
    }
    std::memcpy(d.iv.data(), iv.data, kNonceSize);
    d.seq = 0;
    for (unsigned char b : seq) d.seq = (d.seq << 8) | b;
    return true;
  }

  static void store(gnutls_session_t s, const Direction& d, bool read) {
    unsigned char seq[8];
    for (int i = 0; i < 8; ++i) seq[7 - i] = static_cast<unsigned char>(d.seq >> (8 * i));
    (void)gnutls_record_set_state(s, read ? 1 : 0, seq);
  }

  // Bytes kept from a record, into dst; how many.
  std::size_t take_plain(MutByteSpan dst) {
    const std::size_t n = std::min(dst.size(), plain_tail - plain_head);
    if (n == 0) return 0;
    std::memcpy(dst.data(), plain.get() + plain_head, n);
    plain_head += n;
    if (plain_head == plain_tail) plain_head = plain_tail = 0;
    return n;
  }
};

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
  const std::size_t avail = std::min(t->in_tail_, t->pull_end_) - t->in_head_;
  if (avail == 0) {
    if (t->in_eof_ && t->pull_end_ == SIZE_MAX) return 0;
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
  if (std::min(t->in_tail_, t->pull_end_) > t->in_head_ || (t->in_eof_ && t->pull_end_ == SIZE_MAX)) return 1;
  gnutls_transport_set_errno(t->tls_->get(), EAGAIN);
  errno = EAGAIN;
  return -1;
}

TlsStream::Cipherbytes TlsStream::take_output() {
  Cipherbytes out;
  out.swap(out_);
  out_.swap(spare_);  // the buffer of the last write, emptied but not freed
  return out;
}

void TlsStream::give_back_output(Cipherbytes out) {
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

asio::awaitable<Status> TlsStream::write_socket(Cipherbytes& out) {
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
    Cipherbytes out;
    {
      std::lock_guard lk(mu_);
      rc = gnutls_handshake(tls_->get());
      if (rc == GNUTLS_E_SUCCESS) start_own_records();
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

std::optional<std::size_t> TlsStream::whole_record_body() const {
  const std::size_t avail = in_tail_ - in_head_;
  if (avail < kRecordHeader) return std::nullopt;
  const std::uint8_t* h = in_.get() + in_head_;
  const std::size_t body = (std::size_t{h[3]} << 8) | h[4];
  if (avail < kRecordHeader + body) return std::nullopt;
  return body;
}

bool TlsStream::record_ready() const {
  return gnutls_record_check_pending(tls_->get()) > 0 || whole_record_body().has_value();
}

void TlsStream::set_rekey_interval(std::uint64_t records, bool ask_peer) {
  std::lock_guard lk(mu_);
  rekey_every_ = std::max<std::uint64_t>(records, 1);
  rekey_ask_peer_ = ask_peer;
}

bool TlsStream::records_made_here() {
  std::lock_guard lk(mu_);
  return own_ != nullptr;
}

void TlsStream::start_own_records() {
  gnutls_session_t s = tls_->get();
  if (records_in_gnutls_ || gnutls_protocol_get_version(s) != GNUTLS_TLS1_3) return;
  const gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(s);
  if (cipher != GNUTLS_CIPHER_AES_128_GCM && cipher != GNUTLS_CIPHER_AES_256_GCM &&
      cipher != GNUTLS_CIPHER_CHACHA20_POLY1305)
    return;
  auto own = std::make_unique<OwnRecords>();
  own->cipher = cipher;
  own->tag = gnutls_cipher_get_tag_size(cipher);
  own->max_plaintext = std::clamp<std::size_t>(gnutls_record_get_max_size(s), 1, kRecordPayload);
  if (own->tag == 0 || !own->load(s, own->rx, true) || !own->load(s, own->tx, false)) return;
  own_ = std::move(own);
}

void TlsStream::hand_to_gnutls() {
  if (!own_) return;
  OwnRecords::store(tls_->get(), own_->rx, true);
  OwnRecords::store(tls_->get(), own_->tx, false);
}

void TlsStream::take_from_gnutls() {
  if (!own_) return;
  gnutls_session_t s = tls_->get();
  // Keys this code cannot use (never seen): GnuTLS, which now holds the
  // sequence numbers, makes every record from here on.
  if (!own_->load(s, own_->rx, true) || !own_->load(s, own_->tx, false)) own_.reset();
}

ssize_t TlsStream::read_own(MutByteSpan buf, std::size_t& total) {
  gnutls_session_t s = tls_->get();
  total = own_->take_plain(buf);
  while (own_ && total < buf.size()) {
    std::uint8_t* dst = buf.data() + total;
    const std::size_t room = buf.size() - total;
    const std::uint8_t* h = in_.get() + in_head_;
    const std::optional<std::size_t> whole_body = whole_record_body();
    const bool whole = whole_body.has_value();
    const std::size_t body = whole_body.value_or(0);
    // Bytes GnuTLS decrypted and still holds come before any record in in_.
    const bool pending = gnutls_record_check_pending(s) > 0;
    if (!pending && !whole && !in_eof_) return total > 0 ? 0 : GNUTLS_E_AGAIN;
    if (!pending && whole && h[0] == kApplicationData && body > own_->tag && body <= kMaxCiphertext) {
      OwnRecords::Direction& rx = own_->rx;
      const std::size_t inner = body - own_->tag;  // data, inner type, padding
      // Straight into the caller's buffer when the record fits; the
      // ciphertext stays in in_ for GnuTLS should the record not be ours.
      std::uint8_t* out = room >= inner ? dst : own_->plain.get();
      std::size_t out_len = inner;
      const auto nonce = rx.nonce();
      const int rc = gnutls_aead_cipher_decrypt(rx.aead, nonce.data(), nonce.size(), h, kRecordHeader,
                                                own_->tag, h + kRecordHeader, body, out, &out_len);
      std::size_t n = rc == 0 ? out_len : 0;
      while (n > 0 && out[n - 1] == 0) --n;  // padding
      if (n > 0 && out[n - 1] == kApplicationData && n - 1 <= kRecordPayload) {
        --n;
        in_head_ += kRecordHeader + body;
        if (in_head_ == in_tail_) in_head_ = in_tail_ = 0;
        ++rx.seq;
        if (out != dst) {
          own_->plain_head = 0;
          own_->plain_tail = n;
          n = own_->take_plain(MutByteSpan(dst, room));
        }
        total += n;
        continue;
      }
      // A key update, an alert, or a record that does not open: GnuTLS
      // reads it again, with the sequence number it had, and acts on it.
    }
    // GnuTLS reads one record (or returns what it holds, or meets the end of
    // the stream) and no further: the next record is ours again.
    const std::size_t before = in_head_;
    if (!pending && whole) pull_end_ = in_head_ + kRecordHeader + body;
    hand_to_gnutls();
    const ssize_t rc = gnutls_record_recv(s, dst, room);
    pull_end_ = SIZE_MAX;
    take_from_gnutls();
    if (own_ && !pending) own_->tx_through_gnutls = true;
    if (rc > 0) {
      total += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (in_head_ != before || (in_head_ == 0 && in_tail_ == 0 && whole)) continue;  // the record was taken
      return total > 0 ? 0 : GNUTLS_E_AGAIN;
    }
    // The end of the stream or an error after some bytes: those bytes
    // first, the outcome at the next call.
    if (total > 0) {
      held_result_ = rc;
      return 0;
    }
    return rc;
  }
  if (!own_ && total < buf.size()) {
    // GnuTLS took the stream over: it reads on from here.
    if (total > 0) return 0;
    return gnutls_record_recv(s, buf.data(), buf.size());
  }
  return 0;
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
      } else if (own_) {
        rc = read_own(buf, total);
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

Result<std::size_t> TlsStream::write_own(ByteSpan buf) {
  gnutls_session_t s = tls_->get();
  const std::size_t limit = buf.size();
  std::size_t total = 0;
  auto through_gnutls = [&](auto&& op) -> Status {
    hand_to_gnutls();
    int rc;
    do rc = op();
    while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    take_from_gnutls();
    if (rc < 0) return fail(gnutls_strerror(rc));
    return {};
  };
  if (own_->tx.seq >= rekey_every_) {
    const unsigned flags = rekey_ask_peer_ ? GNUTLS_KU_PEER : 0;
    if (auto st = through_gnutls([&] { return gnutls_session_key_update(s, flags); }); !st) return unexpected(st.error());
  }
  if (own_ && own_->tx_through_gnutls) {
    // A key update the peer asked for leaves before our next record.
    const std::size_t n = std::min(limit, own_->max_plaintext);
    ssize_t sent = 0;
    auto st = through_gnutls([&] {
      sent = gnutls_record_send(s, buf.data(), n);
      return sent < 0 ? static_cast<int>(sent) : 0;
    });
    if (!st) return unexpected(st.error());
    total = static_cast<std::size_t>(sent);
    if (own_) own_->tx_through_gnutls = false;
  }
  // GnuTLS took the stream over: the caller sends the rest through it.
  if (!own_) return total;
  OwnRecords::Direction& tx = own_->tx;
  const std::size_t per = own_->max_plaintext;
  const std::size_t records = (limit - total + per - 1) / per;
  std::size_t at = out_.size();
  out_.resize(at + (limit - total) + records * (kRecordHeader + 1 + own_->tag));
  static const std::uint8_t inner_type = kApplicationData;
  while (total < limit) {
    const std::size_t n = std::min(limit - total, per);
    const std::size_t body = n + 1 + own_->tag;
    std::uint8_t* h = out_.data() + at;
    h[0] = kApplicationData;
    h[1] = 0x03;
    h[2] = 0x03;
    h[3] = static_cast<std::uint8_t>(body >> 8);
    h[4] = static_cast<std::uint8_t>(body);
    const giovec_t auth{h, kRecordHeader};
    const giovec_t plain[2] = {{const_cast<std::uint8_t*>(buf.data() + total), n},
                               {const_cast<std::uint8_t*>(&inner_type), 1}};
    std::size_t sealed = body;
    const auto nonce = tx.nonce();
    const int rc = gnutls_aead_cipher_encryptv(tx.aead, nonce.data(), nonce.size(), &auth, 1, own_->tag, plain, 2,
                                               h + kRecordHeader, &sealed);
    if (rc < 0 || sealed != body) {
      out_.resize(at);
      return fail(gnutls_strerror(rc < 0 ? rc : GNUTLS_E_INTERNAL_ERROR));
    }
    ++tx.seq;
    at += kRecordHeader + body;
    total += n;
  }
  out_.resize(at);
  return total;
}

asio::awaitable<Result<std::size_t>> TlsStream::write(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  std::size_t total = 0;
  Cipherbytes out;
  {
    std::lock_guard lk(mu_);
    if (bye_sent_) co_return unexpected(io_error(IoKind::Other, "write after the TLS stream was shut down"));
    const std::size_t limit = std::min(buf.size(), kMaxWriteBatch);
    // Room for the records and their overhead at once: the pushes append
    // without moving the bytes already queued.
    out_.reserve(out_.size() + limit + (limit / kRecordPayload + 1) * 64);
    if (own_) {
      auto n = write_own(buf.first(limit));
      if (!n) co_return unexpected(stream_error(std::move(n).error().text));
      total = *n;
    }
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
  Cipherbytes out;
  {
    std::lock_guard lk(mu_);
    out = take_output();
  }
  co_return co_await write_socket(out);
}

asio::awaitable<Status> TlsStream::shutdown_write() {
  Cipherbytes out;
  {
    std::lock_guard lk(mu_);
    if (!bye_sent_) {
      bye_sent_ = true;
      hand_to_gnutls();
      gnutls_bye(tls_->get(), GNUTLS_SHUT_WR);
      take_from_gnutls();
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

void TlsStream::abort() {
  // The descriptor itself, not the socket object: a half may be in one of
  // its operations on another thread, and shutdown(2) is safe beside them
  // (they complete with the end of the connection).
  if (sock_.is_open()) (void)::shutdown(sock_.native_handle(), SHUT_RDWR);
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
