/*
 * Applies one frame's input (time, focus, keys, dropped paths, window rectangles) to the GuiApp
 * record and answers questions about it for drawing. Shortcuts, the start page and clicked cards
 * all navigate through set_transfer_mode or open_view, which both begin with close_views, so
 * opening a view or switching pages leaves no earlier view open. Cards enter through notify and
 * leave through click_card or expire_cards; their age is counted from app.env.now, so the frame's
 * environment must be filled in first. Values behind a mutex (progress, session_shared,
 * hardware_result, firewall) are locked just long enough to read or take them.
 */
#include "main/app_logic.hpp"

#include "contacts_tab/chat_model.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "session/add_files.hpp"

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/core/transfer_code.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

namespace zorva::gui {
namespace {

constexpr std::size_t kMaxCards = 4;
constexpr auto kCardLife = std::chrono::seconds(8);
constexpr float kStatusLife = 1.8f;
// The fade is the last part of kStatusLife, not time added after it: 1.8 s in all, the final 0.4 s
// of it fading.
constexpr float kStatusFade = 0.4f;
constexpr std::size_t kMaxNotices = 50;

// Also ends the launch view, so any page switch or opened view counts as having left it.
void close_views(GuiApp& app) {
  app.show_settings = app.show_activity = app.show_start = app.show_speedtest = app.show_contacts = false;
  app.at_launch_view = false;
}


}  // namespace

// The e-mail is added only when it says more than the name: a missing or empty one, or one equal
// to the username, leaves the username alone.
std::string account_display(const std::string& username, const std::optional<std::string>& email) {
  if (email && !email->empty() && *email != username) return username + " <" + *email + ">";
  return username;
}

std::string fresh_code(bool words) { return words ? core::gen_word_code() : core::gen_code(); }

bool transfer_running(const Shared<TransferState>& progress) {
  std::lock_guard lk(progress->mutex);
  const auto phase = static_cast<std::uint8_t>(progress->value.phase);
  // One unsigned comparison tests for phases 1 and 2: phase 0 minus 1 wraps to 255 in the uint8_t
  // cast and fails, phase 3 gives 2 and fails too. Renumbering Phase would change what counts as
  // running.
  return static_cast<std::uint8_t>(phase - 1) < 2;
}

void set_transfer_mode(GuiApp& app, Page page) {
  close_views(app);
  // Views are closed before this test, so choosing the page already shown still uncovers it, while
  // its code and pending item stay as they are.
  if (app.page == page) return;
  app.page = page;
  app.pending_item.reset();
  // A running transfer keeps its code across page changes; the code is touched only when phase and
  // page both allow it.
  if (transfer_running(app.progress)) return;
  if (page == Page::Receive) {
    // Receive starts blank because its code comes from the other side, whereas Send below makes
    // one only if none is there, so a code already present survives.
    app.code.clear();
  } else if (page == Page::Send && app.code.empty()) {
    app.code = fresh_code(app.prefs.gen_words);
  }
}

void open_view(GuiApp& app, View view) {
  close_views(app);
  switch (view) {
    case View::Settings: app.show_settings = true; break;
    case View::Activity: app.show_activity = true; break;
    case View::Start: app.show_start = true; break;
    case View::Speedtest: app.show_speedtest = true; break;
    case View::Contacts: app.show_contacts = true; break;
  }
}

bool any_view_open(const GuiApp& app) {
  return app.show_settings || app.show_activity || app.show_start || app.show_speedtest || app.show_contacts;
}

// The Start view has no title of its own: with only show_start set, the title is that of the page
// beneath it. view_name, by contrast, reports "start" first.
std::string_view page_title_key_name(const GuiApp& app) {
  if (app.show_settings) return "settings.title";
  if (app.show_activity) return "nav.activity";
  if (app.show_speedtest) return "speedtest.title";
  if (app.show_contacts) return "nav.contacts";
  switch (app.page) {
    case Page::Send: return "page.send_title";
    case Page::Receive: return "page.receive_title";
    case Page::Cloud: return "cloud.title";
    case Page::Connections: return "nav.connections";
    case Page::Requests: return "request.title";
  }
  // Reached only if page holds a value outside the enumerators; the switch has no default, so a
  // compiler can warn when a new page lacks a title.
  return "page.send_title";
}

std::string_view view_name(const GuiApp& app) {
  // Indexed by the numeric value of Page, so the order here must follow the enum. The clamp to 4
  // below keeps an out-of-range value inside the array, reading as "requests".
  static constexpr std::string_view kPages[] = {"send", "receive", "cloud", "storages", "requests"};
  if (app.show_start) return "start";
  if (app.show_settings) return "settings";
  if (app.show_activity) return "activity";
  if (app.show_speedtest) return "speedtest";
  if (app.show_contacts) return "contacts";
  return kPages[std::min<std::size_t>(static_cast<std::size_t>(app.page), 4)];
}

// Returns the translated title, not the key; page_title_key_name gives the key.
std::string page_title_key(const GuiApp& app) { return translate(page_title_key_name(app)); }

void apply_start_page(GuiApp& app, std::optional<std::string_view> value) {
  if (!value) return;
  std::string v(core::trim_unicode_whitespace(*value));
  for (auto& c : v) {
    // Only A to Z are folded, independent of the locale; other bytes, including those of UTF-8
    // sequences, pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "send") return set_transfer_mode(app, Page::Send);
  if (v == "receive") return set_transfer_mode(app, Page::Receive);
  if (v == "cloud") return set_transfer_mode(app, Page::Cloud);
  if (v == "s3" || v == "storages") return set_transfer_mode(app, Page::Connections);
  if (v == "request") return set_transfer_mode(app, Page::Requests);
  if (v == "activity") {
    open_view(app, View::Activity);
  } else if (v == "contacts") {
    open_view(app, View::Contacts);
  } else if (v == "settings") {
    open_view(app, View::Settings);
  } else if (v == "speedtest" || v == "speedtest-hardware") {
    open_view(app, View::Speedtest);
    if (v == "speedtest-hardware") app.show_hardware_tab = true;
  }
}

void apply_page_actions(GuiApp& app, std::vector<PageAction> actions) {
  for (auto& action : actions) {
    if (std::holds_alternative<PageOpenCloudFolder>(action)) {
      // The Cloud page shows the folder when it lists; its listing lives with
      // the page, which is not part of this build: only the switch applies.
      set_transfer_mode(app, Page::Cloud);
    }
    // PageRefreshAccount: the account fetch belongs to the account pages.
  }
}

void notify(GuiApp& app, LocalText title, LocalText body, CardAction action) {
  // Room is made before the new card is added: with four cards the first, which is the oldest,
  // goes, and the count never passes four through here.
  if (app.cards.size() >= kMaxCards) app.cards.erase(app.cards.begin());
  if (!app.env.focused) {
    if (app.platform.window) app.platform.window->request_attention();
    // The system notification needs plain text now, so it is built before title and body are moved
    // into the card below.
    if (app.platform.notifier) app.platform.notifier->show(title.shown(), body.shown());
  }
  app.cards.push_back(NotificationCard{std::move(title), std::move(body), std::move(action), app.env.now});
  if (app.platform.repainter) app.platform.repainter->request_repaint();
}

void expire_cards(GuiApp& app, SteadyTime now) {
  std::erase_if(app.cards, [&](const NotificationCard& c) {
    // The cast drops fractions: a card 7.9 s old counts as 7 and stays, one of 8.0 s goes.
    return std::chrono::duration_cast<std::chrono::seconds>(now - c.created) >= kCardLife;
  });
}

void click_card(GuiApp& app, std::size_t index) {
  if (index >= app.cards.size()) return;
  // Copied, not referenced: the erase below destroys the card, and chat points into this copy
  // afterwards. The card is removed first, so an action of a kind not handled here still dismisses
  // it.
  const CardAction action = app.cards[index].action;
  app.cards.erase(app.cards.begin() + static_cast<std::ptrdiff_t>(index));
  if (const auto* chat = std::get_if<CardOpenChat>(&action)) {
    open_view(app, View::Contacts);
    // The Contacts view opens even when contacts_tab is null; only the jump to the chat is skipped
    // then.
    if (app.contacts_tab) open_chat_of_card(*app.contacts_tab, chat->tag, app.platform.repainter);
  } else if (std::holds_alternative<CardReceivePage>(action)) {
    set_transfer_mode(app, Page::Receive);
  } else if (std::holds_alternative<CardActivity>(action)) {
    open_view(app, View::Activity);
  } else if (std::holds_alternative<CardRequestsPage>(action)) {
    set_transfer_mode(app, Page::Requests);
  }
}

void connection_notice(GuiApp& app) {
  std::uint64_t requests;
  {
    // The count is copied in its own scope so that the lock is released before notify calls into
    // the window and the notifier.
    std::lock_guard lk(app.session_shared->mutex);
    requests = app.session_shared->value.connection_requests;
  }
  if (requests > app.seen_connection_requests && !app.env.focused)
    notify(app, LocalText::of("notif.connection"), {}, CardActivity{});
  // Updated with or without focus, so requests that arrive while the window is focused raise no
  // card later. A jump from 3 to 6 while unfocused gives one card, not three.
  app.seen_connection_requests = requests;
}

std::optional<float> status_message_alpha(GuiApp& app, SteadyTime now) {
  if (!app.status_message) return std::nullopt;
  const float t = std::chrono::duration<float>(now - app.status_message->set_at).count();
  if (t > kStatusLife) {
    app.status_message.reset();
    return std::nullopt;
  }
  // At 1.0 s the quotient is 2 and is clamped to 1; at 1.6 s it is 0.5; at 1.8 s it reaches 0, and
  // the next later frame clears the message.
  return std::clamp((kStatusLife - t) / kStatusFade, 0.0f, 1.0f);
}

void set_status_message(GuiApp& app, LocalText text) {
  app.status_message = StatusMessage{std::move(text), app.env.now};
}

bool security_dialog_due(const GuiApp& app) { return !app.prefs.security_profile_choice && !app.profile_locked; }

std::vector<SecurityLevelChoice> security_level_options() {
  static constexpr std::string_view kKeys[3][2] = {{"security.simple", "security.simple_hint"},
                                                   {"security.standard", "security.standard_hint"},
                                                   {"security.paranoid", "security.paranoid_hint"}};
  std::vector<SecurityLevelChoice> out;
  // The row index doubles as the level that commit_security_level takes, so the rows of kKeys must
  // stay in the order of the levels.
  for (int i = 0; i < 3; ++i) out.push_back({translate(kKeys[i][0]), i, translate(kKeys[i][1])});
  return out;
}

void commit_security_level(GuiApp& app, std::uint8_t level) {
  // Clamped before anything is stored, so the preferences, the dialog's selection, the effective
  // level and the engine get the same value and the enum cast below stays within 0 to 2.
  level = std::min<std::uint8_t>(level, 2);
  app.prefs.security_profile_choice = level;
  app.pending_security_level = level;
  app.security_profile = level;
  agent::set_security_level(static_cast<agent::SecurityLevel>(level));
}

bool compute_modal_active(const GuiApp& app) {
  if (app.show_stop_dialog || app.show_reset_profile || app.show_diagnostics_clear ||
      app.show_cloud_account || app.show_firewall || app.show_connection || app.speedtest_window)
    return true;
  if (security_dialog_due(app)) return true;
  if (app.pending_item) return true;
  // Checked last, so the session lock is taken only when none of the plain flags has settled the
  // answer. A waiting entry in sas_queue counts as a modal dialog.
  std::lock_guard lk(app.session_shared->mutex);
  return !app.session_shared->value.sas_queue.empty();
}

void take_hardware_result(GuiApp& app) {
  HardwareResult taken;
  {
    std::lock_guard lk(app.hardware_result->mutex);
    // Swapping in an empty result means each one is handled once. An empty slot matches neither
    // branch below and leaves the last error and benchmark untouched.
    taken = std::exchange(app.hardware_result->value, HardwareResult{});
  }
  if (auto* err = std::get_if<std::string>(&taken)) {
    app.hardware_error = *err;
  } else if (auto* bench = std::get_if<HardwareBench>(&taken)) {
    app.hardware_error.reset();
    // Published before the move in the next line, which may leave the record empty.
    publish_hardware_bench(*bench);
    app.prefs.hw_bench = std::move(*bench);
  }
}

void publish_hardware_bench(const HardwareBench& bench) {
  // A record that cannot be parsed clears the ceilings instead of leaving those of an earlier
  // benchmark in force.
  if (auto report = agent::bench_report_from_json(bench.record)) agent::set_hw_ceilings(agent::hw_ceilings_of(*report));
  else agent::set_hw_ceilings(std::nullopt);
  // A record without the ChaCha20 figure leaves the rates as they were.
  if (!bench.crypto_chacha_bps) return;
  const double aes = bench.crypto_bps, chacha = *bench.crypto_chacha_bps;
  // Infinity passes the test for above zero, so finiteness is tested separately. The rates are
  // judged as a pair: a good AES figure beside a ChaCha20 figure of 0 publishes 0 for both.
  const bool good = std::isfinite(aes) && aes > 0 && std::isfinite(chacha) && chacha > 0;
  transport::set_cipher_speeds(good ? aes : 0, good ? chacha : 0);
}

void take_dropped_paths(GuiApp& app, std::vector<std::string> paths) {
  // Cloud takes drops only while no view covers it; otherwise the call falls through to the next
  // test, which ignores every page but Send.
  if (app.page == Page::Cloud && !paths.empty() && !any_view_open(app)) return take_cloud_drops(app, std::move(paths));
  if (app.page != Page::Send || paths.empty()) return;
  std::erase_if(paths, [](const std::string& p) { return p.empty(); });
  if (paths.empty()) return;
  // Walked into the send list at once, hashed in the background.
  spawn_add_files(app, std::move(paths));
  // The page is already Send here, so this call only closes the views: code and pending item are
  // kept.
  if (app.show_start) set_transfer_mode(app, Page::Send);
}

// Must agree with take_dropped_paths on where a drop is accepted: Send under any view, Cloud only
// uncovered, and there only when a target folder is known.
std::optional<std::string> drop_hint_text(const GuiApp& app) {
  if (app.page == Page::Send) return translate("host.drop_hint");
  if (app.page != Page::Cloud || any_view_open(app)) return std::nullopt;
  const auto folder = cloud_drop_folder(app);
  if (!folder) return std::nullopt;
  return t_fmt("cloud.drop_upload_hint", "Drop to upload into “{folder}”", {{"folder", drop_folder_name(*folder)}});
}

std::string drop_folder_name(std::string_view folder) {
  const auto slash = folder.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  // "docs/photos" gives "photos" and "docs" gives "docs"; "docs/" and the empty path leave nothing
  // after the last slash and get the root's name.
  return last.empty() ? t_or("cloud.root", "Cloud") : std::string(last);
}

void reset_stale_tag_code(GuiApp& app, bool running) {
  if (running || app.code.size() < 2 || !app.code.starts_with("t#")) return;
  app.code = app.page == Page::Send ? fresh_code(app.prefs.gen_words) : std::string();
}

void trim_notices(std::vector<LocalText>& notices) {
  // The guard is needed for the arithmetic as well: with fewer than 50 entries, end minus 50 would
  // lie before begin. With 53, the first three go.
  if (notices.size() > kMaxNotices)
    notices.erase(notices.begin(), notices.end() - static_cast<std::ptrdiff_t>(kMaxNotices));
}

void append_notices(GuiApp& app, std::vector<LocalText> more) {
  if (more.empty()) return;
  for (auto& n : more) app.notices.push_back(std::move(n));
  trim_notices(app.notices);
}

std::optional<FitCommands> fit_window(const FrameEnv& env) {
  // No value means the report is not usable yet and the fit should be tried again; a result with
  // both members empty means the window already fits.
  if (!env.monitor_size || !env.inner_size || !env.outer_size || !env.outer_pos) return std::nullopt;
  const auto [mw, mh] = *env.monitor_size;
  if (mw < 200 || mh < 200) return std::nullopt;
  // The monitor size is divided by this scale to bring it into the units of the window sizes; the
  // floor of 0.1 prevents a division by zero.
  const float ppp = std::max(env.pixels_per_point, 0.1f);
  const float uw = mw / ppp - 8, uh = mh / ppp - 44;
  const auto [iw, ih] = *env.inner_size;
  const auto [ow, oh] = *env.outer_size;
  // Width and height of the window frame, which the inner size leaves out. Negative differences
  // count as no frame.
  const float dw = std::max(ow - iw, 0.0f), dh = std::max(oh - ih, 0.0f);
  // Sizes only shrink. For a 1920 × 1080 monitor at scale 1, the usable area is 1912 × 1036; an
  // inner size of 1900 × 1030 inside an outer one of 1910 × 1070 has a 10 × 40 frame, so it
  // becomes 1900 × 996.
  const float nw = std::min(uw - dw, iw), nh = std::min(uh - dh, ih);
  FitCommands out;
  // Differences of up to half a unit are ignored, so rounding in the reported sizes does not cause
  // a command.
  if (nw < iw - 0.5f || nh < ih - 0.5f) out.inner_size = {nw, nh};
  const auto [ox, oy] = *env.outer_pos;
  const float lx = uw - (dw + nw), ly = uh - (dh + nh);
  // The limits are the furthest positions at which the resized window still ends inside the usable
  // area. Zero is applied last, so the top left corner wins. In the example above the limits are 2
  // and 0, and a window at (100, 50) moves to (2, 0).
  const float px = std::max(std::min(ox, lx), 0.0f), py = std::max(std::min(oy, ly), 0.0f);
  if (std::abs(px - ox) > 0.5f || std::abs(py - oy) > 0.5f) out.outer_pos = {px, py};
  return out;
}

std::size_t status_link_count(const GuiApp& app, const TransferState& state) {
  if (!state.links.empty()) return state.links.size();
  if (app.prefs.multiconnect && !app.prefs.selected_ifaces.empty()) {
    std::set<std::string> present;
    for (const auto& a : app.local_addrs) {
      if (a.usable && !a.is_virtual) present.insert(a.addr);
    }
    std::size_t n = 0;
    // selected_ifaces is matched against addresses, not adapter names. The set makes an address
    // reported twice count once; a selected address that is gone or virtual adds 0.
    for (const auto& s : app.prefs.selected_ifaces) n += present.count(s);
    return std::max<std::size_t>(n, 1);
  }
  return 1;
}

LocalAddr classify_local_addr(std::string name, std::string addr) {
  // Starts as usable and not virtual; the checks below only take away or add. Text that parses as
  // neither family therefore stays usable, which is why list_local_addrs sets the flag itself for
  // adapters without an address.
  LocalAddr a{std::move(name), std::move(addr), true, false};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, a.addr.c_str(), &v4) == 1) {
    // inet_pton stores network byte order, so b[0] is the first number of the dotted address on
    // any host. This rules out loopback (127.x.x.x) and link-local (169.254.x.x).
    const auto b = reinterpret_cast<const unsigned char*>(&v4);
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) a.usable = false;
  } else if (inet_pton(AF_INET6, a.addr.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) a.usable = false;
  }
  std::string lower = a.name;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Matched anywhere in the lower-cased name: "vEthernet (WSL)" is virtual, and so is "br-1a2b",
  // but "br0" is not, as the mark includes the hyphen.
  for (const char* mark : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "vethernet", "hyper-v", "wsl"}) {
    if (lower.find(mark) != std::string::npos) a.is_virtual = true;
  }
  return a;
}

std::vector<LocalAddr> list_local_addrs() {
  std::vector<LocalAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may report an interface with a null address; it is left to the second pass below.
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // An interface with several addresses gets one entry for each. The strings are copied here, so
    // the system's list can be freed after the loop.
    out.push_back(classify_local_addr(it->ifa_name ? it->ifa_name : "", text));
  }
  freeifaddrs(list);
  // An adapter without an address (a tunnel that is up but not configured
  // yet) is still an adapter: listed once, with no address, not usable.
  if (struct if_nameindex* names = if_nameindex()) {
    // The array ends with an entry of index 0 and a null name. The search covers entries added in
    // this loop too, so no name is added twice.
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
      const std::string name = n->if_name;
      if (std::none_of(out.begin(), out.end(), [&](const LocalAddr& a) { return a.name == name; }))
        out.push_back(LocalAddr{name, {}, false, classify_local_addr(name, {}).is_virtual});
    }
    if_freenameindex(names);
  }
  return out;
}

void refresh_local_addrs(GuiApp& app, SteadyTime now, const std::function<std::vector<LocalAddr>()>& list) {
  // At most one listing every two seconds, however often frames are drawn. The time is stamped
  // even when the list comes back empty, so a failed listing also waits before the next try.
  if (std::chrono::duration<float>(now - app.local_addrs_at).count() < 2.0f) return;
  app.local_addrs = list();
  app.local_addrs_at = now;
}

void apply_shortcuts(GuiApp& app, const ShortcutKeys& keys) {
  if (keys.ctrl) {
    switch (keys.digit) {
      case 1: set_transfer_mode(app, Page::Send); break;
      case 2: set_transfer_mode(app, Page::Receive); break;
      case 3: set_transfer_mode(app, Page::Cloud); break;
      case 4: set_transfer_mode(app, Page::Connections); break;
      case 5: open_view(app, View::Activity); break;
      case 6: open_view(app, View::Speedtest); break;
      case 7: open_view(app, View::Contacts); break;
      case 8: set_transfer_mode(app, Page::Requests); break;
      default:
        // Comma is looked at only when no digit from 1 to 8 was pressed in the same frame.
        if (keys.comma) open_view(app, View::Settings);
        break;
    }
  }
  // Runs after the switch and sees its result: Escape in the same frame as Ctrl+5 closes the view
  // just opened.
  if (!app.modal_active && !keys.popup_open && any_view_open(app) && keys.escape) close_views(app);
}

// Decides only; starting the next transfer or ending the run is left to the caller. Done without
// data_moved gives None, so a transfer that ended early does not advance the queue.
QueueStep queue_step(bool queue_active, Phase phase, bool data_moved, bool queue_empty) {
  // A send that moved its data ends by itself once its receiver left: the
  // queue goes on from there as from the connected transfer.
  if (!queue_active || (phase != Phase::Transferring && phase != Phase::Done) || !data_moved) return QueueStep::None;
  return queue_empty ? QueueStep::Complete : QueueStep::StartNext;
}

std::uint64_t unread_chat_count(const ChatState& chats) {
  std::uint64_t n = 0;
  for (const auto& [peer, conv] : chats.conversations) {
    const auto pref = chats.prefs.find(peer);
    // Only an explicit muted preference leaves a chat out; a peer with no entry in prefs is
    // counted.
    if (pref != chats.prefs.end() && pref->second.muted) continue;
    n += conv.unread;
  }
  return n;
}

bool needs_pacing_repaint(const GuiApp& app, bool running, bool catalog_pending) {
  bool firewall_busy;
  {
    std::lock_guard lk(app.firewall->mutex);
    // A firewall not probed yet counts as busy, so frames keep coming until the first probe has
    // reported.
    firewall_busy = !app.firewall->value.probed || app.firewall->value.fixing;
  }
  return running || firewall_busy || catalog_pending;
}

}  // namespace zorva::gui
