// The refusals of a rename or a new folder whose name the pages would not
// send: the same words and catalogue keys as the page's own checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zorva/s3/browse.hpp>
#include <zorva/server/http.hpp>
#include <zorva/webd/texts.hpp>

namespace zorva::webd {

// 400 with `error`, `errorKey` and `ok` false when the new name, the text
// after the last "/" of `to`, is not one name (empty as in "x/", ".", "..",
// or holding "\\"); nothing otherwise. A `to` in another folder is a move and
// stays the store's or the server's to judge.
inline std::optional<server::Response> rename_target_refusal(std::string_view to) {
  const auto slash = to.rfind('/');
  if (s3::is_single_name(slash == std::string_view::npos ? to : to.substr(slash + 1))) return std::nullopt;
  return server::Response::json(400, nlohmann::json{{"error", std::string(texts::kNotSingleName)},
                                                    {"errorKey", std::string(texts::kNotSingleNameKey)},
                                                    {"ok", false}});
}

// 400 with `error`, `errorKey` and `ok` false when the new folder `sub`
// holds no name: nothing but "/" and white space (a store would take the
// folder's marker at the top of the bucket); nothing otherwise.
inline std::optional<server::Response> folder_name_refusal(std::string_view sub) {
  if (sub.find_first_not_of("/ \t\r\n") != std::string_view::npos) return std::nullopt;
  return server::Response::json(400, nlohmann::json{{"error", std::string(texts::kEnterName)},
                                                    {"errorKey", std::string(texts::kEnterNameKey)},
                                                    {"ok", false}});
}

}  // namespace zorva::webd
