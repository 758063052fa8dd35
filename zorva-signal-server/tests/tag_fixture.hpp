// What the tag service's tests over HTTP share: a started zorva_signal with
// sign-in required against the pinned identity provider and a fresh
// database of the test program's PostgreSQL cluster, a small blocking HTTP
// client, and a WebSocket client that subscribes to tag events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/test/services.hpp>

namespace zorva::test {

struct HttpReply {
  int status = 0;
  std::string body;
  std::string content_type;
  // Every response header by its lower-case name (the last value of a
  // repeated one).
  std::map<std::string, std::string> headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The body as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
  // The `error` member of a JSON error body, else the body.
  std::string error() const;
};

// One request on a new connection to 127.0.0.1:`port`. Headers are sent as
// given; a non-empty `body` goes with "content-type: application/json"
// unless `headers` names another.
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

class TagServer {
 public:
  struct Options {
    // The accounts of the provider; each one's id is its token's `sub`.
    std::vector<OidcProvider::Client> users;
    bool database = true;  // ZORVA_PG set
    bool auth = true;      // ZORVA_REQUIRE_AUTH set
    std::map<std::string, std::string> env;
  };
  explicit TagServer(std::vector<OidcProvider::Client> users, bool database = true, bool auth = true,
                     std::map<std::string, std::string> env = {})
      : TagServer(Options{std::move(users), database, auth, std::move(env)}) {}
  explicit TagServer(Options options);
  ~TagServer();

  std::uint16_t port() const { return port_; }
  // A cached token of the provider for `user` (any thread).
  std::string token(const std::string& user);
  const OidcProvider& provider() const { return *idp_; }

  // A signed-in request as `user` (no Authorization header when empty).
  HttpReply call(const std::string& user, const std::string& method, const std::string& target,
                 const std::string& body = {});
  HttpReply get(const std::string& user, const std::string& target) { return call(user, "GET", target); }
  HttpReply post(const std::string& user, const std::string& target, const nlohmann::json& body) {
    return call(user, "POST", target, body.dump());
  }

  // SQL on the server's database (psql output).
  std::string sql(const std::string& statements) const;
  // One value: the output without its trailing line feeds and spaces.
  std::string sql_value(const std::string& statements) const;
  // Ends the server by its process id and starts it again on the same
  // database; the port changes.
  void restart();
  Process& process() { return *proc_; }

 private:
  void start();

  Options opts_;
  std::unique_ptr<OidcProvider> idp_;
  std::string db_;
  std::optional<Process> proc_;
  std::uint16_t port_ = 0;
  std::mutex tokens_m_;
  std::map<std::string, std::string> tokens_;
};

inline const std::string kTagSub = "{\"type\":\"tagSub\",\"code\":\"\"}";
// {"type":"join","code":<code>,"role":<role>}
std::string join_frame(const std::string& code, const std::string& role);

// A signalling connection of a signed-in user that sends `first` (by
// default one tag subscription) and nothing after. A reader thread collects
// the frames, so waiting for one that never comes costs only the wait.
class TagSocket {
 public:
  TagSocket(std::uint16_t port, const std::string& token, std::vector<std::string> first = {kTagSub});
  ~TagSocket();
  TagSocket(const TagSocket&) = delete;
  TagSocket& operator=(const TagSocket&) = delete;

  // The payload of the next tagEvent envelope (other frames are skipped),
  // or nothing by the timeout.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text frame as received, or nothing by the timeout; the limits
  // frame that opens a signed-in connection is skipped.
  std::optional<std::string> next_frame(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A connection of `who` whose tag subscription is known to be registered:
// `helper` (an account with a claimed, keyed tag) asks `who` for contact
// first, the subscription's replay brings that request, and `who` declines
// it again.
std::unique_ptr<TagSocket> subscribed(TagServer& s, const std::string& who, const std::string& helper,
                                      const std::string& who_tag);

// A key text of the accepted form: 43 characters of `c` and "=".
std::string key(char c);
OidcProvider::Client user(const std::string& id, const std::string& name = {});
std::vector<OidcProvider::Client> users(std::initializer_list<const char*> ids);
// `n` bytes of a sequence seeded by `seed` that differ from position to
// position, so that a part landing at the wrong offset shows.
std::string pattern(std::size_t n, unsigned seed);
// Runs `fn(i)` for i in [0, n) on n threads released together.
void at_once(int n, const std::function<void(int)>& fn);

}  // namespace zorva::test
