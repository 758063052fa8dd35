// The loopback listener that receives a browser's OAuth redirect (RFC 8252,
// 7.3): HTTP/1.1 on 127.0.0.1 at a port the operating system picks, for the
// sign-in and for other services that sign in through the browser.
//
// Connections are served at once, each by a task of its own, read until the
// end of its header (at most `max_request` bytes, within `read_limit`) and
// answered with "Connection: close"; an idle local connection cannot hold
// up the redirect. Only the redirect the caller takes ends the wait, with
// the same deadline throughout: a request whose target does not begin with
// the callback path gets "404 Not Found"; a connection that stays silent
// past `read_limit`, fails to read, or names a target that does not parse is
// dropped unanswered; a callback the decider passes over (`keep_waiting`,
// say another sign-in's `state`) gets its page. None of them ends the wait.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorva::auth {

struct RedirectSettings {
  std::string callback_path = "/callback";  // a plain prefix of the request target
  std::chrono::milliseconds wait_limit{300'000};  // one deadline for the whole wait
  std::chrono::milliseconds read_limit{10'000};   // per connection: its request, and its reply
  std::size_t max_request = 16 * 1024;             // bytes of a request read at most
};

// The page that answers the redirect.
struct RedirectPage {
  std::string title;
  std::string message;
  // This callback is not the one awaited (its `state` is not the caller's):
  // it gets the page, and the wait goes on.
  bool keep_waiting = false;
};

// Chooses the page for the callback's raw query text (empty when there is
// none), before the reply is written, so the page can follow the caller's
// checks of the redirect. Called once per callback request, one call at a
// time, never after `wait` has returned; the first page without
// `keep_waiting` ends the wait.
using RedirectDecider = std::function<RedirectPage(std::string_view query)>;

class RedirectListener {
 public:
  // Binds 127.0.0.1 port 0 on the executor of the awaiting coroutine.
  // Errors: "bind loopback listener: <system text>", or the system text when
  // the bound address cannot be read.
  static rt::Awaitable<Result<RedirectListener>> bind();

  RedirectListener(RedirectListener&&) noexcept;
  RedirectListener& operator=(RedirectListener&&) noexcept;
  ~RedirectListener();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>"
  std::string redirect_uri(std::string_view path = "/callback") const;

  // Waits for the callback that `decide` takes and answers every callback
  // with its page ("200 OK"); returns the taken one's raw query text. Closes
  // the listener before it returns. Errors: "timed out waiting for the
  // browser redirect", "accept: <text>". Cancelling the awaiting task closes
  // the listener and every open connection.
  rt::Awaitable<Result<std::string>> wait(RedirectSettings settings, RedirectDecider decide);

 private:
  struct Impl;
  explicit RedirectListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The HTML of a result page: title and message inserted as they are (callers
// pass fixed texts only).
std::string redirect_page_html(const RedirectPage& page);
// One complete reply: status line, "Content-Type: text/html; charset=utf-8",
// "Content-Length", "Connection: close", then the body.
std::string redirect_http_reply(std::string_view status, std::string_view body);
// The request target: the second word of the request's first line (without a
// trailing carriage return), or "" when there is none.
std::string request_target(std::string_view request_text);

}  // namespace zorva::auth
