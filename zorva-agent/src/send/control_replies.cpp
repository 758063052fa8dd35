/*
 * Turns what the peer says on the control stream into text and errors fit to show, and words this
 * side's own abort when the security code is not confirmed. A peer's error body is parsed, its
 * code picks the kind of error, and its text passes through sanitize_peer_text, which decodes it,
 * drops invisible characters and caps its length.
 */
#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fec_texts.hpp>
#include <zorva/signal/peer_messages.hpp>

namespace zorva::agent {

namespace {

// Decodes one UTF-8 scalar (invalid bytes become U+FFFD, one byte each).
char32_t decode(std::string_view s, std::size_t& i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Checks the bounds too, so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) | (char32_t(s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

// Control characters, zero-width characters and direction marks: unseen on screen, they could
// rewrite or reorder the line around them.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

// max_chars counts kept characters, not bytes; dropped ones cost nothing. With a limit of 2, "a",
// a tab and "bc" give "ab".
std::string sanitize_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    std::size_t len = 1;
    const char32_t c = decode(text, i, len);
    if (!dropped(c)) {
      // A length of 1 marks an invalid byte; a U+FFFD really in the text is 3 bytes long and is
      // copied as it stands.
      if (c == 0xFFFD && len == 1)
        out += "\xef\xbf\xbd";
      else
        out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string read_control_ack(std::string_view body) {
  auto e = signal::parse_proto_error(body);
  // A body that does not parse still gives an error text, without quoting it.
  if (!e) return "peer error";
  return "peer error: " + sanitize_peer_text(e->code, 64) + " " + sanitize_peer_text(e->message, 256);
}

Error peer_said_error(std::string_view body) {
  // Datagrams stuck on the path are a lost link, not a refusal: the next
  // attempt goes over streams.
  const auto e = signal::parse_proto_error(body);
  // Compares the code as received; the sanitized, shortened copy is for display.
  const bool stalled = e && e->code == fec_texts::kStalledCode;
  return Error(read_control_ack(body), stalled ? kDatagramsStalled : kPeerSaid);
}

Unexpected<Error> fail_peer_said(std::string_view body) { return unexpected(peer_said_error(body)); }

bool is_pause_reply(std::string_view body) {
  auto e = signal::parse_proto_error(body);
  // An unparsable body is not a pause.
  return e && e->code == "paused";
}

std::string sas_abort_message(std::uint8_t role, bool handler_installed) {
  const std::string word = role == 0 ? "send" : "receive";
  if (handler_installed)
    return "aborted " + word +
           ": the security code (SAS) was not confirmed \xe2\x80\x94 if the two codes differ, a man-in-the-middle is "
           "relaying your transfer";
  return "aborted " + word +
         ": no SAS confirmation handler is configured, so the security code could not be verified \xe2\x80\x94 "
         "refusing to transfer (this is a fail-closed safety check)";
}

Error sas_abort_error(std::uint8_t role, bool handler_installed) {
  return core::error_as(ErrorCode::SasRejected, sas_abort_message(role, handler_installed));
}

}  // namespace zorva::agent
