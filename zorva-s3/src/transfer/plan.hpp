// Pure pieces of the transfers: how files are cut, the resume journal's
// format, the XML answers of the multipart requests, the check of a range
// reply. No I/O, no clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::s3 {

struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t last() const { return start + length - 1; }
};
// [0, piece), [piece, 2 piece), ... up to `size`; nothing for size 0.
std::vector<ByteSpan> cut_spans(std::uint64_t size, std::uint64_t piece);
// The bytes the spans cover.
std::uint64_t bytes_in(const std::vector<ByteSpan>& spans);
// What a download's partial still misses, from the record of its ranges:
// range i holds its first held[i] bytes (a count past its length holds it
// whole; a range without a count holds nothing), and misses the rest of
// it, one span per range in the ranges' order, so that each range is asked
// again for its own rest only.
std::vector<ByteSpan> missing_after(const std::vector<ByteSpan>& ranges, const std::vector<std::uint64_t>& held);

// The journal of one S3 multipart upload (one per profile id and key).
struct MpJournal {
  std::uint32_t v = 1;
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint64_t mtime_ns = 0;  // nanoseconds since 1970; 0 when unknown
};
// One JSON object without white space, members in the order above.
std::string encode_journal(const MpJournal& j);
// An object with all eight members (others ignored, none twice) or an array
// of the eight values in order; nothing for anything else.
std::optional<MpJournal> decode_journal(std::string_view text);
// Size, mtime and the part size that the size calls for are the journal's.
bool journal_matches(const MpJournal& j, std::uint64_t size, std::uint64_t mtime_ns);
// "<sha256 hex of id|key>.json"
std::string journal_file_name(std::string_view profile_id, std::string_view key);

// The text between the first "<name>" and the next "</name>".
std::optional<std::string> xml_element_text(std::string_view text, std::string_view name);
struct ListedParts {
  std::map<std::uint64_t, std::string> parts;  // number -> ETag
  std::optional<std::string> next_marker;      // when the listing goes on
};
ListedParts parse_list_parts(std::string_view body);
// <CompleteMultipartUpload><Part><PartNumber>n</PartNumber><ETag>e</ETag></Part>...
std::string completion_document(const std::vector<std::pair<std::uint64_t, std::string>>& sorted_parts);
// A header value whose bytes are all tab or 0x20..0x7E; "" otherwise.
std::string visible_header(const std::string* value);

// What a range reply must be: 206, a Content-Range "bytes <start>-<last>/
// <total>" naming exactly the range and the object's size, and a body of
// exactly the range's length (`body_length` when already known). Errors:
// "get range <a>-<b>: <status> (the server sent <what> instead of the
// range)", "... answered for bytes <x> of <total>", ... .
Status check_range_reply(long status, const std::string* content_range, std::optional<std::uint64_t> body_length,
                         const ByteSpan& span, std::uint64_t total);

// An unsigned decimal with an optional "+", visible ASCII only.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace zorva::s3
