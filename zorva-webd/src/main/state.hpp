// DaemonState: the one record every handler and request layer of zorvad
// receives. It is built once at start-up; the router hands every request a
// copy, and copies share every member behind a pointer, so what one request
// changes there the next one sees. The texts and `allowed_hosts` never change
// after start-up.
//
// The storage, cloud and tag states join this record with the endpoints that
// use them.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::webd {

class SessionRegistry;
class PendingSas;
struct TagSlot;
struct TagStatus;
struct FirewallState;
struct SpeedTestJob;
struct BenchJob;
struct StorageState;
struct CloudState;

// Canonical paths chosen in the native dialogs, compared as paths. Only
// grows; any thread, held only for the insertion or test.
class PathSet {
 public:
  void insert(const std::filesystem::path& canonical);
  bool contains(const std::filesystem::path& canonical) const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::set<std::filesystem::path> paths_;
};

struct DaemonState {
  std::string csrf_token;    // 64 lower-case hex, random per process
  std::string signal_url;    // the signalling server in effect
  std::string download_dir;  // default download folder, "" when HOME is unset
  std::shared_ptr<const std::string> access_token;
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;
  std::shared_ptr<PathSet> picked_paths;    // every file and folder a dialog returned
  std::shared_ptr<PathSet> picked_folders;  // the folders among them, and the admitted defaults
  std::shared_ptr<std::atomic<bool>> dialog_open;  // one native dialog at a time
  std::shared_ptr<SessionRegistry> hub;            // sessions and the event broadcast
  std::shared_ptr<PendingSas> pending_sas;         // SAS prompts waiting for the page's answer
  std::shared_ptr<TagSlot> tag_transfer_slot;      // the tag transfer started last, if any
  std::shared_ptr<TagStatus> tag;                  // the tag state of the signed-in account
  // The address-echo service of joined sessions (`ZORVA_IP_ECHO_URL`);
  // nothing: no public-address lookup.
  std::optional<std::string> ip_echo_url;
  std::shared_ptr<FirewallState> firewall;     // the host firewall's state and the add/remove job
  std::shared_ptr<SpeedTestJob> speedtest_job;  // the server speed test, one at a time
  std::shared_ptr<BenchJob> bench_job;          // the hardware benchmark, one at a time
  std::shared_ptr<StorageState> storage;        // the storage integration and its transfers
  std::shared_ptr<CloudState> cloud;            // the cloud transfer table and held uploads
};

// The folders that start-up admits to `picked_folders`, in order, each
// trimmed and made canonical; skipped when empty, unresolvable, a root, or the
// home folder (`home`, canonical; nothing: no test) or one of its ancestors.
std::vector<std::filesystem::path> admitted_default_folders(const std::vector<std::string>& candidates,
                                                            const std::optional<std::filesystem::path>& home);

// `require_picked_folder`: may the page save into `folder`? A text that is
// not absolute or has a "." or ".." component is refused before any look at
// the disk; otherwise the folder, or its nearest ancestor that exists, made
// canonical, must be a picked folder or lie below one. The error text is the
// folder text as given.
Status require_picked_folder(const PathSet& picked_folders, std::string_view folder);

// Why a session's destination was refused: the failure, and whether the
// folder's path holds something that is no folder (a file put in its place,
// a link, something in the way of the folders to make), which a page tells
// in its own words.
struct DestinationRefusal {
  Error error;
  bool not_a_folder = false;
};

// What a session saves into: the trimmed folder text checked as above, its
// missing folders made one at a time below its nearest existing folder (a
// link in their place is refused, never followed), checked again once it
// exists, and returned in canonical form. Errors: the folder text as given
// (not a picked folder: class Unknown, as what a user gave), "<folder>: not a
// folder" (a link or file in the way, `not_a_folder`: class Io), or "create
// <path>: <system error>" (class Io; `not_a_folder` for a file in the way).
Expected<std::filesystem::path, DestinationRefusal> make_destination_folder(const PathSet& picked_folders,
                                                                            std::string_view folder);

// Writes `text` as given to standard error and flushes it.
void eprint(const std::string& text);

}  // namespace zorva::webd
