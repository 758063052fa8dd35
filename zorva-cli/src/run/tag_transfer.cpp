#include "run/tag_transfer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include <zorva/core/rt/job_pool.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/resume_journal.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/progress_meter.hpp>
#include <zorva/cli/sas_prompt.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/transfer_commands.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/listen_offers.hpp>
#include <zorva/tag/pins.hpp>

#include "run/live_meter.hpp"
#include "run/tag_output.hpp"

namespace zorva::cli {

namespace {

const char* const kNoTagClaimed = "no @tag claimed \xe2\x80\x94 run `zorva tag claim <name>` first";
const char* const kNoSuchOffer = "no such pending offer (see `zorva tag offers`)";
// The listener's sender waits (whole seconds).
constexpr std::string_view kSenderWaitVariable = "ZORVA_TAG_SENDER_WAIT_SECS";
constexpr std::string_view kRetryVariable = "ZORVA_TAG_RETRY_SECS";
constexpr std::string_view kRetryWaitVariable = "ZORVA_TAG_RETRY_WAIT_SECS";

// A peer whose identity key is not the one pinned for it: refused for good,
// as a changed fingerprint is.
Unexpected<Error> identity_alarm(std::string text) { return unexpected(identity_alarm_error(std::move(text))); }

std::string system_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The size text of a transfer's done-byte counter (a negative count is 0).
std::string done_size_text(std::int64_t bytes) { return size_text(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0); }

json::Value text_array(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// The last component of a typed path as a file manager names it: trailing
// separators and "." components are dropped; none for "", ".", a root or a
// path that ends in "..".
std::optional<std::string> last_component(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// The signed-in account's current token for the next signalling dial (a
// long-running listener outlives the token of its start).
rt::Awaitable<void> publish_signal_token() {
  if (auto token = co_await auth::refresh_access_token()) signal::set_signal_bearer_token(*token);
}

// Both parties close an offer once its files have moved, and only the first
// close succeeds: the server's refusal of the second (the offer is no longer
// open) means it is closed already and is not worth a note.
rt::Awaitable<void> close_finished_offer(const ztag::TagClient& client, const std::string& id) {
  auto closed = co_await ztag::mark_offer_done(client, id);
  if (!closed && closed.error().kind != ztag::TagError::Kind::Conflict)
    print_err("note: could not close the offer: " + tag_error_text(closed.error()) + "\n", true);
}

const ztag::IncomingOffer* find_incoming(const ztag::OfferLists& lists, std::string_view id) {
  for (const auto& o : lists.incoming)
    if (o.id == id) return &o;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- settings

ConnArgs tag_session_conn_args(const TagConnArgs& flags, const std::string& signal_url) {
  ConnArgs c;
  static_cast<TagConnArgs&>(c) = flags;
  c.signal = signal_url;
  c.lan = false;
  c.wait = flags.wait.value_or(kTagRoomWaitSecs);
  return c;
}

std::uint64_t dir_tree_size(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  std::vector<std::filesystem::path> folders{path};
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode))
        folders.push_back(it->path());
      else
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
  }
  return total;
}

// ---------------------------------------------------------------- pure texts

json::Value incoming_offer_event(const ztag::IncomingOffer& offer) {
  json::Value files = json::Value::array();
  for (const auto& f : offer.files) {
    json::Value file = json::Value::object();
    file["bytes"] = f.s;
    file["name"] = f.n;
    files.push_back(std::move(file));
  }
  json::Value v = tag_event_object("offer");
  v["dir"] = "in";
  v["id"] = offer.id;
  v["from"] = offer.from;
  v["files"] = std::move(files);
  v["totalBytes"] = offer.total_bytes;
  v["isContact"] = offer.is_contact;
  v["expiresAt"] = offer.expires_at;
  return v;
}

std::string offer_names_text(const ztag::IncomingOffer& offer) {
  std::string names;
  for (std::size_t i = 0; i < offer.files.size() && i < 4; ++i)
    names += (i ? ", " : "") + escape_for_terminal(offer.files[i].n);
  if (offer.files.size() > 4) names += ", +" + std::to_string(offer.files.size() - 4) + " more";
  return names;
}

std::string incoming_offer_text(const ztag::IncomingOffer& offer, std::int64_t now) {
  std::string text = "in   " + escape_for_terminal(offer.id) + "  \xe2\x86\x90 @" + escape_for_terminal(offer.from) +
                     (offer.is_contact ? "" : "  (STRANGER)") + "  " + size_text(offer.total_bytes) + " in " +
                     std::to_string(offer.files.size()) + " file(s): " + offer_names_text(offer) + "\n";
  if (offer.expires_at > 0) text += "     expires " + relative_time(offer.expires_at, now) + "\n";
  return text;
}

json::Value outgoing_offer_event(const ztag::OutgoingOffer& offer) {
  json::Value v = tag_event_object("offer");
  v["dir"] = "out";
  v["id"] = offer.id;
  v["to"] = offer.to;
  v["totalBytes"] = offer.total_bytes;
  v["state"] = offer.state;
  v["expiresAt"] = offer.expires_at;
  return v;
}

std::string outgoing_offer_row(const ztag::OutgoingOffer& offer) {
  return "out  " + escape_for_terminal(offer.id) + "  \xe2\x86\x92 @" + escape_for_terminal(offer.to) + "  " +
         size_text(offer.total_bytes) + "  [" + escape_for_terminal(offer.state) + "]\n";
}

json::Value tag_event_json(const signal::TagEvent& event) {
  json::Value v = tag_event_object("tagEvent");
  v["kind"] = event.kind;
  v["id"] = event.id;
  v["from"] = event.from;
  v["ts"] = event.ts;
  v["replay"] = event.replay;
  return v;
}

std::string tag_event_line(const signal::TagEvent& event) {
  const std::string from = escape_for_terminal(event.from);
  const std::string id = escape_for_terminal(event.id);
  const std::string& k = event.kind;
  if (k == "message") return "@" + from + ": " + escape_for_terminal(event.body) + "\n";
  if (k == "offerDeclined") return "@" + from + " declined offer " + id + "\n";
  if (k == "offerCanceled") return "@" + from + " canceled offer " + id + "\n";
  if (k == "contactRequest")
    return "@" + from + " wants to be a contact \xe2\x80\x94 `zorva tag contacts accept @" + from + "`\n";
  if (k == "messageDeleted") return "@" + from + " deleted a message\n";
  if (k == "contactAccepted") return "@" + from + " accepted your contact request\n";
  return {};
}

std::chrono::milliseconds listen_reconnect_delay(const TagListenTiming& timing, std::size_t counter) {
  return timing.reconnect_delays[std::min(counter, timing.reconnect_delays.size() - 1)];
}

std::size_t next_reconnect_counter(std::size_t counter) {
  return std::min<std::size_t>(counter + 1, TagListenTiming{}.reconnect_delays.size() - 1);
}

std::vector<std::string> listen_setting_warnings() {
  const TagListenTiming defaults;
  struct Setting {
    std::string_view name;
    std::chrono::milliseconds fallback;
    std::string_view instead;  // before the seconds
    std::string_view after;    // after them
  } const settings[] = {
      {kSenderWaitVariable, defaults.sender_wait, "waiting up to ", " s for a sender"},
      {kRetryVariable, defaults.retry_period, "trying an offer set aside again after ", " s"},
      {kRetryWaitVariable, defaults.retry_wait, "waiting up to ", " s at each later try"},
  };
  std::vector<std::string> lines;
  for (const auto& s : settings) {
    const char* value = std::getenv(std::string(s.name).c_str());
    if (value == nullptr || core::read_seconds_setting(value)) continue;
    lines.push_back("warning: " + std::string(s.name) + "=\"" + escape_for_terminal(value) +
                    "\" is not taken (it must be a whole number of seconds from 1 to 86400) \xe2\x80\x94 " +
                    std::string(s.instead) +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.fallback).count()) +
                    std::string(s.after) + "\n");
  }
  return lines;
}

TagListenTiming listen_timing_from_settings() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  TagListenTiming t;
  t.sender_wait = core::seconds_setting(kSenderWaitVariable, duration_cast<seconds>(t.sender_wait));
  t.retry_period = core::seconds_setting(kRetryVariable, duration_cast<seconds>(t.retry_period));
  t.retry_wait = core::seconds_setting(kRetryWaitVariable, duration_cast<seconds>(t.retry_wait));
  return t;
}

namespace {

std::string secs_text(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// "<names> (offer <id>)"
std::string offer_label(const ztag::IncomingOffer& offer) {
  return offer_names_text(offer) + " (offer " + escape_for_terminal(offer.id) + ")";
}

}  // namespace

namespace {

// "waiting up to <s> s for @<from> to <what> <names> (offer <id>)\n"
std::string waiting_line(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait, std::string_view what) {
  return "waiting up to " + secs_text(wait) + " s for @" + escape_for_terminal(offer.from) + " to " +
         std::string(what) + " " + offer_label(offer) + "\n";
}

// "@<from> did not <what> within <s> s to send <names> (offer <id>) — going
// on; ...\n"
std::string going_on_line(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait, std::string_view what) {
  return "@" + escape_for_terminal(offer.from) + " did not " + std::string(what) + " within " + secs_text(wait) +
         " s to send " + offer_label(offer) + " \xe2\x80\x94 going on; the offer is tried again when they are back\n";
}

}  // namespace

std::string sender_offline_text(const ztag::IncomingOffer& offer) {
  return "@" + escape_for_terminal(offer.from) + " is offline \xe2\x80\x94 the transfer of " + offer_label(offer) +
         " starts when they come back\n";
}

std::string sender_wait_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait) {
  return waiting_line(offer, wait, "send");
}

std::string sender_gone_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait) {
  return going_on_line(offer, wait, "come");
}

std::string sender_back_wait_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait) {
  return waiting_line(offer, wait, "come back and send");
}

std::string sender_not_back_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait) {
  return going_on_line(offer, wait, "come back");
}

std::string taken_up_text() {
  return "     accepted in an earlier run and not completed \xe2\x80\x94 taking it up\n";
}

std::string not_taken_up_text(const ztag::IncomingOffer& offer) {
  return "offer " + escape_for_terminal(offer.id) + " from @" + escape_for_terminal(offer.from) +
         " is no longer open (withdrawn, expired or completed) \xe2\x80\x94 not taken up\n";
}

std::string given_up_text(const ztag::IncomingOffer& offer, unsigned tries) {
  const std::string from = escape_for_terminal(offer.from);
  return "@" + from + " did not come to send " + offer_label(offer) + " at any of " + std::to_string(tries) +
         " later tries \xe2\x80\x94 giving the offer up; what arrived is kept, and a new offer of the same files "
         "from @" + from + " goes on from it\n";
}

std::string superseded_text(const ztag::IncomingOffer& offer, const ztag::IncomingOffer& by) {
  return "offer " + escape_for_terminal(offer.id) + " from @" + escape_for_terminal(offer.from) +
         " is done with: offer " + escape_for_terminal(by.id) + " brought the same files\n";
}

std::string replaced_text(const ztag::IncomingOffer& offer, const ztag::IncomingOffer& by) {
  return "offer " + escape_for_terminal(offer.id) + " from @" + escape_for_terminal(offer.from) +
         " waits aside: offer " + escape_for_terminal(by.id) + " brings the same files and goes on from what arrived\n";
}

bool supersedes(const ztag::IncomingOffer& done, const ztag::IncomingOffer& other) {
  if (done.id == other.id || done.from != other.from || done.files.size() != other.files.size()) return false;
  auto sorted = [](std::vector<ztag::OfferFile> files) {
    std::sort(files.begin(), files.end(), [](const ztag::OfferFile& a, const ztag::OfferFile& b) {
      return std::tie(a.n, a.s) < std::tie(b.n, b.s);
    });
    return files;
  };
  return sorted(done.files) == sorted(other.files);
}

bool same_bytes(const std::vector<signal::FileManifest>& a, const std::vector<signal::FileManifest>& b) {
  if (a.empty() || a.size() != b.size()) return false;
  auto known = [](const signal::FileManifest& m) { return !m.pending; };
  if (!std::all_of(a.begin(), a.end(), known) || !std::all_of(b.begin(), b.end(), known)) return false;
  auto sorted = [](std::vector<signal::FileManifest> files) {
    std::sort(files.begin(), files.end(), [](const signal::FileManifest& x, const signal::FileManifest& y) {
      return std::tie(x.rel_path, x.name, x.size, x.root_hash) < std::tie(y.rel_path, y.name, y.size, y.root_hash);
    });
    return files;
  };
  const auto x = sorted(a), y = sorted(b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::tie(x[i].rel_path, x[i].name, x[i].size, x[i].root_hash) !=
        std::tie(y[i].rel_path, y[i].name, y[i].size, y[i].root_hash))
      return false;
  return true;
}

std::string taken_over_text(std::string_view tag) {
  return "@" + escape_for_terminal(tag) +
         " takes these files through another offer of the same files, which goes on from what arrived \xe2\x80\x94 "
         "waiting for it to end\xe2\x80\xa6\n";
}

std::string sent_through_other_text(std::string_view tag) {
  return "sent to @" + escape_for_terminal(tag) + " through another offer of the same files\n";
}

Error tag_run_error(Error error, const TagRunEnd& end) {
  const std::string& peer = end.peer;
  // What the user can do about a transfer that cannot go on: a new offer of
  // the same files goes on from what arrived (the receiver's journals).
  const std::string next = end.receiver
                               ? "what arrived is kept, and a new offer of the same files from @" + peer +
                                     " goes on from it"
                               : "offer the files again (`zorva tag send`): @" + peer + " goes on from what arrived";
  if (error.code == agent::kPeerDidNotComeBack)
    return Error("@" + peer + " went away (peer gone): the connection ended and they did not come back within " +
                     std::to_string(end.waited.count()) +
                     " s (their program was stopped, or their network is down) \xe2\x80\x94 " + next,
                 error.code);
  // The peer's program was stopped (Ctrl-C, SIGTERM) and said so as it
  // closed the link (its end code): it does not come back to this offer.
  if (error.code == agent::kPeerStopped)
    return Error("incomplete transfer: @" + peer + " stopped " + (end.receiver ? "sharing" : "receiving") +
                     " before every file arrived (their program was stopped) \xe2\x80\x94 " + next,
                 error.code);
  if (error.code == agent::kPeerEndedEarlier)
    return Error("timed out waiting for peer: @" + peer +
                     " had already ended the transfer of this offer (said by the signalling server) \xe2\x80\x94 " +
                     (end.receiver ? "check the destination folder: what arrived is there"
                                   : "nothing is left to send"),
                 error.code);
  if (agent::is_reconnect_fingerprint_change(error))
    return core::error_as(agent::ErrorCode::FingerprintChanged,
                          error.text + "\n@" + peer +
                              " was started again, so it has a new identity; for safety this run takes no other "
                              "peer \xe2\x80\x94 " +
                              next,
                          core::Retry::Never);
  return error;
}

void sender_heard(std::vector<AsideOffer>& aside, std::string_view sender, rt::TimePoint now) {
  for (auto& a : aside)
    if (a.offer.from == sender) a.due = std::min(a.due, now);
}

std::optional<AsideOffer> take_due(std::vector<AsideOffer>& aside, rt::TimePoint now) {
  auto due = std::find_if(aside.begin(), aside.end(), [&](const AsideOffer& a) { return a.due <= now; });
  if (due == aside.end()) return std::nullopt;
  AsideOffer taken = std::move(*due);
  aside.erase(due);
  return taken;
}

void drop_aside(std::vector<AsideOffer>& aside, std::string_view id) {
  std::erase_if(aside, [&](const AsideOffer& a) { return a.offer.id == id; });
}

rt::TimePoint next_due(const std::vector<AsideOffer>& aside) {
  rt::TimePoint t = rt::TimePoint::max();
  for (const auto& a : aside) t = std::min(t, a.due);
  return t;
}

// ---------------------------------------------------------------- tag send

Result<ztag::OfferFile> offer_entry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return core::fail_local(escape_for_terminal(path) + ": " + system_error_text(errno));
  auto name = last_component(path);
  if (!name || !core::valid_utf8(*name))
    return core::fail_usage("cannot offer '" + escape_for_terminal(path) + "': it has no file name");
  const std::uint64_t size = S_ISDIR(st.st_mode) ? dir_tree_size(path) : static_cast<std::uint64_t>(st.st_size);
  return ztag::OfferFile{std::move(*name), size};
}

SendWaitState wait_state_from_list(const ztag::OfferLists& lists, const std::string& id, const std::string& tag) {
  const std::string who = escape_for_terminal(tag);
  for (const auto& o : lists.outgoing) {
    if (o.id != id) continue;
    if (o.state == "expired") return OfferEnded{"the offer expired before @" + who + " answered"};
    if (o.state == "declined") return OfferEnded{"@" + who + " declined the offer"};
    if (o.state == "canceled") return OfferEnded{"the offer was canceled"};
    if (o.state == "accepted" && o.room && !o.room->empty()) return OfferAccepted{*o.room};
    return StillPending{};
  }
  return OfferEnded{"the offer is gone (expired, or canceled elsewhere)"};
}

std::optional<SendWaitState> wait_state_from_event(const signal::TagEvent& event, const std::string& id,
                                                   const std::string& tag) {
  if (event.id != id) return std::nullopt;
  if (event.kind == "offerAccepted" && !event.room.empty()) return OfferAccepted{event.room};
  if (event.kind == "offerDeclined") return OfferEnded{"@" + escape_for_terminal(tag) + " declined the offer"};
  if (event.kind == "offerCanceled") return OfferEnded{"the offer was canceled"};
  return std::nullopt;
}

// ---------------------------------------------------------------- operations

rt::Awaitable<Status> ensure_identity_loaded() {
  std::optional<Result<core::SecretKey32>> seed;
  try {
    seed.emplace(co_await rt::run_blocking([] { return core::load_or_create_identity_seed(); }));
  } catch (const std::exception& e) {
    co_return core::fail_local(std::string("identity key: ") + e.what());
  }
  if (!*seed) {
    // A locked profile holds the key in its sealed store: the keychain is
    // not what is missing then.
    if (seed->error().code == core::kIdentityLocked)
      co_return core::fail_local("identity key unavailable: " + seed->error().text);
    co_return core::fail_local("identity key unavailable: " + seed->error().text +
                   "\n  zorvatag needs your OS keychain (on a headless Linux box: install and unlock gnome-keyring). "
                   "Without it the peer sees a transfer with no identity at all.");
  }
  core::set_identity_seed(**seed);
  co_return Status{};
}

rt::Awaitable<Result<TagTransferRun>> prepare_tag_transfer(ztag::TagClient client, ConnArgs conn) {
  auto identity = co_await prepare_transfer_identity();
  if (!identity) co_return unexpected(std::move(identity).error());
  co_return TagTransferRun{std::move(client), std::move(conn), std::move(*identity)};
}

rt::Awaitable<Result<std::vector<std::string>>> receive_tag_offer(const TagTransferRun& run, std::string room,
                                                                  std::string sender, std::string offer_id,
                                                                  std::string out_dir, SenderWatch watch) {
  co_await publish_signal_token();
  set_tag_context(room, TagContext{sender, offer_id});
  auto progress = std::make_shared<agent::TransferProgress>();
  auto meter = start_progress_meter(co_await boost::asio::this_coro::executor, "Receiving from @" + sender, progress,
                                    false);
  agent::ReceiveJob job;
  fill_transfer_job(job, run.conn, room, run.identity, progress);
  job.out_dir = out_dir;
  job.on_file_saved = tell_saved_as;
  job.arrival_wait = watch.arrival_wait;
  job.return_wait = watch.return_wait;
  job.on_catalog = std::move(watch.on_catalog);
  job.live_link = std::move(watch.live_link);
  if (watch.came) job.opts.on_peer_joined = [came = watch.came] { came->store(true); };
  job.announce = [came = watch.came, quiet = watch.quiet, on_lost = watch.on_lost, on_linked = watch.on_linked,
                  linked = false, told = job.announce](const agent::ConnectionEvent& event) mutable {
    const bool up = std::holds_alternative<agent::Connected>(event);
    if (up) linked = true;
    const bool lost = std::holds_alternative<agent::Retrying>(event) && std::exchange(linked, false);
    if (!quiet || !came || came->load()) told(event);
    if (up && on_linked) on_linked();
    if (lost && on_lost) on_lost();
  };
  const std::uint64_t room_wait = run.conn.wait.value_or(kTagRoomWaitSecs);
  std::chrono::seconds waited(room_wait);
  if (watch.return_wait)
    waited = std::min(waited, std::chrono::duration_cast<std::chrono::seconds>(*watch.return_wait));
  auto received = co_await agent::receive_with_reconnect(std::move(job));
  meter.reset();
  const auto to_complete = take_tag_offer_id(room, received.has_value());
  set_tag_context(room, std::nullopt);
  if (auto alarm = take_identity_alarm(room)) co_return identity_alarm(std::move(*alarm));
  if (!received) co_return unexpected(tag_run_error(std::move(received).error(), TagRunEnd{true, sender, waited}));
  if (to_complete) co_await close_finished_offer(run.client, *to_complete);
  const auto notices = progress->take_notices();
  for (const auto& n : notices) print_err("note: " + n + "\n", true);
  const std::int64_t bytes = progress->done_bytes.load();
  json::Value done = tag_event_object("done");
  done["role"] = "recv";
  done["peer"] = sender;
  done["files"] = text_array(*received);
  done["bytes"] = bytes;
  done["notices"] = text_array(notices);
  emit_json_event(done);
  std::string summary = "received " + std::to_string(received->size()) + " file(s) from @" +
                        escape_for_terminal(sender) + " (" + done_size_text(bytes) + ") \xe2\x86\x92 " + out_dir + "\n";
  for (const auto& p : *received) summary += "  " + p + "\n";
  print_out(summary);
  co_return std::move(*received);
}

void print_incoming_offer(const ztag::IncomingOffer& offer) {
  emit_json_event(incoming_offer_event(offer));
  print_out(incoming_offer_text(offer, unix_now()));
}

rt::Awaitable<Expected<ztag::AcceptResult, AcceptFailure>> accept_checked_offer(const TagTransferRun& run,
                                                                               const ztag::IncomingOffer& offer) {
  // Before anything is accepted: a sender whose published key is not the
  // pinned one may be somebody else.
  auto pin = co_await rt::run_blocking([&] { return ztag::get_pin(offer.from); });
  if (pin && offer.from_key && pin->pubkey != *offer.from_key)
    co_return unexpected(
        AcceptFailure{identity_alarm_error(identity_alarm_text(escape_for_terminal(offer.from), true))});
  if (auto loaded = co_await ensure_identity_loaded(); !loaded)
    co_return unexpected(AcceptFailure{std::move(loaded).error()});
  auto accepted = co_await ztag::accept_incoming_offer(run.client, offer.id, false);
  if (!accepted)
    co_return unexpected(
        AcceptFailure{tag_failure(accepted.error()), accepted.error().kind == ztag::TagError::Kind::Conflict});
  co_return std::move(*accepted);
}

namespace {

void print_sender_offline(const ztag::IncomingOffer& offer) {
  std::string line = "@";
  line += escape_for_terminal(offer.from);
  line += " is offline \xe2\x80\x94 the transfer starts when they come back\n";
  print_err(line, true);
}

}  // namespace

rt::Awaitable<Result<std::vector<std::string>>> accept_and_receive_offer(const TagTransferRun& run,
                                                                         const ztag::IncomingOffer& offer,
                                                                         std::string out_dir) {
  auto accepted = co_await accept_checked_offer(run, offer);
  if (!accepted) co_return unexpected(std::move(accepted).error().error);
  const ztag::AcceptResult& result = *accepted;
  if (!result.sender_online) print_sender_offline(offer);
  co_return co_await receive_tag_offer(run, result.room, offer.from, offer.id, std::move(out_dir));
}

// ---------------------------------------------------------------- offers

rt::Awaitable<Status> run_offers_list(ztag::TagClient client) {
  auto lists = co_await ztag::list_offers(std::move(client));
  if (!lists) co_return unexpected(tag_failure(lists.error()));
  if (lists->incoming.empty() && lists->outgoing.empty()) print_out("(no pending offers)\n");
  for (const auto& o : lists->incoming) print_incoming_offer(o);
  for (const auto& o : lists->outgoing) {
    emit_json_event(outgoing_offer_event(o));
    print_out(outgoing_offer_row(o));
  }
  co_return Status{};
}

rt::Awaitable<Status> run_offers_accept(ztag::TagClient client, std::string signal_url, tag::offers::Accept cmd) {
  auto lists = co_await ztag::list_offers(client);
  if (!lists) co_return unexpected(tag_failure(lists.error()));
  const ztag::IncomingOffer* offer = find_incoming(*lists, cmd.id);
  if (!offer) co_return core::fail_usage(std::string(kNoSuchOffer));
  const std::string out = cmd.out ? *cmd.out : core::default_download_dir();
  auto run = co_await prepare_tag_transfer(std::move(client), tag_session_conn_args(cmd.conn_args, signal_url));
  if (!run) co_return unexpected(std::move(run).error());
  auto received = co_await accept_and_receive_offer(*run, *offer, out);
  if (!received) co_return unexpected(std::move(received).error());
  co_return Status{};
}

namespace {

rt::Awaitable<Status> close_offer(ztag::TagStatus done, std::string_view op, const std::string& id) {
  if (!done) co_return unexpected(tag_failure(done.error()));
  json::Value v = tag_event_object("offerOp");
  v["op"] = std::string(op);
  v["id"] = id;
  emit_json_event(v);
  print_out(std::string(op == "decline" ? "declined " : "canceled ") + escape_for_terminal(id) + "\n");
  co_return Status{};
}

}  // namespace

rt::Awaitable<Status> run_offers_decline(ztag::TagClient client, std::string id) {
  auto done = co_await ztag::decline_incoming_offer(std::move(client), id);
  co_return co_await close_offer(std::move(done), "decline", id);
}

rt::Awaitable<Status> run_offers_cancel(ztag::TagClient client, std::string id) {
  auto done = co_await ztag::cancel_outgoing_offer(std::move(client), id);
  co_return co_await close_offer(std::move(done), "cancel", id);
}

// ---------------------------------------------------------------- tag send

namespace {

// Waits for the recipient's answer: the list is polled at once, then after
// every live event and at least every `live_poll`; without a live inbox (or
// once it has ended: `sub` is then reset) every `poll`.
rt::Awaitable<SendWaitState> wait_for_answer(const ztag::TagClient& client, std::optional<signal::TagSubscription>& sub,
                                             const std::string& id, const std::string& tag,
                                             const TagSendTiming& timing) {
  for (;;) {
    auto lists = co_await ztag::list_offers(client);
    if (!lists) co_return OfferEnded{tag_error_text(lists.error())};
    SendWaitState state = wait_state_from_list(*lists, id, tag);
    if (!std::holds_alternative<StillPending>(state)) co_return state;
    if (!sub) {
      co_await rt::sleep_for(timing.poll);
      continue;
    }
    auto next = co_await signal::tag_next_until(*sub, rt::SteadyClock::now() + timing.live_poll);
    if (next.status == rt::RecvStatus::Closed) {
      sub.reset();
      continue;
    }
    if (next.ok())
      if (auto settled = wait_state_from_event(*next.value, id, tag)) co_return std::move(*settled);
  }
}

// How a send whose files the recipient takes through another offer ends:
// that offer brought them (this one is done with on the server), this one
// is accepted again (the other did not bring them: its room), or it ended
// otherwise.
struct BroughtByOther {};
using TakenOverEnd = std::variant<BroughtByOther, OfferAccepted, OfferEnded>;

// Waits for the end of the offer `id` whose files the recipient takes
// through another offer: the list is read at once, then every `poll`, for
// up to `wait_secs` (0: without a bound), and a live acceptance of it ends
// the wait at once. The recipient closes this offer once the other brought
// the files: it is then no longer listed.
rt::Awaitable<TakenOverEnd> wait_for_other_offer(const ztag::TagClient& client,
                                                 std::optional<signal::TagSubscription>& sub, const std::string& id,
                                                 const std::string& tag, const TagSendTiming& timing,
                                                 std::uint64_t wait_secs) {
  const auto until =
      wait_secs == 0
          ? rt::TimePoint::max()
          : rt::SteadyClock::now() + std::chrono::seconds(std::min<std::uint64_t>(wait_secs, 10ull * 365 * 24 * 3600));
  const std::string who = escape_for_terminal(tag);
  for (;;) {
    auto lists = co_await ztag::list_offers(client);
    if (!lists) co_return OfferEnded{tag_error_text(lists.error())};
    const ztag::OutgoingOffer* mine = nullptr;
    for (const auto& o : lists->outgoing)
      if (o.id == id) mine = &o;
    if (!mine) co_return BroughtByOther{};
    if (mine->state == "canceled") co_return OfferEnded{"the offer was canceled"};
    if (mine->state == "expired") co_return OfferEnded{"the offer expired before @" + who + " took its files"};
    if (rt::SteadyClock::now() >= until)
      co_return OfferEnded{"@" + who +
                           " takes these files through another offer of the same files, which did not "
                           "end within " +
                           std::to_string(wait_secs) + " s \xe2\x80\x94 see `zorva tag offers`"};
    // No event tells of the close: the list is read every `poll`.
    const auto next_look = std::min(until, rt::SteadyClock::now() + timing.poll);
    if (!sub) {
      co_await rt::sleep_until(next_look);
      continue;
    }
    auto next = co_await signal::tag_next_until(*sub, next_look);
    if (next.status == rt::RecvStatus::Closed) {
      sub.reset();
      continue;
    }
    // Accepted again: the other offer did not bring the files.
    if (next.ok() && next.value->id == id && next.value->kind == "offerAccepted" && !next.value->room.empty())
      co_return OfferAccepted{next.value->room};
  }
}

}  // namespace

rt::Awaitable<Status> run_tag_send(ztag::TagClient client, std::string signal_url, tag::Send cmd,
                                   TagSendTiming timing) {
  auto typed = parse_tag_arg(cmd.to);
  if (!typed) co_return unexpected(std::move(typed).error());
  auto entries = co_await rt::run_blocking([&]() -> Result<std::vector<ztag::OfferFile>> {
    std::vector<ztag::OfferFile> list;
    for (const auto& p : cmd.file) list.push_back(ZORVA_TRY(offer_entry(p)));
    return list;
  });
  if (!entries) co_return unexpected(std::move(entries).error());
  std::uint64_t total = 0;
  for (const auto& e : *entries) total = saturating_add(total, e.s);

  auto resolved = co_await ztag::resolve_tag(client, *typed);
  if (!resolved) {
    if (resolved.error().kind == ztag::TagError::Kind::NotFound)
      co_return core::fail_usage("no @" + *typed + " to send to (unknown, hidden, or without an identity key)");
    co_return unexpected(tag_failure(resolved.error()));
  }
  const std::string tag = resolved->tag;
  const std::string who = escape_for_terminal(tag);
  auto pin = co_await rt::run_blocking([&] { return ztag::get_pin(tag); });
  if (pin && resolved->pubkey && pin->pubkey != *resolved->pubkey)
    co_return identity_alarm(identity_alarm_text(who, true));
  if (auto loaded = co_await ensure_identity_loaded(); !loaded) co_return loaded;
  auto prepared = co_await prepare_tag_transfer(client, tag_session_conn_args(cmd.conn_args, signal_url));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  const TagTransferRun& run = *prepared;

  // The live inbox opens before the offer exists: a recipient that accepts
  // at once (a listener taking offers of trusted contacts) must find this
  // sender online, and its acceptance must not fall between the two.
  std::optional<signal::TagSubscription> sub;
  if (auto s = co_await signal::tag_subscribe(run.conn.signal)) sub.emplace(std::move(*s));
  auto created = co_await ztag::create_offer(client, tag, *entries, total);
  if (!created) co_return unexpected(tag_failure(created.error()));
  const std::string id = created->offer_id;
  ztag::OutgoingOffer offered;
  offered.id = id;
  offered.to = tag;
  offered.total_bytes = total;
  offered.state = "pending";
  offered.expires_at = created->expires_at;
  emit_json_event(outgoing_offer_event(offered));
  const std::string shown_id = escape_for_terminal(id);
  print_err("offered " + std::to_string(entries->size()) + " file(s) (" + size_text(total) + ") to @" + who +
            " \xe2\x80\x94 waiting for them to accept\xe2\x80\xa6\n(offer " + shown_id +
            "; Ctrl-C stops waiting and leaves it pending \xe2\x80\x94 `zorva tag offers cancel " + shown_id +
            "` withdraws it)\n");

  if (!sub) print_err("note: no live inbox on this server \xe2\x80\x94 polling for the answer instead\n");
  // The inbox stays open to the end: this side's connection to the hub then
  // stands without a gap from before the offer until its transfer's own, so
  // that the recipient's acceptance, which asks the hub whether this sender
  // is connected, never falls between the two (this side may learn of the
  // acceptance from the list before the hub has answered it).
  SendWaitState answer = co_await wait_for_answer(client, sub, id, tag, timing);
  if (auto* ended = std::get_if<OfferEnded>(&answer)) {
    (void)co_await ztag::cancel_outgoing_offer(client, id);
    co_return core::fail_usage(std::move(ended->text));
  }
  std::string room = std::get<OfferAccepted>(answer).room;
  json::Value accepted = tag_event_object("offerAccepted");
  accepted["id"] = id;
  accepted["to"] = tag;
  emit_json_event(accepted);
  print_err("@" + who + " accepted \xe2\x80\x94 connecting\xe2\x80\xa6\n");

  auto progress = std::make_shared<agent::TransferProgress>();
  for (;;) {
    set_tag_context(room, TagContext{tag, id});
    auto meter = start_progress_meter(co_await boost::asio::this_coro::executor, "Sending to @" + tag, progress, true);
    agent::SendJob job;
    fill_transfer_job(job, run.conn, room, run.identity, progress);
    job.paths = cmd.file;
    choose_send_compression(job, run.conn);
    Status sent = co_await agent::run_transfer_with_reconnect(std::move(job));
    meter.reset();
    const auto to_complete = take_tag_offer_id(room, sent.has_value());
    set_tag_context(room, std::nullopt);
    if (auto alarm = take_identity_alarm(room)) co_return identity_alarm(std::move(*alarm));
    if (sent) {
      if (to_complete) co_await close_finished_offer(client, *to_complete);
      break;
    }
    if (sent.error().code != agent::kTakenOver)
      co_return unexpected(
          tag_run_error(std::move(sent).error(),
                        TagRunEnd{false, tag, std::chrono::seconds(run.conn.wait.value_or(kTagRoomWaitSecs))}));
    // The recipient takes the files through another offer of them: this
    // one is done with once that brought them, or accepted again should
    // it not have.
    print_err(taken_over_text(tag), true);
    TakenOverEnd end =
        co_await wait_for_other_offer(client, sub, id, tag, timing, run.conn.wait.value_or(kTagRoomWaitSecs));
    if (auto* ended = std::get_if<OfferEnded>(&end)) co_return core::fail_usage(std::move(ended->text));
    if (auto* again = std::get_if<OfferAccepted>(&end)) {
      room = again->room;
      print_err("@" + who + " accepted again \xe2\x80\x94 connecting\xe2\x80\xa6\n");
      continue;
    }
    json::Value done = tag_event_object("done");
    done["role"] = "send";
    done["peer"] = tag;
    done["paths"] = cmd.file.size();
    done["bytes"] = progress->done_bytes.load();
    done["notices"] = json::Value::array();
    done["through"] = "another offer";
    emit_json_event(done);
    print_out(sent_through_other_text(tag));
    co_return Status{};
  }
  const auto notices = progress->take_notices();
  for (const auto& n : notices) print_err("note: " + n + "\n", true);
  const std::int64_t bytes = progress->done_bytes.load();
  json::Value done = tag_event_object("done");
  done["role"] = "send";
  done["peer"] = tag;
  done["paths"] = cmd.file.size();
  done["bytes"] = bytes;
  done["notices"] = text_array(notices);
  emit_json_event(done);
  print_out("sent to @" + who + " (" + done_size_text(bytes) + ")\n");
  co_return Status{};
}

// ---------------------------------------------------------------- listen

namespace {

// How often the listener looks whether a task beside it raised an identity
// alarm, and whether an offer waiting aside fell due (its sender was heard
// from).
constexpr std::chrono::milliseconds kBesideLook{1000};
// How long a listener that ends waits for the tasks beside it to end.
constexpr std::chrono::milliseconds kBesideEnd{2000};
// How long the end of a try waits for the journals of the files being
// received to be written (a disk that does not answer holds it no longer),
// and for the try to end.
constexpr std::chrono::milliseconds kJournalsWritten{3000};
constexpr std::chrono::milliseconds kTryEnd{10000};

// The headless receiver's offers. Each is shown once; those of trusted
// contacts are accepted (with --auto-accept-contacts) and received. Every
// try of an offer runs beside the listener's task, in a task of its own on
// the listener's strand: the first try of a new offer (of the listing at
// start, then of the inbox), its later tries, and the offers that an
// earlier run accepted and did not complete (taken up at the start, the one
// whose transfer was moving first). So a sender that is away or went away
// holds neither the inbox nor another offer. A receive whose sender has not
// come into the offer's room within the sender wait, or did not come back
// within it after a link was lost, ends, and its offer waits aside: it is
// tried again after the retry period, or as soon as its sender is heard
// from, each time with the shorter retry wait, and given up when its later
// tries have passed without the sender. A new offer of the same sender
// whose catalog carries the same bytes as the catalog of an older try (the
// same paths, sizes and root hashes) ends that try as soon as its catalog
// is in, before it names any file, whether or not the older try's link is
// known to be lost: its partial files are the new offer's to go on from,
// and its sender is told through the link that the files go on through
// another offer. Offers whose bytes are not known to be the same are
// received each on its own (the second under a numbered name where the
// first holds the name), and only one offer that may carry the same files
// waits aside while another is tried. An offer accepted here is kept in the
// account's file until it is done with (received, withdrawn, no longer
// open, failed, given up, or made needless by a received offer of the same
// sender and bytes, which the server is told as well), so that a listener
// started again takes it up.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(TagTransferRun run, tag::Listen cmd, TagListenTiming timing, rt::Executor ex)
      : run_(std::move(run)), cmd_(std::move(cmd)), timing_(timing), ex_(std::move(ex)) {}

  // The kept offers taken up, the start's listing, then the inbox. Returns
  // only with an error: the listing's at the start, or an identity alarm.
  rt::Awaitable<Status> serve() {
    co_await take_up_kept();
    tasks_.push_back(rt::spawn_beside(ex_, schedule(shared_from_this())));
    auto snapshot = co_await ztag::list_offers(run_.client);
    if (!snapshot) co_return unexpected(tag_failure(snapshot.error()));
    for (const auto& offer : snapshot->incoming) co_await consider(offer);

    std::size_t counter = 0;
    for (;;) {
      if (alarm_) co_return unexpected(*alarm_);
      co_await publish_signal_token();
      auto sub = co_await signal::tag_subscribe(run_.conn.signal);
      if (!sub) {
        print_err("inbox: " + escape_for_terminal(sub.error().text) + "\n", true);
      } else {
        counter = 0;
        print_err("inbox connected\n");
        for (;;) {
          if (alarm_) co_return unexpected(*alarm_);
          auto next = co_await signal::tag_next_until(*sub, rt::SteadyClock::now() + kBesideLook);
          if (next.status == rt::RecvStatus::Closed) break;
          if (next.ok()) co_await on_event(*next.value);
        }
        print_err("inbox disconnected \xe2\x80\x94 reconnecting\xe2\x80\xa6\n");
      }
      const rt::TimePoint until = rt::SteadyClock::now() + listen_reconnect_delay(timing_, counter);
      while (!alarm_ && rt::SteadyClock::now() < until)
        co_await rt::sleep_until(std::min(until, rt::SteadyClock::now() + kBesideLook));
      counter = next_reconnect_counter(counter);
    }
  }

  // Ends every task beside the listener's own, waiting a moment for them
  // (each holds the listener until it has ended).
  rt::Awaitable<void> end_beside() {
    std::vector<rt::Task> tasks = std::move(tasks_);
    for (auto& [id, t] : trying_) tasks.push_back(std::move(t.task));
    for (auto& t : tasks) t.cancel();
    const rt::TimePoint until = rt::SteadyClock::now() + kBesideEnd;
    for (auto& t : tasks) (void)co_await t.join_until(until);
  }

 private:
  // The first acceptance, an offer tried again after it waited aside, and
  // one an earlier run accepted.
  enum class Try { First, Again, TakeUp };
  // How a try ended: the files received; the sender not there (it did not
  // come, or did not come back); the offer no longer open on the server;
  // the acceptance failed otherwise (the offer may still be open); the
  // receive failed otherwise.
  enum class Ended { Received, Absent, NotOpen, AcceptFailed, Failed };
  struct TryEnd {
    Ended how = Ended::Failed;
    bool came = false;  // Absent: the sender had come and went away
  };
  // An offer being tried, and how its try goes.
  struct Trying {
    ztag::IncomingOffer offer;
    Try attempt = Try::First;
    unsigned tries_left = 0;
    // Its sender has come into the offer's room.
    std::shared_ptr<std::atomic<bool>> came = std::make_shared<std::atomic<bool>>(false);
    // The links of its receive, to end from here.
    std::shared_ptr<agent::LiveLink> link = std::make_shared<agent::LiveLink>();
    // Tries started later have larger numbers.
    std::uint64_t order = 0;
    rt::Task task;
  };

  // An offer reported by the listing or the inbox: shown, and its first try
  // started beside. One tried now or waiting aside is shown already.
  rt::Awaitable<void> consider(const ztag::IncomingOffer& offer) {
    if (alarm_ || seen_.contains(offer.id) || trying_.contains(offer.id) || is_aside(offer.id)) co_return;
    print_incoming_offer(offer);
    if (!cmd_.auto_accept_contacts || !offer.is_contact) {
      seen_.insert(offer.id);
      print_out(std::string("     not accepted automatically") + (offer.is_contact ? "" : " (not a trusted contact)") +
                " \xe2\x80\x94 `zorva tag offers accept " + escape_for_terminal(offer.id) + "`\n");
      co_return;
    }
    beside(offer, Try::First, 0);
  }

  // The catalog of the try of `offer` whose sender flag is `came`: what it
  // tells of the offer's bytes is kept, and the tries of older offers of
  // its sender known to carry the same bytes end now, before `offer` names
  // any file, whether their links are known to be lost or not (a sender
  // killed over QUIC is heard of only when the link times out), so that
  // their partial files are free for `offer` to go on with instead of a
  // numbered copy beside them. A sender still there hears that the files go
  // on through another offer; each such offer waits aside as after any wait
  // that passed, and a received `offer` makes it needless.
  rt::Awaitable<void> catalog_of(const ztag::IncomingOffer& offer, const std::shared_ptr<std::atomic<bool>>& came,
                                 const signal::Catalog& catalog) {
    if (!still_tried(offer, came)) co_return;
    bytes_.insert_or_assign(offer.id, catalog.files);
    const std::uint64_t order = trying_.at(offer.id).order;
    std::vector<std::string> ids;
    for (const auto& [id, t] : trying_)
      if (t.order < order && supersedes(offer, t.offer) && known_same(offer.id, id)) ids.push_back(id);
    for (Trying& ended : co_await end_tries(ids, agent::LinkEnd::TakenOver)) {
      const bool dropped = dropped_.erase(ended.offer.id) > 0;
      print_err(replaced_text(ended.offer, offer), true);
      if (!dropped) co_await after_absence(std::move(ended.offer), ended.attempt, ended.tries_left, true);
    }
  }

  // Whether the catalogs seen of the offers `a` and `b` carry the same bytes.
  bool known_same(const std::string& a, const std::string& b) const {
    const auto x = bytes_.find(a), y = bytes_.find(b);
    return x != bytes_.end() && y != bytes_.end() && same_bytes(x->second, y->second);
  }

  // Whether `other` may carry the files of `offer`: the same sender, names
  // and sizes, and no catalogs seen that tell their bytes apart.
  bool may_be_same(const ztag::IncomingOffer& offer, const ztag::IncomingOffer& other) const {
    if (!supersedes(offer, other)) return false;
    const auto x = bytes_.find(offer.id), y = bytes_.find(other.id);
    return x == bytes_.end() || y == bytes_.end() || same_bytes(x->second, y->second);
  }

  // The ids of the offers tried now that may carry the files of `offer`
  // (and are not `offer`).
  std::vector<std::string> tries_of_same_files(const ztag::IncomingOffer& offer) const {
    std::vector<std::string> ids;
    for (const auto& [id, t] : trying_)
      if (may_be_same(offer, t.offer)) ids.push_back(id);
    return ids;
  }

  // Ends the tries of the offers `ids` (those tried now), each as its task
  // ends: what it received is written into its journals first (a try ended
  // from outside does not write them as it goes), its link is closed with
  // `why` (its sender hears why instead of dialling again), and each is
  // waited for until it has let go of its partial files. What they were.
  rt::Awaitable<std::vector<Trying>> end_tries(const std::vector<std::string>& ids,
                                               std::optional<agent::LinkEnd> why = std::nullopt) {
    std::vector<Trying> ended;
    for (const auto& id : ids)
      if (auto t = trying_.find(id); t != trying_.end()) {
        ended.push_back(std::move(t->second));
        trying_.erase(t);
      }
    if (ended.empty()) co_return ended;
    (void)co_await agent::write_open_journals_within(kJournalsWritten);
    for (auto& t : ended) {
      if (why) t.link->end(*why);
      t.task.cancel();
    }
    const rt::TimePoint until = rt::SteadyClock::now() + kTryEnd;
    for (auto& t : ended) (void)co_await t.task.join_until(until);
    co_return ended;
  }

  // The offers an earlier run accepted and did not complete, each taken up
  // beside the others, in the file's order (the one whose transfer was
  // moving first): the server accepts them again for their room (or says
  // that they are no longer open). Of several offers of a sender's same
  // files only the first is taken up now.
  rt::Awaitable<void> take_up_kept() {
    auto kept = co_await rt::run_blocking([] { return ztag::load_listen_offers(); });
    if (!kept) {
      print_err("note: the offers accepted in an earlier run cannot be read: " + escape_for_terminal(kept.error().text) +
                    "\n",
                true);
      co_return;
    }
    for (auto& offer : *kept) {
      kept_.insert_or_assign(offer.id, offer);
      seen_.insert(offer.id);
      print_incoming_offer(offer);
      json::Value v = tag_event_object("offerTakenUp");
      v["id"] = offer.id;
      v["from"] = offer.from;
      emit_json_event(v);
      print_out(taken_up_text());
    }
    // The others wait aside for its end.
    for (auto& offer : *kept) {
      const auto same = tries_of_same_files(offer);
      if (same.empty()) {
        beside(std::move(offer), Try::TakeUp, 0);
        continue;
      }
      print_err(replaced_text(offer, trying_.at(same.front()).offer), true);
      set_aside(std::move(offer), timing_.later_tries);
    }
  }

  rt::Awaitable<void> on_event(const signal::TagEvent& event) {
    emit_json_event(tag_event_json(event));
    if (!event.from.empty()) sender_heard(aside_, event.from, rt::SteadyClock::now());
    if (event.kind == "offerCanceled") {
      drop_aside(aside_, event.id);
      if (trying_.contains(event.id)) dropped_.insert(event.id);
      co_await forget(event.id);
      if (!trying_.contains(event.id)) bytes_.erase(event.id);
    }
    if (event.kind != "offer") {
      print_out(tag_event_line(event));
      co_return;
    }
    auto lists = co_await ztag::list_offers(run_.client);
    if (!lists) {
      print_err("could not read the offer list: " + tag_error_text(lists.error()) + "\n", true);
      co_return;
    }
    if (const auto* offer = find_incoming(*lists, event.id)) co_return co_await consider(*offer);
    if (!seen_.contains(event.id) && !is_aside(event.id) && !trying_.contains(event.id))
      print_out("offer " + escape_for_terminal(event.id) + " is no longer pending\n");
  }

  // Starts the tries of the offers waiting aside as they fall due.
  static rt::Awaitable<void> schedule(std::shared_ptr<Listener> self) {
    for (;;) {
      std::vector<AsideOffer> due;
      while (auto next = take_due(self->aside_, rt::SteadyClock::now())) due.push_back(std::move(*next));
      for (auto& a : due) {
        // Another offer of the same files is being tried: this one waits
        // for its end (a received one makes it needless), as two tries of
        // the same files would save them twice.
        if (!self->tries_of_same_files(a.offer).empty())
          self->set_aside(std::move(a.offer), a.tries_left);
        else
          self->beside(std::move(a.offer), Try::Again, a.tries_left);
      }
      co_await rt::sleep_until(std::min(next_due(self->aside_), rt::SteadyClock::now() + kBesideLook));
    }
  }

  // A try of `offer` in a task beside the listener's own, tried from now
  // on; an identity alarm it meets ends the listener.
  void beside(ztag::IncomingOffer offer, Try attempt, unsigned tries_left) {
    std::erase_if(tasks_, [](const rt::Task& t) { return t.done(); });
    const std::string id = offer.id;
    Trying& t = trying_[id];
    t = Trying{offer, attempt, tries_left};
    t.order = ++tries_started_;
    const auto came = t.came;
    rt::Task task = rt::spawn_beside(ex_, try_beside(shared_from_this(), std::move(offer), attempt, tries_left, came));
    if (auto at = trying_.find(id); at != trying_.end() && at->second.came == came)
      at->second.task = std::move(task);
    else
      tasks_.push_back(std::move(task));
  }

  static rt::Awaitable<void> try_beside(std::shared_ptr<Listener> self, ztag::IncomingOffer offer, Try attempt,
                                        unsigned tries_left, std::shared_ptr<std::atomic<bool>> came) {
    auto tried = co_await self->receive(std::move(offer), attempt, tries_left, std::move(came));
    if (!tried && !self->alarm_) self->alarm_ = std::move(tried).error();
  }

  // Whether `offer` is still tried by the try whose sender flag is `came`
  // (a try ended from outside is no longer).
  bool still_tried(const ztag::IncomingOffer& offer, const std::shared_ptr<std::atomic<bool>>& came) const {
    const auto t = trying_.find(offer.id);
    return t != trying_.end() && t->second.came == came;
  }

  bool is_aside(const std::string& id) const {
    return std::any_of(aside_.begin(), aside_.end(), [&](const AsideOffer& a) { return a.offer.id == id; });
  }

  static void print_failed(const ztag::IncomingOffer& offer, const Error& error) {
    print_err("transfer from @" + escape_for_terminal(offer.from) + " failed: " + error.text + "\n", true);
  }

  void set_aside(ztag::IncomingOffer offer, unsigned tries_left) {
    aside_.push_back(AsideOffer{std::move(offer), rt::SteadyClock::now() + timing_.retry_period, tries_left});
  }

  // The account's file of accepted offers, on the blocking pool; a file
  // that cannot be written costs only the take-up after a restart.
  rt::Awaitable<void> keep(const ztag::IncomingOffer& offer) {
    if (kept_.contains(offer.id)) co_return;
    auto done = co_await rt::run_blocking([&] { return ztag::keep_listen_offer(offer); });
    if (!done) {
      print_err("note: offer " + escape_for_terminal(offer.id) +
                    " is not kept for a listener started again: " + escape_for_terminal(done.error().text) + "\n",
                true);
      co_return;
    }
    kept_.insert_or_assign(offer.id, offer);
  }

  rt::Awaitable<void> forget(const std::string& id) {
    if (kept_.erase(id) == 0) co_return;
    auto done = co_await rt::run_blocking([&] { return ztag::drop_listen_offer(id); });
    if (!done)
      print_err("note: offer " + escape_for_terminal(id) +
                    " stays in the file of accepted offers: " + escape_for_terminal(done.error().text) + "\n",
                true);
  }

  // The offers of the sender of `done` known to carry its bytes, waiting
  // aside, kept or tried now (their tries end, and their senders hear that
  // the files went through another offer), are done with as well: the
  // server is told that they are (their senders end on it). An offer whose
  // bytes this side has not seen stays: its files may be others. Called
  // once `done` is no longer tried, before this task waits for anything:
  // the offers waiting aside for its end leave at once, before one of them
  // falls due and is accepted again, which would send its sender into a
  // room nobody comes to.
  rt::Awaitable<void> supersede(const ztag::IncomingOffer& done) {
    std::vector<ztag::IncomingOffer> needless;
    auto take = [&](const ztag::IncomingOffer& o) {
      if (!supersedes(done, o) || !known_same(done.id, o.id)) return;
      if (std::none_of(needless.begin(), needless.end(), [&](const ztag::IncomingOffer& n) { return n.id == o.id; }))
        needless.push_back(o);
    };
    for (const auto& a : aside_) take(a.offer);
    for (const auto& [id, o] : kept_) take(o);
    std::vector<std::string> tried;
    for (const auto& [id, t] : trying_) {
      take(t.offer);
      if (supersedes(done, t.offer) && known_same(done.id, id)) tried.push_back(id);
    }
    for (const auto& o : needless) drop_aside(aside_, o.id);
    for (const Trying& ended : co_await end_tries(tried, agent::LinkEnd::TakenOver)) dropped_.erase(ended.offer.id);
    for (const auto& o : needless) {
      co_await forget(o.id);
      co_await close_finished_offer(run_.client, o.id);
      bytes_.erase(o.id);
      print_err(superseded_text(o, done), true);
    }
    bytes_.erase(done.id);
  }

  // One try of `offer` and what follows from its end: the offer done with,
  // or set aside (again), or given up after its last later try (`tries_left`
  // of a try Again).
  rt::Awaitable<Status> receive(ztag::IncomingOffer offer, Try attempt, unsigned tries_left,
                                std::shared_ptr<std::atomic<bool>> came) {
    auto tried = co_await try_offer(offer, attempt, came);
    // Ended from outside: what follows was done there.
    if (!still_tried(offer, came)) co_return Status{};
    // This task's own handle is kept with the others' (dropping it would
    // end the task).
    if (auto t = trying_.find(offer.id); t != trying_.end()) {
      tasks_.push_back(std::move(t->second.task));
      trying_.erase(t);
    }
    // Withdrawn, or made needless, while it was tried.
    const bool dropped = dropped_.erase(offer.id) > 0;
    if (!tried) co_return unexpected(std::move(tried).error());
    const bool again = attempt == Try::Again;
    switch (tried->how) {
      case Ended::Received:
        seen_.insert(offer.id);
        co_await supersede(offer);
        co_await forget(offer.id);
        break;
      case Ended::NotOpen:
      case Ended::Failed:
        co_await forget(offer.id);
        bytes_.erase(offer.id);
        break;
      case Ended::AcceptFailed:
        // An offer accepted before stays accepted for all this side knows:
        // it is tried again (a new one is shown again when next reported).
        if (attempt != Try::First && !dropped) co_await after_absence(std::move(offer), attempt, tries_left, false);
        break;
      case Ended::Absent:
        if (dropped) break;
        if (!again || tried->came) {
          // Said now, unless this was its last try.
          const bool last = again ? tries_left <= 1 : timing_.later_tries == 0;
          if (!last)
            print_err(tried->came ? sender_not_back_text(offer, timing_.sender_wait)
                                  : sender_gone_text(offer, timing_.sender_wait),
                      true);
        }
        co_await after_absence(std::move(offer), attempt, tries_left, true);
        break;
    }
    co_return Status{};
  }

  // Sets the offer aside for its next try, or gives it up after its last.
  rt::Awaitable<void> after_absence(ztag::IncomingOffer offer, Try attempt, unsigned tries_left, bool tell) {
    const unsigned left = attempt == Try::Again ? (tries_left > 0 ? tries_left - 1 : 0) : timing_.later_tries;
    if (left > 0) {
      set_aside(std::move(offer), left);
      co_return;
    }
    // Its record goes before the line that says so.
    co_await forget(offer.id);
    bytes_.erase(offer.id);
    if (tell) print_err(given_up_text(offer, timing_.later_tries), true);
  }

  // The acceptance (again, for one tried again or taken up: the server
  // keeps its room and tells the sender once more) and the receive, with
  // the lines about the sender the hub knows of.
  rt::Awaitable<Expected<TryEnd, Error>> try_offer(const ztag::IncomingOffer& offer, Try attempt,
                                                   const std::shared_ptr<std::atomic<bool>>& came) {
    const bool again = attempt == Try::Again;
    auto accepted = co_await accept_checked_offer(run_, offer);
    if (!accepted) {
      AcceptFailure& failed = accepted.error();
      if (is_identity_alarm(failed.error)) co_return unexpected(std::move(failed.error));
      // The server no longer has the offer open for this side.
      if (failed.conflict && attempt == Try::TakeUp) {
        print_err(not_taken_up_text(offer), true);
        co_return TryEnd{Ended::NotOpen};
      }
      print_failed(offer, failed.error);
      co_return TryEnd{failed.conflict ? Ended::NotOpen : Ended::AcceptFailed};
    }
    co_await keep(offer);
    const ztag::AcceptResult& result = *accepted;
    const auto wait = again ? timing_.retry_wait : timing_.sender_wait;
    if (!again) {
      // What the hub knows of the sender: a first try of an online
      // sender's offer goes on without a word (they wait for the answer);
      // an offer taken up may be waited for in vain, and says so.
      if (!result.sender_online) print_err(sender_offline_text(offer), true);
      if (!result.sender_online || attempt == Try::TakeUp) print_err(sender_wait_text(offer, wait), true);
    }
    // The offer whose link is up is the one to take up first after a
    // restart; the file is changed on the blocking pool (the announcement
    // must not wait).
    auto linked = [id = offer.id] { rt::job_pool().post([id] { (void)ztag::put_listen_offer_first(id); }); };
    SenderWatch watch{came, wait, again, timing_.sender_wait,
                      [&offer, back = timing_.sender_wait] { print_err(sender_back_wait_text(offer, back), true); },
                      std::move(linked)};
    watch.on_catalog = [this, &offer, came](const signal::Catalog& catalog) {
      return catalog_of(offer, came, catalog);
    };
    if (auto t = trying_.find(offer.id); t != trying_.end() && t->second.came == came) watch.live_link = t->second.link;
    auto received = co_await receive_tag_offer(run_, result.room, offer.from, offer.id, cmd_.out, watch);
    if (!still_tried(offer, came)) co_return TryEnd{Ended::Absent, true};
    if (received) co_return TryEnd{Ended::Received};
    if (is_identity_alarm(received.error())) co_return unexpected(std::move(received).error());
    if (!came->load()) co_return TryEnd{Ended::Absent, false};
    // The sender came and went: what arrived stays for the next try.
    if (received.error().code == agent::kPeerDidNotComeBack) co_return TryEnd{Ended::Absent, true};
    print_failed(offer, received.error());
    co_return TryEnd{Ended::Failed};
  }

  const TagTransferRun run_;
  const tag::Listen cmd_;
  const TagListenTiming timing_;
  const rt::Executor ex_;
  std::unordered_set<std::string> seen_;
  std::vector<AsideOffer> aside_;
  // The offers in the account's file of accepted offers, by id.
  std::unordered_map<std::string, ztag::IncomingOffer> kept_;
  // The offers being tried now, by id.
  std::unordered_map<std::string, Trying> trying_;
  // Offers withdrawn or made needless while they were tried.
  std::unordered_set<std::string> dropped_;
  // The files of each offer as the catalog of its latest try told them.
  std::unordered_map<std::string, std::vector<signal::FileManifest>> bytes_;
  std::uint64_t tries_started_ = 0;
  // The tasks beside the listener's own.
  std::vector<rt::Task> tasks_;
  // An identity alarm met beside the listener's own task.
  std::optional<Error> alarm_;
};

}  // namespace

rt::Awaitable<Status> run_tag_listen(ztag::TagClient client, std::string signal_url, tag::Listen cmd,
                                     TagListenTiming timing) {
  ConnArgs conn = tag_session_conn_args(cmd.conn_args, signal_url);
  auto me = co_await ztag::get_tag_me(client);
  if (!me) co_return unexpected(tag_failure(me.error()));
  if (!me->tag || !me->claimed) co_return core::fail_usage(std::string(kNoTagClaimed));
  const std::string own = *me->tag;
  if (!me->enabled)
    print_err("warning: @" + escape_for_terminal(own) +
                  " is hidden \xe2\x80\x94 nobody can offer you files (`zorva tag enable`)\n",
              true);
  for (const auto& line : listen_setting_warnings()) print_err(line, true);
  std::error_code ec;
  std::filesystem::create_directories(cmd.out, ec);
  if (ec) co_return core::fail_local("--out " + cmd.out + ": " + ec.message());
  if (auto loaded = co_await ensure_identity_loaded(); !loaded) co_return loaded;
  auto prepared = co_await prepare_tag_transfer(std::move(client), std::move(conn));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  json::Value listening = tag_event_object("listening");
  listening["tag"] = own;
  listening["out"] = cmd.out;
  listening["autoAccept"] = cmd.auto_accept_contacts;
  emit_json_event(listening);
  print_err("listening as @" + escape_for_terminal(own) + " \xe2\x80\x94 saving into " + cmd.out +
            (cmd.auto_accept_contacts ? ", auto-accepting offers from trusted contacts" : "") + "\n");

  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(std::move(*prepared), std::move(cmd), timing, ex);
  Status ended = co_await listener->serve();
  co_await listener->end_beside();
  co_return ended;
}

}  // namespace zorva::cli
