// The page and the small read endpoints.
#include <zorva/agent/local_interfaces.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/tag/client.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/transfer_code.hpp>
#include <zorva/core/version.hpp>
#include <zorva/embedded/locales.hpp>
#include <zorva/embedded/web_files.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/transport/quic_config.hpp>

#include "account/follow_up.hpp"
#include "http/net_failure_parts.hpp"
#include "main/handlers.hpp"

#include <cstdlib>

namespace zorva::webd {

using nlohmann::json;

namespace {

// Has to match the tag in index.html byte for byte; with any difference `fill_csrf` finds nothing
// and the page goes out without a token.
constexpr std::string_view kCsrfPlaceholder = "<meta name=\"zorva-csrf\" content=\"\">";

// A name that is not embedded gives an empty text, so the callers send an empty body and not an
// error.
std::string_view web_file(std::string_view name) { return embedded::web_files_file(name).value_or(""); }

// Marked no-store because the index page goes through here with the CSRF token inside: a stored
// copy could outlive its token.
Response embedded_text(std::string_view body, std::string content_type) {
  Response r;
  r.body = std::string(body);
  r.header("content-type", std::move(content_type));
  r.header("cache-control", "no-store");
  return r;
}

Response no_store(Response r) {
  r.header("cache-control", "no-store");
  return r;
}

}  // namespace

// Each code is also the name of its catalogue, "de" for "de.json", and the order here is the order
// of the manifest. A new language needs the array bound raised with it.
const LocaleEntry kLocales[9] = {
    {"en", "English"},  {"de", "Deutsch"}, {"es", "Español"},     {"fr", "Français"}, {"it", "Italiano"},
    {"pl", "Polski"},   {"sv", "Svenska"}, {"uk", "Українська"}, {"ru", "Русский"},
};

// Copies the text between the hits and puts the filled tag in place of each. `at` moves along the
// template, not the output, so inserted text is not searched again. Without a hit the loop is
// skipped and the final append returns the whole template.
std::string fill_csrf(std::string_view page_template, std::string_view csrf_token) {
  const std::string filled = "<meta name=\"zorva-csrf\" content=\"" + std::string(csrf_token) + "\">";
  std::string out;
  std::size_t at = 0;
  for (auto hit = page_template.find(kCsrfPlaceholder); hit != std::string_view::npos;
       hit = page_template.find(kCsrfPlaceholder, at)) {
    out.append(page_template.substr(at, hit - at)).append(filled);
    at = hit + kCsrfPlaceholder.size();
  }
  out.append(page_template.substr(at));
  return out;
}

Reply index_page(DaemonState st, Request&) {
  co_return embedded_text(fill_csrf(web_file("index.html"), st.csrf_token), "text/html; charset=utf-8");
}

Reply app_script(DaemonState, Request&) {
  co_return embedded_text(web_file("app.js"), "application/javascript; charset=utf-8");
}

Reply app_stylesheet(DaemonState, Request&) { co_return embedded_text(web_file("style.css"), "text/css; charset=utf-8"); }

Reply app_icon(DaemonState, Request&) {
  Response r;
  r.body = std::string(web_file("zorva-icon.png"));
  r.header("content-type", "image/png");
  // The icon holds nothing that belongs to one daemon run, so unlike the page it may be cached,
  // for 86400 seconds or one day.
  r.header("cache-control", "public, max-age=86400");
  co_return r;
}

Reply locale_catalogue(DaemonState, Request& req) {
  std::string_view code = req.params["code"];
  // "de.json" and "de" both end up as "de", and "index.json" as "index".
  if (code.size() >= 5 && code.ends_with(".json")) code.remove_suffix(5);
  for (const auto& l : kLocales) {
    if (code != l.code) continue;
    auto text = embedded::locales_file(std::string(l.code) + ".json");
    // Leaving the loop is enough for a 404: a language code is not "index", so the manifest branch
    // below is passed over.
    if (!text) break;  // a catalogue this build does not carry
    co_return embedded_text(*text, "application/json; charset=utf-8");
  }
  if (code == "index") {
    json manifest = json::array();
    // Lists the whole table without looking at the embedded files, so a language can be named here
    // while its catalogue answers 404.
    for (const auto& l : kLocales) manifest.push_back({{"code", l.code}, {"endonym", l.endonym}});
    co_return no_store(Response::json(200, manifest));
  }
  co_return Response::empty(404);
}

// Gives out the token that `index_page` writes into the page and that the changing handlers pass
// to `check_csrf`.
Reply csrf_token(DaemonState st, Request&) { co_return Response::json(200, {{"csrf", st.csrf_token}}); }

Reply settings_defaults(DaemonState st, Request&) {
  // The servers of the account's pages, as their waiting lines name them.
  const char* cloud_url = std::getenv("ZORVA_CLOUD_URL");
  // An unset variable becomes nullopt first, since a `string_view` must not be built from a null
  // pointer.
  const std::string cloud = cloud::cloud_base_url(
      st.signal_url, cloud_url ? std::optional<std::string_view>(cloud_url) : std::nullopt);
  co_return Response::json(200, {{"signalUrl", st.signal_url},
                                 {"downloadDir", st.download_dir},
                                 {"version", core::app_version()},
                                 // The controller the daemon's QUIC connections run.
                                 {"congestion", transport::congestion_label(
                                                    transport::congestion_from(std::getenv("ZORVA_CC")))},
                                 {"cloudServer", core::server_label(cloud)},
                                 {"tagServer", core::server_label(tag::new_tag_client(st.signal_url).base())}});
}

Reply auth_whoami(DaemonState, Request&) {
  auto stored = co_await rt::run_blocking([] { return core::load_stored_sign_in(); });
  std::optional<core::Stored> s;
  // A failed read and a missing sign-in end the same way: `s` stays empty and the page is told
  // `signedIn` false.
  if (stored && *stored) s = std::move(**stored);
  const auto announced = signal::plan_slot();
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  // The members start as null and are filled in below, so the page finds them in the reply even
  // when nobody is signed in. `maxFileSize` is 0 while no plan has been announced.
  json body = {{"signedIn", s.has_value()}, {"user", nullptr},        {"subject", nullptr},
               {"email", nullptr},          {"picture", nullptr},     {"plan", nullptr},
               {"maxFileSize", announced ? announced->max_bytes : 0}};
  // A sign-in under way: the provider's address while a request to it runs
  // (then the hub's while the profile key is fetched); and what the last
  // profile-key fetch ended with.
  const std::string asking = sign_in_asking();
  body["signInAsking"] = asking.empty() ? json(nullptr) : json(asking);
  // The state of the key fetch is asked for only with a stored sign-in, so an earlier failure is
  // not shown to a signed-out page.
  const ProfileKeyAsking key = s ? profile_key_asking() : ProfileKeyAsking{};
  body["keyError"] = key.error.empty() ? json(nullptr) : json(key.error);
  if (!key.error.empty()) add_net_failure(body, key.error_net, key.error_server, "keyError");
  if (s) {
    body["user"] = account_label(s->username, s->email);
    body["subject"] = s->subject;
    body["email"] = text_or_null(s->email);
    body["picture"] = text_or_null(s->picture);
    body["plan"] = text_or_null(s->plan);
  }
  // Has to follow the block above, which would otherwise put the stored plan back: with "a" stored
  // and "b" announced, the page gets "b". It also applies without a sign-in.
  if (announced) body["plan"] = announced->plan;
  co_return no_store(Response::json(200, body));
}

Reply interfaces_list(DaemonState, Request&) {
  const auto found = agent::enumerate_interfaces();
  json list = json::array();
  // Works from the same enumeration that the index is looked up in below, so the two can't
  // disagree about which interfaces exist.
  for (const auto& e : agent::list_interfaces_from(found)) {
    // The listed entries are matched back to the enumeration by name and address together, because
    // one interface can carry several addresses. The index stays null when the enumeration failed
    // or the match has none.
    json index = nullptr;
    if (found)
      for (const auto& i : *found)
        if (i.name == e.name && i.address == e.address && i.index) index = *i.index;
    list.push_back({{"name", e.name},
                    {"ip", e.address.to_string()},
                    {"index", index},
                    {"reachable", e.usable},
                    {"virtual", e.virtual_}});
  }
  co_return no_store(Response::json(200, {{"interfaces", list}}));
}

Reply gencode(DaemonState, Request& req) {
  auto style = req.query_fields.find("style");
  // The match is exact: "Words", another value or no `style` gives the plain code.
  const bool words = style != req.query_fields.end() && style->second == "words";
  // Every call makes a new code, and a cached reply would hand out an old one again.
  co_return no_store(Response::json(200, {{"code", words ? core::gen_word_code() : core::gen_code()}}));
}

}  // namespace zorva::webd
