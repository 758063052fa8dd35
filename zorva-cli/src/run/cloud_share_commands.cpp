/*
 * Carries out the share, portal, brand and speedtest verbs of the cloud command line. The upper
 * half turns parsed arguments into request bodies or settings, and replies into terminal text or
 * JSON events; it does no network work, and only check_logo_file touches the disk. The coroutines
 * in `detail` build on it: check the arguments, await the cloud call, return early on failure,
 * then emit the JSON event and print the text. Errors found in the arguments go back unchanged,
 * while client errors pass through cloud_error first. run_share_verb is the way in and picks the
 * coroutine by the type held in the command variant.
 */
#include <zorva/cli/cloud_share_commands.hpp>

#include <zorva/cli/cloud_commands.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/profile_unlock.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/shares.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/utf8.hpp>

#include "run/cloud_verbs.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <iterator>
#include <system_error>

namespace zorva::cli {

namespace fs = std::filesystem;
using cloudlib::CloudClient;
using cloudlib::CloudClientError;
using cloudlib::CloudResult;

namespace {

// Copies the trimmed range into a string of its own, so the result does not depend on how long the
// argument lives.
std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }

// Tests for overflow by dividing before it multiplies, since an unsigned product would silently
// wrap. With a = 2^63 and b = 3600, max / a is 1, 3600 is larger, and the result is the maximum.
// The `a != 0` test keeps the division defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// An absent value becomes an explicit null, so the key stays in the object; an empty string stays
// an empty string.
json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
template <class T>
json::Value number_or_null(const std::optional<T>& v) {
  // Tests whether a value is present, not what it is, so a stored 0 is written as 0 and not as
  // null.
  return v ? json::Value(*v) : json::Value(nullptr);
}

// `--dest`: trimmed of white space, then of "/" at both ends, as long as
// either is left at an end (" / / " names no folder either); none when
// empty.
std::optional<std::string> dest_folder(const std::optional<std::string>& dest) {
  if (!dest) return std::nullopt;
  std::string_view d = *dest;
  // Starting `before` one above the size forces a first pass; the loop ends after a pass that
  // removes nothing. " / a / " becomes " a " in the first pass and "a" in the second, and the
  // third finds no change. Slashes inside the path, as in "a/b", are kept.
  for (std::size_t before = d.size() + 1; d.size() != before;) {
    before = d.size();
    d = core::trim_unicode_whitespace(d);
    while (!d.empty() && d.front() == '/') d.remove_prefix(1);
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  }
  if (d.empty()) return std::nullopt;
  return std::string(d);
}

// Puts the separator before each part except the first, so an empty list gives an empty string and
// a single part stands alone.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + parts[i];
  return out;
}

// Gives a reply that could not be parsed the same error type as a failed request, so callers can
// hand both to cloud_error.
CloudClientError bad_response(const Error& e) { return CloudClientError::other("bad response: " + e.text); }

}  // namespace

// ---------------------------------------------------------------- pure parts

Result<std::optional<std::string>> check_text_limit(std::string_view field, const std::optional<std::string>& value,
                                                    std::size_t limit) {
  // Three outcomes are possible: no value for absent or blank text, the trimmed text, or a usage
  // error. Callers therefore need only one test to catch both a missing option and one made of
  // white space.
  if (!value) return std::optional<std::string>{};
  std::string t = trimmed(*value);
  if (t.empty()) return std::optional<std::string>{};
  // Counted after trimming, so white space around the text does not use up the limit. The limit
  // itself is allowed: 100 characters pass a limit of 100, 101 do not.
  const std::size_t n = char_count(t);
  if (n > limit) return core::fail_usage(fmt::format("{} is {} characters; the limit is {}", field, n, limit));
  return std::optional<std::string>(std::move(t));
}

// Each key is always written, with null for an option that was not given; share_update_from_args
// instead leaves such keys out. The cleaned name and message are also kept beside the body,
// because run_share repeats them in its event.
Result<ShareRequest> share_request_from_args(const cloud::Share& a) {
  ShareRequest r;
  r.name = ZORVA_TRY(check_text_limit("package name", a.name, 100));
  r.message = ZORVA_TRY(check_text_limit("message", a.message, 255));
  r.body = json::Value::object();
  r.body["dir"] = a.dir;
  // Hours become seconds, so 24 gives 86400. A huge count stops at the 64-bit maximum instead of
  // wrapping round to a short lifetime. Zero hours is sent as 0, not as null.
  r.body["expiresSecs"] = a.expires_hours ? json::Value(saturating_mul(*a.expires_hours, 3600)) : json::Value(nullptr);
  r.body["maxDownloads"] = number_or_null(a.max_downloads);
  r.body["message"] = text_or_null(r.message);
  r.body["name"] = text_or_null(r.name);
  // An empty password counts as none. The text is not trimmed, so blanks in a password are part of
  // it.
  r.body["password"] = a.password && !a.password->empty() ? json::Value(*a.password) : json::Value(nullptr);
  r.body["path"] = a.path;
  return r;
}

// Builds a partial update: an option that was not given leaves its key out of the JSON, while an
// empty string is written and stands for clearing the field. The optionals below must keep these
// two cases apart.
Result<std::string> share_update_from_args(const cloud::EditShare& a) {
  std::optional<std::string> name, message, password;
  // The clear flag wins when both options are given. An empty `--password` produces the same body
  // as `--clear-password`.
  if (a.clear_password)
    password = "";
  else if (a.password)
    password = *a.password;
  // check_text_limit returns no value for blank text, and value_or turns that into "", so a
  // `--name` of only white space acts like `--clear-name`. The message below follows the same
  // pattern.
  if (a.clear_name)
    name = "";
  else if (a.name)
    name = ZORVA_TRY(check_text_limit("package name", a.name, 100)).value_or("");
  if (a.clear_message)
    message = "";
  else if (a.message)
    message = ZORVA_TRY(check_text_limit("message", a.message, 255)).value_or("");
  // Looks at whether options are present, not at their values, so a 0 or an empty string still
  // counts as a change.
  if (!a.expires_secs && !a.max_downloads && !password && !name && !message)
    return core::fail_usage(
        "nothing to change — pass --expires-secs / --max-downloads / --password / --clear-password / --name / "
        "--clear-name / --message / --clear-message");
  json::Writer w;
  // Writes only the fields that were set. `--max-downloads 5 --clear-name` gives
  // {"maxDownloads":5,"name":""}.
  w.begin_object();
  if (a.expires_secs) w.key("expiresSecs").u64(*a.expires_secs);
  if (a.max_downloads) w.key("maxDownloads").u64(*a.max_downloads);
  if (password) w.key("password").string(*password);
  if (name) w.key("name").string(*name);
  if (message) w.key("message").string(*message);
  w.end_object();
  return w.take();
}

// The heading shows the share's name or, when that is missing or blank, the last component of its
// path.
std::string share_block(const cloudlib::ShareInfo& s) {
  std::vector<std::string> flags;
  if (s.has_password) flags.push_back("password");
  if (s.expires_at) flags.push_back(fmt::format("expires @{}", *s.expires_at));
  // This flag is added in both cases, so the brackets are never empty. Three downloads read "3/10
  // downloads" with a maximum of ten and "3 downloads" without one.
  flags.push_back(s.max_downloads ? fmt::format("{}/{} downloads", s.downloads, *s.max_downloads)
                                  : fmt::format("{} downloads", s.downloads));
  if (s.revoked) flags.push_back("REVOKED");
  std::string label = s.name ? trimmed(*s.name) : std::string();
  if (label.empty()) {
    // Trailing slashes go first; otherwise a folder path would end in an empty component.
    // "/docs/photos/" is cut to "/docs/photos" and then to "photos". A path without a slash is
    // used whole.
    std::string_view p = s.path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    label = std::string(p);
  }
  std::string out = fmt::format("{}  {}  [{}]\n  {}\n  {}\n", s.token, escape_for_terminal(label), join(flags, ", "),
                                s.path, s.url);
  // The message is trimmed before it is tested, so one made only of white space adds no note line.
  if (s.message)
    if (const std::string note = trimmed(*s.message); !note.empty()) out += "  note: " + escape_for_terminal(note) + "\n";
  return out;
}

// Fills only the settings the user gave and leaves the others unset. The name is the one mandatory
// field, and run_portal_create relies on it being set in every successful result.
Result<cloudlib::PortalSettings> portal_create_from_args(const portal::Create& a) {
  cloudlib::PortalSettings s;
  auto name = ZORVA_TRY(check_text_limit("portal name", a.name, 100));
  // Catches a name of only white space as well as a missing one, because check_text_limit reports
  // both as no value.
  if (!name) return core::fail_usage("portal name is required");
  s.name = std::move(name);
  s.dest_path = dest_folder(a.dest);
  s.message = ZORVA_TRY(check_text_limit("message", a.message, 1000));
  // When creating, an empty password leaves the field unset; when editing, portal_patch_from_args
  // passes the empty string on to clear it.
  if (a.password && !a.password->empty()) s.password = *a.password;
  s.notify_emails = ZORVA_TRY(check_text_limit("recipients", a.notify, 1000));
  // Set only to false. Without the option the field stays unset, which is not the same as true.
  if (a.optional_email) s.require_email = false;
  s.max_package_bytes = a.max_package;
  s.max_daily_bytes = a.max_daily;
  // Zero days leaves the expiry unset here, unlike in portal_patch_from_args. 30 days become
  // 2592000 seconds.
  if (a.expires_days && *a.expires_days > 0) s.expires_secs = saturating_mul(*a.expires_days, 86400);
  return s;
}

// An unset field means no change and an empty string means clear. The emptiness test at the end
// depends on this, so no field may be filled in unless its option was given.
Result<cloudlib::PortalSettings> portal_patch_from_args(const portal::Edit& a) {
  cloudlib::PortalSettings s;
  if (a.name) {
    auto name = ZORVA_TRY(check_text_limit("portal name", a.name, 100));
    // The name cannot be cleared: blank text is an error here, whereas a blank message or
    // recipient list becomes an empty string.
    if (!name) return core::fail_usage("portal name cannot be empty");
    s.name = std::move(name);
  }
  // There is no separate clear flag for the recipients; blank text is turned into "" and does that
  // job.
  if (a.notify) s.notify_emails = ZORVA_TRY(check_text_limit("recipients", a.notify, 1000)).value_or("");
  // dest_folder gives no value for a destination that comes down to nothing, such as "/", so that
  // does not count as a change.
  s.dest_path = dest_folder(a.dest);
  if (a.clear_message)
    s.message = "";
  else if (a.message)
    s.message = ZORVA_TRY(check_text_limit("message", a.message, 1000)).value_or("");
  // Three states: true, false, or unset when neither flag was given. `--require-email` wins if
  // both are present.
  if (a.require_email)
    s.require_email = true;
  else if (a.optional_email)
    s.require_email = false;
  if (a.clear_password)
    s.password = "";
  else if (a.password)
    s.password = *a.password;
  s.max_package_bytes = a.max_package;
  s.max_daily_bytes = a.max_daily;
  // Zero is passed on as 0 and counts as a change, where creation ignores it.
  if (a.expires_days) s.expires_secs = saturating_mul(*a.expires_days, 86400);
  // With no option given, `s` still equals a freshly built PortalSettings. The test relies on that
  // type's equality, so it needs no list of the fields.
  if (s == cloudlib::PortalSettings{})
    return core::fail_usage(
        "nothing to change — pass --name / --dest / --message / --clear-message / --require-email / "
        "--optional-email / --password / --clear-password / --max-package / --max-daily / --notify / "
        "--expires-days");
  return s;
}

// The current time is an argument and not read here, so the text depends only on the input and a
// whole list can be judged against one moment.
std::string portal_block(const cloudlib::Portal& p, std::int64_t now) {
  std::string state = "open";
  // Exactly one state is shown, in this order of precedence: a portal that is both revoked and
  // expired reads REVOKED. Expiry includes its own second, so expires_at equal to `now` is already
  // expired.
  if (p.revoked)
    state = "REVOKED";
  else if (!p.enabled)
    state = "disabled";
  else if (p.expires_at && *p.expires_at <= now)
    state = "expired";
  std::vector<std::string> flags{state};
  if (p.has_password) flags.push_back("password");
  if (!p.require_email) flags.push_back("e-mail optional");
  if (p.expires_at) flags.push_back(fmt::format("expires @{}", *p.expires_at));
  flags.push_back("max package " + cloudlib::human_bytes(p.max_package_bytes));
  flags.push_back(cloudlib::human_bytes(p.max_daily_bytes) + "/day");
  std::string out = fmt::format("{}  {}  [{}]\n  → {}  ·  {} package(s), {}\n", p.token, escape_for_terminal(p.name),
                                join(flags, ", "), p.dest_path, p.packages, cloudlib::human_bytes(p.bytes));
  if (const std::string notify = trimmed(p.notify_emails); !notify.empty())
    out += "  notify: " + escape_for_terminal(notify) + "\n";
  out += "  " + p.url + "\n";
  return out;
}

// Each optional text is cleaned before it is tested, so a field of white space is treated like a
// missing one and its fallback or omission applies.
std::string package_block(const cloudlib::Package& p) {
  auto blank_free = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t = trimmed(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  // The sender falls back from name to e-mail to "anonymous". A blank name must become no value
  // first, or it would hide the e-mail.
  std::optional<std::string> sender = blank_free(p.sender_name);
  if (!sender) sender = blank_free(p.sender_email);
  const std::optional<std::string> title = blank_free(p.package_name);
  std::string out = fmt::format("{}  {}  {}  {}  {}/{} file(s)  {}  @{}\n", p.id, cloudlib::package_status_label(p.status),
                                sender ? escape_for_terminal(*sender) : std::string("anonymous"),
                                title ? escape_for_terminal(*title) : std::string("-"), p.files, p.declared_files,
                                cloudlib::human_bytes(p.bytes), p.created_at);
  out += "  " + escape_for_terminal(p.portal_name) + " → " + (p.path ? *p.path : std::string("(no files yet)")) + "\n";
  if (auto tag = blank_free(p.tag)) out += "  tag: " + escape_for_terminal(*tag) + "\n";
  if (auto note = blank_free(p.message)) out += "  note: " + escape_for_terminal(*note) + "\n";
  if (p.error && !p.error->empty()) out += "  error: " + escape_for_terminal(*p.error) + "\n";
  return out;
}

// Carries the texts as stored, neither trimmed nor escaped as package_block does for the terminal.
// Absent values are null, so each event has the same keys.
json::Value package_event(const cloudlib::Package& p) {
  return {{"event", "package"},
          {"id", p.id},
          {"portalToken", p.portal_token},
          {"portalName", p.portal_name},
          {"senderName", text_or_null(p.sender_name)},
          {"senderEmail", text_or_null(p.sender_email)},
          {"packageName", text_or_null(p.package_name)},
          {"message", text_or_null(p.message)},
          {"tag", text_or_null(p.tag)},
          {"path", text_or_null(p.path)},
          {"status", std::string(cloudlib::package_status_label(p.status))},
          {"error", text_or_null(p.error)},
          {"files", p.files},
          {"bytes", p.bytes},
          {"declaredFiles", p.declared_files},
          {"declaredBytes", p.declared_bytes},
          {"createdAt", p.created_at},
          {"completedAt", number_or_null(p.completed_at)}};
}

// Returns a pointer into the caller's vector, so it is valid only while that vector exists and is
// not changed. It is null when no id matches, and the first match wins.
const cloudlib::Package* find_package(const std::vector<cloudlib::Package>& packages, std::string_view id) {
  for (const cloudlib::Package& p : packages)
    if (p.id == id) return &p;
  return nullptr;
}

// Decides by the leading bytes alone. Each size test comes before the comparison, so input that is
// too short falls through to no value.
std::optional<std::string> logo_mime_of(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  // RIFF is a container shared with other formats, such as WAV, so the type at bytes 8 to 11 has
  // to match too; bytes 4 to 7 hold a length and are skipped. The size test must stay first,
  // because substr throws when its start lies beyond the end.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Goes from cheap to costly: type and size are checked before the content is read, so an oversized
// file is not loaded into memory. Failures of the file system are local errors; a file that is
// unsuitable is a usage error.
Result<LogoFile> check_logo_file(const fs::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file is accepted. The overloads taking an
  // error_code report failure through `ec` and not by throwing.
  const fs::file_status st = fs::status(path, ec);
  if (ec) return core::fail_local(shown + ": " + ec.message());
  if (!fs::is_regular_file(st)) return core::fail_usage(shown + ": not a file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return core::fail_local(shown + ": " + ec.message());
  // A file of exactly kLogoLimit bytes passes. The message spells the limit out as text, so the
  // two have to be changed together.
  if (size > kLogoLimit)
    return core::fail_usage(fmt::format(
        "{}: the logo is {}; the limit is 512.0 KB — scale it down (at most 1024×1024 px, PNG/JPEG/WebP) and try again",
        shown, cloudlib::human_bytes(size)));
  // Binary mode keeps the bytes exact on platforms that translate line endings; the PNG signature
  // itself contains CR and LF.
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail_local(shown + ": " + std::error_code(errno, std::generic_category()).message());
  LogoFile logo;
  logo.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return core::fail_local(shown + ": " + std::error_code(errno, std::generic_category()).message());
  // Tested before the type so that an empty file gets its own message and not the one about image
  // formats.
  if (logo.bytes.empty()) return core::fail_usage(shown + ": empty file");
  auto mime = logo_mime_of(logo.bytes);
  if (!mime) return core::fail_usage(shown + ": not a PNG, JPEG or WebP image (checked by content, not by name)");
  logo.mime = *mime;
  return logo;
}

// Prints a line for the plan, the name and the logo in each case, with "(none)" standing in for a
// blank name or a missing logo; the update time appears only when known.
std::string branding_block(const cloudlib::Branding& b) {
  std::string out = "Branding: ";
  out += b.allowed ? "included in your plan\n"
                   : "not included in your plan (Premium / Max) — what is stored stays, but is not shown\n";
  const std::string name = trimmed(b.name);
  out += "Name:     " + (name.empty() ? std::string("(none)") : escape_for_terminal(name)) + "\n";
  if (b.has_logo) {
    // The type and the size are optional even when a logo exists: the type falls back to "image",
    // and the size is left out.
    out += "Logo:     " + b.logo_mime.value_or("image");
    if (b.logo_bytes) out += ", " + cloudlib::human_bytes(*b.logo_bytes);
    out += "\n";
  } else {
    out += "Logo:     (none)\n";
  }
  if (b.updated_at) out += fmt::format("Updated:  @{}\n", *b.updated_at);
  return out;
}

// Gives the name as stored, while branding_block trims and escapes it. An unknown logo type, size
// or update time is null.
json::Value branding_event(const cloudlib::Branding& b) {
  return {{"event", "brand"},
          {"allowed", b.allowed},
          {"name", b.name},
          {"hasLogo", b.has_logo},
          {"logoMime", text_or_null(b.logo_mime)},
          {"logoBytes", number_or_null(b.logo_bytes)},
          {"updatedAt", number_or_null(b.updated_at)}};
}

std::string rate_text(double bps) {
  std::uint64_t n = 0;
  // NaN needs its own test, because every ordering comparison with it is false and it would
  // otherwise reach the cast.
  if (std::isnan(bps) || bps <= 0)
    n = 0;
  else if (bps >= 18446744073709551615.0)
    n = std::numeric_limits<std::uint64_t>::max();
  else
    n = static_cast<std::uint64_t>(bps);
  return cloudlib::human_bytes(n) + "/s";
}

std::string speedtest_verdict(std::string_view d, double s, double p) {
  // `s` is the single-stream rate and `p` the parallel one. A single rate of zero gives a ratio of
  // 0, which avoids the division and selects the second text.
  const double r = s > 0 ? p / s : 0;
  // Rates of 10 and 20 give 2.0 and the single-stream verdict; 10 and 15 give 1.5 and the verdict
  // about the pipe.
  if (r >= 1.6)
    return fmt::format(
        "  {}: parallel is {:.1f}× faster → limited by a SINGLE TCP stream; parallel multipart helps (zorva does it "
        "automatically for uploads ≥16 MiB).\n",
        d, r);
  return fmt::format(
      "  {}: parallel ≈ single ({:.1f}×) → limited by the PIPE itself (your ISP link / the server), not the stream.\n",
      d, r);
}

// `stored` only chooses the sentence about the record; nothing is saved here. The transport and
// QUIC parts appear only if the outcome has them, and the QUIC rate plays no part in the verdicts.
std::string speedtest_report(const cloudlib::SpeedtestOutcome& o, bool stored) {
  std::string out;
  if (o.protocol) out += "Transport: " + *o.protocol + "\n";
  if (stored)
    out +=
        "Stored as this server's steering record: the next uploads pick their lane (QUIC vs parallel HTTPS) and "
        "fan-out from it (`zorva cloud speedtest --forget` clears it).\n";
  else
    out += texts::kSpeedtestNotStored;
  out += "Upload:\n";
  out += "  1 stream       " + rate_text(o.single_up_bps) + "\n";
  out += fmt::format("  {} parallel     {}  (aggregate)\n", o.parallel, rate_text(o.parallel_up_bps));
  out += "Download:\n";
  out += "  1 stream       " + rate_text(o.single_down_bps) + "\n";
  out += fmt::format("  {} parallel     {}  (aggregate)\n", o.parallel, rate_text(o.parallel_down_bps));
  if (o.quic_up_bps) out += "QUIC upload:\n  1 connection   " + rate_text(*o.quic_up_bps) + "  (UDP, QUIC)\n";
  out += "\nVerdict:\n";
  out += speedtest_verdict("upload", o.single_up_bps, o.parallel_up_bps);
  out += speedtest_verdict("download", o.single_down_bps, o.parallel_down_bps);
  return out;
}

// ---------------------------------------------------------------- verbs

namespace detail {

namespace {

// Like the other verbs, this takes references that are used again after a suspension, so the
// client and the arguments must live until the awaitable has finished.
rt::Awaitable<Status> run_share(const CloudClient& c, const cloud::Share& a) {
  auto rq = share_request_from_args(a);
  if (!rq) co_return unexpected(rq.error());
  cloudlib::CloudRequest req;
  req.method = "POST";
  req.url = c.base_url + "/share";
  req.headers.emplace_back("content-type", "application/json");
  req.body = json::to_compact(rq->body);
  auto v = co_await cloudlib::send_cloud_request(c, std::move(req));
  if (!v) co_return unexpected(cloudlib::cloud_error(v.error()));
  // By now the request has been answered, so an unreadable reply does not prove that no share was
  // created.
  auto made = cloudlib::read_share_created(*v);
  if (!made) co_return unexpected(cloudlib::cloud_error(bad_response(made.error())));
  // Name and message come from the checked request and not from the raw arguments, so the event
  // shows the trimmed values that were sent.
  emit_json_event({{"event", "shared"},
                   {"isDir", a.dir},
                   {"message", text_or_null(rq->message)},
                   {"name", text_or_null(rq->name)},
                   {"path", a.path},
                   {"token", made->token},
                   {"url", made->url}});
  cloud_print(made->url + "\n");
  co_return Status{};
}

rt::Awaitable<Status> run_shares(const CloudClient& c) {
  auto list = cloudlib::list_shares(c);
  auto shares = co_await std::move(list);
  if (!shares) co_return unexpected(cloudlib::cloud_error(shares.error()));
  // An empty list is told only through the text; no JSON event is emitted for it.
  if (shares->empty()) cloud_print("(no share links)\n");
  for (const cloudlib::ShareInfo& s : *shares) {
    emit_json_event({{"createdAt", s.created_at},
                     {"downloads", s.downloads},
                     {"event", "share"},
                     {"expiresAt", number_or_null(s.expires_at)},
                     {"hasPassword", s.has_password},
                     {"isDir", s.is_dir},
                     {"maxDownloads", number_or_null(s.max_downloads)},
                     {"message", text_or_null(s.message)},
                     {"name", text_or_null(s.name)},
                     {"path", s.path},
                     {"revoked", s.revoked},
                     {"token", s.token},
                     {"url", s.url}});
    cloud_print(share_block(s));
  }
  co_return Status{};
}

rt::Awaitable<Status> run_edit_share(const CloudClient& c, const cloud::EditShare& a) {
  auto body = share_update_from_args(a);
  if (!body) co_return unexpected(body.error());
  cloudlib::CloudRequest req;
  req.method = "PATCH";
  // The token becomes part of the URL path, hence the encoding; the event below repeats it as the
  // user gave it.
  req.url = c.base_url + "/share/" + cloudlib::encode_path(a.token);
  req.headers.emplace_back("content-type", "application/json");
  // share_update_from_args already returns serialized JSON, so it is moved in without going
  // through to_compact as run_share does.
  req.body = std::move(*body);
  auto v = co_await cloudlib::send_cloud_request(c, std::move(req));
  if (!v) co_return unexpected(cloudlib::cloud_error(v.error()));
  emit_json_event({{"event", "shareUpdated"}, {"token", a.token}});
  cloud_print("share updated\n");
  co_return Status{};
}

rt::Awaitable<Status> run_unshare(const CloudClient& c, const cloud::Unshare& a) {
  auto revoke = cloudlib::revoke_share(c, a.token);
  auto done = co_await std::move(revoke);
  if (!done) co_return unexpected(cloudlib::cloud_error(done.error()));
  // Emitted only after the revocation succeeded; the token is the one from the arguments.
  emit_json_event({{"event", "revoked"}, {"token", a.token}});
  cloud_print("Revoked " + a.token + "\n");
  co_return Status{};
}

// ---- portal

rt::Awaitable<Status> run_portal_create(const CloudClient& c, const portal::Create& a) {
  auto settings = portal_create_from_args(a);
  if (!settings) co_return unexpected(settings.error());
  // Copied before the settings are moved into create_portal, because the event needs them
  // afterwards and takes only the token and URL from the reply. Reading the name without a test
  // relies on portal_create_from_args refusing a missing one.
  const std::optional<std::string> dest = settings->dest_path;
  const std::string name = *settings->name;
  auto made = co_await cloudlib::create_portal(c, std::move(*settings));
  if (!made) co_return unexpected(cloudlib::cloud_error(made.error()));
  emit_json_event({{"destPath", text_or_null(dest)},
                   {"event", "portalCreated"},
                   {"name", name},
                   {"token", made->token},
                   {"url", made->url}});
  cloud_print(made->url + "\ntoken " + made->token +
              "  (for `zorva cloud portal edit|disable|enable|delete|packages`)\n");
  co_return Status{};
}

rt::Awaitable<Status> run_portal_list(const CloudClient& c, const portal::List& a) {
  auto portals = co_await cloudlib::list_portals(c);
  if (!portals) co_return unexpected(cloudlib::cloud_error(portals.error()));
  std::vector<cloudlib::Portal> shown;
  // Moves the portals to be shown out of the reply, so `*portals` must not be read after this
  // loop. Revoked ones are kept only with `--all`.
  for (cloudlib::Portal& p : *portals)
    if (a.all || !p.revoked) shown.push_back(std::move(p));
  // Read once so that every portal in the list is judged against the same moment; a negative clock
  // value is raised to 0.
  const std::int64_t now = std::max<std::int64_t>(unix_now(), 0);
  if (shown.empty()) cloud_print(a.all ? "(no portals)\n" : "(no portals — `--all` includes deleted ones)\n");
  for (const cloudlib::Portal& p : shown) {
    emit_json_event({{"bytes", p.bytes},
                     {"createdAt", p.created_at},
                     {"destPath", p.dest_path},
                     {"enabled", p.enabled},
                     {"event", "portal"},
                     {"expiresAt", number_or_null(p.expires_at)},
                     {"hasPassword", p.has_password},
                     {"maxDailyBytes", p.max_daily_bytes},
                     {"maxPackageBytes", p.max_package_bytes},
                     {"message", p.message},
                     {"name", p.name},
                     {"notifyEmails", p.notify_emails},
                     {"packages", p.packages},
                     {"requireEmail", p.require_email},
                     {"revoked", p.revoked},
                     {"token", p.token},
                     {"url", p.url}});
    cloud_print(portal_block(p, now));
  }
  co_return Status{};
}

rt::Awaitable<Status> run_portal_edit(const CloudClient& c, const portal::Edit& a) {
  auto patch = portal_patch_from_args(a);
  if (!patch) co_return unexpected(patch.error());
  auto r = co_await cloudlib::save_portal(c, a.token, std::move(*patch));
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  emit_json_event({{"event", "portalUpdated"}, {"token", a.token}});
  cloud_print("portal updated\n");
  co_return Status{};
}

// Serves both enable and disable. Only `enabled` is set, so the other settings stay unset in the
// update.
rt::Awaitable<Status> run_portal_enabled(const CloudClient& c, const std::string& token, bool enabled) {
  cloudlib::PortalSettings s;
  s.enabled = enabled;
  auto r = co_await cloudlib::save_portal(c, token, std::move(s));
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  emit_json_event({{"event", "portalEnabled"}, {"token", token}, {"enabled", enabled}});
  cloud_print(enabled ? "Portal enabled — senders can upload again.\n"
                      : "Portal disabled — its page answers \"closed\" until you enable it.\n");
  co_return Status{};
}

rt::Awaitable<Status> run_portal_delete(const CloudClient& c, const portal::Delete& a) {
  auto r = co_await cloudlib::delete_portal(c, a.token);
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  emit_json_event({{"event", "portalDeleted"}, {"token", a.token}});
  cloud_print("Deleted portal " + a.token +
              " — its link is gone for good; packages already received stay in your cloud.\n");
  co_return Status{};
}

rt::Awaitable<Status> run_portal_duplicate(const CloudClient& c, const portal::Duplicate& a) {
  auto made = co_await cloudlib::duplicate_portal(c, a.token);
  if (!made) co_return unexpected(cloudlib::cloud_error(made.error()));
  // Uses the same event name as a newly created portal, but carries the source token in place of
  // the name and destination.
  emit_json_event({{"event", "portalCreated"}, {"token", made->token}, {"url", made->url}, {"duplicatedFrom", a.token}});
  cloud_print(made->url + "\ntoken " + made->token + "\n");
  co_return Status{};
}

// Shared by both listings of run_portal_packages. An empty list prints a line of text but emits no
// event.
void print_packages(const std::vector<cloudlib::Package>& packages) {
  for (const cloudlib::Package& p : packages) {
    emit_json_event(package_event(p));
    cloud_print(package_block(p));
  }
  if (packages.empty()) cloud_print("(no packages)\n");
}

rt::Awaitable<Status> run_portal_packages(const CloudClient& c, const portal::Packages& a) {
  // With a token only that portal's packages are listed; `since` is then ignored and no
  // packagesNow event follows.
  if (a.token) {
    auto list = co_await cloudlib::list_portal_packages(c, *a.token);
    if (!list) co_return unexpected(cloudlib::cloud_error(list.error()));
    print_packages(*list);
    co_return Status{};
  }
  // Without `--since` the listing starts at 0.
  auto since = co_await cloudlib::list_packages_since(c, a.since.value_or(0));
  if (!since) co_return unexpected(cloudlib::cloud_error(since.error()));
  print_packages(since->packages);
  // Emitted even when no package was found, so a script can always pick up the value to pass as
  // `--since` next time.
  emit_json_event({{"event", "packagesNow"}, {"now", since->now}});
  cloud_print(fmt::format("(next time: --since {})\n", since->now));
  co_return Status{};
}

rt::Awaitable<Status> run_delete_package(const CloudClient& c, const portal::DeletePackage& a) {
  // The arguments hold only the id, so the list is fetched from 0 to find the folder path stored
  // with the package.
  auto all = co_await cloudlib::list_packages_since(c, 0);
  if (!all) co_return unexpected(cloudlib::cloud_error(all.error()));
  const cloudlib::Package* p = find_package(all->packages, a.id);
  std::optional<std::string> folder;
  // An unknown id, a missing or an empty path, or `--keep-files` leaves `folder` unset; the record
  // is then still deleted, without touching any files.
  if (!a.keep_files && p != nullptr && p->path && !p->path->empty()) folder = *p->path;
  if (folder) {
    // Files go before the record, because the record holds the path. If removing the folder fails,
    // the record is still there and the command can be repeated.
    auto removed = co_await cloudlib::remove_cloud_path(c, *folder, true);
    // A 404 means the folder is already gone, so it does not stop the record from being deleted.
    // That lets a repeated run finish after an earlier one failed between the two steps.
    if (!removed && cloud_error_detail(removed.error()) != 404)
      co_return unexpected(cloudlib::cloud_error(removed.error()));
  }
  auto r = co_await cloudlib::delete_package_record(c, a.id);
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  emit_json_event({{"event", "packageDeleted"}, {"id", a.id}});
  cloud_print(folder ? "Deleted package " + a.id + " and its folder " + escape_for_terminal(*folder) + "\n"
                     : "Deleted the record of package " + a.id + "\n");
  co_return Status{};
}

rt::Awaitable<Status> run_portal(const CloudClient& c, const cloud::Portal& v) {
  const PortalCommand& cmd = v.command;
  if (auto* a = std::get_if<portal::Create>(&cmd)) co_return co_await run_portal_create(c, *a);
  if (auto* a = std::get_if<portal::List>(&cmd)) co_return co_await run_portal_list(c, *a);
  if (auto* a = std::get_if<portal::Edit>(&cmd)) co_return co_await run_portal_edit(c, *a);
  if (auto* a = std::get_if<portal::Enable>(&cmd)) co_return co_await run_portal_enabled(c, a->token, true);
  if (auto* a = std::get_if<portal::Disable>(&cmd)) co_return co_await run_portal_enabled(c, a->token, false);
  if (auto* a = std::get_if<portal::Delete>(&cmd)) co_return co_await run_portal_delete(c, *a);
  if (auto* a = std::get_if<portal::Duplicate>(&cmd)) co_return co_await run_portal_duplicate(c, *a);
  if (auto* a = std::get_if<portal::DeletePackage>(&cmd)) co_return co_await run_delete_package(c, *a);
  // The last case is not tested first: std::get throws if the variant holds anything other than
  // Packages. A new portal command therefore needs its own line above this one.
  co_return co_await run_portal_packages(c, std::get<portal::Packages>(cmd));
}

// ---- brand

void show_branding(const cloudlib::Branding& b, std::string_view headline) {
  // The headline goes only into the text; the event has the same form for showing, setting and
  // clearing.
  emit_json_event(branding_event(b));
  cloud_print(std::string(headline) + branding_block(b));
}

rt::Awaitable<Status> run_brand_show(const CloudClient& c) {
  auto fetch = cloudlib::fetch_branding(c);
  auto b = co_await std::move(fetch);
  if (!b) co_return unexpected(cloudlib::cloud_error(b.error()));
  show_branding(*b, "");
  co_return Status{};
}

// Checks both name and logo before the first request, so a bad logo file cannot leave the brand
// with only its name changed.
rt::Awaitable<Status> run_brand_set(const CloudClient& c, const brand::Set& a) {
  // Also guarantees that at least one of the two requests below runs, which the final use of
  // `last` depends on.
  if (!a.name && !a.logo) co_return core::fail_usage("nothing to set — pass --name and/or --logo <file>");
  std::optional<LogoFile> logo;
  if (a.logo) {
    // Reading the file blocks, so it is handed to run_blocking. Capturing by reference works
    // because the call is awaited right here, while `a` is still alive.
    auto checked = co_await rt::run_blocking([&] { return check_logo_file(fs::path(*a.logo)); });
    if (!checked) co_return unexpected(checked.error());
    logo = std::move(*checked);
  }
  std::optional<std::string> name;
  if (a.name) {
    // A blank name becomes an empty string and is still sent, as the option was given. The limit
    // of 60 applies to the trimmed text.
    name = trimmed(*a.name);
    if (const std::size_t n = char_count(*name); n > 60)
      co_return core::fail_usage(fmt::format("brand name is {} characters; the limit is 60", n));
  }
  // Refused before anything is sent, the name included.
  if (logo) {
    if (auto refused = cloudlib::logo_refusal(logo->mime, logo->bytes.size()))
      co_return unexpected(cloudlib::cloud_error(*refused));
  }
  // Holds the newest reply. With both options the logo request comes second, so its answer is the
  // one shown; if it fails, the name has already been saved.
  std::optional<cloudlib::Branding> last;
  if (name) {
    auto save = cloudlib::save_branding(c, *name);
    auto b = co_await std::move(save);
    if (!b) co_return unexpected(cloudlib::cloud_error(b.error()));
    last = std::move(*b);
  }
  if (logo) {
    // The bytes are moved out here, so anything that needs their size, like the refusal check
    // above, has to come earlier.
    auto upload = cloudlib::upload_logo(c, logo->mime, std::move(logo->bytes));
    auto b = co_await std::move(upload);
    if (!b) co_return unexpected(cloudlib::cloud_error(b.error()));
    last = std::move(*b);
  }
  show_branding(*last, "Brand updated.\n");
  co_return Status{};
}

rt::Awaitable<Status> run_brand_clear_logo(const CloudClient& c) {
  auto remove = cloudlib::delete_logo(c);
  auto b = co_await std::move(remove);
  if (!b) co_return unexpected(cloudlib::cloud_error(b.error()));
  show_branding(*b, "Logo removed (the name stays).\n");
  co_return Status{};
}

rt::Awaitable<Status> run_brand(const CloudClient& c, const cloud::Brand& v) {
  if (std::holds_alternative<brand::Show>(v.command)) co_return co_await run_brand_show(c);
  if (auto* a = std::get_if<brand::Set>(&v.command)) co_return co_await run_brand_set(c, *a);
  // Any command other than Show or Set ends up here, so a new one must be tested before this line
  // or it would remove the logo.
  co_return co_await run_brand_clear_logo(c);
}

// ---- speedtest

rt::Awaitable<Status> run_speedtest(const CloudClient& c, const cloud::Speedtest& a, bool mode_hidden) {
  // A locked profile's journal can be neither read nor written: the
  // measurement is not kept, and an old one is not forgotten.
  const bool locked = core::profile_is_locked();
  if (a.forget) {
    // Forgetting has to change the journal, so a locked profile is an error here, whereas a
    // measurement still runs and is only reported as not stored.
    if (locked)
      co_return core::fail_local(texts::kSpeedtestNotForgotten +
                                 profile_lock_reason().value_or(std::string(core::texts::kProfileLocked)));
    cloudlib::forget_speedtest(c.base_url);
    emit_json_event({{"event", "speedtestForgotten"}, {"server", c.base_url}});
    cloud_print(fmt::format("Forgot the stored speedtest for {} — uploads use the --quic-driven lane and the default "
                            "fan-out until the next measurement.\n",
                            c.base_url));
    co_return Status{};
  }
  // Zero streams is raised to 1, so the progress line and the test use the same usable count.
  const std::uint64_t parallel = a.parallel == 0 ? 1 : a.parallel;
  // The progress line goes to stderr and is left out in JSON mode.
  if (!json_mode()) {
    std::fputs(fmt::format("Speedtest: {} MiB × (1 stream, then {} parallel), each way…\n", a.mb, parallel).c_str(),
               stderr);
    std::fflush(stderr);
  }
  cloud_print(http_mode_line(c.http_mode, mode_hidden));
  auto r = co_await cloudlib::cloud_speedtest(c, a.mb, parallel);
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  // The `stored` field and the report below both use `locked`, read once at the start, so event
  // and text agree.
  emit_json_event({{"event", "speedtest"},
                   {"mb", r->mb},
                   {"parallel", r->parallel},
                   {"protocol", text_or_null(r->protocol)},
                   {"singleUpBps", r->single_up_bps},
                   {"parallelUpBps", r->parallel_up_bps},
                   {"singleDownBps", r->single_down_bps},
                   {"parallelDownBps", r->parallel_down_bps},
                   {"quicUpBps", number_or_null(r->quic_up_bps)},
                   {"stored", !locked}});
  cloud_print(speedtest_report(*r, !locked));
  co_return Status{};
}

}  // namespace

// No value means that the command is not one of these verbs; a Status holding an error means that
// the verb ran and failed. Callers must keep the two apart. `mode_hidden` matters only to the
// speedtest, which passes it to the line about the HTTP mode.
rt::Awaitable<std::optional<Status>> run_share_verb(const CloudClient& c, const CloudCommand& cmd, bool mode_hidden) {
  if (auto* v = std::get_if<cloud::Share>(&cmd)) co_return co_await run_share(c, *v);
  if (std::holds_alternative<cloud::Shares>(cmd)) co_return co_await run_shares(c);
  if (auto* v = std::get_if<cloud::EditShare>(&cmd)) co_return co_await run_edit_share(c, *v);
  if (auto* v = std::get_if<cloud::Unshare>(&cmd)) co_return co_await run_unshare(c, *v);
  if (auto* v = std::get_if<cloud::Portal>(&cmd)) co_return co_await run_portal(c, *v);
  if (auto* v = std::get_if<cloud::Brand>(&cmd)) co_return co_await run_brand(c, *v);
  if (auto* v = std::get_if<cloud::Speedtest>(&cmd)) co_return co_await run_speedtest(c, *v, mode_hidden);
  co_return std::nullopt;
}

}  // namespace detail
}  // namespace zorva::cli
