// GuiApp: the desktop application's one record. The user-interface thread
// owns it and is the only thread that touches its plain fields; background
// work reaches it only through the shared records (`Shared<T>`, a reference-
// counted value behind a mutex), the process-wide slots, and a repaint request.
//
// Names. Where two descriptions of the program call one field or state by
// different names, the record keeps the name of the one that defines it:
//   page 3 "Connections"            = the Storages page
//   show_settings / show_activity / show_start / show_speedtest / show_contacts
//                                   = settings_open / activity_open / start_open /
//                                     speedtest_open / contacts_open
//   code                            = transfer_code, code_input
//   signal_url                      = server_url
//   transfer_page                   = session_page, active_side
//   progress (phase 0 idle, 1 connecting, 2 transferring, 3 done, 4 failed)
//                                   = session / session_state / GuiSessionState
//                                     (0 idle, 1 connecting, 2 connected,
//                                     3 disconnected, 4 error)
//   session_shared                  = sas_requests (its SAS queue)
//   session_peer                    = peer_identity
//   account                         = account_state; its display / account_id
//                                     = AccountState label / subject
//   show_reset_profile              = reset_confirm_open
//   settings_account / settings_key_version (+ settings_key_held)
//                                   = profile_account / profile_gen
//   update_state                    = UpdateState (Idle ... Failed)
//   cards                           = notification_cards
//   status_message                  = copied_toast
//   firewall {probed, enabled, rule_present, needs_rule, fixing,
//             prompt_dismissed, status_text}
//                                   = firewall_state {-, enabled, rule_added,
//                                     needs_rule, adding, prompt_dismissed,
//                                     message}
//   nav_collapsed                   = side_panel_collapsed
//   multiconnect, selected_ifaces, ... (preferences): the keys of gui_settings.json
#pragma once

#include "i18n/i18n.hpp"
#include "main/platform_api.hpp"
#include "update/update.hpp"

#include <zorva/agent/arriving_bytes.hpp>
#include <zorva/agent/stall_watch.hpp>
#include <zorva/agent/step_rate.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/net_failure.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zorva::gui {

class Runtime;
}  // namespace zorva::gui
namespace zorva::agent {
class HostedFiles;
class TransferProgress;
}  // namespace zorva::agent
namespace zorva::gui {
// The account, profile, update and firewall services (main/app_services.hpp).
struct AppServices;
// The running session's task, command channels and engine runtime
// (session/session.hpp); user-interface thread only.
class SessionControl;
// The speed-test page's state and run records (speedtest/speedtest_state.hpp).
struct SpeedTestPage;
// The window of a speed test with the session's peer (session/peer_speedtest.hpp).
struct PeerSpeedTestWindow;
// The Branding section's record (branding/branding_state.hpp).
struct BrandState;
// The cloud page's state, jobs and result channel (cloud/cloud_model.hpp).
struct CloudPage;
// The Storages page's state and tasks (storage/storage_state.hpp).
struct StoragePage;
// The Request files page's state, tasks and result channel
// (request_tab/request_model.hpp).
struct RequestPageState;
// The tag feature's state: profile, claim, inbox and offers (tag_ui/tag_state.hpp).
namespace tag_ui {
struct TagUiState;
}
// The Contacts page's chat state, tasks and live feed
// (contacts_tab/contacts_tasks.hpp).
struct ContactsTab;

// ---------------------------------------------------------------- shared records

template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};
template <class T>
using Shared = std::shared_ptr<Locked<T>>;
template <class T>
Shared<T> make_shared_record(T v = T{}) {
  auto s = std::make_shared<Locked<T>>();
  s->value = std::move(v);
  return s;
}
// Copies the value under the lock.
template <class T>
T read_shared(const Shared<T>& s) {
  std::lock_guard lk(s->mutex);
  return s->value;
}

// ---------------------------------------------------------------- pages

enum class Page : std::uint8_t { Send = 0, Receive = 1, Cloud = 2, Connections = 3, Requests = 4 };
// The stored form of an absent optional page.
inline constexpr std::uint8_t kNoPage = 5;
using OptPage = std::optional<Page>;

// ---------------------------------------------------------------- transfer state

enum class Phase : std::uint8_t { Idle = 0, Connecting = 1, Transferring = 2, Done = 3, Failed = 4 };

struct TransferLink {
  std::string name;
  double rate = 0;  // bytes per second
};

// One file of the sender's catalog as the receiver lists it.
enum class RowState : std::uint8_t { Listed = 0, Requested = 1, Paused = 2, Saved = 3 };
struct FileRow {
  std::string name;
  std::string rel_path;
  std::uint64_t size = 0;
  double rate = 0;  // bytes per second, once saved
  std::int64_t hash_eta_ms = 0;
  bool hashing = false;
  RowState state = RowState::Listed;
  // Why a file that was asked for did not arrive (the session's end).
  std::optional<LocalText> not_received;
  // It changed at the host while it was wanted: it comes as it is now.
  bool changed = false;
  // The host no longer offers it (removed, moved, no longer a file) while it
  // was wanted: kept in its place, not received, never asked for.
  bool gone = false;
  // Saved under another name than offered: that name (in the offered
  // folder), and why when the receive chose it.
  std::string saved_as;
  std::optional<LocalText> saved_why;
};

// How a fan-out receiver's session ended, as its row says for as long as
// it is listed: it runs (or nothing told yet), the receiver stopped it
// (its user, its program told to end), or its link went otherwise.
enum class ReceiverEnd : std::uint8_t { None, Stopped, Left };

// One receiver of a fan-out send.
struct ReceiverRow {
  std::string tag;  // the part of its room after the last "#"
  std::string sas;
  // The receiver's byte count over the last seconds, while a batch runs.
  agent::StepRate window;
  std::shared_ptr<agent::TransferProgress> counters;
  ReceiverEnd end = ReceiverEnd::None;
  double rate = 0;  // bytes per second; 0 until known
  bool rate_known = false;
  bool relayed = false;
  std::uint8_t transport = 0;  // 1 QUIC, 2 the TCP+TLS transport
};

// How a receive ended: the receive loop's own end (the host finished; the
// rows say whether every file asked for came), the user's stop, or a
// failure (the status holds its text).
// HostStopped: the host ended it on purpose, saying that it stopped sharing.
enum class ReceiveEnd : std::uint8_t { Ended, Stopped, Failed, HostStopped };

// The running session's state, written by the session task.
struct TransferState {
  Phase phase = Phase::Idle;
  LocalText status;  // put into words when drawn
  bool relayed = false;
  bool lan = false;
  std::uint8_t transport = 0;  // 0 pending, 1 QUIC, other values the TCP+TLS transport
  std::uint8_t ipv6 = 2;       // bit 0: IPv6; 2: undetermined
  std::string sas;             // the SAS of the live connection, else empty
  std::optional<SteadyTime> connected_at;
  std::vector<TransferLink> links;
  // Receiving: the sender's catalog, in its order, with the rows of files
  // gone at the host kept in their places among them.
  std::vector<FileRow> files;
  // Receiving: the paths of the rows in their order before the host's last
  // list came, where a file that list no longer has is put back when the
  // word that it went at the host comes after it.
  std::vector<std::string> rows_before;
  // Receiving: since when the files now wanted were asked for, and the bytes
  // of those saved since then (the saved rows' averages); none while no
  // file is wanted.
  std::optional<SteadyTime> wanted_since;
  std::uint64_t wanted_saved_bytes = 0;
  std::vector<ReceiverRow> receivers;  // fan-out send: in the order they joined
  // Set when a receive has ended; the pages keep its rows and say how.
  std::optional<ReceiveEnd> receive_end;
  // A receive's link was lost and no link is up since: its rows wait for the
  // host, and its status says why until the next link.
  bool link_lost = false;
  // The next link is up but its list of files has not come yet: the rows
  // still wait for the host (a file the host no longer offers is named
  // before the list comes, and never shows a download meanwhile).
  bool list_due = false;
  // Set by the engine while the signalling relay throttles the transfer.
  std::shared_ptr<std::atomic<bool>> relay_limited = std::make_shared<std::atomic<bool>>(false);
  // This side's user answered No to the session's last security-code
  // question (not one that went unanswered): its end is said in the user's
  // words.
  bool sas_refused_here = false;
};

// The answer slot of one SAS confirmation. The waiting session owns the
// other end: `closed` turns true once it stopped waiting (answered, timed
// out, cancelled); `answer` after that is discarded. Thread-safe.
class SasReply {
 public:
  virtual ~SasReply() = default;
  virtual bool closed() const = 0;
  virtual void answer(bool accepted) = 0;
};

// One SAS confirmation waiting for the user.
struct PendingSas {
  std::string code;   // the SAS as shown
  std::string role;   // "sending" or "receiving"
  std::optional<std::string> peer_tag;
  std::optional<std::string> peer_key;
  std::shared_ptr<SasReply> reply;
  bool relayed = false;
  bool first_contact = false;
  bool key_changed = false;
  bool key_missing = false;
};

// The transfer rate meter: the rate of the session's byte count sampled at
// frame times, over a window of its steps (session/session_logic.hpp).
struct RateMeter {
  agent::StepRate window;
  std::optional<double> rate;  // bytes per second, once the window holds one
  // The session's meter knew a rate before it last started again: the
  // steps after that show their rate from the first one.
  bool known_before = false;
};

struct SessionShared {
  std::uint64_t connection_requests = 0;
  std::deque<PendingSas> sas_queue;
};

struct EngineProgress {
  std::vector<LocalText> notices;  // taken by the frame
};

// One transfer of a queue run: its code and, for a send, its files.
struct QueuedTransfer {
  std::string code;
  std::vector<std::string> send_list;
};

// The @tag offer the running session came from (`active_offer`).
struct SessionPeer {
  std::string tag;
  bool verified = false;
  std::optional<std::string> offer_id;  // taken out once the offer is completed
};

// ---------------------------------------------------------------- account

// The signed-in account. `display`, `account_id`, `picture` and `plan` are
// written together (a sign-in, the account watcher) and cleared together (a
// sign-out). `signing_in` is set by whoever starts a sign-in (clearing
// `error` and `notice`) and cleared by the task that ends it; `generation`
// grows by one on every sign-out, so a sign-in started before it discards
// its result.
struct AccountRecord {
  std::optional<std::string> display;
  std::optional<std::string> account_id;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::optional<LocalText> error;     // the last sign-in failure, put into words when drawn
  std::optional<std::string> notice;  // the last two-factor outcome
  std::uint64_t generation = 0;
  bool signing_in = false;
  // While signing in: the URL of the provider's request under way, empty
  // while the sign-in waits for the browser; `asked`, the last one, which a
  // network failure names.
  std::string asking, asked;
};

// The account picture downloaded and decoded by its task, waiting for the
// frame to make it a texture (textures are made on the user-interface
// thread only).
struct AvatarImage {
  std::string url;  // the address it was fetched from
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// The account line of the navigation: the user name alone, or "name <email>"
// when the e-mail is known, not empty and differs from the name.
std::string account_display(const std::string& username, const std::optional<std::string>& email);

// ---------------------------------------------------------------- profile key

// The request for the active account's profile key, without which a sealed
// profile cannot be read. Idle: nothing asked for the current account (a
// request starts only from here); Running: the task runs; the other states
// are its outcome. `Failed` (and `NoKey` for a sealed profile) go back to
// Idle after a pause or on Retry; `KeyGone`, the server's answer that it
// holds no key for the account, and `KeyDoesNotOpen`, a key from the server
// that does not open the sealed files (the two outcomes that offer the
// start-over), only on Retry; every outcome ends with an account change, a
// key held, or a reset of the profile.
struct ProfileUnlockSlot {
  enum class State : std::uint8_t { Idle, Running, Unlocked, NoKey, Failed, KeyGone, KeyDoesNotOpen };
  State state = State::Idle;
  std::uint32_t generation = 0;  // Unlocked
  std::string text;              // Failed
  std::string server;            // Running, Failed: the signalling URL asked
  // Failed in the network: its kind and the server that failed
  // ("host:port"), named in the window's language. KeyDoesNotOpen: the
  // server whose key it is ("host:port").
  core::NetFailure net = core::NetFailure::None;
  std::string failed_server{};
};

// ---------------------------------------------------------------- firewall

struct FirewallStatus {
  bool probed = false;
  bool enabled = false;
  bool rule_present = false;
  // The probe found no rule of this program; it stays set after the rule is
  // added, so that the status bar's shield can show that it was.
  bool needs_rule = false;
  bool fixing = false;
  bool prompt_dismissed = false;
  // The outcome of the last add or remove; it stays until the next one
  // starts. `outcome_in_banner`: that one was started from the banner at
  // the top of the page, which then shows the outcome too.
  std::optional<LocalText> status_text;  // put into words when drawn
  bool outcome_in_banner = false;
  // The host firewall's tool as the probe found it ("ufw", "firewalld",
  // "nft", "iptables"), and the commands that allow this program's ports
  // with it.
  std::string tool;
  std::vector<std::string> allow_commands;
};

// ---------------------------------------------------------------- hardware

// The stored hardware benchmark (settings key `hw_bench`).
struct HardwareBench {
  json::Value record;  // the object as stored
  double crypto_bps = 0;
  std::optional<double> crypto_chacha_bps;
};
// Empty, an error text, or a benchmark.
using HardwareResult = std::variant<std::monostate, std::string, HardwareBench>;

// ---------------------------------------------------------------- notices and cards

struct CardOpenChat {
  std::string tag;
};
struct CardReceivePage {};
struct CardActivity {};
struct CardRequestsPage {};
using CardAction = std::variant<std::monostate, CardOpenChat, CardReceivePage, CardActivity, CardRequestsPage>;

// A card's title and body are put into words when drawn.
struct NotificationCard {
  LocalText title;
  LocalText body;
  CardAction action;
  SteadyTime created{};
};

struct StatusMessage {
  LocalText text;
  SteadyTime set_at{};
};

// ---------------------------------------------------------------- local addresses

struct LocalAddr {
  std::string name;  // interface name
  std::string addr;  // address text
  bool usable = false;
  bool is_virtual = false;
};

// ---------------------------------------------------------------- preferences

// The typed values of the keys of gui_settings.json; enumerations hold the
// index of their text in the key's table (settings_map.hpp).
struct Prefs {
  std::optional<std::uint32_t> settings_rev;
  std::string language = "auto";
  std::string signal;  // default: core's default signalling URL
  std::uint8_t transport = 0;       // auto, quic, https
  std::uint8_t cipher = 0;          // auto, aes128, aes256, chacha20
  bool relay = false;
  bool no_fallback = false;
  bool allow_fanout = false;
  std::string web_seed_s3;
  bool force_turn = false;
  bool multiconnect = false;
  std::vector<std::string> selected_ifaces;
  double bandwidth_mbps = 0;
  std::uint8_t compress_codec = 0;  // off, zstd, lz4
  std::uint8_t compress_remembered = 1;  // the codec switching compression on restores
  std::uint8_t compress_level = 1;  // fast, default, max
  bool dark_mode = true;
  std::string theme = "auto";
  bool resume_on_start = false;
  bool show_start_page = true;
  bool auto_update = false;
  bool tag_enabled = true;
  bool gen_words = false;
  bool share_usage = true;
  bool share_diagnostics = true;
  bool diagnostics_enabled = true;
  std::optional<std::uint8_t> security_profile_choice;  // simple, standard, paranoid
  std::string out_dir;
  std::string cloud_dest_dir;
  bool cloud_quic = false;
  std::optional<std::uint8_t> cloud_http_mode;  // auto, h2-adaptive, http1
  std::string s3_dest_dir;
  std::uint64_t s3_parallelism = 8;
  bool s3_multipath = false;
  std::vector<std::string> s3_ifaces;
  std::string speedtest_server;
  bool speedtest_https = false;
  std::uint64_t speedtest_streams = 8;
  std::uint64_t speedtest_secs = 10;
  bool speedtest_multiconnect = false;
  std::optional<HardwareBench> hw_bench;
};

// ---------------------------------------------------------------- page actions

struct PageOpenCloudFolder {
  std::string path;
};
struct PageRefreshAccount {};
using PageAction = std::variant<PageOpenCloudFolder, PageRefreshAccount>;

// ---------------------------------------------------------------- native pickers

// The answer of one file or folder dialog, left by the picker task.
struct PickOutcome {
  bool folder = false;
  bool save_to = false;                // the Receive page's folder, not the send list
  std::vector<std::string> paths;      // empty when cancelled
  std::optional<std::string> error;    // the picker's failure text
};

// ---------------------------------------------------------------- the record

// Cleared when the record goes: the application's long-running tasks (the
// account watcher) end at their next step, so that the runtime, destroyed
// after the record, does not wait for them. `ending`, set then, ends the
// requests of its tasks in flight (the profile key's).
struct TaskLife {
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
  TaskLife() = default;
  TaskLife(const TaskLife&) = delete;
  TaskLife& operator=(const TaskLife&) = delete;
  ~TaskLife() {
    alive->store(false);
    ending->store(true);
  }
};

struct GuiApp {
  Platform platform;
  // Background work (dialogs, probes); shared with the tasks it runs.
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const AppServices> services;

  // Transfer
  std::string code;
  // The send list: the engine's hosted files, shared with the running
  // session and the hashing threads (add_files.hpp fills it).
  std::shared_ptr<agent::HostedFiles> send_list;
  // (file name, source path) of every regular file added to the send list.
  std::vector<std::pair<std::string, std::string>> added_sources;
  // The threads hashing what was added, each with its end flag; they are
  // joined before the record goes (add_files.hpp).
  struct HashingThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<HashingThread> hashing_threads;
  bool lan_mode = false;     // the route switch: local network only
  bool session_lan = false;  // the running session uses the local network
  OptPage transfer_page;
  OptPage kept_session_page;  // the other page's session the user chose to keep
  OptPage conflict_ack_page;
  std::optional<std::pair<std::string, std::string>> pending_item;
  Shared<TransferState> progress = make_shared_record<TransferState>();
  Shared<EngineProgress> engine_progress = make_shared_record<EngineProgress>();
  Shared<SessionShared> session_shared = make_shared_record<SessionShared>();
  Shared<std::optional<SessionPeer>> session_peer = make_shared_record<std::optional<SessionPeer>>();
  double rate_smoothed = 0;  // bytes per second, from the rate meter; 0 until known
  bool rate_known = false;   // the meter has a rate (`rate_smoothed` says it)
  RateMeter rate_meter;
  // A receive whose bytes stand still while it still wants some: the watch
  // over its moved and arrived bytes, and how long they stood still once
  // that is long enough to say that it waits for the host (none while bytes
  // come, for a send, and while no link carries it). Sampled every frame.
  agent::StallWatch receive_stall;
  std::optional<std::chrono::milliseconds> receive_stalled;
  // The running receive's bytes with those of its chunks on their way (none
  // for a send, and while no link carries the receive). Sampled every frame.
  agent::ArrivingBytes receive_arriving;
  std::optional<std::uint64_t> receive_shown;
  // The session's engine side: task, channels, progress record.
  std::shared_ptr<SessionControl> session;
  // A queue run: the transfers still waiting, first to run first; the
  // frame starts the next one when the current one has moved its data.
  bool queue_active = false;
  std::deque<QueuedTransfer> code_queue;

  // Navigation and overlays
  Page page = Page::Send;
  bool show_settings = false;
  bool show_activity = false;
  bool show_start = false;
  // Nothing was opened since the window opened: the start page shows as the
  // profile's settings say, also when they are read only later (a sealed
  // profile's, once its key came).
  bool at_launch_view = true;
  bool show_speedtest = false;
  bool show_contacts = false;
  bool show_stop_dialog = false;
  bool show_reset_profile = false;
  bool show_diagnostics_clear = false;
  bool show_cloud_account = false;
  bool show_firewall = false;
  bool show_connection = false;
  bool show_hardware_tab = false;
  bool nav_collapsed = false;
  // The start page's VPN banner was dismissed in this run (never saved).
  bool vpn_banner_dismissed = false;
  // Start at login and the file manager's "Send with Zorva" entry: not yet
  // known until the General section first looks, then what it found or set.
  std::optional<bool> autostart_state;
  std::optional<bool> shell_menu_state;
  std::uint8_t settings_section = 0;
  std::optional<TextureId> app_icon;

  // Frame state
  bool window_fitted = false;
  std::uint8_t security_profile = 1;  // effective: simple, standard, paranoid
  std::uint8_t pending_security_level = 1;  // what the first-run level dialog edits
  bool profile_locked = false;
  bool profile_locked_noticed = false;
  std::uint64_t seen_connection_requests = 0;
  bool modal_active = false;  // this frame

  // Preferences and the settings file
  Prefs prefs;
  std::string last_settings_json;
  // The snapshot of a settings write that failed: not tried again while the
  // preferences stay as they are; and why it failed, said over the settings
  // until a write is kept.
  std::string unsaved_settings_json;
  std::optional<LocalText> settings_not_kept;
  std::optional<std::string> settings_account;
  bool settings_key_held = false;
  std::uint32_t settings_key_version = 0;
  Shared<ProfileUnlockSlot> profile_unlock = make_shared_record<ProfileUnlockSlot>();
  // After a failed unlock: when the next one is due, and how many failed in
  // a row (the pause grows with them); cleared by a key or an account change.
  std::optional<SteadyTime> unlock_retry_at;
  std::size_t unlock_failures = 0;
  std::string signal_url;  // = prefs.signal (the session's server)
  // The Connection section's server field: the text being edited (applied to
  // `prefs.signal` on Enter or when the field loses focus), the value it was
  // taken from, and the refusal of an address that does not parse.
  std::string signal_draft;
  std::string signal_draft_of;
  std::optional<std::string> signal_refused;

  // Account
  Shared<AccountRecord> account = make_shared_record<AccountRecord>();
  Shared<std::optional<std::string>> avatar_for = make_shared_record<std::optional<std::string>>();
  Shared<std::optional<TextureId>> avatar = make_shared_record<std::optional<TextureId>>();
  Shared<std::optional<AvatarImage>> avatar_image = make_shared_record<std::optional<AvatarImage>>();

  // Notices and notifications; each notice is put into words when drawn.
  std::vector<LocalText> notices;
  std::vector<NotificationCard> cards;
  std::optional<StatusMessage> status_message;

  // Update check and download; `update_noticed`: the "update available"
  // notice was added in this run.
  Shared<UpdateState> update_state = make_shared_record<UpdateState>();
  bool update_noticed = false;
  // The server's refusal of this version and its advice of a newer one, each
  // added to the notices at most once per run.
  bool update_required_shown = false;
  bool update_advised_shown = false;

  // Hardware test
  Shared<HardwareResult> hardware_result = make_shared_record<HardwareResult>();
  std::optional<std::string> hardware_error;
  // Made when the speed-test page is first drawn.
  std::shared_ptr<SpeedTestPage> speedtest_state;
  // The peer speed-test window while it is shown (none: closed).
  std::shared_ptr<PeerSpeedTestWindow> speedtest_window;
  // Made when the cloud page is first drawn.
  std::shared_ptr<CloudPage> cloud_page;

  // Branding: made when the section is first drawn, dropped with the profile.
  std::shared_ptr<BrandState> brand;
  // Made when the Storages page is first drawn.
  std::shared_ptr<StoragePage> storage_state;
  // The Request files page: made by the first frame update, kept for the run.
  std::shared_ptr<RequestPageState> requests;
  // Made by the first frame; replaced with the account's tag state.
  std::shared_ptr<tag_ui::TagUiState> tag_ui;
  // Made once an account is signed in (the frame's contacts step).
  std::shared_ptr<ContactsTab> contacts_tab;

  // Machine
  std::vector<LocalAddr> local_addrs;
  SteadyTime local_addrs_at{};
  Shared<FirewallStatus> firewall = make_shared_record<FirewallStatus>();

  // Native pickers: the answers the picker tasks left, and whether one runs.
  Shared<std::deque<PickOutcome>> picks = make_shared_record<std::deque<PickOutcome>>();
  bool pick_running = false;

  // Per-frame input the frame update reads (set by the window layer).
  FrameEnv env;

  // Last member: cleared first.
  TaskLife tasks;
};

}  // namespace zorva::gui
