/*
 * Two independent helpers put an HTTP reply into words: one joins the numeric status with its
 * phrase, the other takes one short line of plain text from the body. The body helper skips
 * leading blanks, turns away markup and JSON by their first character, then copies the first line
 * one UTF-8 character at a time. It returns an empty optional when nothing printable is found, so
 * callers must be able to go on without it.
 */
#include <zorva/core/http_client.hpp>
#include <zorva/core/utf8.hpp>

#include <map>

namespace zorva::core {

// The number stays in the result either way: 404 gives "404 Not Found" and 299 gives "299 <unknown
// status code>", as would zero or a negative code with its own digits.
std::string http_status_text(long code) {
  // Built on the first call and only read afterwards. C++ makes the initialisation of a local
  // static thread-safe, so concurrent callers need no lock.
  static const std::map<long, const char*> phrases{{100, "Continue"},
                                                   {101, "Switching Protocols"},
                                                   {102, "Processing"},
                                                   {200, "OK"},
                                                   {201, "Created"},
                                                   {202, "Accepted"},
                                                   {203, "Non Authoritative Information"},
                                                   {204, "No Content"},
                                                   {205, "Reset Content"},
                                                   {206, "Partial Content"},
                                                   {207, "Multi-Status"},
                                                   {208, "Already Reported"},
                                                   {226, "IM Used"},
                                                   {300, "Multiple Choices"},
                                                   {301, "Moved Permanently"},
                                                   {302, "Found"},
                                                   {303, "See Other"},
                                                   {304, "Not Modified"},
                                                   {305, "Use Proxy"},
                                                   {307, "Temporary Redirect"},
                                                   {308, "Permanent Redirect"},
                                                   {400, "Bad Request"},
                                                   {401, "Unauthorized"},
                                                   {402, "Payment Required"},
                                                   {403, "Forbidden"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {406, "Not Acceptable"},
                                                   {407, "Proxy Authentication Required"},
                                                   {408, "Request Timeout"},
                                                   {409, "Conflict"},
                                                   {410, "Gone"},
                                                   {411, "Length Required"},
                                                   {412, "Precondition Failed"},
                                                   {413, "Payload Too Large"},
                                                   {414, "URI Too Long"},
                                                   {415, "Unsupported Media Type"},
                                                   {416, "Range Not Satisfiable"},
                                                   {417, "Expectation Failed"},
                                                   {418, "I'm a teapot"},
                                                   {421, "Misdirected Request"},
                                                   {422, "Unprocessable Entity"},
                                                   {423, "Locked"},
                                                   {424, "Failed Dependency"},
                                                   {426, "Upgrade Required"},
                                                   {428, "Precondition Required"},
                                                   {429, "Too Many Requests"},
                                                   {431, "Request Header Fields Too Large"},
                                                   {451, "Unavailable For Legal Reasons"},
                                                   {500, "Internal Server Error"},
                                                   {501, "Not Implemented"},
                                                   {502, "Bad Gateway"},
                                                   {503, "Service Unavailable"},
                                                   {504, "Gateway Timeout"},
                                                   {505, "HTTP Version Not Supported"},
                                                   {506, "Variant Also Negotiates"},
                                                   {507, "Insufficient Storage"},
                                                   {508, "Loop Detected"},
                                                   {510, "Not Extended"},
                                                   {511, "Network Authentication Required"}};
  auto it = phrases.find(code);
  return std::to_string(code) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

// The result owns its text, is never an empty string and holds at most 200 bytes. For "\r\n quota
// used up \r\nmore" it is "quota used up".
std::optional<std::string> plain_reply_words(std::string_view body) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  // Only the first non-blank character is looked at: '<' suggests HTML or XML, '{' and '[' suggest
  // JSON. The empty test must come first, since front() on an empty view is undefined.
  if (body.empty() || body.front() == '<' || body.front() == '{' || body.front() == '[') return std::nullopt;
  // Without a newline find gives npos and substr takes the whole rest. With CRLF endings the '\r'
  // stays on the line and falls to the trimming below.
  std::string_view line = body.substr(0, body.find('\n'));
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  std::string out;
  // There is no increment here because next_code_point moves i past the character it decoded; the
  // loop ends only through that.
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(line, i);
    const std::string_view bytes = line.substr(at, i - at);
    // A decoding failure shows as U+FFFD, yet the body may hold that character itself. Comparing
    // with its own three-byte encoding tells the two apart, so only malformed input drops the
    // reply.
    if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") return std::nullopt;  // not UTF-8
    // The cap counts bytes but cuts between characters: with 199 bytes kept, a two-byte character
    // ends the loop and 199 bytes are returned. Bytes beyond the cut are not decoded.
    if (out.size() + bytes.size() > 200) break;
    // Control characters, C1 (U+0080-U+009F) as well as C0 and DEL, are
    // left out: a terminal would act on them.
    if (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F)) out.append(bytes);
  }
  // A line made up of control characters alone gets this far with nothing kept.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zorva::core
