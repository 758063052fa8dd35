#include "run/tag_transfer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/progress_meter.hpp>
#include <zorva/cli/sas_prompt.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/transfer_commands.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/tag/api.hpp>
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

TagListenTiming listen_timing_from_settings() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  TagListenTiming t;
  t.sender_wait = core::seconds_setting(kSenderWaitVariable, duration_cast<seconds>(t.sender_wait));
  t.retry_period = core::seconds_setting(kRetryVariable, duration_cast<seconds>(t.retry_period));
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

std::string sender_wait_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait) {
  return "waiting up to " + secs_text(wait) + " s for @" + escape_for_terminal(offer.from) + " to send " +
         offer_label(offer) + "\n";
}

std::string sender_gone_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait) {
  return "@" + escape_for_terminal(offer.from) + " did not come within " + secs_text(wait) + " s to send " +
         offer_label(offer) + " \xe2\x80\x94 going on; the offer is tried again when they are back\n";
}

std::string sender_away_text(const ztag::IncomingOffer& offer) {
  return "offer " + escape_for_terminal(offer.id) + " from @" + escape_for_terminal(offer.from) + " (" +
         offer_names_text(offer) + ") waits for its sender \xe2\x80\x94 the next offer goes first\n";
}

InboxStep inbox_step(bool known, bool auto_accept, bool is_contact, const std::optional<OfferInHand>& in_hand) {
  if (known) return InboxStep::Skip;
  if (!auto_accept || !is_contact) return InboxStep::List;
  if (!in_hand) return InboxStep::AcceptNow;
  return in_hand->yields && !in_hand->sender_came ? InboxStep::TakeOver : InboxStep::AcceptNext;
}

// ---------------------------------------------------------------- tag send

Result<ztag::OfferFile> offer_entry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(escape_for_terminal(path) + ": " + system_error_text(errno));
  auto name = last_component(path);
  if (!name || !core::valid_utf8(*name))
    return fail("cannot offer '" + escape_for_terminal(path) + "': it has no file name");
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
    co_return fail(std::string("identity key: ") + e.what());
  }
  if (!*seed) {
    // A locked profile holds the key in its sealed store: the keychain is
    // not what is missing then.
    if (seed->error().text.starts_with("profile is locked"))
      co_return fail("identity key unavailable: " + seed->error().text);
    co_return fail("identity key unavailable: " + seed->error().text +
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

namespace {

// The tag context of one transfer, also when the transfer is cancelled
// (the listener stops a wait for a sender that does not come).
struct TagContextScope {
  explicit TagContextScope(TagContext context) { set_tag_context(std::move(context)); }
  ~TagContextScope() {
    if (!ended) {
      set_tag_context(std::nullopt);
      (void)take_identity_alarm();
    }
  }
  TagContextScope(const TagContextScope&) = delete;
  TagContextScope& operator=(const TagContextScope&) = delete;
  bool ended = false;
};

}  // namespace

rt::Awaitable<Result<std::vector<std::string>>> receive_tag_offer(const TagTransferRun& run, std::string room,
                                                                  std::string sender, std::string offer_id,
                                                                  std::string out_dir, SenderWatch watch) {
  co_await publish_signal_token();
  TagContextScope context(TagContext{sender, offer_id});
  auto progress = std::make_shared<agent::TransferProgress>();
  auto meter = start_progress_meter(co_await boost::asio::this_coro::executor, "Receiving from @" + sender, progress,
                                    false);
  agent::ReceiveJob job;
  fill_transfer_job(job, run.conn, room, run.identity, progress);
  job.out_dir = out_dir;
  if (watch.came) {
    job.opts.on_peer_joined = [came = watch.came] { came->store(true); };
    if (watch.quiet)
      job.announce = [came = watch.came, told = job.announce](const agent::ConnectionEvent& event) {
        if (came->load()) told(event);
      };
  }
  auto received = co_await agent::receive_with_reconnect(std::move(job));
  meter.reset();
  const auto to_complete = take_tag_offer_id(received.has_value());
  set_tag_context(std::nullopt);
  context.ended = true;
  if (auto alarm = take_identity_alarm()) co_return fail(std::move(*alarm));
  if (!received) co_return unexpected(std::move(received).error());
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

rt::Awaitable<std::variant<OfferAcceptance, AcceptFailure>> accept_checked_offer(const TagTransferRun& run,
                                                                                const ztag::IncomingOffer& offer) {
  // Before anything is accepted: a sender whose published key is not the
  // pinned one may be somebody else.
  auto pin = co_await rt::run_blocking([&] { return ztag::get_pin(offer.from); });
  if (pin && offer.from_key && pin->pubkey != *offer.from_key)
    co_return AcceptFailure{Error(identity_alarm_text(escape_for_terminal(offer.from), true))};
  if (auto loaded = co_await ensure_identity_loaded(); !loaded) co_return AcceptFailure{std::move(loaded).error()};
  auto accepted = co_await ztag::accept_incoming_offer(run.client, offer.id, false);
  if (!accepted)
    co_return AcceptFailure{Error(tag_error_text(accepted.error())),
                            accepted.error().kind == ztag::TagError::Kind::Conflict};
  co_return OfferAcceptance{std::move(*accepted)};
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
  if (auto* failed = std::get_if<AcceptFailure>(&accepted)) co_return unexpected(std::move(failed->error));
  const ztag::AcceptResult& result = std::get<OfferAcceptance>(accepted).accepted;
  if (!result.sender_online) print_sender_offline(offer);
  co_return co_await receive_tag_offer(run, result.room, offer.from, offer.id, std::move(out_dir));
}

// ---------------------------------------------------------------- offers

rt::Awaitable<Status> run_offers_list(ztag::TagClient client) {
  auto lists = co_await ztag::list_offers(std::move(client));
  if (!lists) co_return fail(tag_error_text(lists.error()));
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
  if (!lists) co_return fail(tag_error_text(lists.error()));
  const ztag::IncomingOffer* offer = find_incoming(*lists, cmd.id);
  if (!offer) co_return fail(kNoSuchOffer);
  const std::string out = cmd.out ? *cmd.out : core::default_download_dir();
  auto run = co_await prepare_tag_transfer(std::move(client), tag_session_conn_args(cmd.conn_args, signal_url));
  if (!run) co_return unexpected(std::move(run).error());
  auto received = co_await accept_and_receive_offer(*run, *offer, out);
  if (!received) co_return unexpected(std::move(received).error());
  co_return Status{};
}

namespace {

rt::Awaitable<Status> close_offer(ztag::TagStatus done, std::string_view op, const std::string& id) {
  if (!done) co_return fail(tag_error_text(done.error()));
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
// once it has ended) every `poll`.
rt::Awaitable<SendWaitState> wait_for_answer(const ztag::TagClient& client, std::optional<signal::TagSubscription> sub,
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
      co_return fail("no @" + *typed + " to send to (unknown, hidden, or without an identity key)");
    co_return fail(tag_error_text(resolved.error()));
  }
  const std::string tag = resolved->tag;
  const std::string who = escape_for_terminal(tag);
  auto pin = co_await rt::run_blocking([&] { return ztag::get_pin(tag); });
  if (pin && resolved->pubkey && pin->pubkey != *resolved->pubkey) co_return fail(identity_alarm_text(who, true));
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
  if (!created) co_return fail(tag_error_text(created.error()));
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
  SendWaitState answer = co_await wait_for_answer(client, std::move(sub), id, tag, timing);
  if (auto* ended = std::get_if<OfferEnded>(&answer)) {
    (void)co_await ztag::cancel_outgoing_offer(client, id);
    co_return fail(std::move(ended->text));
  }
  const std::string room = std::get<OfferAccepted>(answer).room;
  json::Value accepted = tag_event_object("offerAccepted");
  accepted["id"] = id;
  accepted["to"] = tag;
  emit_json_event(accepted);
  print_err("@" + who + " accepted \xe2\x80\x94 connecting\xe2\x80\xa6\n");

  set_tag_context(TagContext{tag, id});
  auto progress = std::make_shared<agent::TransferProgress>();
  auto meter = start_progress_meter(co_await boost::asio::this_coro::executor, "Sending to @" + tag, progress, true);
  agent::SendJob job;
  fill_transfer_job(job, run.conn, room, run.identity, progress);
  job.paths = cmd.file;
  choose_send_compression(job, run.conn);
  Status sent = co_await agent::run_transfer_with_reconnect(std::move(job));
  meter.reset();
  const auto to_complete = take_tag_offer_id(sent.has_value());
  set_tag_context(std::nullopt);
  if (auto alarm = take_identity_alarm()) co_return fail(std::move(*alarm));
  if (!sent) co_return sent;
  if (to_complete) co_await close_finished_offer(client, *to_complete);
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

// The end of an automatic receive, told by its task.
struct ReceiveEnd {
  std::uint64_t serial = 0;
  Result<std::vector<std::string>> result;
};
// What reaches the listener: the live events (from the inbox task) and the
// ends of its receives.
using ListenInput = std::variant<signal::TagEvent, ReceiveEnd>;
using ListenInputs = rt::Channel<ListenInput>;

// The live inbox, kept open with back-off: every event goes to the listener.
rt::Awaitable<void> inbox_task(std::string signal_url, TagListenTiming timing, std::shared_ptr<ListenInputs> inputs) {
  std::size_t counter = 0;
  for (;;) {
    co_await publish_signal_token();
    auto sub = co_await signal::tag_subscribe(signal_url);
    if (!sub) {
      print_err("inbox: " + escape_for_terminal(sub.error().text) + "\n", true);
    } else {
      counter = 0;
      print_err("inbox connected\n");
      while (auto event = co_await signal::tag_next(*sub)) inputs->try_send(std::move(*event));
      print_err("inbox disconnected \xe2\x80\x94 reconnecting\xe2\x80\xa6\n");
    }
    co_await rt::sleep_for(listen_reconnect_delay(timing, counter));
    counter = next_reconnect_counter(counter);
  }
}

rt::Awaitable<void> receive_task(TagTransferRun run, std::string room, ztag::IncomingOffer offer, std::string out_dir,
                                 SenderWatch watch, std::uint64_t serial, std::shared_ptr<ListenInputs> inputs) {
  std::optional<Result<std::vector<std::string>>> result;
  try {
    result.emplace(co_await receive_tag_offer(run, std::move(room), offer.from, offer.id, std::move(out_dir),
                                              std::move(watch)));
  } catch (const std::exception& e) {
    // Cancelled (the listener has already let go of it), or a fault: the
    // listener hears of the end either way.
    result.emplace(fail(std::string("transfer failed: ") + e.what()));
  }
  inputs->try_send(ReceiveEnd{serial, std::move(*result)});
}

rt::Awaitable<rt::Recv<ListenInput>> next_input(ListenInputs& inputs, rt::TimePoint until) {
  if (until != rt::TimePoint::max()) co_return co_await inputs.recv_until(until);
  auto v = co_await inputs.recv();
  co_return rt::Recv<ListenInput>{v ? rt::RecvStatus::Ok : rt::RecvStatus::Closed, std::move(v)};
}

// The headless receiver. Offers of trusted contacts are accepted one after
// the other. A receive whose sender has not come into the offer's room
// within the sender wait is stopped, and its offer waits aside until it is
// tried again (after the retry period, or at once when its sender is heard
// from). While a sender that was offline at the acceptance (or that of an
// offer tried again) has not come, a new offer takes its place; once a
// sender has come, its transfer runs to its end before anything else.
class Listener {
 public:
  Listener(const TagTransferRun& run, const tag::Listen& cmd, TagListenTiming timing,
           std::shared_ptr<ListenInputs> inputs)
      : run_(run), cmd_(cmd), timing_(timing), inputs_(std::move(inputs)) {}

  // Returns only with an identity alarm.
  rt::Awaitable<Status> run(std::vector<ztag::IncomingOffer> snapshot) {
    Status st = co_await serve(std::move(snapshot));
    if (current_) co_await drop_current();
    co_return st;
  }

 private:
  struct Current {
    ztag::IncomingOffer offer;
    std::uint64_t serial = 0;
    rt::Task task;
    std::shared_ptr<std::atomic<bool>> came;
    rt::TimePoint deadline;
    bool again = false;   // tried again after a wait that ran out
    bool yields = false;  // see OfferInHand
  };
  struct Aside {
    ztag::IncomingOffer offer;
    rt::TimePoint due;
  };

  bool came() const { return current_ && current_->came->load(); }

  bool known(const std::string& id) const {
    if (seen_.contains(id) || (current_ && current_->offer.id == id)) return true;
    return std::any_of(queue_.begin(), queue_.end(), [&](const ztag::IncomingOffer& o) { return o.id == id; }) ||
           std::any_of(aside_.begin(), aside_.end(), [&](const Aside& a) { return a.offer.id == id; });
  }

  rt::Awaitable<Status> serve(std::vector<ztag::IncomingOffer> snapshot) {
    for (auto& offer : snapshot)
      if (auto st = co_await consider(std::move(offer)); !st) co_return st;
    for (;;) {
      if (auto st = co_await start_next(); !st) co_return st;
      auto input = co_await next_input(*inputs_, wake_time());
      if (input.status == rt::RecvStatus::Closed) co_return Status{};
      if (input.status == rt::RecvStatus::Timeout) {
        if (current_ && !came() && rt::SteadyClock::now() >= current_->deadline) {
          if (!current_->again) print_err(sender_gone_text(current_->offer, timing_.sender_wait), true);
          co_await set_aside_current();
        }
        continue;
      }
      if (auto* end = std::get_if<ReceiveEnd>(&*input.value)) {
        if (auto st = co_await finish(std::move(*end)); !st) co_return st;
        continue;
      }
      auto& event = std::get<signal::TagEvent>(*input.value);
      // A transfer under way runs to its end first.
      if (came()) {
        deferred_.push_back(std::move(event));
        continue;
      }
      if (auto st = co_await on_event(std::move(event)); !st) co_return st;
    }
  }

  // The next moment something falls due without an input: the end of the
  // wait for the sender in hand or, with nothing in hand, the first offer
  // due to be tried again.
  rt::TimePoint wake_time() const {
    if (current_) return came() ? rt::TimePoint::max() : current_->deadline;
    rt::TimePoint t = rt::TimePoint::max();
    for (const auto& a : aside_) t = std::min(t, a.due);
    return t;
  }

  rt::Awaitable<Status> on_event(signal::TagEvent event) {
    emit_json_event(tag_event_json(event));
    // A sender heard from may be back: its offers waiting aside are due.
    if (!event.from.empty())
      for (auto& a : aside_)
        if (a.offer.from == event.from) a.due = rt::SteadyClock::now();
    if (event.kind == "offerCanceled") co_await withdrawn(event.id);
    if (event.kind != "offer") {
      print_out(tag_event_line(event));
      co_return Status{};
    }
    auto lists = co_await ztag::list_offers(run_.client);
    if (!lists) {
      print_err("could not read the offer list: " + tag_error_text(lists.error()) + "\n", true);
      co_return Status{};
    }
    if (const auto* offer = find_incoming(*lists, event.id)) co_return co_await consider(*offer);
    if (!known(event.id)) print_out("offer " + escape_for_terminal(event.id) + " is no longer pending\n");
    co_return Status{};
  }

  // The sender withdrew an offer: it is no longer waited for (a transfer
  // under way is left to end by itself).
  rt::Awaitable<void> withdrawn(const std::string& id) {
    std::erase_if(aside_, [&](const Aside& a) { return a.offer.id == id; });
    std::erase_if(queue_, [&](const ztag::IncomingOffer& o) { return o.id == id; });
    if (current_ && current_->offer.id == id && !came()) {
      co_await drop_current();
      seen_.insert(id);
    }
  }

  rt::Awaitable<Status> consider(ztag::IncomingOffer offer) {
    std::optional<OfferInHand> in_hand;
    if (current_) in_hand = OfferInHand{came(), current_->yields};
    const InboxStep step = inbox_step(known(offer.id), cmd_.auto_accept_contacts, offer.is_contact, in_hand);
    if (step == InboxStep::Skip) co_return Status{};
    print_incoming_offer(offer);
    switch (step) {
      case InboxStep::List:
        seen_.insert(offer.id);
        print_out(std::string("     not accepted automatically") +
                  (offer.is_contact ? "" : " (not a trusted contact)") + " \xe2\x80\x94 `zorva tag offers accept " +
                  escape_for_terminal(offer.id) + "`\n");
        break;
      case InboxStep::TakeOver:
        if (!current_->again) print_err(sender_away_text(current_->offer), true);
        co_await set_aside_current();
        queue_.push_front(std::move(offer));
        break;
      default:
        queue_.push_back(std::move(offer));
    }
    co_return Status{};
  }

  // The events that waited for a transfer; then, with nothing in hand, the
  // next new offer, else the first one due to be tried again.
  rt::Awaitable<Status> start_next() {
    for (;;) {
      while (!deferred_.empty() && !came()) {
        signal::TagEvent event = std::move(deferred_.front());
        deferred_.pop_front();
        if (auto st = co_await on_event(std::move(event)); !st) co_return st;
      }
      if (current_) co_return Status{};
      std::optional<ztag::IncomingOffer> next;
      bool again = false;
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else {
        const auto now = rt::SteadyClock::now();
        auto due = std::find_if(aside_.begin(), aside_.end(), [&](const Aside& a) { return a.due <= now; });
        if (due == aside_.end()) co_return Status{};
        next = std::move(due->offer);
        aside_.erase(due);
        again = true;
      }
      if (auto st = co_await start(std::move(*next), again); !st) co_return st;
    }
  }

  // Accepts the offer (again, for one tried again: the server keeps its
  // room and tells the sender once more) and starts its receive.
  rt::Awaitable<Status> start(ztag::IncomingOffer offer, bool again) {
    auto accepted = co_await accept_checked_offer(run_, offer);
    if (auto* failed = std::get_if<AcceptFailure>(&accepted)) {
      if (is_identity_alarm(failed->error.text)) co_return unexpected(std::move(failed->error));
      print_err("transfer from @" + escape_for_terminal(offer.from) + " failed: " + failed->error.text + "\n", true);
      // An offer tried again is still accepted for all this side knows
      // unless the server says it is no longer open.
      if (again && !failed->conflict) set_aside(std::move(offer));
      co_return Status{};
    }
    const ztag::AcceptResult& result = std::get<OfferAcceptance>(accepted).accepted;
    if (!again && !result.sender_online) {
      print_sender_offline(offer);
      print_err(sender_wait_text(offer, timing_.sender_wait), true);
    }
    Current c;
    c.offer = offer;
    c.serial = ++serial_;
    c.came = std::make_shared<std::atomic<bool>>(false);
    c.deadline = rt::SteadyClock::now() + timing_.sender_wait;
    c.again = again;
    c.yields = again || !result.sender_online;
    c.task = co_await rt::spawn_here(
        receive_task(run_, result.room, std::move(offer), cmd_.out, SenderWatch{c.came, again}, c.serial, inputs_));
    current_ = std::move(c);
    co_return Status{};
  }

  rt::Awaitable<Status> finish(ReceiveEnd end) {
    if (!current_ || end.serial != current_->serial) co_return Status{};
    Current c = std::move(*current_);
    current_.reset();
    co_await c.task.join();
    if (end.result) {
      seen_.insert(c.offer.id);
      co_return Status{};
    }
    if (is_identity_alarm(end.result.error().text)) co_return unexpected(std::move(end.result).error());
    if (!c.came->load()) {
      // The receive gave up on a sender that never came before the wait did.
      if (!c.again) print_err(sender_gone_text(c.offer, timing_.sender_wait), true);
      set_aside(std::move(c.offer));
      co_return Status{};
    }
    print_err("transfer from @" + escape_for_terminal(c.offer.from) + " failed: " + end.result.error().text + "\n",
              true);
    co_return Status{};
  }

  void set_aside(ztag::IncomingOffer offer) {
    aside_.push_back(Aside{std::move(offer), rt::SteadyClock::now() + timing_.retry_period});
  }

  // Stops the receive in hand, whose sender has not come; its offer waits aside.
  rt::Awaitable<void> set_aside_current() {
    ztag::IncomingOffer offer = current_->offer;
    co_await drop_current();
    set_aside(std::move(offer));
  }

  rt::Awaitable<void> drop_current() {
    Current c = std::move(*current_);
    current_.reset();
    c.task.cancel();
    co_await c.task.join();
  }

  const TagTransferRun& run_;
  const tag::Listen& cmd_;
  TagListenTiming timing_;
  std::shared_ptr<ListenInputs> inputs_;
  std::unordered_set<std::string> seen_;
  std::optional<Current> current_;
  std::deque<ztag::IncomingOffer> queue_;
  std::vector<Aside> aside_;
  std::deque<signal::TagEvent> deferred_;
  std::uint64_t serial_ = 0;
};

}  // namespace

rt::Awaitable<Status> run_tag_listen(ztag::TagClient client, std::string signal_url, tag::Listen cmd,
                                     TagListenTiming timing) {
  ConnArgs conn = tag_session_conn_args(cmd.conn_args, signal_url);
  auto me = co_await ztag::get_tag_me(client);
  if (!me) co_return fail(tag_error_text(me.error()));
  if (!me->tag || !me->claimed) co_return fail(kNoTagClaimed);
  const std::string own = *me->tag;
  if (!me->enabled)
    print_err("warning: @" + escape_for_terminal(own) +
                  " is hidden \xe2\x80\x94 nobody can offer you files (`zorva tag enable`)\n",
              true);
  std::error_code ec;
  std::filesystem::create_directories(cmd.out, ec);
  if (ec) co_return fail("--out " + cmd.out + ": " + ec.message());
  if (auto loaded = co_await ensure_identity_loaded(); !loaded) co_return loaded;
  auto prepared = co_await prepare_tag_transfer(std::move(client), std::move(conn));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  const TagTransferRun& run = *prepared;
  json::Value listening = tag_event_object("listening");
  listening["tag"] = own;
  listening["out"] = cmd.out;
  listening["autoAccept"] = cmd.auto_accept_contacts;
  emit_json_event(listening);
  print_err("listening as @" + escape_for_terminal(own) + " \xe2\x80\x94 saving into " + cmd.out +
            (cmd.auto_accept_contacts ? ", auto-accepting offers from trusted contacts" : "") + "\n");

  auto snapshot = co_await ztag::list_offers(run.client);
  if (!snapshot) co_return fail(tag_error_text(snapshot.error()));
  auto inputs = std::make_shared<ListenInputs>();
  rt::Task inbox = co_await rt::spawn_here(inbox_task(run.conn.signal, timing, inputs));
  Listener listener(run, cmd, timing, inputs);
  Status ended = co_await listener.run(std::move(snapshot->incoming));
  inbox.cancel();
  co_await inbox.join();
  co_return ended;
}

}  // namespace zorva::cli
