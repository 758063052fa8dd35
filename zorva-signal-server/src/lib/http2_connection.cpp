// HTTP/2 with prior knowledge (cleartext) on the main listener, with nghttp2.
// Every nghttp2 call runs on the connection's strand; handlers run as tasks of
// their own and hand their response back to the strand.
//
// Streams keep the deadlines of HTTP/1.1 requests: the head must arrive within
// the header timeout of the stream's opening, a body read whole within the
// body timeout of the head's end, and a streamed body may stall for at most
// the body timeout between chunks; a response may wait for the client's flow
// control window for at most the idle timeout between frames, as an HTTP/1.1
// write may. A stream that misses its deadline is reset (RST_STREAM, RFC 9113
// section 6.4), so that no stream holds a connection open for ever.
#include <nghttp2/nghttp2.h>

#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/http_conn.hpp"
#include <zorva/core/rt.hpp>
#include <zorva/server/log.hpp>

namespace zorva::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
class H2Connection;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Body bytes dropped after an early response before the stream is reset.
constexpr std::size_t kDiscardLimit = 64u << 20;

// A streamed request body fed by DATA frames. The connection opens the
// stream's flow-control window only as the handler takes chunks, so at most
// one window of body bytes waits here.
struct H2BodyFeed {
  rt::Channel<std::string> chunks;
  bool ended = false;  // END_STREAM seen (a close before it is a reset)
};

class H2BodyStream final : public BodyStream {
 public:
  H2BodyStream(std::shared_ptr<H2BodyFeed> feed, std::weak_ptr<H2Connection> conn, int32_t id,
               std::chrono::milliseconds stall)
      : feed_(std::move(feed)), conn_(std::move(conn)), id_(id), stall_(stall) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override;
  void limit_stall(std::chrono::milliseconds stall) override { stall_ = std::min(stall_, stall); }

 private:
  std::shared_ptr<H2BodyFeed> feed_;
  std::weak_ptr<H2Connection> conn_;
  int32_t id_;
  std::chrono::milliseconds stall_;
};

constexpr rt::TimePoint kNever = rt::TimePoint::max();

struct H2Stream {
  int32_t id = 0;
  Request req;
  std::string authority;
  BodyKind kind = BodyKind::None;
  Router::Match match;
  std::shared_ptr<H2BodyFeed> feed;  // Stream bodies
  std::size_t discarded = 0;          // body bytes dropped after the response
  std::size_t header_bytes = 0;       // of the request head, as HPACK counts them
  bool dispatched = false;
  bool closed = false;
  bool request_ended = false;  // END_STREAM received
  bool answered = false;       // the response went out with END_STREAM
  // When the client must have sent what the stream waits for (its head, its
  // body, or the rest of a body after an early response); kNever while a
  // handler runs.
  rt::TimePoint deadline = kNever;
  // Response being sent.
  std::string out;
  std::size_t out_off = 0;
  std::vector<std::string> header_store;
  // A streamed response body: the next chunk is fetched when `out` is spent.
  std::shared_ptr<ResponseStream> body;
  bool fetching = false;
  bool body_end = false;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const Router> router, SocketAddr peer,
               ServeOptions opt)
      : socket_(std::move(socket)), router_(std::move(router)), peer_(peer), opt_(opt),
        timer_(socket_.get_executor()) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    using namespace asio::experimental::awaitable_operators;
    last_activity_ = rt::SteadyClock::now();
    if (!setup()) co_return;
    if (!feed(initial)) co_return;
    co_await flush();
    char buf[16384];
    for (;;) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      timer_.expires_at(next_wake(rt::SteadyClock::now()));
      auto r = co_await (socket_.async_read_some(asio::buffer(buf), use_tuple) ||
                         timer_.async_wait(use_tuple));
      if (r.index() == 1) {
        // A deadline passed, or one was moved (see poke()).
        const auto now = rt::SteadyClock::now();
        reset_overdue(now);
        if (streams_.empty() && now >= last_activity_ + silence()) {
          // Silent and idle: say goodbye, then close.
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
          co_await flush();
          break;
        }
        co_await flush();
        continue;
      }
      auto [ec, n] = std::get<0>(r);
      if (ec) break;
      last_activity_ = rt::SteadyClock::now();
      if (!feed(std::string_view(buf, n))) break;
      co_await flush();
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    // No frame comes any more: a handler still reading a body learns that
    // its stream is gone now, not when the body timeout runs out.
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (s->feed) s->feed->chunks.close();
    }
  }

 public:
  // The handler took `n` body bytes of stream `id`: open the windows again.
  asio::awaitable<void> consume(int32_t id, std::size_t n) {
    if (closed_) co_return;
    nghttp2_session_consume(session_, id, n);
    co_await flush();
  }

  // The client let stream `id`'s body stall past its deadline: reset it.
  asio::awaitable<void> abandon(int32_t id) {
    if (closed_) co_return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    co_await flush();
  }

 private:
  // How long the connection may stay silent with no stream open: until the
  // first request the header timeout, as for HTTP/1.1, then the idle timeout.
  std::chrono::milliseconds silence() const {
    return seen_stream_ ? opt_.idle_timeout : opt_.header_timeout;
  }

  rt::TimePoint next_wake(rt::TimePoint now) const {
    // While handlers run the connection stays; it looks again after a while.
    rt::TimePoint wake = streams_.empty() ? last_activity_ + silence() : now + opt_.idle_timeout;
    for (const auto& [id, s] : streams_) wake = std::min(wake, s->deadline);
    return wake;
  }

  // A deadline moved earlier outside the read loop: wake the loop.
  void poke() { timer_.cancel(); }

  void reset_overdue(rt::TimePoint now) {
    for (auto& [id, s] : streams_) {
      if (s->deadline > now) continue;
      s->deadline = kNever;
      // After a whole response the client is only asked to stop (RFC 9113
      // section 8.1); before it, the request is given up.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id,
                                s->answered ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
  }

  bool setup() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    // Windows are opened as bodies are consumed (see consume()).
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3) == 0;
  }

  bool feed(std::string_view data) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size());
    return rv >= 0 && static_cast<std::size_t>(rv) == data.size();
  }

  asio::awaitable<void> flush() {
    if (writing_) co_return;
    writing_ = true;
    for (;;) {
      std::string pending;
      for (;;) {
        const uint8_t* p;
        auto n = nghttp2_session_mem_send(session_, &p);
        if (n <= 0) break;
        pending.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        if (pending.size() > (1u << 20)) break;
      }
      if (pending.empty() || closed_) break;
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), use_tuple);
      if (ec) {
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        break;
      }
    }
    writing_ = false;
  }

  static H2Connection* self(void* p) { return static_cast<H2Connection*>(p); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* c = self(user);
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    s->req.peer = c->peer_;
    s->req.http_major = 2;
    s->deadline = rt::SteadyClock::now() + c->opt_.header_timeout;
    c->seen_stream_ = true;
    c->streams_[s->id] = s;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    auto& s = *it->second;
    // The same bound on a request head as HTTP/1.1 has.
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") s.req.method = v;
    else if (n == ":path") {
      auto q = v.find('?');
      s.req.path = v.substr(0, q);
      if (q != std::string::npos) s.req.query = v.substr(q + 1);
    } else if (n == ":authority") {
      s.req.headers.add("host", v);
    } else if (!n.empty() && n[0] != ':') {
      s.req.headers.add(n, std::move(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
    auto it = self(user)->streams_.find(id);
    if (it == self(user)->streams_.end()) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    auto& s = *it->second;
    if (!s.match.endpoint && !s.match.answer) prepare(s, *self(user)->router_);
    if (s.kind == BodyKind::Stream && s.feed) {
      // Consumed when the handler takes it.
      if (!s.feed->chunks.try_send(std::string(reinterpret_cast<const char*>(data), len))) {
        // The handler has answered without reading it all: the rest is
        // dropped, up to a bound, then the stream is reset.
        nghttp2_session_consume(session, id, len);
        s.discarded += len;
        if (s.discarded > kDiscardLimit)
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (s.kind == BodyKind::None || s.req.body_over_limit) return 0;
    if (s.req.body.size() + len > kBodyLimit) {
      s.req.body_over_limit = true;
      s.req.body.clear();
      return 0;
    }
    s.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static void prepare(H2Stream& s, const Router& router) {
    s.match = router.match(s.req.method, s.req.path);
    s.kind = s.match.answer ? BodyKind::None : s.match.body;
    if (s.kind == BodyKind::OptionalJson)
      s.kind = s.req.headers.get("content-type") ? BodyKind::Json : BodyKind::None;
    if (s.kind == BodyKind::Stream) s.feed = std::make_shared<H2BodyFeed>();
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->match.endpoint && !s->match.answer)
      prepare(*s, *c->router_);
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) s->request_ended = true;
    if (end && s->feed) {
      s->feed->ended = true;
      s->feed->chunks.close();
    }
    if (end) s->deadline = kNever;
    // Streamed bodies reach their handler at the end of the headers; other
    // requests once the body is complete (CONNECT keeps its stream open).
    bool at_headers = frame->hd.type == NGHTTP2_HEADERS && (s->feed || s->req.method == "CONNECT");
    if (!end && !at_headers) {
      // The head is complete; a body read whole must follow in time.
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        s->deadline = rt::SteadyClock::now() + c->opt_.body_timeout;
      return 0;
    }
    if (s->dispatched) return 0;
    s->dispatched = true;
    s->deadline = kNever;
    c->start_handler(s);
    return 0;
  }

  // The response's last frame went out. A request still open then is a
  // CONNECT (reset at once: its answer was a refusal) or a body the handler
  // did not read whole (dropped until its deadline).
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* c = self(user);
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // More of the response is to come: the client must keep taking it.
      s.deadline = rt::SteadyClock::now() + c->opt_.idle_timeout;
      return 0;
    }
    s.answered = true;
    c->last_activity_ = rt::SteadyClock::now();
    if (s.request_ended) return 0;
    if (s.req.method == "CONNECT") {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
      return 0;
    }
    s.deadline = rt::SteadyClock::now() + c->opt_.body_timeout;
    c->poke();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      it->second->closed = true;
      if (it->second->feed) it->second->feed->chunks.close();
      it->second->body.reset();
      c->streams_.erase(it);
    }
    c->keep_.erase(id);
    return 0;
  }

  void start_handler(std::shared_ptr<H2Stream> s) {
    auto me = shared_from_this();
    if (s->feed) s->req.stream = std::make_shared<H2BodyStream>(s->feed, me, s->id, opt_.body_timeout);
    asio::co_spawn(
        socket_.get_executor(),
        [me, s]() -> asio::awaitable<void> {
          Response res;
          try {
            res = co_await me->router_->dispatch(s->match, s->req);
          } catch (const std::exception& e) {
            log_event(Level::Error, kLogTarget,
                      {{"event", "handler_failed"}, {"path", s->req.path}, {"reason", e.what()}});
            res = Response::text(500, "internal error");
          }
          s->req.stream.reset();
          if (me->closed_ || s->closed) co_return;
          me->send_response(s, std::move(res));
          // A body left unread is dropped from now on (see on_data_chunk).
          if (s->feed) {
            s->feed->chunks.close();
            while (auto left = s->feed->chunks.try_recv())
              nghttp2_session_consume(me->session_, s->id, left->size());
          }
          co_await me->flush();
        },
        asio::detached);
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* src, void* user) {
    auto* s = static_cast<H2Stream*>(src->ptr);
    if (s->body && s->out_off == s->out.size()) {
      if (s->body_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      if (!s->fetching) self(user)->fetch(id);
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, s->out.size() - s->out_off);
    std::memcpy(buf, s->out.data() + s->out_off, n);
    s->out_off += n;
    if (!s->body && s->out_off == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Pulls the next chunk of a streamed body on the connection's strand and
  // resumes the deferred DATA frames; a failed chunk resets the stream.
  void fetch(int32_t id) {
    auto it = keep_.find(id);
    if (it == keep_.end()) return;
    auto s = it->second;
    s->fetching = true;
    auto me = shared_from_this();
    asio::co_spawn(
        socket_.get_executor(),
        [me, s]() -> asio::awaitable<void> {
          // Never inside the nghttp2 callback that asked for the data.
          co_await asio::post(me->socket_.get_executor(), asio::use_awaitable);
          auto chunk = co_await s->body->next();
          s->fetching = false;
          if (me->closed_ || s->closed) co_return;
          if (!chunk) {
            nghttp2_submit_rst_stream(me->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
          } else if (!*chunk) {
            s->body_end = true;
            nghttp2_session_resume_data(me->session_, s->id);
          } else {
            s->out = std::move(**chunk);
            s->out_off = 0;
            nghttp2_session_resume_data(me->session_, s->id);
          }
          co_await me->flush();
        },
        asio::detached);
  }

  void send_response(const std::shared_ptr<H2Stream>& s, Response res) {
    bool head = s->req.method == "HEAD";
    s->header_store.clear();
    s->header_store.push_back(std::to_string(res.status));
    // A streamed body without a length is sent as it comes; END_STREAM ends it.
    bool has_length = res.find_header("content-length") != nullptr || (res.stream && !head);
    if (!has_length) s->header_store.push_back(std::to_string(res.body.size()));
    std::vector<nghttp2_nv> nv;
    auto add = [&](const std::string& n, const std::string& v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status", kLength = "content-length";
    add(kStatus, s->header_store[0]);
    for (const auto& h : res.headers) {
      if (h.name == "connection" || h.name == "transfer-encoding" || h.name == "keep-alive") continue;
      add(h.name, h.value);
    }
    if (!has_length) add(kLength, s->header_store[1]);
    s->out = head ? std::string() : std::move(res.body);
    s->out_off = 0;
    if (!head) s->body = std::move(res.stream);
    nghttp2_data_provider prd;
    prd.source.ptr = s.get();
    prd.read_callback = &read_body;
    // Keep the stream record alive until nghttp2 closes the stream.
    keep_[s->id] = s;
    s->deadline = rt::SteadyClock::now() + opt_.idle_timeout;  // until it is out
    poke();
    // A reset queued behind the response would make nghttp2 drop the
    // response itself; an open CONNECT is reset once the answer is out
    // (on_frame_send).
    nghttp2_submit_response(session_, s->id, nv.data(), nv.size(),
                            s->out.empty() && !s->body ? nullptr : &prd);
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  SocketAddr peer_;
  ServeOptions opt_;
  asio::steady_timer timer_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::map<int32_t, std::shared_ptr<H2Stream>> keep_;
  bool writing_ = false;
  bool closed_ = false;
  bool seen_stream_ = false;
  // The last byte read or response finished.
  rt::TimePoint last_activity_{};
};

asio::awaitable<Result<std::optional<std::string>>> H2BodyStream::next() {
  auto got = co_await feed_->chunks.recv_for(stall_);
  if (got.status == rt::RecvStatus::Timeout) {
    if (auto conn = conn_.lock()) co_await conn->abandon(id_);
    co_return fail("request body: timed out");
  }
  auto& chunk = got.value;
  if (!chunk) {
    if (feed_->ended) co_return std::optional<std::string>();
    co_return fail("request body: the stream was reset");
  }
  if (auto conn = conn_.lock()) co_await conn->consume(id_, chunk->size());
  co_return std::optional<std::string>(std::move(*chunk));
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router, SocketAddr peer,
                                  ServeOptions options) {
  auto c = std::make_shared<H2Connection>(std::move(socket), std::move(router), peer, options);
  co_await c->run(std::move(initial));
}

}  // namespace zorva::server
