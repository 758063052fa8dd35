/*
 * Works out, from its arguments alone, how a transfer is cut, resumed, checked and signed.
 * `part_size_for` sets the cut of an upload and `journal_matches` computes it again, so a journal
 * counts only where the same cut would be made now. `parse_list_parts` and `completion_document`
 * are two ends of one path: tags read from a listing go back to the service in the closing
 * document. `parse_decimal` reads the numbers of both the part listing and the Content-Range
 * header, so the same limits hold for the two.
 */
#include "transfer/plan.hpp"

#include <algorithm>
#include <limits>

#include <zorva/core/json.hpp>
#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

#include "client/s3_request.hpp"
#include "sigv4/sigv4.hpp"

namespace zorva::s3 {

// Keeps `base` while kMaxParts parts of it cover the file; beyond that, the smallest whole number
// of MiB that does. A need of 5 MiB and 1 byte per part becomes 6 MiB. The result depends on
// nothing but the arguments, which a resume relies on.
std::uint64_t part_size_for(std::uint64_t size, std::uint64_t base) {
  if (size <= base * kMaxParts) return base;
  constexpr std::uint64_t kMiB = 1ull << 20;
  // Rounds up by the remainder; adding kMaxParts - 1 to `size` first could wrap near the top of
  // the range.
  std::uint64_t per_part = size / kMaxParts + (size % kMaxParts != 0);
  return (per_part + kMiB - 1) / kMiB * kMiB;
}

// Drops one leading "+" at most, so "+" alone and "++5" give nothing. The limit of 20 characters
// is the length of the largest 64-bit value and counts leading zeros too.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap unnoticed. With v = 1844674407370955161 a
    // next digit 5 still fits (the largest value), while a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// `piece` must be above 0, as the loop advances by it. Size 10 and piece 4 give {0,4}, {4,4},
// {8,2}; no span is empty, so `last()` holds for each.
std::vector<ByteSpan> cut_spans(std::uint64_t size, std::uint64_t piece) {
  std::vector<ByteSpan> out;
  for (std::uint64_t at = 0; at < size; at += piece) out.push_back({at, std::min(piece, size - at)});
  return out;
}

std::uint64_t bytes_in(const std::vector<ByteSpan>& spans) {
  std::uint64_t n = 0;
  for (const auto& s : spans) n += s.length;
  return n;
}

// Ranges {0,8} and {8,8} with 8 and 3 bytes held leave the one span {11,5}.
std::vector<ByteSpan> missing_after(const std::vector<ByteSpan>& ranges, const std::vector<std::uint64_t>& held) {
  std::vector<ByteSpan> out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The cap keeps the subtraction below from wrapping when a count is past the range's length.
    const std::uint64_t h = i < held.size() ? std::min(held[i], ranges[i].length) : 0;
    if (h < ranges[i].length) out.push_back({ranges[i].start + h, ranges[i].length - h});
  }
  return out;
}

// ---------------------------------------------------------------- journal

std::string encode_journal(const MpJournal& j) {
  // nlohmann keeps the members sorted; the order of the format is written by hand.
  auto str = [](const std::string& s) { return json::Value(s).dump(); };
  // `dump` quotes and escapes the strings, so a quote or backslash in an object key cannot break
  // the JSON.
  return "{\"v\":" + std::to_string(j.v) + ",\"endpoint\":" + str(j.endpoint) + ",\"bucket\":" + str(j.bucket) +
         ",\"key\":" + str(j.key) + ",\"upload_id\":" + str(j.upload_id) + ",\"size\":" + std::to_string(j.size) +
         ",\"part_size\":" + std::to_string(j.part_size) + ",\"mtime_ns\":" + std::to_string(j.mtime_ns) + "}";
}

namespace {
// A name's place here is its case number in `decode_journal`, where the last one falls to
// `default`; reorder both together.
constexpr std::string_view kMembers[] = {"v", "endpoint", "bucket", "key", "upload_id", "size", "part_size", "mtime_ns"};
}  // namespace

std::optional<MpJournal> decode_journal(std::string_view text) {
  MpJournal j;
  try {
    json::Reader r(text, false);
    bool seen[std::size(kMembers)] = {};
    auto form = r.read_struct("MpJournal", kMembers, [&](std::size_t i, json::Reader& v) {
      seen[i] = true;
      switch (i) {
        case 0: j.v = v.read_u32(); break;
        case 1: j.endpoint = v.read_string(); break;
        case 2: j.bucket = v.read_string(); break;
        case 3: j.key = v.read_string(); break;
        case 4: j.upload_id = v.read_string(); break;
        case 5: j.size = v.read_u64(); break;
        case 6: j.part_size = v.read_u64(); break;
        default: j.mtime_ns = v.read_u64(); break;
      }
    });
    for (std::size_t i = 0; i < std::size(kMembers); ++i)
      if (!seen[i]) r.missing_field(form, "MpJournal", std::size(kMembers), kMembers[i]);
    r.finish();
  } catch (const json::Error&) {
    // The upload treats this like having no journal and starts afresh.
    return std::nullopt;
  }
  return j;
}

// The part size is computed anew because stored parts are reused by number: under another cut,
// part 2 would be other bytes of the file. An unknown time (0) matches only another 0.
bool journal_matches(const MpJournal& j, std::uint64_t size, std::uint64_t mtime_ns) {
  return j.size == size && j.part_size == part_size_for(size, kPartSize) && j.mtime_ns == mtime_ns;
}

// Hashing gives a name of fixed length without slashes, whatever the object key contains.
std::string journal_file_name(std::string_view profile_id, std::string_view key) {
  return sha256_hex(std::string(profile_id) + "|" + std::string(key)) + ".json";
}

// ---------------------------------------------------------------- XML of the multipart answers

std::optional<std::string> xml_element_text(std::string_view text, std::string_view name) {
  // Finds only a bare tag: one with attributes or the short form "<name/>" counts as absent. An
  // empty element gives "", not nothing, and entities stay as they are.
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  auto a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(a, b - a));
}

ListedParts parse_list_parts(std::string_view body) {
  ListedParts out;
  std::size_t at = 0;
  for (;;) {
    // The closing bracket in the search text keeps "<PartNumber>" from matching; 6 and 7 below are
    // the lengths of the two tags.
    auto a = body.find("<Part>", at);
    if (a == std::string_view::npos) break;
    auto b = body.find("</Part>", a + 6);
    if (b == std::string_view::npos) break;
    std::string_view block = body.substr(a + 6, b - a - 6);
    at = b + 7;
    auto number = xml_element_text(block, "PartNumber");
    auto etag = xml_element_text(block, "ETag");
    if (!number || !etag) continue;
    auto n = parse_decimal(*number);
    if (!n) continue;
    std::string e;
    // Puts back the quotes that XML carries as &quot;, so a listed tag has the same form as one
    // from a part's ETag header. Other entities stay untouched.
    for (std::size_t i = 0; i < etag->size();) {
      if (etag->compare(i, 6, "&quot;") == 0) {
        e += '"';
        i += 6;
      } else {
        e += (*etag)[i++];
      }
    }
    out.parts[*n] = std::move(e);
  }
  auto truncated = xml_element_text(body, "IsTruncated");
  auto marker = xml_element_text(body, "NextPartNumberMarker");
  // Without a usable marker the listing counts as finished; otherwise the caller's page loop would
  // ask for the first page again.
  if (truncated && *truncated == "true" && marker && !marker->empty()) out.next_marker = *marker;
  return out;
}

// Writes the parts in the order given; the caller must sort them by number, as S3 demands.
std::string completion_document(const std::vector<std::pair<std::uint64_t, std::string>>& sorted_parts) {
  std::string doc = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : sorted_parts)
    doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
  return doc + "</CompleteMultipartUpload>";
}

std::string visible_header(const std::string* value) {
  if (!value) return {};
  // Read as unsigned, so bytes from 0x80 up fail the upper bound instead of turning negative.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return *value;
}

// ---------------------------------------------------------------- range replies

Status check_range_reply(long status, const std::string* content_range, std::optional<std::uint64_t> body_length,
                         const ByteSpan& span, std::uint64_t total) {
  std::string what = std::string(texts::kGetRange) + std::to_string(span.start) + "-" + std::to_string(span.last()) +
                     ": ";
  std::string shown = std::to_string(status) + " " + std::string(reason_phrase(status));
  if (status == 200) {
    // A server that ignores Range sends the whole object: that is the range
    // only when the range is the whole object.
    if (span.start == 0 && span.length == total && (!body_length || *body_length == total)) return {};
    return fail(what + shown + std::string(texts::kRangeIgnored));
  }
  if (status != 206) return fail(what + shown);
  // RFC 9110 section 14.4: "bytes first-last/complete-length".
  std::string_view cr = content_range ? std::string_view(*content_range) : std::string_view();
  std::optional<std::uint64_t> first, last, length;
  if (cr.substr(0, 6) == "bytes ") {
    cr.remove_prefix(6);
    auto dash = cr.find('-'), slash = cr.find('/');
    if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
      first = parse_decimal(cr.substr(0, dash));
      last = parse_decimal(cr.substr(dash + 1, slash - dash - 1));
      length = parse_decimal(cr.substr(slash + 1));
    }
  }
  if (!first || !last || !length)
    return fail(what + std::string(texts::kBadContentRange) + (content_range ? "'" + *content_range + "'" : "none"));
  if (*first != span.start || *last != span.last())
    return fail(what + std::string(texts::kOtherRange) + std::to_string(*first) + "-" + std::to_string(*last));
  if (*length != total)
    return fail(what + std::string(texts::kSizeChanged) + std::to_string(total) + " to " + std::to_string(*length) +
                " bytes");
  // A caller that has only the headers passes no length, then asks again with the count once the
  // body has ended.
  if (body_length && *body_length != span.length)
    return fail(what + std::string(texts::kWrongLength) + std::to_string(*body_length) + std::string(texts::kWrongLengthMid) + std::to_string(span.length));
  return {};
}

// ---------------------------------------------------------------- presigned URLs

Result<std::string> presign_get_url(const Profile& profile, const std::string& secret, const std::string& key,
                                    std::uint64_t expires_secs, std::int64_t unix_secs) {
  std::string access = profile.access_key;
  while (!access.empty() && std::isspace(static_cast<unsigned char>(access.front()))) access.erase(0, 1);
  while (!access.empty() && std::isspace(static_cast<unsigned char>(access.back()))) access.pop_back();
  if (access.empty()) return fail(std::string(texts::kPresignNeedsKey));
  auto ep = ZORVA_TRY(resolve_endpoint(profile));
  S3Target target = s3_request_target(profile, ep, key);
  // 604800 seconds are seven days, the longest life SigV4 allows a presigned URL.
  expires_secs = std::clamp<std::uint64_t>(expires_secs, 1, 604800);
  SigV4Key k{access, secret, default_region(profile.region), "s3"};
  SignInput in;
  in.method = "GET";
  in.path = target.canonical_uri;
  in.amz_date = amz_date(unix_secs);
  in.headers = {{"host", target.host}};
  in.payload_hash = "UNSIGNED-PAYLOAD";
  // Query authentication (the "Authenticating Requests: Using Query
  // Parameters" form of SigV4): the signature covers every other parameter.
  in.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
              {"X-Amz-Credential", access + "/" + in.amz_date.substr(0, 8) + "/" + k.region + "/s3/aws4_request"},
              {"X-Amz-Date", in.amz_date},
              {"X-Amz-Expires", std::to_string(expires_secs)},
              {"X-Amz-SignedHeaders", "host"}};
  // The signature is appended last because it covers the parameters before it and cannot cover
  // itself. Only `host` is a signed header, so whoever opens the URL needs to add none.
  std::string query = canonical_query(in.query);
  return target.url + "?" + query + "&X-Amz-Signature=" + signature_hex(in, k);
}

}  // namespace zorva::s3
