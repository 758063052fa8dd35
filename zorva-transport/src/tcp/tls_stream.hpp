// One TLS connection over TCP, driven by GnuTLS on memory buffers: the
// session's push and pull functions only touch two byte queues, so every
// GnuTLS call is a short non-blocking attempt taken under one mutex, and the
// socket is read by the receive half and written by the send half (or by the
// handshake before either exists). This is the stream behind both halves of a
// lane; it lives as long as either half and closes the TCP connection when
// the last one goes.
//
// After a TLS 1.3 handshake the application-data records are sealed and
// opened here with the session's traffic keys (the same records GnuTLS would
// make): a record is encrypted from the caller's bytes straight into the
// queue the socket is written from, and decrypted from the bytes read off the
// socket straight into the caller's buffer, without GnuTLS's copies in
// between. Every other record (an alert, a key update) goes to GnuTLS, which
// holds the sequence numbers whenever it runs.
#pragma once

#include <zorva/transport/peer_stream.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zorva::transport::tcp {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using Endpoint = asio::ip::tcp::endpoint;

class TlsStream : public std::enable_shared_from_this<TlsStream> {
 public:
  TlsStream(Socket sock, std::unique_ptr<TlsSession> session);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Client side: the server name sent in the hello (DNS names only).
  Status set_server_name(std::string_view name);

  // Runs the handshake to its end. Fails with the session's text (the
  // pin-failed text when our pin check refused the peer); a fatal alert is
  // sent to the peer first.
  asio::awaitable<Status> handshake();

  // Reads decrypted bytes; 0 at close_notify. Only the receive half calls it.
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf);
  // Encrypts a prefix of `buf` (up to 256 KiB) and writes the records out
  // before completing. Only the send half calls it.
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf);
  // Writes records still queued (for example ones made while reading).
  asio::awaitable<Status> flush();
  // close_notify (queued once), flush, then TCP shutdown of the sending
  // direction; "not connected" counts as success. Reading goes on.
  asio::awaitable<Status> shutdown_write();

  // Ends the TCP connection in both directions at once, whatever a half is
  // doing: reads and writes in progress and later fail. Any thread; the
  // socket stays open until the stream is destroyed.
  void abort();

  Result<Key32> export_keying_material();

  // Test seams. Every record through GnuTLS, as before the records were made
  // here (call before the handshake).
  void keep_records_in_gnutls() { records_in_gnutls_ = true; }
  // A key update of our sending direction after this many records under one
  // key (default 2^24, under AES-GCM's limit per key); `ask_peer` asks the
  // peer to update its own as well.
  void set_rekey_interval(std::uint64_t records, bool ask_peer = false);
  // Whether the application-data records are made here now.
  bool records_made_here();
  std::optional<Endpoint> peer_endpoint() const;
  Socket& socket() { return sock_; }

 private:
  static ssize_t push_fn(void* self, const void* data, std::size_t len);
  static ssize_t pull_fn(void* self, void* data, std::size_t len);
  static int pull_timeout_fn(void* self, unsigned ms);

  // Ciphertext to write: not zeroed when it grows (each record is sealed
  // into room made for it).
  struct NoInit : std::allocator<std::uint8_t> {
    template <class U>
    struct rebind {
      using other = NoInit;
    };
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      if constexpr (sizeof...(A) == 0)
        ::new (static_cast<void*>(p)) U;
      else
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  using Cipherbytes = std::vector<std::uint8_t, NoInit>;

  // The queued ciphertext; out_ continues in the spare buffer.
  Cipherbytes take_output();
  // Keeps a written buffer as the spare (the write path then allocates once).
  void give_back_output(Cipherbytes out);
  asio::awaitable<Status> write_socket(Cipherbytes& out);
  // Reads more ciphertext from the socket; false at end of stream.
  asio::awaitable<Result<bool>> fill();
  // Whether the next record can be read without the socket: decrypted bytes
  // are pending, or a whole record sits in in_. Called with mu_ held.
  bool record_ready() const;
  // The body length of the whole record at the head of in_, if one is there.
  std::optional<std::size_t> whole_record_body() const;

  // The records made here (null: all through GnuTLS). Called with mu_ held.
  struct OwnRecords;
  void start_own_records();
  // Our sequence numbers to GnuTLS before it runs; its state back after.
  void hand_to_gnutls();
  void take_from_gnutls();
  // Reads records into buf as read does; `total` gets the bytes.
  ssize_t read_own(MutByteSpan buf, std::size_t& total);
  // Seals buf (one write batch) into out_; the bytes taken (fewer when
  // GnuTLS takes the stream over: the rest goes through it).
  Result<std::size_t> write_own(ByteSpan buf);

  Socket sock_;
  std::unique_ptr<TlsSession> tls_;
  std::mutex mu_;        // guards the session and both queues
  // Ciphertext read from the socket, not yet pulled: bytes [in_head_,
  // in_tail_) of in_ (allocated at the first read, never cleared). The
  // socket is read straight into its free end.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_head_ = 0;
  std::size_t in_tail_ = 0;
  bool in_eof_ = false;
  // The end of stream or error met by read after it had bytes to return:
  // the outcome of the next read.
  std::optional<ssize_t> held_result_;
  // While GnuTLS is given one record read here: the end of that record in
  // in_, so that it pulls nothing of the next (which is ours to open).
  std::size_t pull_end_ = SIZE_MAX;
  Cipherbytes out_;      // ciphertext pushed, not yet written
  Cipherbytes spare_;    // an empty buffer with room, taken by the next take_output
  bool bye_sent_ = false;
  bool records_in_gnutls_ = false;
  std::uint64_t rekey_every_ = std::uint64_t{1} << 24;
  bool rekey_ask_peer_ = false;
  std::unique_ptr<OwnRecords> own_;
};

// The two halves of a shared TLS stream.
class TlsSend final : public PeerSend {
 public:
  explicit TlsSend(std::shared_ptr<TlsStream> s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf) override { return s_->write(buf); }
  asio::awaitable<Status> flush() override { return s_->flush(); }
  asio::awaitable<Status> shutdown() override { return s_->shutdown_write(); }
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override {
    return s_->write(first_non_empty(bufs));
  }
  bool is_write_vectored() const override { return false; }
  asio::awaitable<Status> finish() override { return s_->shutdown_write(); }

 private:
  std::shared_ptr<TlsStream> s_;
};

class TlsRecv final : public PeerRecv {
 public:
  explicit TlsRecv(std::shared_ptr<TlsStream> s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) override { return s_->read(buf); }

 private:
  std::shared_ptr<TlsStream> s_;
};

// A valid DNS host name (letters, digits and inner hyphens; labels of 1..63
// bytes; at most 253 bytes).
bool valid_dns_name(std::string_view name);

}  // namespace zorva::transport::tcp
