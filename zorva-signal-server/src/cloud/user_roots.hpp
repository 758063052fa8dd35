// The storage layout settled once at start-up. Servers before the present
// naming gave a plain subject of the hex form ("x617c62") its own name as its
// folder, which is also the folder of the subject whose hex form that is
// ("a|b"): the two accounts read, replaced and deleted each other's files.
// Now such a plain subject has a hex form of its own (user_root), and the
// folders the former naming made are settled before anything is served:
//
// - a folder that can only have been the plain subject's (the hex form
//   decodes to no account: bytes that are no UTF-8, or a subject that was
//   plain itself) moves to the plain subject's present folder;
// - a folder that either may have used moves to the plain subject when only
//   that account's usage row counts stored objects; it stays where it is
//   (it is the encoded account's folder) when only that one's does;
// - a folder in which both accounts stored objects cannot be split by
//   account, nor can one whose objects neither account's usage counts: it
//   is held apart from both under "layout/held/" for the operator, so that
//   neither account keeps files of the other. An erasure of either account
//   deletes it (held_folder).
//
// Servers before the bounded naming also gave a subject whose folder name
// passes 255 bytes that long name, which an object store keeps and a file
// system refuses: such a folder moves to the account's bounded folder.
//
// Every folder that no two accounts can meet in stays where it is. The plan
// and its progress are kept in the store ("layout/user-roots.json") before
// the first object moves, so a start that is cut off resumes the same plan,
// and a settled store costs one read at start. A record of version 2 (the
// former naming settled, long names not yet) takes the long names' steps
// after its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/result.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::cloud {

inline constexpr const char* kLayoutRecordKey = "layout/user-roots.json";
inline constexpr const char* kHeldPrefix = "layout/held/";
// The record's version: 2 settled the former naming, 3 the long names too.
inline constexpr std::uint64_t kLayoutVersion = 3;

// The folder held apart that may hold objects of `sub` ("layout/held/" and
// the account's former folder name, which two accounts could meet in), or
// nothing when no two accounts could meet in its former folder.
std::optional<std::string> held_folder(std::string_view sub);

// A folder under "users/" that the former naming gave a plain subject whose
// present folder is another one.
struct FormerRoot {
  std::string name;                    // the folder's name, the plain subject
  std::optional<std::string> encoded;  // the subject whose hex form it is, when that may be an account
};
// The folders among `names` (the names of the folders under "users/") that
// need a decision, in the order in which they must be settled: a longer
// name first, because a folder's new place ("users/x" and the hex of its
// name) is longer than the folder and may stand in the list itself.
std::vector<FormerRoot> former_roots(const std::vector<std::string>& names);

enum class RootFate { Stay, Move, HoldApart };
// The decision for one folder, given whether the plain subject's and the
// encoded subject's usage rows count stored objects.
RootFate root_fate(const FormerRoot& r, bool plain_stored, bool encoded_stored);

// One step of the plan: every object under `from` + "/" goes to the same
// place under `to` + "/".
struct RootStep {
  std::string from;
  std::string to;
  bool held = false;  // held apart from both accounts (else: moved to an account's present folder)
  std::uint64_t objects = 0;  // moved so far (filled in as steps complete)
};
struct LayoutRecord {
  std::vector<RootStep> steps;
  std::size_t next = 0;  // steps before it are complete
  bool done = false;
  std::uint64_t version = kLayoutVersion;
};
nlohmann::json layout_json(const LayoutRecord& r);
// The record of the text, or the reason it cannot be read: a member
// missing or of another type, a number that is not a whole number from 0
// to 2^64 - 1 (or past the steps, for "next"), a version other than 2 or 3.
Result<LayoutRecord> parse_layout(std::string_view text);

// The steps of the folders among `names` (under "users/") whose name passes
// 255 bytes, `skip` aside (folders an earlier step already moves): each
// goes to the present folder of the account whose folder it is in the
// present naming (the subject whose hex form it is, or the plain subject
// of its name). Longer names first.
std::vector<RootStep> long_root_steps(const std::vector<std::string>& names, const std::vector<std::string>& skip);

// Settles the layout (see the top of this file): nothing when it is settled,
// else the reason the store or the database stopped it ("layout: <why>").
// Prints one line for the operator when folders moved or are held apart.
// Runs before the storage routes serve.
boost::asio::awaitable<Status> settle_user_roots(CloudConfig& c);

}  // namespace zorva::server::cloud
