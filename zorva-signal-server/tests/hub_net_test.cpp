// The hub of a real zorva_signal process, driven by WebSocket clients on
// loopback: pairing, refusals, forwarding, leaving, admission limits, the
// data relay with its rate limit and fault injection, TURN credentials and
// the idle time-out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

namespace zorva::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Owns one server process for the length of a test. The constructor returns only after two log
// lines have been seen, so a test can connect straight away; when a line does not come, it throws
// with the process output in the message, and the test fails there rather than on a later connect.
class SignalServer {
 public:
  explicit SignalServer(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Port 0 lets the kernel choose a free port, so several servers can run side by side. The
    // number actually bound is known only from the log line read below.
    std::vector<std::string> argv = {program("zorva_signal").string(), "-addr", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so a test that passes its own ZORVA_LOG keeps it. The
    // steps below depend on log lines being printed.
    env.emplace("ZORVA_LOG", "info");
    proc_.emplace(Process::spawn(argv, Process::Options{env, std::nullopt, std::nullopt}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 15s);
    if (!line) throw std::runtime_error("no listening line: " + proc_->output());
    std::smatch m;
    // The space after the digits has to match too, so the port is taken only from a line that goes
    // on past it, not from one that ends inside the number.
    std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+) ");
    if (!std::regex_search(*line, m, re)) throw std::runtime_error(*line);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    if (!proc_->wait_for_line("zorva-signal: auth ", 15s)) throw std::runtime_error(proc_->output());
  }
  std::uint16_t port() const { return port_; }
  Process& proc() { return *proc_; }

 private:
  // Optional because the process can be started only in the constructor's body, once its arguments
  // and environment have been put together.
  std::optional<Process> proc_;
  std::uint16_t port_ = 0;
};

// A blocking WebSocket client whose reads give up after a timeout.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = 5000ms, std::string token = {})
      : ws_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    set_timeout(timeout);
    // A message above 1 MiB makes the read fail. The largest one relayed in these tests is 65536
    // bytes, well below that.
    ws_.read_message_max(1 << 20);
    // The decorator has to be set before the handshake, since it is applied to the upgrade request
    // while that is built. An empty token leaves the header out altogether, which is how the tests
    // without sign-in connect.
    if (!token.empty())
      ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
      }));
    ws_.handshake("127.0.0.1", "/ws");
  }
  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(t.count() / 1000);
    tv.tv_usec = static_cast<long>((t.count() % 1000) * 1000);
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& text) {
    // The stream remembers the last mode set, so each sending method sets text or binary itself.
    // Without this, a text sent after send_binary would go out as binary.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void ping() { ws_.ping({}); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // One message cut into frames of `frame` bytes (0: one frame).
  void send_in_frames(bool binary, const std::string& m, std::size_t frame) {
    ws_.binary(binary);
    if (frame == 0) {
      ws_.write(asio::buffer(m));
      return;
    }
    // Only the last piece carries the final flag, which is what makes the pieces one message. With
    // 2500 bytes and a frame of 1000, the pieces start at 0, 1000 and 2000, and the third, 500
    // bytes long, is final. An empty message with a non-zero frame size writes nothing.
    for (std::size_t o = 0; o < m.size(); o += frame) {
      const std::size_t n = std::min(frame, m.size() - o);
      ws_.write_some(o + n == m.size(), asio::buffer(m.data() + o, n));
    }
  }
  void join(const std::string& code, const std::string& role) {
    // The code is quoted and escaped by the JSON library, so any valid UTF-8 text will do; the
    // role is pasted in as it is and must need no escaping. No application version is sent, unlike
    // in join_with_version.
    send("{\"type\":\"join\",\"code\":" + nlohmann::json(code).dump() + ",\"role\":\"" + role + "\"}");
  }
  // The next message, or nothing when the read fails (timeout or close).
  std::optional<std::string> read(bool* binary = nullptr) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // The error is kept rather than thrown, so that closed_by_server can later tell how the
    // connection ended. On this path *binary is left untouched.
    if (ec) {
      last_error_ = ec;
      return std::nullopt;
    }
    // got_binary describes the message just read, so it is asked only after a successful read.
    if (binary) *binary = ws_.got_binary();
    return beast::buffers_to_string(buf.data());
  }
  // Reads until the server closes the connection; the messages before it.
  std::vector<std::string> read_until_closed() {
    std::vector<std::string> out;
    while (auto m = read()) out.push_back(*m);
    return out;
  }
  // True only if the last failed read ended in a WebSocket close frame. A reset or a bare end of
  // stream gives another error, and before any read has failed the answer is false.
  bool closed_by_server() const { return last_error_ == websocket::error::closed; }
  void close() {
    beast::error_code ec;
    // Waits for the server's close frame and drops messages that arrive before it. The error is
    // ignored because the server may already have ended the connection.
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  // Must stay declared before ws_: the stream is built from this context and has to be destroyed
  // before it.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code last_error_;
};

// Builds the hub's error envelope byte for byte, as the tests compare whole strings. Neither
// argument is escaped, so both must be free of quotes and backslashes.
std::string error_text(const std::string& code, const std::string& message) {
  return "{\"type\":\"error\",\"code\":\"" + code + "\",\"payload\":{\"message\":\"" + message + "\"}}";
}

TEST(HubNet, PairingForwardingAndLeaving) {
  SignalServer server({});
  Client sender(server.port()), receiver(server.port());
  sender.join("K7", "sender");
  // The first joiner gets nothing until its peer arrives.
  receiver.join("K7", "receiver");
  // Reading both peerJoined messages also synchronises the test: from here on both roles are known
  // to be taken, so the third client cannot win the receiver slot.
  EXPECT_EQ(receiver.read(), "{\"type\":\"peerJoined\",\"code\":\"K7\",\"payload\":{\"relay\":false}}");
  EXPECT_EQ(sender.read(), "{\"type\":\"peerJoined\",\"code\":\"K7\",\"payload\":{\"relay\":false}}");

  // A third party with a taken role is refused and disconnected.
  Client third(server.port());
  third.join("K7", "receiver");
  // Comparing the whole list shows that the refusal is the one and only message before the close.
  EXPECT_EQ(third.read_until_closed(), std::vector<std::string>{error_text("K7", "this code is already in use")});
  EXPECT_TRUE(third.closed_by_server());
  // Session 3 is the third connection made to this fresh server. Opening another client earlier in
  // the test would change the number.
  EXPECT_TRUE(server.proc().wait_for_line("[hub] refused Receiver on session 3: code already in use (1-to-many off)"));

  // Offers, answers and candidates pass unchanged, in both directions.
  const std::string offer =
      "{\"type\":\"offer\",\"code\":\"K7\",\"role\":\"sender\",\"payload\":{\"ufrag\":\"u\",\"pwd\":\"p\","
      "\"fingerprint\":\"f\",\"transport\":\"https\"}}";
  const std::string answer = "{\"type\":\"answer\",\"code\":\"K7\",\"role\":\"receiver\",\"payload\":{}}";
  // The space after the first comma is deliberate input: a hub that parsed the envelope and wrote
  // it out again would lose it, and the comparison below would fail.
  const std::string cand = "{\"type\":\"candidate\", \"code\":\"K7\",\"payload\":{\"candidate\":\"c1\"}}";
  sender.send(offer);
  EXPECT_EQ(receiver.read(), offer);
  receiver.send(answer);
  EXPECT_EQ(sender.read(), answer);
  sender.send(cand);
  EXPECT_EQ(receiver.read(), cand);
  // Kinds that only the hub sends are not forwarded; relay data is refused
  // without -enable-relay, once.
  sender.send("{\"type\":\"turn\",\"code\":\"K7\"}");
  sender.send_binary("abc");
  sender.send_binary("def");
  // Three messages were sent and one reply is expected. That the turn envelope was not forwarded
  // shows further down, where the receiver's next message is the bye.
  EXPECT_EQ(sender.read(), error_text("K7", "data relay disabled"));

  // Leaving: the peer gets the client's own bye and then the hub's.
  const std::string bye = "{\"type\":\"bye\",\"code\":\"K7\",\"payload\":{\"message\":\"\"}}";
  sender.send(bye);
  EXPECT_EQ(receiver.read(), bye);
  EXPECT_EQ(receiver.read(), "{\"type\":\"bye\",\"code\":\"K7\"}");
  // Also proves that the second binary message drew no error of its own, as that would turn up
  // here.
  EXPECT_TRUE(sender.read_until_closed().empty());
  EXPECT_TRUE(sender.closed_by_server());

  // The sender slot is free again: a new sender pairs with the waiting receiver.
  Client again(server.port());
  again.join("K7", "sender");
  EXPECT_EQ(again.read(), "{\"type\":\"peerJoined\",\"code\":\"K7\",\"payload\":{\"relay\":false}}");
  // The receiver never left the room, so it is told about its peer a second time on the same
  // connection.
  EXPECT_EQ(receiver.read(), "{\"type\":\"peerJoined\",\"code\":\"K7\",\"payload\":{\"relay\":false}}");
}

// A connection that never joined the room may leave a farewell for it, but
// no word of giving the transfer up: a bye that carries one beside a
// farewell reaches neither the member waiting now nor one that joins later.
// The farewell alone still does.
TEST(HubNet, OnlyARoomMemberLeavesAGaveUpWordForIt) {
  SignalServer server({});
  Client waiting(server.port());
  waiting.join("G5", "receiver");
  const std::string finished = "\"finished\":{\"transferId\":\"t1\",\"mac\":\"" + std::string(64, 'b') + "\"}";
  {
    Client stranger(server.port());
    stranger.send("{\"type\":\"bye\",\"code\":\"G5\",\"role\":\"sender\",\"payload\":{\"gaveUp\":\"turnUnusable\","
                  "\"message\":\"\"," + finished + "}}");
    // Waiting for the close makes sure the hub has dealt with this bye before the next client
    // posts its own. The two use separate connections, so nothing else fixes their order.
    EXPECT_TRUE(stranger.read_until_closed().empty());
  }
  // The farewell alone, posted after it, is the first thing the waiting
  // member hears.
  const std::string farewell = "{\"type\":\"bye\",\"code\":\"G5\",\"role\":\"sender\",\"payload\":{\"message\":\"\"," +
                               finished + "}}";
  {
    Client poster(server.port());
    poster.send(farewell);
    EXPECT_TRUE(poster.read_until_closed().empty());
  }
  // Had the hub passed on the first bye, in whole or in part, it would be read here instead,
  // because it was handled earlier.
  EXPECT_EQ(waiting.read(), farewell);
  // Nor is such a word kept for a later joiner: it hears its peer first.
  {
    Client stranger(server.port());
    stranger.send("{\"type\":\"bye\",\"code\":\"H5\",\"role\":\"sender\",\"payload\":{\"gaveUp\":\"turnNoPath\","
                  "\"message\":\"\"," + finished + "}}");
    EXPECT_TRUE(stranger.read_until_closed().empty());
  }
  Client again(server.port()), sender(server.port());
  again.join("H5", "receiver");
  sender.join("H5", "sender");
  EXPECT_EQ(again.read(), "{\"type\":\"peerJoined\",\"code\":\"H5\",\"payload\":{\"relay\":false}}");
}

// Uses a bare socket because Client waits for the 101 reply before it sends anything. Here the
// first frame may reach the server together with the request header, so bytes read past the header
// must be handed on to the WebSocket side and not lost.
TEST(HubNet, FramesSentRightBehindTheUpgradeRequest) {
  SignalServer server({});
  // One write: the upgrade request and a masked text frame with a join.
  const std::string join = "{\"type\":\"join\",\"code\":\"" + std::string(129, 'x') + "\",\"role\":\"sender\"}";
  std::string frame;
  // 0x81 is a final frame with the text opcode.
  frame += static_cast<char>(0x81);
  // The high bit says the payload is masked, and 126 says a 16-bit length follows. The join is 170
  // bytes long, over the 125 that fit in this byte, so the next two bytes are 0x00 and 0xAA, high
  // byte first.
  frame += static_cast<char>(0x80 | 126);
  frame += static_cast<char>(join.size() >> 8);
  frame += static_cast<char>(join.size() & 0xff);
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  // The WebSocket protocol requires frames from a client to be masked: byte i is XORed with mask
  // byte i mod 4. An unmasked frame would be refused as a protocol error before the join was
  // looked at.
  for (std::size_t i = 0; i < join.size(); ++i) frame += static_cast<char>(join[i] ^ mask[i % 4]);
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  timeval tv{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Request and frame are joined into one buffer on purpose. With two writes the server could
  // finish the upgrade before the frame arrived, and the case under test would not occur.
  asio::write(sock, asio::buffer(request + frame));
  std::string got;
  char buf[4096];
  // The text can be searched for in the raw bytes because frames from a server are not masked. An
  // error or end of stream leaves the loop as well, and the checks below then print whatever was
  // received.
  while (got.find("code too long") == std::string::npos) {
    boost::system::error_code ec;
    auto n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("{\"type\":\"error\",\"code\":\"\",\"payload\":{\"message\":\"code too long\"}}"),
            std::string::npos) << got;
}

TEST(HubNet, ManyPairsAtOnce) {
  SignalServer server({"-enable-relay", "-relay-bytes-per-sec", "0"});
  constexpr int kPairs = 16;
  std::vector<std::thread> threads;
  // Counts the pairs that got through all rounds. A thread that sees a wrong message just returns,
  // so the comparison after the joins reports how many pairs succeeded.
  std::atomic<int> ok{0};
  for (int i = 0; i < kPairs; ++i)
    threads.emplace_back([&, i] {
      const std::string code = "P" + std::to_string(i);
      Client s(server.port()), r(server.port());
      s.join(code, "sender");
      r.join(code, "receiver");
      // With the relay enabled peerJoined has no payload; with it disabled the payload says
      // "relay":false, as in the first test.
      const std::string pj = "{\"type\":\"peerJoined\",\"code\":\"" + code + "\"}";
      if (r.read() != pj || s.read() != pj) return;
      // Seeded with the pair's number, so each pair has its own bytes and a message that strayed
      // into another room would show up as a mismatch.
      const std::string data = random_bytes(30000, static_cast<std::uint64_t>(i));
      for (int k = 0; k < 5; ++k) {
        s.send_binary(data);
        if (r.read() != data) return;
        // The reply gets one byte shorter each round, 30000 down to 29996, so a leftover from an
        // earlier round cannot pass for the current one.
        r.send_binary(data.substr(k));
        if (s.read() != data.substr(k)) return;
      }
      ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kPairs);
}

// Relayed binary messages pass the hub's loop when it is idle, envelopes go
// through it: written back to back, a mix of both still arrives in the order
// sent, and data sent right behind the join is relayed once the join is.
TEST(HubNet, RelayedDataAndEnvelopesKeepTheirOrder) {
  SignalServer server({"-enable-relay", "-relay-bytes-per-sec", "0"});
  Client s(server.port()), r(server.port());
  r.join("O1", "receiver");
  s.join("O1", "sender");
  const std::string pj = "{\"type\":\"peerJoined\",\"code\":\"O1\"}";
  ASSERT_EQ(r.read(), pj);
  ASSERT_EQ(s.read(), pj);
  std::vector<std::pair<bool, std::string>> sent;
  for (int i = 0; i < 200; ++i) {
    // Picks i = 3, 16, 29 and so on up to 198, which makes 16 candidates, half the budget. Where
    // several conditions hold the first one wins: 16 also satisfies the next test but is sent as a
    // candidate.
    if (i % 13 == 3) {  // within the control budget (32 at once)
      sent.emplace_back(false, "{\"type\":\"candidate\",\"code\":\"O1\",\"payload\":{\"candidate\":\"c" +
                                   std::to_string(i) + "\"}}");
    } else if (i % 11 == 5) {
      sent.emplace_back(false, "{\"type\":\"relayData\",\"code\":\"O1\",\"payload\":{\"data\":\"AAEC\"}}");
    } else if (i % 17 == 7) {
      // The largest message a client may send, then a short one: the hub
      // reuses its buffers, and nothing of the longer one may trail the
      // shorter.
      sent.emplace_back(true, random_bytes(65536, static_cast<std::uint64_t>(i)));
    } else {
      // Sizes run from 1 to 40000 bytes and are never zero. Message 7 is one of the 65536-byte
      // ones and message 8 has 1 + 8 * 977 = 7817 bytes, a long one followed by a short one.
      sent.emplace_back(true, random_bytes(1 + (i * 977) % 40000, static_cast<std::uint64_t>(i)));
    }
  }
  // Some messages arrive cut into several frames (as other clients send
  // them); each is relayed as the one message it is.
  for (std::size_t i = 0; i < sent.size(); ++i)
    s.send_in_frames(sent[i].first, sent[i].second, i % 5 == 1 ? 1000 + i : 0);
  // All 200 messages have been written before the first is read, so a backlog builds up on the way
  // to the receiver and order has to hold under it. The ASSERT stops at the first mismatch, since
  // one lost message would shift all that follow.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bool binary = false;
    ASSERT_EQ(r.read(&binary), sent[i].second) << "message " << i;
    EXPECT_EQ(binary, sent[i].first) << "message " << i;
  }

  Client late_r(server.port()), late_s(server.port());
  late_r.join("O2", "receiver");
  const std::string pj2 = "{\"type\":\"peerJoined\",\"code\":\"O2\"}";
  late_s.join("O2", "sender");
  // Sent without waiting for the sender's own peerJoined. The receiver must still see peerJoined
  // first and the data after it.
  late_s.send_binary("right behind the join");
  EXPECT_EQ(late_r.read(), pj2);
  EXPECT_EQ(late_r.read(), "right behind the join");
}

TEST(HubNet, JoinRefusalsAndTurnCredentials) {
  // The odd spelling is the point: spaces around the URLs, an empty item between the commas and a
  // plus sign before the number must all be tolerated.
  SignalServer server({}, {{"ZORVA_TURN_URL", " turn:127.0.0.1:3478 ,, turns:127.0.0.1:5349"},
                           {"ZORVA_TURN_SECRET", "s3cret"},
                           {"ZORVA_TURN_TTL", "+600"}});
  Client a(server.port());
  a.join("T1", "sender");
  // With TURN configured the first joiner hears something at once, before any peer has arrived.
  auto turn = a.read();
  ASSERT_TRUE(turn);
  auto j = nlohmann::json::parse(*turn);
  EXPECT_EQ(j["type"], "turn");
  EXPECT_EQ(j["code"], "T1");
  // The blanks are trimmed and the empty item is dropped, leaving two URLs in the order given.
  EXPECT_EQ(j["payload"]["urls"], nlohmann::json({"turn:127.0.0.1:3478", "turns:127.0.0.1:5349"}));
  // The username begins with the expiry time in Unix seconds; stoull reads the leading digits and
  // ignores what follows them.
  auto expiry = std::stoull(j["payload"]["username"].get<std::string>());
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // The lifetime is 600 seconds. Ten seconds either way allow for the time between the server's
  // clock reading and this one.
  EXPECT_GE(expiry, now + 590);
  EXPECT_LE(expiry, now + 610);
  EXPECT_EQ(j["payload"]["credential"].get<std::string>().size(), 28u);

  // A second join on a joined connection; the first room is left as usual.
  a.join("T2", "sender");
  // The error names the code that was refused, T2, not the room the client was in. The turn
  // message for T1 has been read already, so nothing else may precede the close.
  EXPECT_EQ(a.read_until_closed(), std::vector<std::string>{error_text("T2", "already joined")});

  Client b(server.port());
  b.join(std::string(129, 'x'), "sender");
  // Only the error arrives, without a turn message before it: the code is checked before
  // credentials are given out. The over-long code is not echoed back.
  EXPECT_EQ(b.read_until_closed(), std::vector<std::string>{error_text("", "code too long")});

  // Text that is not an envelope is dropped; the connection stays usable.
  Client c(server.port());
  c.send("not json");
  c.send("{\"type\":\"Join\",\"code\":\"x\"}");
  // 128 characters is the longest code accepted; the client above failed with 129. Because the
  // turn message is the next thing read, the two bad texts before it drew no answer. The second of
  // them fails on the capital J in its type.
  c.join(std::string(128, 'y'), "receiver");
  auto t2 = c.read();
  ASSERT_TRUE(t2);
  EXPECT_EQ(nlohmann::json::parse(*t2)["type"], "turn");
  // A message over 64 KiB is a read error: the connection ends.
  c.send(std::string(70000, 'a'));
  // 70000 bytes exceed the limit of 65536, and the connection ends without an error envelope. A
  // message of exactly 65536 bytes is still relayed, as the ordering test shows.
  EXPECT_TRUE(c.read_until_closed().empty());
  // The hub logged the end of each connection.
  EXPECT_TRUE(server.proc().wait_for_line("\"event\":\"disconnect\""));
}

TEST(HubNet, SignInIsRequiredWhenConfigured) {
  SignalServer server({}, {{"ZORVA_REQUIRE_AUTH", "1"},
                           {"ZORVA_OIDC_ISSUER", "https://id.test"},
                           {"ZORVA_OIDC_AUDIENCE", "zorva"}});
  // Uses curl because Client throws when the upgrade is declined and would not give access to the
  // body. The -w option appends a space and the status, so the output is the body followed by "
  // 401".
  const std::string up = "curl -s -m 5 -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                         "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -w ' %{http_code}' ";
  const std::string url = " http://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  EXPECT_EQ(run_command(up + url).out, "missing bearer token 401");
  // A Bearer scheme with nothing after it counts as missing, not as invalid, and so does another
  // scheme on the next line.
  EXPECT_EQ(run_command(up + "-H 'Authorization: Bearer '" + url).out, "missing bearer token 401");
  EXPECT_EQ(run_command(up + "-H 'Authorization: Basic abc'" + url).out, "missing bearer token 401");
  auto invalid = run_command(up + "-H 'Authorization: Bearer abc'" + url).out;
  EXPECT_EQ(invalid.rfind("invalid token: ", 0), 0u) << invalid;
  EXPECT_EQ(invalid.substr(invalid.size() - 4), " 401");
  EXPECT_TRUE(server.proc().wait_for_line("\"reason\":\"missing bearer token\""));
}

TEST(HubNet, PerAddressConnectionLimit) {
  SignalServer server({"-max-conns-per-ip", "2"});
  // Held by pointer so that this client can be destroyed in mid-test while the second one stays
  // connected.
  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  first->join("L1", "sender");
  second.join("L1", "receiver");
  EXPECT_EQ(second.read(), "{\"type\":\"peerJoined\",\"code\":\"L1\",\"payload\":{\"relay\":false}}");
  {
    Client third(server.port());
    // The client's constructor succeeded, so the upgrade is granted first and the refusal follows
    // as an envelope. Its code is empty because no join has been read at that point.
    EXPECT_EQ(third.read_until_closed(),
              std::vector<std::string>{error_text("", "server busy: connection limit reached")});
    EXPECT_TRUE(third.closed_by_server());
  }
  // Once one of the two has gone, a new connection is admitted.
  first->close();
  EXPECT_EQ(second.read(), "{\"type\":\"bye\",\"code\":\"L1\"}");
  first.reset();
  // The slot is given back right after the bye; allow for that moment.
  std::optional<std::string> got;
  // Up to 50 attempts, 50 ms apart, about 2.5 seconds in all. Each refused client is destroyed at
  // the end of its round. Only the busy error leads to another try; any other answer ends the loop
  // and is judged below.
  for (int i = 0; i < 50; ++i) {
    Client fourth(server.port());
    fourth.join("L1", "sender");
    got = fourth.read();
    if (got != error_text("", "server busy: connection limit reached")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, "{\"type\":\"peerJoined\",\"code\":\"L1\",\"payload\":{\"relay\":false}}");
}

TEST(HubNet, DataRelayRateLimitAndDuplication) {
  {
    // At 100000 bytes per second the bucket is full after the 1100 ms wait. The first 60000 bytes
    // leave 40000, so a second message of that size is 20000 short and would fit only after
    // another 200 ms of refill. The two sends must therefore follow each other quickly.
    SignalServer server({"-enable-relay", "-relay-bytes-per-sec", "100000"});
    Client s(server.port()), r(server.port());
    s.join("R1", "sender");
    r.join("R1", "receiver");
    ASSERT_TRUE(r.read());
    ASSERT_TRUE(s.read());
    // The bucket starts empty and holds at most one second of traffic.
    std::this_thread::sleep_for(1100ms);
    const std::string big = random_bytes(60000, 7);
    s.send_binary(big);
    bool binary = false;
    EXPECT_EQ(r.read(&binary), big);
    EXPECT_TRUE(binary);
    s.send_binary(big);
    EXPECT_EQ(s.read(), error_text("R1", "relay rate limit exceeded"));
    // relayData envelopes take the same road.
    const std::string env = "{\"type\":\"relayData\",\"code\":\"R1\",\"payload\":{\"data\":\"AAEC\"}}";
    r.send(env);
    EXPECT_EQ(s.read(), env);
  }
  {
    SignalServer server({"-enable-relay", "-chaos-dup", "1"});
    Client s(server.port()), r(server.port());
    s.join("D1", "sender");
    r.join("D1", "receiver");
    ASSERT_TRUE(r.read());
    ASSERT_TRUE(s.read());
    // The bucket starts empty here as well, so the relay needs a moment of refill before it lets
    // even these few bytes through.
    std::this_thread::sleep_for(200ms);
    s.send_binary("hello");
    EXPECT_EQ(r.read(), "hello");
    EXPECT_EQ(r.read(), "hello");
    // Signalling envelopes never go through fault injection.
    const std::string cand = "{\"type\":\"candidate\",\"code\":\"D1\",\"payload\":{\"candidate\":\"c\"}}";
    s.send(cand);
    s.send_binary("end");
    // The candidate is read once and "end" comes next, so it was not doubled, while the binary
    // messages on either side of it were.
    EXPECT_EQ(r.read(), cand);
    EXPECT_EQ(r.read(), "end");
    EXPECT_EQ(r.read(), "end");
  }
  {
    // Delayed frames are overtaken by envelopes sent after them.
    SignalServer server({"-enable-relay", "-chaos-delay-ms", "150"});
    Client s(server.port()), r(server.port());
    s.join("Y1", "sender");
    r.join("Y1", "receiver");
    ASSERT_TRUE(r.read());
    ASSERT_TRUE(s.read());
    std::this_thread::sleep_for(200ms);
    const std::string cand = "{\"type\":\"candidate\",\"code\":\"Y1\",\"payload\":{\"candidate\":\"c\"}}";
    // Taken before the send, so the measured time includes the whole delay. Only a lower bound is
    // checked below, as a slow machine may add any amount.
    auto t0 = std::chrono::steady_clock::now();
    s.send_binary("late");
    s.send(cand);
    EXPECT_EQ(r.read(), cand);
    EXPECT_EQ(r.read(), "late");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  }
}

TEST(HubNet, SilentClientIsDroppedAndCanRejoin) {
  // The pings below come every 200 ms for 1600 ms, twice this time-out, with gaps well inside it.
  // The waiting client would be dropped too if pings did not count.
  SignalServer server({}, {{"ZORVA_HUB_IDLE_TIMEOUT_MS", "800"}});
  Client waiting(server.port(), 10000ms);
  waiting.join("I1", "receiver");
  Client silent(server.port(), 10000ms);
  silent.join("I1", "sender");
  EXPECT_EQ(silent.read(), "{\"type\":\"peerJoined\",\"code\":\"I1\",\"payload\":{\"relay\":false}}");
  EXPECT_EQ(waiting.read(), "{\"type\":\"peerJoined\",\"code\":\"I1\",\"payload\":{\"relay\":false}}");
  // The waiting client keeps talking (pings count); the silent one sends
  // nothing and is closed, which frees its slot.
  auto keep_alive = std::thread([&] {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(200ms);
      waiting.ping();
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  // While this thread reads from the silent client, the other one touches only the waiting client,
  // so no stream is used by two threads at once.
  EXPECT_TRUE(silent.read_until_closed().empty());
  auto waited = std::chrono::steady_clock::now() - t0;
  // The bound is below 800 ms because the server last heard from this client at its join, some
  // time before t0 was taken.
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 5s);
  // Joined before the next read so that the waiting stream is back in a single thread's hands. No
  // more pings are sent after this, so the new sender has to join before the waiting client goes
  // idle in its turn.
  keep_alive.join();
  EXPECT_EQ(waiting.read(), "{\"type\":\"bye\",\"code\":\"I1\"}");
  Client back(server.port(), 10000ms);
  back.join("I1", "sender");
  EXPECT_EQ(back.read(), "{\"type\":\"peerJoined\",\"code\":\"I1\",\"payload\":{\"relay\":false}}");
}

TEST(HubNet, FinishedConnectionsLeaveSessionRows) {
  Postgres& pg = Postgres::shared();
  // A database of its own keeps rows from other tests out of the count and the comparison below.
  const std::string db = pg.create_database();
  SignalServer server({}, {{"ZORVA_PG", pg.url(db)}});
  EXPECT_EQ(server.proc().output().find("ZORVA_PG ignored"), std::string::npos);
  {
    Client sender(server.port()), receiver(server.port());
    // Connected, silent and gone again: no row.
    Client idle(server.port());
    idle.close();
    sender.join("ROWS1", "sender");
    receiver.join("ROWS1", "receiver");
    EXPECT_EQ(sender.read(), "{\"type\":\"peerJoined\",\"code\":\"ROWS1\",\"payload\":{\"relay\":false}}");
    EXPECT_EQ(receiver.read(), "{\"type\":\"peerJoined\",\"code\":\"ROWS1\",\"payload\":{\"relay\":false}}");
    // The sender reports twice: the bytes add up, 1000 + 500 = 1500, while the transport is that
    // of the later report, quic. The receiver reaches the same total with a single report.
    sender.send("{\"type\":\"stats\",\"code\":\"ROWS1\",\"role\":\"sender\",\"payload\":{\"transport\":\"https\",\"bytes\":1000}}");
    sender.send("{\"type\":\"stats\",\"code\":\"ROWS1\",\"role\":\"sender\",\"payload\":{\"transport\":\"quic\",\"bytes\":500,"
                "\"rungs\":[{\"rung\":\"ice\",\"ms\":12}]}}");
    receiver.send("{\"type\":\"stats\",\"code\":\"ROWS1\",\"role\":\"receiver\",\"payload\":{\"transport\":\"quic\",\"bytes\":1500}}");
    sender.close();
    receiver.close();
  }
  std::string rows;
  // The rows appear some time after the connections end, so the query is repeated for up to about
  // 10 seconds.
  for (int i = 0; i < 200; ++i) {
    // Sorted by role because either connection may finish first. coalesce gives a missing rungs
    // value a visible mark, as in the receiver's row.
    rows = pg.sql(db, "SELECT role, transport, bytes, plan, coalesce(rungs, '-'), ip FROM sessions ORDER BY role");
    // One newline means two rows, since the output has none after the last. A third row, such as
    // one for the idle client, would keep the loop going and then fail the comparison.
    if (std::count(rows.begin(), rows.end(), '\n') == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(rows, "receiver|quic|1500|unknown|-|127.0.0.1\nsender|quic|1500|unknown|[{\"rung\":\"ice\",\"ms\":12}]|127.0.0.1");
}

TEST(HubNet, WithTheDatabaseGoneEachFinishedConnectionPrintsOneLine) {
  // Nobody listens on a port that was just found free, so connecting to the database fails while
  // the URL itself is well formed.
  SignalServer server({}, {{"ZORVA_PG", "postgres://postgres@127.0.0.1:" + std::to_string(free_tcp_port()) + "/x"}});
  for (int i = 0; i < 2; ++i) {
    Client c(server.port());
    c.join("GONE" + std::to_string(i), "sender");
    c.close();
    EXPECT_TRUE(server.proc().wait_for_line("zorva-signal: db insert failed: pg pool: ", 15s));
  }
  // Signalling goes on.
  Client a(server.port()), b(server.port());
  a.join("GONE9", "sender");
  b.join("GONE9", "receiver");
  EXPECT_EQ(a.read(), "{\"type\":\"peerJoined\",\"code\":\"GONE9\",\"payload\":{\"relay\":false}}");
}

// One HTTP request through curl: the status and the body.
struct HttpReply {
  // curl prints 000 as the status when it got no reply, which ends up here as 0.
  int status = 0;
  std::string body;
};
std::string shell_quote(const std::string& v) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: a'b becomes 'a'\''b'.
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
// The method goes into the command unquoted and must be a plain word. A body must not start with
// @, which curl would take as the name of a file to send.
HttpReply http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
               const std::optional<std::string>& body = std::nullopt) {
  std::string cmd = "curl -s --max-time 20 -X " + method + " -w '\\n%{http_code}'";
  for (const auto& h : headers) cmd += " -H " + shell_quote(h);
  if (body) cmd += " --data-binary " + shell_quote(*body);
  auto r = run_command(cmd + " " + shell_quote(url));
  // curl writes the status on a line of its own after the body, so the last newline is the
  // dividing one. Newlines inside the body stay part of it.
  auto nl = r.out.rfind('\n');
  HttpReply out;
  out.status = std::atoi(r.out.substr(nl + 1).c_str());
  out.body = r.out.substr(0, nl);
  return out;
}

// The same join with a payload that carries the application version, which the version policy is
// applied to. The values are pasted in without escaping.
std::string join_with_version(const std::string& code, const std::string& role, const std::string& version) {
  return "{\"type\":\"join\",\"code\":\"" + code + "\",\"role\":\"" + role + "\",\"payload\":{\"code\":\"" + code +
         "\",\"role\":\"" + role + "\",\"appVersion\":\"" + version + "\",\"platform\":\"linux\"}}";
}

TEST(HubNet, SignInAcceptsProviderTokensAndRefusesTheEdgeTable) {
  OidcProvider idp({{{"alice", "alice-secret", "premium", "Alice"}}});
  // The issuer is configured with a slash at the end while the tokens carry it without one. They
  // are accepted all the same, so the slash must not count in the comparison.
  SignalServer server({}, {{"ZORVA_REQUIRE_AUTH", "1"},
                           {"ZORVA_OIDC_ISSUER", idp.issuer() + "/"},
                           {"ZORVA_OIDC_JWKS", idp.jwks_url()},
                           {"ZORVA_OIDC_AUDIENCE", idp.audience()}});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string token = idp.token("alice");
  auto geo = http("GET", base + "/geo?ip=192.0.2.1", {"Authorization: Bearer " + token});
  EXPECT_EQ(geo.status, 200) << geo.body;

  // The upgrade takes the same token; the live view shows the signed-in user.
  Client a(server.port(), 5000ms, token), b(server.port(), 5000ms, token);
  a.join("AUTH1", "sender");
  b.join("AUTH1", "receiver");
  // Signed in, the client first gets its plan's limits.
  EXPECT_EQ(a.read(), "{\"type\":\"limits\",\"code\":\"\",\"payload\":{\"maxBytes\":0,\"plan\":\"premium\"}}");
  EXPECT_EQ(a.read(), "{\"type\":\"peerJoined\",\"code\":\"AUTH1\",\"payload\":{\"relay\":false}}");

  // The test signs with the provider's own key, so the signatures are valid and a refusal comes
  // from the one claim or header field that was changed.
  const auto key = idp.signer();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The argument is seconds from now: 300 is a token good for five minutes, a negative number one
  // that has already expired.
  auto claims = [&](std::int64_t exp) {
    return nlohmann::json{{"sub", "dave"}, {"iss", idp.issuer()}, {"aud", idp.audience()}, {"exp", now + exp}};
  };
  const nlohmann::json header = {{"alg", "RS256"}, {"kid", idp.kid()}};
  auto without = [&](const char* k) {
    auto c = claims(300);
    c.erase(k);
    return c;
  };
  auto with = [&](const char* k, nlohmann::json v) {
    auto c = claims(300);
    c[k] = std::move(v);
    return c;
  };
  // Names the provider's key id but a symmetric algorithm. The expected reason is the algorithm,
  // so the signature part does not have to be a real one.
  const std::string hs = base64url(nlohmann::json{{"alg", "HS256"}, {"kid", idp.kid()}}.dump()) + "." +
                         base64url(claims(300).dump()) + ".c2ln";
  // The first two rows mark out a 60-second tolerance: a token that expired 30 seconds ago passes,
  // one that expired 61 seconds ago does not. As `now` is read once, the first row has to be tried
  // within about 30 seconds of that. The audience may also be a list, provided it contains the
  // expected value.
  struct Case {
    std::string token;
    std::string reason;  // "" = accepted
  } cases[] = {
      {key.sign(header.dump(), claims(-30).dump()), ""},
      {key.sign(header.dump(), claims(-61).dump()), "invalid token: token rejected: ExpiredSignature"},
      {key.sign(header.dump(), without("exp").dump()), "invalid token: token rejected: Missing required claim: exp"},
      {key.sign(header.dump(), with("iss", "http://127.0.0.1:9").dump()), "invalid token: token rejected: InvalidIssuer"},
      {key.sign(header.dump(), with("aud", {"x", idp.audience()}).dump()), ""},
      {key.sign(header.dump(), with("aud", "x").dump()), "invalid token: token rejected: InvalidAudience"},
      {hs, "invalid token: token rejected: InvalidAlgorithm"},
      {key.sign(header.dump(), without("sub").dump()), "token has no subject"},
      {"a.b", "invalid token: bad token header: InvalidToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = http("GET", base + "/geo?ip=192.0.2.1", {"Authorization: Bearer " + c.token});
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 401);
      // The HTTP route wraps the reason in a JSON object, whereas the upgrade further down answers
      // with the bare text.
      EXPECT_EQ(r.body, (nlohmann::json{{"error", c.reason}}.dump()));
    }
  }
  // The upgrade answers the same texts in plain text.
  auto up = http("GET", base + "/ws",
                 {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                  "Authorization: Bearer " + key.sign(header.dump(), claims(-61).dump())});
  EXPECT_EQ(up.status, 401);
  EXPECT_EQ(up.body, "invalid token: token rejected: ExpiredSignature");
  auto unknown = http("GET", base + "/geo?ip=192.0.2.1",
                      {"Authorization: Bearer " + key.sign(nlohmann::json{{"alg", "RS256"}, {"kid", "nope"}}.dump(),
                                                           claims(300).dump())});
  // The key that signed this token is the real one; the unknown key id alone is enough for a
  // refusal.
  EXPECT_EQ(unknown.body, "{\"error\":\"invalid token: no JWKS key for kid nope\"}");
}

TEST(HubNet, AdministrationRoutesAndThePolicyOverride) {
  SignalServer server({}, {{"ZORVA_ADMIN_TOKEN", "adm-secret"}, {"ZORVA_USAGE_TOKEN", "use-secret"},
                           {"ZORVA_FORGET_TOKEN", "   "}});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string admin = "Authorization: Bearer adm-secret";
  // Each row is one request and the status it must get. The scheme passes as Bearer or bearer but
  // not in capitals, and blanks around the token are ignored. A token one character short, one
  // with a different last character and the usage token are all turned away, while the health
  // route needs no token at all.
  struct Gate {
    std::string method, path, header;
    int status;
  } gates[] = {
      {"GET", "/admin/healthz", "", 200},
      {"GET", "/admin/stats", "", 401},
      {"GET", "/admin/stats", admin, 200},
      {"GET", "/admin/stats", "Authorization: bearer  adm-secret  ", 200},
      {"GET", "/admin/stats", "Authorization: BEARER adm-secret", 401},
      {"GET", "/admin/stats", "Authorization: Bearer adm-secre", 401},
      {"GET", "/admin/stats", "Authorization: Bearer adm-secreu", 401},
      {"GET", "/admin/stats", "Authorization: Bearer use-secret", 401},
      {"GET", "/admin/sessions", admin, 200},
      {"GET", "/admin/sessions", "Authorization: Basic YTpi", 401},
      {"GET", "/admin/version-policy", admin, 200},
      {"GET", "/admin/version-policy", "Authorization: Bearer use-secret", 401},
      {"DELETE", "/admin/version-policy", "", 401},
      {"PUT", "/admin/version-policy", "", 401},
      {"GET", "/admin/users", "Authorization: Bearer use-secret", 401},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.method + " " + g.path + " [" + g.header + "]");
    auto r = http(g.method, base + g.path, g.header.empty() ? std::vector<std::string>{} : std::vector{g.header},
                  g.method == "PUT" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(r.status, g.status) << r.body;
    if (g.status == 401) {
      EXPECT_EQ(r.body, "admin: unauthorized");
    }
  }

  // Also shows that the unauthorised PUT and DELETE in the table changed nothing: no policy is in
  // effect and none has been overridden.
  EXPECT_EQ(http("GET", base + "/admin/version-policy", {admin}).body, "{\"effective\":null,\"overridden\":false}");
  // A block that names the server's own release is refused unless forced.
  auto guard = http("PUT", base + "/admin/version-policy", {admin}, std::string("{\"blockedApps\":[\"0.28.1\"]}"));
  EXPECT_EQ(guard.status, 400);
  // 0.28.1 has to match the release the server reports, here, in the request above and in the
  // forced one at the end. The second pair of brackets is empty because no policy with a latestApp
  // is in force.
  EXPECT_EQ(guard.body,
            "blockedApps contains this server's own release (0.28.1) or the policy's latestApp () \u2014 almost "
            "certainly a typo for the broken version. Repeat with ?force=1 if intended.");
  auto bad = http("PUT", base + "/admin/version-policy", {admin}, std::string("{nope"));
  EXPECT_EQ(bad.status, 400);
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(bad.body.rfind("ZORVA_VERSION_POLICY: bad JSON: ", 0), 0u) << bad.body;

  auto put = http("PUT", base + "/admin/version-policy", {admin}, std::string("{\"blockedApps\":[\"0.9.0\"]}"));
  EXPECT_EQ(put.status, 200);
  // The reply shows the policy as the server holds it, with rejectUnversioned filled in as false
  // although the request left it out.
  EXPECT_EQ(put.body, "{\"effective\":{\"blockedApps\":[\"0.9.0\"],\"rejectUnversioned\":false},\"overridden\":true}");
  {
    Client c(server.port());
    c.send(join_with_version("POL1", "sender", "0.9.0"));
    auto msgs = c.read_until_closed();
    // ASSERT rather than EXPECT, because the next line takes the first element.
    ASSERT_EQ(msgs.size(), 1u);
    auto j = nlohmann::json::parse(msgs[0]);
    EXPECT_EQ(j["payload"]["code"], "upgradeRequired");
    EXPECT_NE(j["payload"]["message"].get<std::string>().find("zorva 0.9.0 has a known critical defect"),
              std::string::npos);
  }
  put = http("PUT", base + "/admin/version-policy", {admin},
             std::string("{\"minApp\":\"1.0.0\",\"graceUntil\":\"2020-01-01T00:00:00Z\"}"));
  // The grace period ended in 2020, so the new minimum is enforced at once and 0.9.5 is refused
  // outright.
  EXPECT_EQ(put.status, 200);
  {
    Client older(server.port());
    older.send(join_with_version("POL2", "sender", "0.9.5"));
    auto msgs = older.read_until_closed();
    ASSERT_EQ(msgs.size(), 1u);
    auto j = nlohmann::json::parse(msgs[0]);
    EXPECT_EQ(j["payload"]["minApp"], "1.0.0");
    EXPECT_NE(j["payload"]["message"].get<std::string>().find("is below the supported minimum 1.0.0"),
              std::string::npos);
    // A client at the floor is admitted.
    Client current(server.port()), peer(server.port());
    current.send(join_with_version("POL3", "sender", "1.0.0"));
    // 1.0 counts as equal to the floor of 1.0.0. The versions are still recorded as the clients
    // wrote them, which is why the statistics below list them separately.
    peer.send(join_with_version("POL3", "receiver", "1.0"));
    // Admitted clients get the policy's advice first.
    EXPECT_EQ(peer.read(), "{\"type\":\"limits\",\"code\":\"POL3\",\"payload\":{\"hardAfter\":\"2020-01-01T00:00:00Z\","
                           "\"maxBytes\":0,\"minApp\":\"1.0.0\",\"plan\":\"\"}}");
    EXPECT_EQ(peer.read(), "{\"type\":\"peerJoined\",\"code\":\"POL3\",\"payload\":{\"relay\":false}}");
    // Asked only after peerJoined has been read, so both clients are certain to be counted.
    auto stats = nlohmann::json::parse(http("GET", base + "/admin/stats", {admin}).body);
    // One refusal of each kind so far: 0.9.0 was blocked and 0.9.5 was below the floor. Refused
    // clients do not count as active.
    EXPECT_EQ(stats["version_rejects"], (nlohmann::json{{"belowFloor", 1}, {"blocked", 1}}));
    EXPECT_EQ(stats["version_policy_overridden"], true);
    EXPECT_EQ(stats["active"], 2);
    EXPECT_EQ(stats["by_version"], (nlohmann::json{{"1.0", 1}, {"1.0.0", 1}}));
    auto sessions = nlohmann::json::parse(http("GET", base + "/admin/sessions", {admin}).body);
    EXPECT_EQ(sessions["count"], 2);
    for (const auto& s : sessions["sessions"]) {
      EXPECT_EQ(s["code_id"].get<std::string>().size(), 8u);
      // The session list identifies a room by an eight-character id; the pairing code itself must
      // not appear anywhere in the entry.
      EXPECT_EQ(s.dump().find("POL3"), std::string::npos);
      EXPECT_EQ(s["plan"], "unknown");
    }
  }
  // DELETE restores the start-up policy (none here): 0.9.0 is welcome again.
  EXPECT_EQ(http("DELETE", base + "/admin/version-policy", {admin}).body, "{\"effective\":null,\"overridden\":false}");
  Client again(server.port()), partner(server.port());
  again.send(join_with_version("POL4", "sender", "0.9.0"));
  partner.send(join_with_version("POL4", "receiver", "0.9.5"));
  // peerJoined is the first message now, with no limits before it, since there is no policy left
  // to advise on. Both versions used here were refused earlier in this test.
  EXPECT_EQ(partner.read(), "{\"type\":\"peerJoined\",\"code\":\"POL4\",\"payload\":{\"relay\":false}}");
  // The same body was refused above with status 400; force=1 is the only difference.
  auto forced = http("PUT", base + "/admin/version-policy?force=1", {admin}, std::string("{\"blockedApps\":[\"0.28.1\"]}"));
  EXPECT_EQ(forced.status, 200);
}

}  // namespace
}  // namespace zorva::test
