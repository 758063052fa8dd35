#include <zorva/cli/config_command.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <zorva/cli/profile_unlock.hpp>
#include <zorva/cli/room_code.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>

namespace zorva::cli {

namespace {

using K = SettingKind;

const std::vector<ConfigKey>& key_table() {
  static const std::vector<ConfigKey> keys = {
      {"language", K::Text, {}},
      {"signal", K::Text, {}},
      {"transport", K::Text, {"auto", "quic", "https"}},
      {"cipher", K::Text, {"auto", "aes128", "aes256", "chacha20"}},
      {"relay", K::Boolean, {}},
      {"no_fallback", K::Boolean, {}},
      {"allow_fanout", K::Boolean, {}},
      {"web_seed_s3", K::Text, {}},
      {"force_turn", K::Boolean, {}},
      {"multiconnect", K::Boolean, {}},
      {"selected_ifaces", K::List, {}},
      {"bandwidth_mbps", K::Number, {}},
      {"compress_codec", K::Text, {"off", "zstd", "lz4"}},
      {"compress_level", K::Text, {"fast", "default", "max"}},
      {"dark_mode", K::Boolean, {}},
      {"theme", K::Text, {"auto", "light", "dark"}},
      {"speed_units", K::Text, {"mbps", "mbs"}},
      {"storage_units", K::Text, {"mb", "gb", "mib"}},
      {"resume_on_start", K::Boolean, {}},
      {"show_start_page", K::Boolean, {}},
      {"auto_update", K::Boolean, {}},
      {"tag_enabled", K::Boolean, {}},
      {"gen_words", K::Boolean, {}},
      {"share_usage", K::Boolean, {}},
      {"share_diagnostics", K::Boolean, {}},
      {"diagnostics_enabled", K::Boolean, {}},
      {"security_profile", K::Text, {"simple", "standard", "paranoid"}},
      {"enforce_verification", K::Boolean, {}},
      {"out_dir", K::Text, {}},
      {"cloud_dest_dir", K::Text, {}},
      {"cloud_quic", K::Boolean, {}},
      {"cloud_http_mode", K::Text, {"auto", "h2-adaptive", "http1"}},
      {"s3_dest_dir", K::Text, {}},
      {"s3_parallelism", K::WholeNumber, {}},
      {"s3_multipath", K::Boolean, {}},
      {"s3_ifaces", K::List, {}},
      {"speedtest_server", K::Text, {}},
      {"speedtest_transport", K::Text, {"quic", "https"}},
      {"speedtest_streams", K::WholeNumber, {}},
      {"speedtest_secs", K::WholeNumber, {}},
      {"speedtest_multiconnect", K::Boolean, {}},
      {"hw_bench", K::WrittenByProgram, {}},
  };
  return keys;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// The effective settings as a JSON object (absent members left out).
Result<json::Value> settings_view() {
  return json::parse(core::settings_to_json(core::load_settings()));
}

bool is_set(const json::Value& view, std::string_view key) {
  auto it = view.find(std::string(key));
  return it != view.end() && !it->is_null();
}

// A rewrite must never replace an account's stored settings that cannot be
// read (for example while the profile is locked) with the defaults.
Status check_settings_readable(bool only_locked = false) {
  auto user = core::read_user_settings();
  if (user || (only_locked && !user.error().is_locked())) return {};
  if (auto reason = user.error().is_locked() ? profile_lock_reason() : std::nullopt) return core::fail_local(*reason);
  return core::fail_local(user.error().text());
}

// The defaults of a locked profile are not the account's settings: they are
// not shown as if they were.
Status check_profile_open() { return check_settings_readable(true); }

}  // namespace

std::span<const ConfigKey> config_keys() { return key_table(); }

Result<json::Value> load_settings_json() {
  ZORVA_TRY(check_settings_readable());
  return settings_view();
}

Status check_settings_schema(json::Value settings) {
  auto rec = core::settings_from_value(std::move(settings));
  if (!rec) return core::fail_usage("rejected by the settings schema: " + rec.error().text);
  return core::save_settings(*rec);
}

Result<const ConfigKey*> lookup_setting_key(std::string_view key) {
  for (const ConfigKey& k : key_table())
    if (k.name == key) return &k;
  std::vector<std::string_view> names;
  for (const ConfigKey& k : key_table()) names.push_back(k.name);
  return core::fail_usage("unknown setting '" + std::string(key) + "'. Valid keys:\n  " + join(names, "\n  "));
}

Result<json::Value> setting_value_from_text(const ConfigKey& key, std::string_view text) {
  std::string t(text);
  if (!key.allowed.empty()) {
    bool ok = false;
    for (auto a : key.allowed) ok = ok || a == text;
    if (!ok)
      return core::fail_usage("'" + t + "' is not a valid " + std::string(key.name) + " — expected one of: " +
                  join(key.allowed, ", "));
  }
  switch (key.kind) {
    case K::Boolean:
      if (t == "true" || t == "1" || t == "yes" || t == "on") return json::Value(true);
      if (t == "false" || t == "0" || t == "no" || t == "off") return json::Value(false);
      return core::fail_usage("'" + t + "' is not a boolean (true or false)");
    case K::WholeNumber: {
      std::string_view digits = text;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t v = 0;
      bool all_digits = !digits.empty();
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (!all_digits || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return core::fail_usage("'" + t + "' is not a whole number");
      return json::Value(v);
    }
    case K::Number: {
      char* end = nullptr;
      errno = 0;
      double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
      bool hex = t.find_first_of("xX") != std::string::npos;
      if (t.empty() || end != t.c_str() + t.size() || hex || std::isspace(static_cast<unsigned char>(t[0])))
        return core::fail_usage("'" + t + "' is not a number");
      if (!std::isfinite(v)) return json::Value(nullptr);
      return json::Value(v);
    }
    case K::Text:
      return json::Value(t);
    case K::List: {
      json::Value arr = json::Value::array();
      std::size_t start = 0;
      while (start <= t.size()) {
        std::size_t comma = t.find(',', start);
        if (comma == std::string::npos) comma = t.size();
        std::string piece = trim_text(std::string_view(t).substr(start, comma - start));
        if (!piece.empty()) arr.push_back(piece);
        start = comma + 1;
      }
      return arr;
    }
    case K::WrittenByProgram:
      return core::fail_usage("'" + std::string(key.name) +
                              "' is written by the app — run `zorva benchmark hardware` to refresh it");
  }
  return core::fail_usage("unknown setting kind");
}

std::string format_setting_value(const json::Value& v) {
  if (v.is_string()) return escape_for_terminal(v.get<std::string>());
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",";
      first = false;
      out += format_setting_value(e);
    }
    return out;
  }
  return escape_for_terminal(json::to_compact(v));
}

Status run_config(const ConfigCommand& cmd) {
  if (auto* get = std::get_if<config::Get>(&cmd)) {
    ZORVA_TRY(lookup_setting_key(get->key));
    ZORVA_TRY(check_profile_open());
    auto view = settings_view();
    if (!view) return core::fail_local(view.error().text);
    if (!is_set(*view, get->key)) return core::fail_usage("'" + get->key + "' is not set");
    out(format_setting_value((*view)[get->key]) + "\n");
    return {};
  }
  if (auto* set = std::get_if<config::Set>(&cmd)) {
    auto key = lookup_setting_key(set->key);
    if (!key) return unexpected(std::move(key).error());
    auto value = setting_value_from_text(**key, set->value);
    if (!value) return unexpected(std::move(value).error());
    ZORVA_TRY(check_settings_readable());
    auto view = settings_view();
    if (!view) return core::fail_local(view.error().text);
    (*view)[set->key] = std::move(*value);
    ZORVA_TRY(check_settings_schema(std::move(*view)));
    out(set->key + "=" + set->value + "\n");
    return {};
  }
  if (auto* unset = std::get_if<config::Unset>(&cmd)) {
    ZORVA_TRY(lookup_setting_key(unset->key));
    ZORVA_TRY(check_settings_readable());
    auto view = settings_view();
    if (!view) return core::fail_local(view.error().text);
    view->erase(unset->key);
    ZORVA_TRY(check_settings_schema(std::move(*view)));
    out(unset->key + " unset\n");
    return {};
  }
  if (auto* list = std::get_if<config::List>(&cmd)) {
    ZORVA_TRY(check_profile_open());
    auto view = settings_view();
    if (!view) return core::fail_local(view.error().text);
    for (const ConfigKey& k : key_table()) {
      std::string name(k.name);
      if (is_set(*view, k.name)) {
        if (k.kind == K::WrittenByProgram)
          out(name + "=(json — `zorva config get " + name + "`)\n");
        else
          out(name + "=" + format_setting_value((*view)[name]) + "\n");
      } else if (list->all) {
        out(name + "=(unset)\n");
      }
    }
    return {};
  }
  auto dir = core::user_dir();
  if (!dir) return core::fail_local(dir.error().text);
  out((*dir / "gui_settings.json").string() + "\n");
  return {};
}

}  // namespace zorva::cli
