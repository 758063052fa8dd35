/*
 * Turns the text of a portal form into the settings sent to the hub, and folds the hub's replies
 * into one RequestPageState. Form text goes through validate_portal_form first, then through
 * portal_create_request for a new portal or portal_update_patch for an edit, which leaves
 * unchanged fields unset. Replies wait in the state's channel until drain_request_results hands
 * each one to apply_request_msg. A full package list replaces the stored one, while an incremental
 * poll merges into it and announces newly completed packages. background_step names the next
 * background load and notes its time; the caller has to start it.
 */
#include "request_tab/request_model.hpp"

#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "request_tab/request_texts.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace zorva::gui {

namespace {

std::string tr(const rtext::Text& t) { return t_or(t.key, t.text); }
std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }
bool blank(std::string_view s) { return core::trim_unicode_whitespace(s).empty(); }
bool blank(const std::optional<std::string>& s) { return !s || blank(std::string_view(*s)); }

// Unicode scalar values: the bytes that are not continuation bytes.
std::size_t chars(std::string_view s) {
  // "aé" is three bytes in UTF-8 (61 C3 A9); A9 is a continuation byte, so the count is 2.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr double kGiB = 1073741824.0;

std::string too_long(const rtext::Text& field, std::size_t max) {
  std::string text = tr(rtext::kTooLong);
  text = replace_placeholder(std::move(text), "field", tr(field));
  return replace_placeholder(std::move(text), "max", std::to_string(max));
}

// `tmpl` with every "{name}" replaced by `value`; `value` alone when the
// result lost it (a translation without the placeholder).
std::string fill_or_value(std::string tmpl, std::string_view name, const std::string& value) {
  std::string text = replace_placeholder(std::move(tmpl), name, value);
  // An empty value is found at position 0, so the filled text is then returned as it is.
  if (text.find(value) == std::string::npos) return value;
  return text;
}

std::string error_text(const cl::CloudClientError& e) { return cl::cloud_limit_text(e); }

}  // namespace

// ---------------------------------------------------------------- form

std::vector<ExpiryChoice> expiry_choices(bool editing) {
  // The row order differs by mode, so an index means something only together with the same
  // `editing` flag: index 1 is "never" when editing and 7 days when creating.
  std::vector<ExpiryChoice> rows;
  if (editing) rows.push_back({rtext::kKeepCurrent.key, rtext::kKeepCurrent.text, std::nullopt});
  // When editing, an unset value already means "keep", so "never" needs an explicit 0. A new
  // portal has nothing to keep, and there the value is simply left out.
  rows.push_back({rtext::kExpiryNever.key, rtext::kExpiryNever.text,
                  editing ? std::optional<std::uint64_t>(0) : std::nullopt});
  rows.push_back({rtext::kExpiry7d.key, rtext::kExpiry7d.text, 604800});
  rows.push_back({rtext::kExpiry30d.key, rtext::kExpiry30d.text, 2592000});
  rows.push_back({rtext::kExpiry90d.key, rtext::kExpiry90d.text, 7776000});
  return rows;
}

std::optional<std::uint64_t> expiry_secs(bool editing, std::size_t index) {
  const auto rows = expiry_choices(editing);
  // An index past the end acts like row 0: nothing is sent about the expiry.
  if (index >= rows.size()) return std::nullopt;
  return rows[index].secs;
}

// An empty field and an invalid one are different results: empty gives the default GbField, while
// text that is not a positive number gives Invalid. "1,5" becomes 1.5 and then 1610612736 bytes.
GbField parse_gb(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return {};
  // from_chars knows only the point as decimal separator, whatever the locale, so a decimal comma
  // has to be changed first.
  std::replace(t.begin(), t.end(), ',', '.');
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end check is what rejects
  // "5 GB". It also accepts "inf" and "nan", hence isfinite. Zero is invalid too: no limit is
  // written as an empty field.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || !(v > 0))
    return {GbField::Kind::Invalid, 0};
  const double bytes = std::round(v * kGiB);
  // The constant rounds to 2^64 as a double, and converting a double that large to uint64_t is
  // undefined, so such sizes are capped here. 17179869184 GiB is exactly 2^64 bytes and gives
  // UINT64_MAX.
  if (bytes >= 18446744073709551615.0) return {GbField::Kind::Bytes, UINT64_MAX};
  return {GbField::Kind::Bytes, static_cast<std::uint64_t>(bytes)};
}

std::string format_gb(std::uint64_t bytes) {
  // Zero becomes an empty field, the counterpart of parse_gb, which does not accept "0".
  if (bytes == 0) return "";
  char buf[64];
  // Two fixed decimals mean there is always a point, which stops the zero stripping below: 10 GiB
  // goes from "10.00" to "10." to "10" and never to "1". 1610612736 bytes give "1.5".
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / kGiB, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

// Returns the first problem found, as translated text, or nothing when the form may be sent. The
// functions that build the settings do not report bad input themselves, so this has to pass before
// them.
std::optional<std::string> validate_portal_form(const PortalForm& f) {
  const std::string name = trimmed(f.name);
  if (name.empty()) return tr(rtext::kNameRequired);
  // The limits count characters, not bytes. The name is measured after trimming, the message and
  // recipients as typed.
  if (chars(name) > kNameMax) return too_long(rtext::kFieldName, kNameMax);
  if (chars(f.message) > kMessageMax) return too_long(rtext::kFieldMessage, kMessageMax);
  if (chars(f.recipients) > kRecipientsMax) return too_long(rtext::kFieldRecipients, kRecipientsMax);
  if (parse_gb(f.max_package).kind == GbField::Kind::Invalid || parse_gb(f.daily_cap).kind == GbField::Kind::Invalid)
    return tr(rtext::kNumberError);
  return std::nullopt;
}

PortalForm new_portal_form() {
  PortalForm f;
  f.mode = EditorMode::New;
  return f;
}

PortalForm portal_form_from(const cl::Portal& p) {
  PortalForm f;
  f.mode = EditorMode::Edit;
  // The whole portal is kept as the baseline that portal_update_patch compares against. The
  // password and expiry fields stay at the form's defaults, since neither is filled from the
  // portal.
  f.editing = p;
  f.name = p.name;
  f.dest = p.dest_path;
  f.message = p.message;
  f.max_package = format_gb(p.max_package_bytes);
  f.daily_cap = format_gb(p.max_daily_bytes);
  f.recipients = p.notify_emails;
  f.require_email = p.require_email;
  return f;
}

// Works because portal_update_patch leaves each unchanged member unset, so a patch without changes
// equals a default-constructed one.
bool patch_empty(const cl::PortalSettings& s) { return s == cl::PortalSettings{}; }

// Builds a patch holding only what differs from the portal the form was opened on. A form that is
// not editing a portal gives an empty patch.
cl::PortalSettings portal_update_patch(const PortalForm& f) {
  cl::PortalSettings s;
  if (f.mode != EditorMode::Edit || !f.editing) return s;
  const cl::Portal& p = *f.editing;
  if (std::string name = trimmed(f.name); name != p.name) s.name = std::move(name);
  // A cleared destination counts as no change, so an edit can replace the folder but not blank it.
  if (std::string dest = trimmed(f.dest); !dest.empty() && dest != p.dest_path) s.dest_path = std::move(dest);
  // Both sides are trimmed, so whitespace around the stored message does not pass for an edit. The
  // recipients are compared the same way.
  if (std::string msg = trimmed(f.message); msg != trimmed(p.message)) s.message = std::move(msg);
  if (f.require_email != p.require_email) s.require_email = f.require_email;
  // Removal wins over a password typed in the same form. A blank field leaves the member unset, so
  // saving other changes does not touch the password.
  if (f.remove_password)
    s.password = "";
  else if (std::string pw = trimmed(f.password); !pw.empty())
    s.password = std::move(pw);
  const auto gb_member = [](const std::string& text, std::uint64_t stored, std::optional<std::uint64_t>& out) {
    // Compares text, not bytes, because format_gb rounds. A stored 1000000000 shows as "0.93",
    // which parses back to 998579896; without this test, saving an untouched field would change
    // the limit.
    if (trimmed(text) == format_gb(stored)) return;
    const GbField g = parse_gb(text);
    // A cleared field sends 0, the value format_gb shows as empty. Invalid text would end up as 0
    // too, so the form must have been validated.
    out = g.kind == GbField::Kind::Bytes ? g.bytes : 0;
  };
  gb_member(f.max_package, p.max_package_bytes, s.max_package_bytes);
  gb_member(f.daily_cap, p.max_daily_bytes, s.max_daily_bytes);
  if (std::string to = trimmed(f.recipients); to != trimmed(p.notify_emails)) s.notify_emails = std::move(to);
  s.expires_secs = expiry_secs(true, f.expiry);
  return s;
}

// There is no baseline here: blank optional fields are left out, while the name and require_email
// are always set. An invalid size would be dropped without a word, so validate first.
cl::PortalSettings portal_create_request(const PortalForm& f) {
  cl::PortalSettings s;
  s.name = trimmed(f.name);
  if (std::string dest = trimmed(f.dest); !dest.empty()) s.dest_path = std::move(dest);
  if (std::string msg = trimmed(f.message); !msg.empty()) s.message = std::move(msg);
  s.require_email = f.require_email;
  if (std::string pw = trimmed(f.password); !pw.empty()) s.password = std::move(pw);
  if (const GbField g = parse_gb(f.max_package); g.kind == GbField::Kind::Bytes) s.max_package_bytes = g.bytes;
  if (const GbField g = parse_gb(f.daily_cap); g.kind == GbField::Kind::Bytes) s.max_daily_bytes = g.bytes;
  if (std::string to = trimmed(f.recipients); !to.empty()) s.notify_emails = std::move(to);
  s.expires_secs = expiry_secs(false, f.expiry);
  return s;
}

// ---------------------------------------------------------------- small rules

std::string normalize_folder_path(std::string_view text) {
  // Whitespace goes first so that a slash hidden behind it is seen: " /a/b/ " becomes "a/b".
  // Slashes inside the path stay as they are, and "/" alone gives an empty string.
  std::string_view t = core::trim_unicode_whitespace(text);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Percent-encodes each byte outside letters, digits and "-._~", so a multi-byte character yields
// several groups: "é" becomes %C3%A9. A space becomes %20, not "+", which a mail program may show
// literally.
std::string mail_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // A plain char may be signed; without the cast, C3 would be negative and index kHex out of
    // bounds. As unsigned it gives 12 and 3, so "C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string mailto_link(const cl::Portal& p) {
  const std::string subject = fill_or_value(tr(rtext::kMailSubject), "name", p.name);
  std::string body = fill_or_value(tr(rtext::kMailBody), "url", p.url);
  // The portal's own message goes above the link text. The line breaks are encoded along with the
  // rest as %0A.
  if (const std::string msg = trimmed(p.message); !msg.empty()) body = msg + "\n\n" + body;
  return "mailto:?subject=" + mail_encode(subject) + "&body=" + mail_encode(body);
}

bool plan_has_portals(std::string_view plan) {
  std::string p(core::trim_unicode_whitespace(plan));
  // Only ASCII letters are lowered, independent of the locale: " Premium " matches, and an empty
  // or unknown plan does not.
  for (char& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return p == "basic" || p == "premium" || p == "max";
}

// The expiry moment itself already counts as expired, and a portal without one does not expire.
bool portal_expired(const cl::Portal& p, std::int64_t now) { return p.expires_at && now >= *p.expires_at; }

bool portal_live(const cl::Portal& p, std::int64_t now) {
  return p.enabled && !p.revoked && !portal_expired(p, now);
}

// The order decides what shows when several states hold: a revoked portal that is also disabled is
// tagged deleted. The result is a translation key, and it is empty exactly when portal_live is
// true.
std::optional<std::string_view> portal_state_tag(const cl::Portal& p, std::int64_t now) {
  if (p.revoked) return rtext::kTagDeleted.key;
  if (!p.enabled) return rtext::kTagDisabled.key;
  if (portal_expired(p, now)) return rtext::kTagExpired.key;
  return std::nullopt;
}

std::string package_sender(const cl::Package& p) {
  if (!blank(p.sender_name)) return trimmed(*p.sender_name);
  if (!blank(p.sender_email)) return trimmed(*p.sender_email);
  return tr(rtext::kAnonymous);
}

std::string package_title(const cl::Package& p) {
  if (!blank(p.package_name)) return *p.package_name;
  // Unlike package_display_name, this does not fall back to the sender, so a nameless package is
  // untitled here even when its sender is known.
  return tr(rtext::kUntitled);
}

std::string package_display_name(const cl::Package& p) {
  if (!blank(p.package_name)) return *p.package_name;
  if (!blank(p.sender_name)) return trimmed(*p.sender_name);
  if (!blank(p.sender_email)) return trimmed(*p.sender_email);
  return tr(rtext::kUntitled);
}

std::int64_t package_activity_time(const cl::Package& p) { return p.completed_at.value_or(p.created_at); }

void sort_packages(std::vector<cl::Package>& packages) {
  if (packages.size() < 2) return;
  // Newest first. The stable sort keeps packages with equal times in their previous order, so they
  // don't swap places when the list is sorted again.
  std::stable_sort(packages.begin(), packages.end(), [](const cl::Package& a, const cl::Package& b) {
    return package_activity_time(a) > package_activity_time(b);
  });
}

// Takes the first n complete packages in the order given, so they are the most recent only if
// sort_packages ran before.
std::vector<cl::Package> recent_complete_packages(const std::vector<cl::Package>& packages, std::size_t n) {
  std::vector<cl::Package> out;
  for (const auto& p : packages) {
    if (out.size() >= n) break;
    if (p.status == cl::PackageStatus::Complete) out.push_back(p);
  }
  return out;
}

// ---------------------------------------------------------------- state

RequestPageState::RequestPageState() = default;
RequestPageState::~RequestPageState() {
  // The tasks still running end at their wait, their requests with them (a
  // server that keeps a request waiting does not hold the window's end). A
  // task's last copy of the client must not be released on the client's
  // HTTP thread, nor its completion reach a gone runtime: the runtime stays
  // until every task has ended (or, at exit, until the process ends).
  work.wait_and_release(client ? std::shared_ptr<void>(client->http) : std::shared_ptr<void>());
}

void reset_requests_account(RequestPageState& s) {
  // A task that still holds the old channel delivers its result there, where drain_request_results
  // no longer looks, so a late reply can't fill the new account's page.
  s.channel = std::make_shared<RequestChannel>();
  s.show_packages = s.show_deleted = false;
  s.portals.clear();
  s.portals_loaded = s.portals_loading = false;
  s.packages.clear();
  s.packages_loaded = s.packages_loading = false;
  s.status.reset();
  s.status_loading = false;
  s.session_rejected = false;
  s.action_busy = false;
  s.error.reset();
  s.warning.reset();
  s.notice.reset();
  s.toast.reset();
  s.editor = PortalForm{};
  s.picker.reset();
  s.confirm_delete_portal.reset();
  s.confirm_delete_package.reset();
  s.focus_dialog = DialogFocus::None;
  s.last_refresh.reset();
  s.poll_since.reset();
  s.announce_after.reset();
  s.poll_busy = false;
  s.bg_refreshed_at.reset();
  s.new_package_ids.clear();
  s.package_notifications.clear();
  s.seen_package_ids.clear();
}

void merge_packages(RequestPageState& s, cl::PackagesSince reply) {
  // The first full list sets the mark above which a completion counts as new, so packages that
  // were already there are not announced. With completions up to 250 and an unfinished package
  // created at 300, the mark is 300. Later lists leave it alone.
  if (!s.announce_after) {
    if (reply.packages.empty()) {
      s.announce_after = reply.now;
    } else {
      std::int64_t top = INT64_MIN;
      for (const auto& p : reply.packages) top = std::max({top, p.created_at, p.completed_at.value_or(0)});
      s.announce_after = top;
    }
  }
  // Set only once here; afterwards incremental moves it. A full list announces nothing, so moving
  // the time on here could make a later poll skip a completion that was never announced.
  if (!s.poll_since) s.poll_since = reply.now;
  s.packages = std::move(reply.packages);
  sort_packages(s.packages);
}

// seen_package_ids is kept, so a package cleared here is not announced again by a later poll.
void clear_new_packages(RequestPageState& s) { s.new_package_ids.clear(); }

namespace {

// A failed load: a rejected sign-in raises the flag and shows no text. One
// sent before the latest list that loaded says nothing of the hub now.
void load_failed(RequestPageState& s, const cl::CloudClientError& e, std::uint64_t sent) {
  // With list_loaded at 6, a failure of a request sent as 4 is ignored, and one sent as 6 still
  // counts.
  if (sent < s.list_loaded) return;
  if (e.kind == cl::CloudClientError::Kind::NotSignedIn) {
    s.session_rejected = true;
  } else {
    s.error = net_failure_text(e);
    s.error_from_load = true;
  }
}

// A list (the portals, the packages) loaded: what an earlier load failed
// with is over.
void load_done(RequestPageState& s, std::uint64_t sent) {
  // Replies can arrive out of order; the maximum keeps an older one from lowering the mark.
  s.list_loaded = std::max(s.list_loaded, sent);
  s.session_rejected = false;
  // Only an error that came from a load is cleared, so a failed user action stays visible through
  // background refreshes.
  if (s.error_from_load) s.error.reset();
  s.error_from_load = false;
}

// An error of something the user did stays until the next change.
void action_failed(RequestPageState& s, LocalText text) {
  s.error = std::move(text);
  s.error_from_load = false;
}

// The common end of a portal change.
void change_done(RequestPageState& s, cl::CloudResult<LocalText> r) {
  s.action_busy = false;
  // On failure the form stays open with its input and shows the error itself; the page's error is
  // used only when no editor is open. Success closes the editor by resetting the form.
  if (s.editor.open()) s.editor.saving = false;
  if (r) {
    s.editor = PortalForm{};
    s.notice = std::move(*r);
    s.error.reset();
    s.error_from_load = false;
    // The stored list predates the change, so it is marked as needing a reload.
    s.portals_loaded = false;
  } else if (s.editor.open()) {
    s.editor.error = error_text(r.error());
  } else {
    action_failed(s, net_failure_text(r.error()));
  }
}

void full_list(RequestPageState& s, cl::PackagesSince reply, std::uint64_t sent) {
  s.packages_loaded = true;
  load_done(s, sent);
  merge_packages(s, std::move(reply));
}

void incremental(RequestPageState& s, cl::PackagesSince reply, std::uint64_t sent) {
  load_done(s, sent);
  // The next starting point is the time in the hub's reply, not the local clock, so a difference
  // between the two clocks loses nothing.
  s.poll_since = reply.now;
  for (auto& p : reply.packages) {
    // insert comes last because it has a side effect: an unfinished package must not be marked as
    // seen, or its completion would go unannounced. With the mark at 300, a completion at 310 is
    // announced once, and the same package in the next reply is not.
    if (p.status == cl::PackageStatus::Complete && p.completed_at && s.announce_after &&
        *p.completed_at > *s.announce_after && s.seen_package_ids.insert(p.id).second) {
      s.new_package_ids.push_back(p.id);
      // This copy has to be made before p is moved into the list below.
      s.package_notifications.push_back(p);
    }
    auto it = std::find_if(s.packages.begin(), s.packages.end(), [&](const cl::Package& q) { return q.id == p.id; });
    if (it != s.packages.end())
      *it = std::move(p);
    else
      s.packages.push_back(std::move(p));
  }
  sort_packages(s.packages);
}

}  // namespace

// Each kind of message lowers its busy or loading flag on success and failure alike, so a failed
// request can't block the next one. A folder listing does so only while the picker still shows
// that folder.
void apply_request_msg(RequestPageState& s, RequestMsg m) {
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, rmsg::StatusLoaded>) {
          s.status_loading = false;
          if (msg.result) {
            s.status = std::move(*msg.result);
            // The account's status says nothing of the lists: an error of
            // theirs stays until one of them loads.
            s.session_rejected = false;
          } else {
            load_failed(s, msg.result.error(), msg.sent);
          }
        } else if constexpr (std::is_same_v<T, rmsg::PortalsLoaded>) {
          s.portals_loading = false;
          if (msg.result) {
            s.portals = std::move(*msg.result);
            s.portals_loaded = true;
            load_done(s, msg.sent);
          } else {
            load_failed(s, msg.result.error(), msg.sent);
          }
        } else if constexpr (std::is_same_v<T, rmsg::Created>) {
          if (msg.result)
            change_done(s, LocalText::of(rtext::kCreated.key, {{"url", msg.result->url}}));
          else
            change_done(s, unexpected(std::move(msg.result.error())));
        } else if constexpr (std::is_same_v<T, rmsg::PortalChanged>) {
          change_done(s, std::move(msg.result));
        } else if constexpr (std::is_same_v<T, rmsg::PackagesLoaded>) {
          s.packages_loading = false;
          if (msg.result)
            full_list(s, std::move(*msg.result), msg.sent);
          else
            load_failed(s, msg.result.error(), msg.sent);
        } else if constexpr (std::is_same_v<T, rmsg::PackagesPolled>) {
          s.poll_busy = false;
          if (!msg.result) {
            // Background polls show nothing but a rejected sign-in.
            if (msg.result.error().kind == cl::CloudClientError::Kind::NotSignedIn && msg.sent >= s.list_loaded)
              s.session_rejected = true;
          } else if (msg.full) {
            full_list(s, std::move(*msg.result), msg.sent);
          } else {
            incremental(s, std::move(*msg.result), msg.sent);
          }
        } else if constexpr (std::is_same_v<T, rmsg::PackageDeleted>) {
          s.action_busy = false;
          // Marked for reload even after a failure, since an error on the way back does not prove
          // that nothing was deleted.
          s.packages_loaded = false;
          if (!msg.result) {
            action_failed(s, net_failure_text(msg.result.error()));
          } else if (!msg.result->kept_path) {
            s.notice = LocalText::of(rtext::kPkgDeleted.key);
            s.error.reset();
            s.warning.reset();
          } else {
            // The package is deleted but something was kept at this path, so it is shown as a
            // warning in place of the plain notice.
            s.warning = LocalText::of(rtext::kPkgDeleteKept.key, {{"path", *msg.result->kept_path}});
            s.notice.reset();
            s.error.reset();
          }
        } else if constexpr (std::is_same_v<T, rmsg::FolderListed>) {
          if (!s.picker || s.picker->path != msg.path) return;  // a folder the picker has left
          s.picker->loading = false;
          if (msg.result) {
            s.picker->folders.clear();
            for (const auto& e : *msg.result)
              if (e.is_dir) s.picker->folders.push_back(e.name);
            s.picker->error.reset();
          } else {
            // The folder names already held stay in place; only a successful listing replaces
            // them.
            s.picker->error = error_text(msg.result.error());
          }
        }
      },
      m);
}

void drain_request_results(RequestPageState& s) {
  for (auto& m : s.channel->take_all()) apply_request_msg(s, std::move(m));
}

BackgroundStep background_step(RequestPageState& s, bool away, ReqTime now, const BackgroundTimes& t) {
  const auto due = [&](std::chrono::seconds interval) {
    // Without an earlier refresh a step is due at once. The cast drops fractions, so 59.9 seconds
    // count as 59 and do not yet reach an interval of 60.
    return !s.bg_refreshed_at ||
           std::chrono::duration_cast<std::chrono::seconds>(now - *s.bg_refreshed_at) >= interval;
  };
  if (s.portals_loaded || s.portals_loading) {
    // Looser than portal_live: a disabled or expired portal still counts, and only revoked ones
    // don't.
    const bool live = std::any_of(s.portals.begin(), s.portals.end(), [](const cl::Portal& p) { return !p.revoked; });
    const auto interval = !live ? t.idle : away ? t.away : t.watched;
    if (!due(interval)) return BackgroundStep::Nothing;
    if (live) {
      // The time is not noted here, so the poll becomes due again on the first call after the
      // running one ends.
      if (s.poll_busy) return BackgroundStep::Nothing;
      s.bg_refreshed_at = now;
      return BackgroundStep::PollPackages;
    }
    s.bg_refreshed_at = now;
    return BackgroundStep::LoadPortals;
  }
  // While the user is away and an error is showing, no new attempt is made. Otherwise, noting the
  // time before the load spaces failed attempts by t.idle instead of repeating them on every call.
  if (due(t.idle) && !(away && s.error)) {
    s.bg_refreshed_at = now;
    return BackgroundStep::LoadPortals;
  }
  return BackgroundStep::Nothing;
}

}  // namespace zorva::gui
