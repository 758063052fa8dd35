// The replies of the daemon's cloud API and the small rules its endpoints
// share: the error reply of a cloud client error, local names made from
// cloud names, and the request records (object or array form).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/cloud/client.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/server/http.hpp>

#include "http/json_body.hpp"

namespace zorva::webd {

// The status a message error begins with ("409: ..." → 409), when the text
// before its first colon, trimmed of white space, is a decimal 100..599
// (optional "+"). Other kinds give none.
std::optional<std::uint16_t> cloud_error_detail(const cloud::CloudClientError& error);

// 200 {"ok": false, "error": text} plus `status` (and `conflict` for 409),
// `quota` {used, limit}, `traffic` {kind, used, limit} or `signedOut`.
nlohmann::json cloud_error_json(const cloud::CloudClientError& error);
server::Response cloud_error_reply(const cloud::CloudClientError& error);
// 200 {"ok": false, "error": text}.
server::Response cloud_ok_message(std::string_view text);
// 200 with the members of `extra` and "ok" true.
server::Response cloud_ok(nlohmann::json extra = nlohmann::json::object());

// The value, or null.
template <class T>
nlohmann::json json_or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A cloud path without the slashes at its ends ("/a/b/" is "a/b").
std::string_view strip_slashes(std::string_view s);

// A local file name from a cloud name: the part after the last "/" or "\",
// white space and "." stripped at both ends ("download.bin" when nothing is
// left), and NUL " * : < > ? | each made "_".
std::string base_name(std::string_view name);

// The name a download that keeps both copies starts with beside an existing
// `target`: "stem (n).ext" for the first n in 1..999 at which nothing stands
// now (a link counts), else "stem (<unix seconds>).ext". Two such downloads may start
// with one name: the download never writes over a file it finds there when
// it ends, and takes the next free one (core::DownloadFile::commit).
std::filesystem::path keep_both_target(const std::filesystem::path& target);

// ---------------------------------------------------------------- request records

enum class FieldType { Text, Bool, TextOrNull };
struct Field {
  std::string_view name;
  FieldType type;
  bool required = false;
};
struct RecordShape {
  std::string_view name;  // "DownloadReq", for the array-length refusal
  std::vector<Field> fields;
};

// The record as the JSON body reader takes it: an object, or an array of the
// fields in declared order; null only for TextOrNull.
BodySpec body_spec_of(const RecordShape& shape);
// The 422 detail for a body text that is not the record, or none.
std::optional<std::string> record_refusal(std::string_view body, const RecordShape& shape);
// The body as an object with every field present (defaults: "", false);
// only for a body `record_refusal` admitted.
nlohmann::json record_of(const nlohmann::json& body, const RecordShape& shape);


// The text without Unicode white space at both ends; none when that leaves
// nothing or there is no text.
std::optional<std::string> non_empty_owned(std::optional<std::string> text);

}  // namespace zorva::webd
