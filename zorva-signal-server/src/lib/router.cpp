/*
 * Matches a request to a registered endpoint and checks its input before the handler runs. Routes
 * are gathered with route() and merge(); match() then picks a pattern and method, or prepares a
 * 404 or 405 answer. dispatch() takes that result, decodes path parameters, reads the declared
 * query fields, and reads the body as the route's spec asks, answering with an error at the first
 * check that fails. The header, form and response helpers store names in lower case, which is what
 * makes their lookups ignore case. One semaphore, shared by the whole process, limits how many
 * large JSON bodies are parsed at a time.
 */
#include <zorva/server/http.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>

#include "session/hub_util.hpp"

namespace zorva::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The path must begin with "/", since scanning starts at index 1; on an empty path substr would
// throw. route() and match() check this before they call.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segs;
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}.
  std::size_t i = 1;
  while (true) {
    std::size_t j = path.find('/', i);
    segs.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return segs;
}

// Needs both braces, so "{id}" is a parameter while "{id" is matched as fixed text.
bool is_param(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a member name or string of `v` holds U+0000, which no text the
// server keeps or looks up can hold.
bool holds_nul_text(const json::Value& v) {
  auto nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (v.is_string()) return nul(v.get_ref<const std::string&>());
  if (v.is_array())
    return std::any_of(v.begin(), v.end(), [](const json::Value& e) { return holds_nul_text(e); });
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (nul(it.key()) || holds_nul_text(it.value())) return true;
  return false;
}

// The values of a JSON text (scalars, arrays and objects, nested ones
// included), counted up to `stop` without building anything: a linear scan
// that skips strings. Exact for well-formed text; the parser refuses the
// rest anyway. The count stops where the nesting passes the parser's depth
// limit: the parser refuses that text at the same place, with its own
// message, having read no more than that.
std::size_t count_json_values(std::string_view t, std::size_t stop) {
  // As an example, {"a":[1,2]} counts four: the object, the array and the two numbers. The key "a"
  // is not counted.
  std::size_t n = 0;
  unsigned depth = 0;
  bool in_value = false;  // inside a scalar that is not a string
  for (std::size_t i = 0; i < t.size() && n < stop; ++i) {
    const char c = t[i];
    if (c == '"') {
      // A string: a value, unless it is an object's key (then a ':' follows).
      std::size_t j = i + 1;
      while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      std::size_t k = j + 1;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
      if (k >= t.size() || t[k] != ':') ++n;
      // Resumes at the closing quote, which the loop then steps over. For an unterminated string j
      // is already at or past the end, so the scan finishes.
      i = j;
      in_value = false;
    } else if (c == '{' || c == '[') {
      if (++depth > json::Reader::kDepthLimit) return n;
      ++n;
      in_value = false;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      in_value = false;
    } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_value = false;
    } else if (!in_value) {
      ++n;  // a number, true, false or null begins
      in_value = true;
    }
  }
  return n;
}

// The permits of the large parses (kLargeJsonParses).
rt::Semaphore& large_parses() {
  // Built on first use and shared by every Router in the process, so the limit holds across them
  // all.
  static rt::Semaphore s(kLargeJsonParses);
  return s;
}

}  // namespace

void HeaderMap::add(std::string_view name, std::string value) {
  fields_.push_back({lower(name), std::move(value)});
}

// Returns the first field of that name, or null. The pointer reaches into fields_, so a later
// add() may invalidate it.
const std::string* HeaderMap::get(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& f : fields_)
    if (f.name == n) return &f.value;
  return nullptr;
}

std::size_t HeaderMap::count(std::string_view name) const {
  std::string n = lower(name);
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return f.name == n; }));
}

std::optional<std::string> HeaderMap::bearer_token() const { return server::bearer_token(*this); }

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  return r;
}

Response Response::json(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw while the answer is being built.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.headers.push_back({"content-type", "application/json"});
  return r;
}

Response Response::json_error(int status, std::string_view error) {
  return json(status, nlohmann::json{{"error", std::string(error)}});
}

Response& Response::header(std::string_view name, std::string value) {
  headers.push_back({lower(name), std::move(value)});
  return *this;
}

const std::string* Response::find_header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& h : headers)
    if (h.name == n) return &h.value;
  return nullptr;
}

// Returns the reason a raw value does not fit its kind, or nothing when it fits. It converts
// nothing: the text itself is what dispatch() stores.
std::optional<std::string_view> query_value_refusal(std::string_view v, QueryKind kind) {
  constexpr std::string_view kBadDigit = "invalid digit found in string";
  switch (kind) {
    case QueryKind::Text:
      // No text the server keeps or looks up can hold these.
      if (!valid_utf8(v)) return "invalid UTF-8 in a text field";
      if (v.find('\0') != std::string_view::npos) return "NUL character in a text field";
      return std::nullopt;
    case QueryKind::TextWithNul:
      if (!valid_utf8(v)) return "invalid UTF-8 in a text field";
      return std::nullopt;
    case QueryKind::Bool:
      if (v == "true" || v == "false") return std::nullopt;
      return "provided string was not `true` or `false`";
    default: break;
  }
  if (v.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    // A leading "+" is accepted for each integer kind, but "-" only for Signed, so even "-0" is
    // refused for the unsigned kinds.
    if (v[0] == '-' && kind != QueryKind::Signed) return kBadDigit;
    negative = v[0] == '-';
    v.remove_prefix(1);
    if (v.empty()) return kBadDigit;
  }
  const unsigned long long max = kind == QueryKind::U32        ? 0xFFFFFFFFull
                                 : kind == QueryKind::Unsigned ? ~0ull
                                 : negative                    ? 0x8000000000000000ull
                                                               : 0x7FFFFFFFFFFFFFFFull;
  // Digit by digit: a bad digit after the value already overflowed is
  // reported as the overflow.
  unsigned long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kBadDigit;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so n itself cannot wrap. For U32 with n = 429496729, the digit 5
    // gives a bound of 429496729 and passes (4294967295), while 6 gives 429496728 and is refused.
    if (n > (max - d) / 10)
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    n = n * 10 + d;
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape that is cut short or has a bad hex digit is kept as plain text: "%4" and "%zz"
    // come out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    // Only a literal plus turns into a space. A decoded "%2B" was added above and stays a plus.
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its name or value.
// "a=1&&b" gives ("a", "1") and ("b", ""); order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find('&', i);
    std::string_view pair = query.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      out.emplace_back(percent_decode(k, true), percent_decode(v, true));
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Parameters after ";" are ignored and structured suffixes count, so "application/problem+json;
// charset=utf-8" is accepted.
bool is_json_content_type(std::string_view value) {
  std::string v = lower(value);
  std::string mime = v.substr(0, v.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  while (!mime.empty() && mime.front() == ' ') mime.erase(0, 1);
  if (mime == "application/json") return true;
  return mime.rfind("application/", 0) == 0 && mime.size() > 5 &&
         mime.compare(mime.size() - 5, 5, "+json") == 0;
}

Router& Router::route(std::string_view path, std::string_view method, RouteSpec spec,
                      Handler handler) {
  if (path.empty() || path[0] != '/')
    throw std::logic_error("route path must begin with \"/\": " + std::string(path));
  // Patterns are compared as text, so a second method on the same pattern joins its entry, while
  // "/a/{x}" and "/a/{y}" stay separate entries.
  auto it = std::find_if(paths_.begin(), paths_.end(),
                         [&](const PathEntry& e) { return e.pattern == path; });
  if (it == paths_.end()) {
    paths_.push_back(PathEntry{std::string(path), split_path(path), {}});
    it = paths_.end() - 1;
  }
  for (const auto& m : it->methods)
    if (m.method == method)
      throw std::logic_error("method " + std::string(method) + " registered twice for " +
                             std::string(path));
  it->methods.push_back(Endpoint{std::string(method), std::move(spec), std::move(handler)});
  return *this;
}

Router& Router::merge(Router&& other) {
  // Goes through route(), so a method that both routers hold for one pattern throws here too.
  for (auto& e : other.paths_)
    for (auto& m : e.methods) route(e.pattern, m.method, std::move(m.spec), std::move(m.handler));
  other.paths_.clear();
  return *this;
}

std::size_t Router::registration_count() const {
  std::size_t n = 0;
  for (const auto& e : paths_) n += e.methods.size();
  return n;
}

std::string Router::allow_list(std::string_view pattern) const {
  for (const auto& e : paths_) {
    if (e.pattern != pattern) continue;
    std::string out;
    for (const auto& m : e.methods) {
      if (!out.empty()) out += ',';
      out += m.method;
      // HEAD is listed beside GET because match() lets a GET endpoint answer it: GET and POST give
      // "GET,HEAD,POST".
      if (m.method == "GET") out += ",HEAD";
    }
    return out;
  }
  return {};
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  const PathEntry* best = nullptr;
  // A path that does not begin with "/" gets no segments, matches no pattern and ends as a 404.
  std::vector<std::string> segs = path.empty() || path[0] != '/' ? std::vector<std::string>{}
                                                                  : split_path(path);
  for (const auto& e : paths_) {
    if (segs.empty() || e.segments.size() != segs.size()) continue;
    bool ok = true;
    // Compares segments still percent-encoded, so "%2F" does not split one. A parameter needs a
    // non-empty segment: "/a/" does not match "/a/{x}".
    for (std::size_t i = 0; i < segs.size() && ok; ++i)
      ok = is_param(e.segments[i]) ? !segs[i].empty() : e.segments[i] == segs[i];
    if (!ok) continue;
    if (!best) {
      best = &e;
      continue;
    }
    // A fixed segment wins over a parameter at the first position they differ.
    for (std::size_t i = 0; i < segs.size(); ++i) {
      bool a = is_param(e.segments[i]), b = is_param(best->segments[i]);
      if (a == b) continue;
      if (!a) best = &e;
      break;
    }
  }
  if (!best) {
    m.answer = Response::empty(404);
    return m;
  }
  // The method is looked up only in the winning pattern. A less specific pattern that has the
  // method is not tried, and the answer is 405.
  const Endpoint* ep = nullptr;
  for (const auto& x : best->methods)
    if (x.method == method) ep = &x;
  if (!ep && method == "HEAD")
    for (const auto& x : best->methods)
      if (x.method == "GET") ep = &x;
  if (!ep) {
    Response r = Response::empty(405);
    r.header("allow", allow_list(best->pattern));
    m.answer = std::move(r);
    return m;
  }
  // The name loses its braces, and the value stays encoded until dispatch() decodes it.
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (is_param(best->segments[i]))
      m.raw_params.emplace_back(best->segments[i].substr(1, best->segments[i].size() - 2), segs[i]);
  // Points into paths_, so a Match must be dispatched before route() or merge() changes this
  // router, as growing the vectors may move the endpoint.
  m.endpoint = ep;
  m.body = ep->spec.body;
  return m;
}

// The checks run in a fixed order: path parameters, query, body, then the handler. A request with
// several faults is therefore answered for the earliest one.
boost::asio::awaitable<Response> Router::dispatch(const Match& m, Request& req) const {
  if (m.answer) co_return *m.answer;
  const auto* ep = static_cast<const Endpoint*>(m.endpoint);
  const RouteSpec& spec = ep->spec;

  for (const auto& [name, raw] : m.raw_params) {
    std::string v = percent_decode(raw, false);
    // The check has to follow decoding: "%FF" is plain ASCII in the path but an invalid byte once
    // decoded, and "%00" only then becomes a NUL.
    if (!valid_utf8(v))
      co_return Response::text(400, "Invalid URL: path parameter `" + name + "` is not UTF-8");
    if (v.find('\0') != std::string::npos)
      co_return Response::text(400, "Invalid URL: path parameter `" + name + "` holds a NUL character");
    req.params[name] = std::move(v);
  }

  if (!spec.query.empty()) {
    // Pairs are read in their order, as the query readers of the clients'
    // framework do: the first one that fails decides the refusal; missing
    // required fields are looked for once every pair was read.
    constexpr std::string_view kRefused = "Failed to deserialize query string: ";
    for (const auto& [k, v] : parse_form(req.query)) {
      auto f = std::find_if(spec.query.begin(), spec.query.end(), [&k = k](const QueryField& q) { return q.name == k; });
      // Names the route did not declare are skipped, even when repeated or holding bad values.
      if (f == spec.query.end()) continue;
      if (req.query_fields.count(f->name))
        co_return Response::text(400, std::string(kRefused) + "duplicate field `" + f->name + "`");
      if (auto why = query_value_refusal(v, f->kind)) co_return Response::text(400, std::string(kRefused) + std::string(*why));
      req.query_fields[f->name] = v;
    }
    for (const auto& f : spec.query)
      if (f.required && !req.query_fields.count(f.name))
        co_return Response::text(400, std::string(kRefused) + "missing field `" + f.name + "`");
  }

  BodyKind kind = spec.body;
  // A content-type header is what makes an optional body count: with one, the JSON rules apply in
  // full, including the 415; without one, the body is not read here and req.json is left alone.
  if (kind == BodyKind::OptionalJson) kind = req.headers.get("content-type") ? BodyKind::Json : BodyKind::None;
  if (kind == BodyKind::Json) {
    const std::string* ct = req.headers.get("content-type");
    if (!ct || !is_json_content_type(*ct))
      co_return Response::text(415, "Expected request with `Content-Type: application/json`");
    if (req.body_over_limit)
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    // A route can lower the byte limit but not raise it above kBodyLimit; zero selects kBodyLimit.
    const std::size_t max_bytes = spec.max_json_bytes ? std::min(spec.max_json_bytes, kBodyLimit) : kBodyLimit;
    if (req.body.size() > max_bytes)
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    const bool large = req.body.size() > kInlineJsonBytes;
    // Runs only for bodies above kInlineJsonBytes, so that a refusal comes before the scan and the
    // parse. A handler cannot count on it having run for smaller bodies.
    if (large && spec.check_before_parse) {
      auto refused = co_await spec.check_before_parse(req);
      if (refused) co_return std::move(*refused);
    }
    // Counted before anything is built: a body of many small values costs
    // its scan, not a tree of all of them.
    const std::size_t max_values = spec.max_json_values ? spec.max_json_values : kJsonValueLimit;
    // Counting to one past the limit is enough to prove the excess, so the scan of an oversized
    // body stops there.
    if (count_json_values(req.body, max_values + 1) > max_values)
      co_return Response::text(400, "Failed to parse the request body as JSON: more than " +
                                        std::to_string(max_values) + " values");
    // The strict reader stops at its depth limit, so a deep body costs no
    // more than its first levels; a large body is read off the I/O threads,
    // a few at a time.
    Result<json::Value> parsed;
    if (!large) {
      parsed = json::parse(req.body);
    } else {
      // The permit is awaited before the job is handed over, so waiting requests do not occupy a
      // blocking thread, and it stays in scope until the parse has finished. The job refers to
      // req.body, which must stay unchanged until then.
      auto permit = co_await large_parses().acquire();
      auto op = rt::run_blocking([&body = req.body] { return json::parse(body); });
      parsed = co_await std::move(op);
    }
    if (!parsed)
      co_return Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().text);
    json::Value j = std::move(*parsed);
    if (holds_nul_text(j))
      co_return Response::text(400, "Failed to parse the request body as JSON: NUL character (\\u0000) in a string");
    // A shape check reads the raw text and takes the place of the object test, so a route with a
    // shape may accept an array or a scalar.
    if (spec.shape) {
      if (auto why = spec.shape(req.body))
        co_return Response::text(422, "Failed to deserialize the JSON body into the target type: " + *why);
    } else if (!j.is_object()) {
      co_return Response::text(422, "Failed to deserialize the JSON body into the target type: expected an object");
    }
    req.json = std::move(j);
  } else if (kind == BodyKind::Text) {
    if (req.body_over_limit)
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    if (!valid_utf8(req.body)) co_return Response::text(400, "request body is not valid UTF-8");
  }
  co_return co_await ep->handler(req);
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
  Match m = match(req.method, req.path);
  // Has to come before dispatch(), which reads the flag. It is only ever raised here, so a value
  // already set by the caller is kept.
  if (req.body.size() > kBodyLimit) req.body_over_limit = true;
  co_return co_await dispatch(m, req);
}

}  // namespace zorva::server
