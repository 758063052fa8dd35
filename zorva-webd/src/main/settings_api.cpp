// The settings endpoints and the values the running daemon keeps from the
// settings.
#include <atomic>

#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/signal_session.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/webd/texts.hpp>

#include "account/follow_up.hpp"
#include "http/net_failure_parts.hpp"
#include "main/handlers.hpp"
#include "tagapi/tag_state.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

Response settings_reply(const core::AppSettings& s) {
  Response r;
  r.body = core::settings_to_json(s);
  r.header("content-type", "application/json");
  r.header("cache-control", "no-store");
  return r;
}

// The refusal of a server address no hub dial could use, with the page's
// catalogue form: the port it names when that is what is wrong, and the
// server still in use.
Response signal_refusal(std::string text, const json& patch, const core::AppSettings& current,
                        const std::string& running) {
  const auto* typed = patch.is_object() && patch.contains("signal") && patch["signal"].is_string()
                          ? patch["signal"].get_ptr<const std::string*>()
                          : nullptr;
  const std::string in_use = current.signal && !current.signal->empty() ? *current.signal : running;
  json body = {{"message", std::move(text)}, {"errorKey", "settings.signal_url_invalid"},
               {"errorValues", {{"url", in_use}}}};
  if (typed) {
    const auto port = core::written_port(core::trim_unicode_whitespace(*typed));
    if (port && !port->empty() && !core::read_port(*port)) {
      body["errorKey"] = "settings.signal_port_invalid";
      body["errorValues"]["port"] = std::string(*port);
    }
  }
  return Response::json(400, body);
}

}  // namespace

rt::Semaphore& settings_write_lock() {
  static rt::Semaphore lock(1);
  return lock;
}

// The engine's usage reporter reads the same switches.
bool usage_sharing_enabled() { return agent::usage_sharing(); }
bool diagnostics_sharing_enabled() { return agent::diagnostics_sharing(); }
void set_usage_sharing(bool on) { agent::set_usage_sharing(on); }
void set_diagnostics_sharing(bool on) { agent::set_diagnostics_sharing(on); }

Result<core::AppSettings> apply_settings_patch(const core::AppSettings& current, const json& patch) {
  if (!patch.is_object()) return fail(std::string(texts::kPatchNotObject));
  // The page sends the members it changed; null stands for "leave it".
  core::SettingsChange change;
  for (const auto& [key, value] : patch.items())
    if (!value.is_null()) change.set[key] = value;
  auto read = core::apply_settings_change(current, change);
  if (!read) return fail(std::string(texts::kSettingsPrefix) + read.error().text);
  // An empty address stands for the default; one kept from before is not asked about.
  if (read->signal && read->signal != current.signal) {
    const std::string_view typed = core::trim_unicode_whitespace(*read->signal);
    if (!typed.empty())
      if (auto usable = agent::check_signal_url(typed); !usable)
        return fail(std::string(texts::kSignalRefused) + usable.error().text, kSignalAddressRefused);
  }
  return std::move(*read);
}

Status check_destination_folders(const core::AppSettings& current, const core::AppSettings& patched,
                                 const PathSet& picked_folders) {
  using Member = std::optional<std::string> core::AppSettings::*;
  for (Member m : {&core::AppSettings::out_dir, &core::AppSettings::cloud_dest_dir, &core::AppSettings::s3_dest_dir}) {
    const auto& next = patched.*m;
    if (!next || next == current.*m) continue;
    if (auto ok = require_picked_folder(picked_folders, *next); !ok)
      return fail(std::string(texts::kNotPickedFolder) + ok.error().text);
  }
  return {};
}

void apply_runtime_settings(const core::AppSettings& s) {
  if (s.share_usage) set_usage_sharing(*s.share_usage);
  if (s.share_diagnostics) set_diagnostics_sharing(*s.share_diagnostics);
  agent::set_diagnostics_enabled(s.diagnostics_enabled.value_or(true));
  // Any other text leaves the level as it is.
  if (s.security_profile) agent::set_security_profile(*s.security_profile);
  if (s.enforce_verification) agent::set_enforce_verification(*s.enforce_verification);
}

Reply settings_get(DaemonState st, Request&) {
  auto probe = co_await rt::run_blocking([] { return core::read_user_settings(); });
  if (!probe && probe.error().is_locked()) {
    // The page offers the start-over only when the server said the key is
    // gone or gave one that does not open the profile (the notice then names
    // `keyServer` and says so itself). And whom the key is asked of: the
    // server while a fetch runs, the one the page's Retry asks (the
    // marker's, else the daemon's), and the last failure's text.
    const auto key = profile_key_asking();
    const bool does_not_open = profile_key_does_not_open();
    const bool failed = !key.error.empty() && !does_not_open;
    const auto marker = co_await rt::run_blocking([] { return core::read_seal_marker(); });
    json body{{"locked", true},
              {"keyGone", profile_key_gone()},
              {"keyDoesNotOpen", does_not_open},
              {"keyServer", marker ? *marker : st.signal_url},
              {"asking", key.server.empty() ? json(nullptr) : json(key.server)},
              {"error", failed ? json(key.error) : json(nullptr)}};
    if (failed) add_key_fetch_failure(body, key.error_key_gone, key.error_net, key.error_server);
    Response r = Response::json(423, body);
    r.header("cache-control", "no-store");
    co_return r;
  }
  co_return settings_reply(co_await rt::run_blocking([] { return core::load_settings(); }));
}

Reply settings_update(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto probe = co_await rt::run_blocking([] { return core::read_user_settings(); });
  if (!probe && probe.error().is_locked()) co_return Response::text(423, std::string(texts::kProfileLocked));

  auto permit = co_await settings_write_lock().acquire();
  // The members the page sent, over the file as it is now (another program
  // may have changed others since the page read them). A refusal of the
  // patch itself answers 400 with the record it was checked against; a
  // save that fails is told to the page, and the running values stay those
  // of the file.
  std::optional<Response> refused;
  auto saved = co_await rt::run_blocking([&] {
    return core::update_settings([&](const core::AppSettings& current, bool) -> Result<core::AppSettings> {
      auto patched = apply_settings_patch(current, *req.json);
      if (!patched && patched.error().code == kSignalAddressRefused)
        refused = signal_refusal(patched.error().text, *req.json, current, st.signal_url);
      else if (!patched)
        refused = Response::text(400, patched.error().text);
      else if (auto ok = check_destination_folders(current, *patched, *st.picked_folders); !ok)
        refused = Response::text(400, ok.error().text);
      if (refused) return fail("refused");
      return patched;
    });
  });
  if (refused) co_return std::move(*refused);
  if (!saved) co_return Response::text(500, "save settings: " + saved.error().text);
  const core::AppSettings& patched = *saved;
  apply_runtime_settings(patched);
  // The tag task follows a changed switch at once.
  if (st.tag) st.tag->wake.notify();
  co_return settings_reply(patched);
}

}  // namespace zorva::webd
