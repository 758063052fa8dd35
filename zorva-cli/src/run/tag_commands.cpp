/*
 * Carries out the tag commands: directory, contacts, messages, pinned keys, and the hand-over to
 * offers and transfers. run_tag_command picks the handler from the command variant and gives it a
 * client built for the signalling address. A typical handler parses the typed name, awaits one
 * client call, and then reports the result twice, as a JSON event and as a line of text. Work on
 * local files and keys goes through run_blocking. Strings from the server are escaped for the
 * terminal text but stay raw in the events.
 */
#include <zorva/cli/tag_commands.hpp>

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include <zorva/cli/config_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/pins.hpp>

#include "run/tag_output.hpp"
#include "run/tag_transfer.hpp"

namespace zorva::cli {

namespace ztag = ::zorva::tag;

namespace {

// Written as UTF-8 bytes. In C++ a hex escape runs on for as long as hex digits follow, so in the
// literals of this file a blank or a backslash comes right after these bytes; "\x94claim" would be
// read as a longer escape.
const char* const kDash = "\xe2\x80\x94";  // —

void out(const std::string& line) { print_out(line); }

json::Value event(std::string_view name) { return tag_event_object(name); }

// An absent text becomes an explicit null, so the key is present in the event either way.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Value text_list(const std::vector<std::string>& list) {
  // Starts from an explicit array so that an empty list is still written as an array.
  json::Value a = json::Value::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Lets a handler pass its whole failed result, whatever type it would have carried. Call it only
// on a failure, since it reads r.error() unchecked.
template <class T>
Unexpected<Error> tag_failure(const ztag::TagResult<T>& r) {
  return unexpected(cli::tag_failure(r.error()));
}

// ---------------------------------------------------------------- directory

rt::Awaitable<Status> run_me(ztag::TagClient c) {
  auto me = co_await ztag::get_tag_me(std::move(c));
  if (!me) co_return tag_failure(me);
  json::Value v = event("me");
  v["claimed"] = me->claimed;
  v["tag"] = optional_text(me->tag);
  v["enabled"] = me->enabled;
  v["hasKey"] = me->has_key;
  emit_json_event(v);
  // The tag line and the details below depend on separate fields, tag and claimed, so each is
  // tested on its own.
  if (!me->tag)
    out("(no @tag yet \xe2\x80\x94 claim one with `zorva tag claim <name>`)\n");
  else
    out("@" + escape_for_terminal(*me->tag) + "\n");
  if (me->claimed) {
    out(std::string("discoverable: ") +
        (me->enabled ? "yes" : "no \xe2\x80\x94 nobody can send to you (`zorva tag enable`)") + "\n");
    out(std::string("identity key: ") +
        (me->has_key ? "registered"
                     : "NOT registered \xe2\x80\x94 peers cannot verify you (`zorva tag enable` re-registers it)") +
        "\n");
  }
  co_return Status{};
}

// Emits one event per suggestion and none for an empty list, which still counts as success.
rt::Awaitable<Status> run_suggest(ztag::TagClient c, std::optional<std::string> base) {
  auto list = co_await ztag::suggest_tags(std::move(c), std::move(base));
  if (!list) co_return tag_failure(list);
  if (list->empty()) out("(no suggestions \xe2\x80\x94 try `zorva tag check <name>`)\n");
  for (const auto& s : *list) {
    json::Value v = event("suggestion");
    v["tag"] = s;
    emit_json_event(v);
    out("@" + escape_for_terminal(s) + "\n");
  }
  co_return Status{};
}

// The name is parsed before the client is used, so a malformed one fails without a request. A
// taken name is an answer and not an error: the command returns success in both cases.
rt::Awaitable<Status> run_check(ztag::TagClient c, std::string name) {
  auto tag = parse_tag_arg(name);
  if (!tag) co_return unexpected(std::move(tag).error());
  auto a = co_await ztag::check_tag(std::move(c), *tag);
  if (!a) co_return tag_failure(a);
  json::Value v = event("check");
  v["tag"] = *tag;
  v["available"] = a->available;
  v["suggestions"] = text_list(a->suggestions);
  emit_json_event(v);
  if (a->available) {
    out("@" + *tag + " is free \xe2\x80\x94 claim it with `zorva tag claim " + *tag + "`\n");
  } else {
    out("@" + *tag + " is taken\n");
    if (!a->suggestions.empty()) {
      std::string line = "free instead: ";
      // Builds "free instead: @a, @b", with the separator in front of each entry but the first.
      for (std::size_t i = 0; i < a->suggestions.size(); ++i)
        line += (i ? ", @" : "@") + escape_for_terminal(a->suggestions[i]);
      out(line + "\n");
    }
  }
  co_return Status{};
}

// Registers the name together with this machine's public identity key, so the key has to be
// available before the server is asked.
rt::Awaitable<Status> run_claim(ztag::TagClient c, std::string name) {
  auto tag = parse_tag_arg(name);
  if (!tag) co_return unexpected(std::move(tag).error());
  // Result needs a value before the try block can assign one; this empty failure is overwritten or
  // the handler returns.
  Result<std::string> pubkey = fail("");
  try {
    pubkey = co_await rt::run_blocking([] { return core::identity_public_key(); });
  } catch (const std::exception& e) {
    co_return core::fail_local(std::string("identity key: ") + e.what());
  }
  if (!pubkey) co_return core::fail_local("identity key unavailable: " + pubkey.error().text);
  auto p = co_await ztag::claim_tag(std::move(c), *tag, *pubkey);
  if (!p) co_return tag_failure(p);
  json::Value v = event("claimed");
  v["tag"] = optional_text(p->tag);
  v["enabled"] = p->enabled;
  v["hasKey"] = p->has_key;
  emit_json_event(v);
  out("claimed @" + *tag + " \xe2\x80\x94 people can send to you by name now.\n");
  co_return Status{};
}

rt::Awaitable<Status> run_set_visibility(ztag::TagClient c, bool wanted) {
  auto now = co_await ztag::set_tag_enabled(std::move(c), wanted);
  if (!now) co_return tag_failure(now);
  // What gets stored and reported is the state the server answered with, not the one that was
  // asked for.
  const bool enabled = *now;
  // The server is changed first; the shared settings follow its answer.
  Status saved = co_await rt::run_blocking([enabled]() -> Status {
    auto settings = ZORVA_TRY(load_settings_json());
    settings["tag_enabled"] = enabled;
    return check_settings_schema(std::move(settings));
  });
  // At this point the server has already changed, so an error here means that only the local
  // settings were not updated. Repeating the command sends the same state again and retries the
  // save.
  if (!saved) co_return saved;
  json::Value v = event("enabled");
  v["enabled"] = enabled;
  emit_json_event(v);
  out(std::string("zorvatag is ") + (enabled ? "ON" : "OFF") +
      " (this rewrote the shared settings file \xe2\x80\x94 see `zorva config`)\n");
  co_return Status{};
}

// ---------------------------------------------------------------- contacts

const char* state_table_text(ztag::ContactState s) {
  switch (s) {
    case ztag::ContactState::PendingOut: return "pending (you asked)";
    case ztag::ContactState::PendingIn: return "pending (they asked)";
    case ztag::ContactState::Trusted: break;
  }
  return "trusted";
}

// These words are the machine-readable form of the state and are separate from the table text,
// which can be reworded without affecting readers of the JSON.
const char* state_json_text(ztag::ContactState s) {
  switch (s) {
    case ztag::ContactState::PendingOut: return "pendingOut";
    case ztag::ContactState::PendingIn: return "pendingIn";
    case ztag::ContactState::Trusted: break;
  }
  return "trusted";
}

rt::Awaitable<Status> run_contact_list(ztag::TagClient c) {
  auto list = co_await ztag::list_contacts(std::move(c));
  if (!list) co_return tag_failure(list);
  if (list->empty()) {
    out("(no contacts \xe2\x80\x94 ask for one with `zorva tag contacts add @name`)\n");
    co_return Status{};
  }
  out(pad_right("TAG", 24) + " " + pad_right("STATE", 20) + " " + pad_right("ONLINE", 8) + " " + pad_right("KEY", 10) +
      " SINCE\n");
  // Combines the server's contact list with the local pins, which the server's answer does not
  // supply. The pin is looked up once per row.
  for (const auto& contact : *list) {
    const auto pin = co_await rt::run_blocking([&] { return ztag::get_pin(contact.tag); });
    json::Value v = event("contact");
    v["online"] = contact.online;
    v["pinned"] = pin.has_value();
    v["since"] = contact.since;
    v["state"] = state_json_text(contact.state);
    v["tag"] = contact.tag;
    v["verified"] = pin && pin->verified;
    emit_json_event(v);
    // A dash means there is no pin, "pinned" a key that was stored but never confirmed, and
    // "verified" a confirmed one.
    const char* key = !pin ? kDash : pin->verified ? "verified" : "pinned";
    // The name is padded to 23 because the @ takes the first of the 24 columns in the heading.
    out("@" + pad_right(escape_for_terminal(contact.tag), 23) + " " + pad_right(state_table_text(contact.state), 20) +
        " " + pad_right(contact.online ? "yes" : kDash, 8) + " " + pad_right(key, 10) + " " +
        relative_time(contact.since) + "\n");
  }
  co_return Status{};
}

// Handles the four changes to a contact. They differ only in the client call, the op word and the
// sentence shown; parsing, failure and reporting are shared.
rt::Awaitable<Status> run_contact_op(ztag::TagClient c, tag::ContactsCommand cmd) {
  std::string typed;
  // The generic lambda needs a tag member in each alternative of the variant, so an operation
  // without one will not compile here.
  std::visit([&](const auto& op) { typed = op.tag; }, cmd);
  auto tag = parse_tag_arg(typed);
  if (!tag) co_return unexpected(std::move(tag).error());
  ztag::TagStatus done;
  std::string word, line;
  if (std::holds_alternative<tag::contacts::Add>(cmd)) {
    done = co_await ztag::request_contact(std::move(c), *tag);
    word = "add";
    line = "asked @" + *tag + " to become a contact";
  } else if (std::holds_alternative<tag::contacts::Accept>(cmd)) {
    done = co_await ztag::accept_contact(std::move(c), *tag);
    word = "accept";
    line = "@" + *tag + " is now a trusted contact";
  } else if (std::holds_alternative<tag::contacts::Decline>(cmd)) {
    done = co_await ztag::decline_contact(std::move(c), *tag);
    word = "decline";
    line = "declined @" + *tag;
  } else {
    done = co_await ztag::remove_contact(std::move(c), *tag);
    word = "remove";
    line = "removed @" + *tag + " (their pinned key is kept \xe2\x80\x94 `zorva tag pins forget @" + *tag +
           "` drops it)";
  }
  if (!done) co_return tag_failure(done);
  json::Value v = event("contactOp");
  v["op"] = word;
  v["tag"] = *tag;
  emit_json_event(v);
  out(line + "\n");
  co_return Status{};
}

// ---------------------------------------------------------------- messages

// Unicode white space (the White_Space property).
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes UTF-8 by hand, because a message of only no-break or ideographic spaces is blank too.
// For the bytes C2 A0 the first gives length 2 and the bits 0x02, and the second makes that 0xA0,
// which is a space. An empty string is blank.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 means two bytes, 1110 three and 11110 four. Other
    // bytes are taken as one character each, so the loop always moves forward.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below inside the string.
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

// Lines of a message body: split at line feeds (a carriage return before one
// belongs to the break), no final empty line after a trailing line feed.
std::vector<std::string_view> body_lines(std::string_view body) {
  // The views point into body, which must outlive them. "a\r\n\nb\n" yields "a", "" and "b"; an
  // empty body yields no lines. A carriage return that ends the text without a line feed stays in
  // its line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

rt::Awaitable<Status> run_msg(ztag::TagClient c, std::string to, std::vector<std::string> words) {
  auto tag = parse_tag_arg(to);
  if (!tag) co_return unexpected(std::move(tag).error());
  std::string body;
  // The shell has already split the message into words, so they are joined again with single
  // blanks: "hi" and "there" become "hi there".
  for (std::size_t i = 0; i < words.size(); ++i) body += (i ? " " : "") + words[i];
  // Checked after joining, so no words at all and quoted blanks are both refused, before any
  // request is made.
  if (blank(body)) co_return core::fail_usage("nothing to send \xe2\x80\x94 the message is empty");
  auto sent = co_await ztag::send_message(std::move(c), *tag, body);
  if (!sent) co_return tag_failure(sent);
  json::Value v = event("messageSent");
  v["to"] = *tag;
  v["id"] = sent->id;
  v["ts"] = sent->ts;
  emit_json_event(v);
  out("sent to @" + *tag + "\n");
  co_return Status{};
}

rt::Awaitable<Status> run_log(ztag::TagClient c, std::string peer, std::int64_t limit) {
  auto tag = parse_tag_arg(peer);
  if (!tag) co_return unexpected(std::move(tag).error());
  // Keeps the count within 1 to 200: 0 and negative values become 1, 500 becomes 200, and 50
  // stays.
  const std::int64_t n = limit < 2 ? 1 : limit > 200 ? 200 : limit;
  auto list = co_await ztag::list_messages(std::move(c), *tag, std::nullopt, n);
  if (!list) co_return tag_failure(list);
  if (list->empty()) out("(no messages with @" + *tag + ")\n");
  // Walks the list backwards, so the last entry the server returned is printed first.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    json::Value v = event("message");
    v["peer"] = *tag;
    v["id"] = it->id;
    v["dir"] = it->outgoing ? "out" : "in";
    v["ts"] = it->ts;
    v["body"] = it->body;
    emit_json_event(v);
    out(pad_left(relative_time(it->ts), 12) + "  " + (it->outgoing ? std::string("you") : "@" + *tag) + ":\n");
    // The body is split before it is escaped, so its own line breaks survive as indented lines
    // while each line's content still goes through the escaping.
    for (auto line : body_lines(it->body)) out("      " + escape_for_terminal(line) + "\n");
  }
  co_return Status{};
}

// ---------------------------------------------------------------- pins

rt::Awaitable<Status> run_pins() {
  // The path is fetched in the same blocking call because both the error message and the closing
  // line name the file.
  auto [file, path] = co_await rt::run_blocking([] { return std::pair(ztag::load_pins(), ztag::pins_file_path()); });
  // A pins file that is there but cannot be read (a locked profile's sealed
  // file, say) is not an empty one.
  if (!file) co_return core::fail_local("cannot read the pinned keys in " + path.string() + ": " + file.error().text);
  const auto pins = ztag::ordered_pins(*file);
  if (pins.empty())
    out("(no pinned identity keys yet)\n");
  else
    out(pad_right("TAG", 24) + " " + pad_right("STATE", 10) + " " + pad_right("VERIFIED", 14) + " KEY\n");
  for (const auto& [tag, pin] : pins) {
    json::Value v = event("pin");
    v["tag"] = tag;
    v["pubkey"] = pin.pubkey;
    v["verified"] = pin.verified;
    v["firstSeen"] = pin.first_seen;
    v["lastVerified"] = pin.last_verified;
    emit_json_event(v);
    // Shortens the key to its first 16 characters for the table; the event above carries it whole.
    // It counts UTF-8 characters, not bytes, so a character is not split at the cut.
    std::string key;
    std::size_t taken = 0, i = 0;
    while (i < pin.pubkey.size() && taken < 16) {
      const auto ch = static_cast<unsigned char>(pin.pubkey[i]);
      std::size_t len = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 1;
      // substr stops at the end of the string, so a truncated last character is copied as far as
      // it goes; i then passes the size and ends the loop.
      key += pin.pubkey.substr(i, len);
      i += len;
      ++taken;
    }
    out("@" + pad_right(escape_for_terminal(tag), 23) + " " + pad_right(pin.verified ? "verified" : "seen", 10) +
        " " + pad_right(pin.verified ? relative_time(pin.last_verified) : kDash, 14) + " " +
        escape_for_terminal(key) + "\xe2\x80\xa6\n");
  }
  out("(" + path.string() + ")\n");
  co_return Status{};
}

// Only a malformed name makes this fail.
rt::Awaitable<Status> run_pins_forget(std::string typed) {
  auto tag = parse_tag_arg(typed);
  if (!tag) co_return unexpected(std::move(tag).error());
  // Whether there was a pin, and whether the file could be changed, does not
  // change the answer.
  co_await rt::run_blocking([&] { (void)ztag::forget_pin(*tag); });
  json::Value v = event("pinForgotten");
  v["tag"] = *tag;
  emit_json_event(v);
  out("forgot the pinned key for @" + *tag + " \xe2\x80\x94 the next transfer with them stops for the code check again.\n");
  co_return Status{};
}

}  // namespace

namespace {

// Whether the command meets the other side through the signalling server:
// its offer, its acceptance or its inbox must not go ahead when no dial can
// reach that server.
bool dials_the_hub(const TagCommand& command) {
  if (std::holds_alternative<tag::Send>(command) || std::holds_alternative<tag::Listen>(command)) return true;
  // A bare offers command only lists, and decline and cancel do not count either, so those still
  // run with an address that cannot be dialled.
  const auto* o = std::get_if<tag::Offers>(&command);
  return o && o->command && std::holds_alternative<tag::offers::Accept>(*o->command);
}

}  // namespace

// Handlers take the client and their arguments by value, so each coroutine frame owns what it uses
// across its suspensions. Branches that test an optional subcommand treat its absence as a request
// to list.
rt::Awaitable<Status> run_tag_command(TagCommand command, std::string signal_url) {
  if (dials_the_hub(command))
    if (auto why = core::url_port_refusal(signal_url))
      co_return core::fail_usage(
          fmt::format(fmt::runtime(texts::kBadSignalAddress), escape_for_terminal(signal_url), *why));
  // Must come before the branches that move signal_url away.
  ztag::TagClient c = ztag::new_tag_client(signal_url);
  if (std::holds_alternative<tag::Me>(command)) co_return co_await run_me(c);
  if (auto* s = std::get_if<tag::Suggest>(&command)) co_return co_await run_suggest(c, s->base);
  if (auto* k = std::get_if<tag::Check>(&command)) co_return co_await run_check(c, k->name);
  if (auto* k = std::get_if<tag::Claim>(&command)) co_return co_await run_claim(c, k->name);
  if (std::holds_alternative<tag::Enable>(command)) co_return co_await run_set_visibility(c, true);
  if (std::holds_alternative<tag::Disable>(command)) co_return co_await run_set_visibility(c, false);
  if (auto* k = std::get_if<tag::Contacts>(&command)) {
    if (!k->command) co_return co_await run_contact_list(c);
    co_return co_await run_contact_op(c, *k->command);
  }
  if (auto* m = std::get_if<tag::Msg>(&command)) co_return co_await run_msg(c, m->to, m->text);
  if (auto* l = std::get_if<tag::Log>(&command)) co_return co_await run_log(c, l->peer, l->limit);
  if (auto* p = std::get_if<tag::Pins>(&command)) {
    if (!p->command) co_return co_await run_pins();
    // std::get throws for any other alternative, so a further pins subcommand needs its own branch
    // ahead of this line.
    co_return co_await run_pins_forget(std::get<tag::pins::Forget>(*p->command).tag);
  }
  if (auto* o = std::get_if<tag::Offers>(&command)) {
    if (!o->command) co_return co_await run_offers_list(c);
    // The pointer refers into command, which lives in this coroutine's frame until the awaited
    // handler is done; moving from it is fine because nothing reads it afterwards.
    if (auto* a = std::get_if<tag::offers::Accept>(&*o->command))
      co_return co_await run_offers_accept(c, std::move(signal_url), std::move(*a));
    if (auto* d = std::get_if<tag::offers::Decline>(&*o->command)) co_return co_await run_offers_decline(c, d->id);
    co_return co_await run_offers_cancel(c, std::get<tag::offers::Cancel>(*o->command).id);
  }
  if (auto* s = std::get_if<tag::Send>(&command))
    co_return co_await run_tag_send(c, std::move(signal_url), std::move(*s));
  // Listen is what remains once the other commands are ruled out. A command type added without a
  // branch above would make this std::get throw.
  co_return co_await run_tag_listen(c, std::move(signal_url), std::get<tag::Listen>(std::move(command)));
}

}  // namespace zorva::cli
