// The decisions of the HTTP/1.1 connection around a request's body: what
// the shell reads of it before the handler runs, and whether a body left
// unread can be drained so that the connection serves the next request.
// Pure: the caller passes the request's figures.
#pragma once

#include <cstdint>
#include <optional>

#include <zorva/server/http.hpp>

namespace zorva::server {

// What the shell reads of the body for a route's declared kind: a JSON
// body without a JSON content type is refused (415) unread.
inline BodyKind body_to_read(BodyKind declared, const HeaderMap& headers) {
  BodyKind kind = declared;
  if (kind == BodyKind::OptionalJson) kind = headers.get("content-type") ? BodyKind::Json : BodyKind::None;
  if (kind == BodyKind::Json) {
    const std::string* ct = headers.get("content-type");
    if (!ct || !is_json_content_type(*ct)) kind = BodyKind::None;
  }
  return kind;
}

// Whether the shell reads the body whole into the request (under the limit).
inline bool buffers_whole(BodyKind kind) { return kind == BodyKind::Json || kind == BodyKind::Text; }

// A body left unread after the answer closes the connection instead of
// being drained: one that was streamed to the handler (it may have failed
// midway, and its parser cannot be read from again), one the client holds
// back for a 100-continue it never got, one of unknown length (chunked),
// or one longer than `limit`.
inline bool unread_body_closes(bool streamed, bool awaits_continue, std::optional<std::uint64_t> length,
                               std::uint64_t limit) {
  return streamed || awaits_continue || !length || *length > limit;
}

}  // namespace zorva::server
