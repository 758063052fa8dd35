#include <zorva/core/app_settings.hpp>
#include <zorva/core/utf8.hpp>

#include <array>
#include <variant>

namespace zorva::core {
namespace {

using S = AppSettings;

// How a member is read and written. Integer members differ only in the word
// their errors name and in their range.
struct Text { std::optional<std::string> S::*m; };
struct Flag { std::optional<bool> S::*m; };
struct U32 { std::optional<std::uint32_t> S::*m; };
struct U64 { std::optional<std::uint64_t> S::*m; std::string_view word; };
struct F64 { std::optional<double> S::*m; };
struct TextList { std::optional<std::vector<std::string>> S::*m; };
struct AnyValue { std::optional<json::Value> S::*m; };
using Member = std::variant<Text, Flag, U32, U64, F64, TextList, AnyValue>;

// The members in written order, beside their keys in kSettingsKeys.
const std::array<Member, 43> kMembers = {{
    U32{&S::settings_rev},
    Text{&S::language},
    Text{&S::signal},
    Text{&S::transport},
    Text{&S::cipher},
    Flag{&S::relay},
    Flag{&S::no_fallback},
    Flag{&S::allow_fanout},
    Text{&S::web_seed_s3},
    Flag{&S::force_turn},
    Flag{&S::multiconnect},
    TextList{&S::selected_ifaces},
    F64{&S::bandwidth_mbps},
    Text{&S::compress_codec},
    Text{&S::compress_level},
    Flag{&S::dark_mode},
    Text{&S::theme},
    Text{&S::speed_units},
    Text{&S::storage_units},
    Flag{&S::resume_on_start},
    Flag{&S::show_start_page},
    Flag{&S::auto_update},
    Flag{&S::tag_enabled},
    Flag{&S::gen_words},
    Flag{&S::share_usage},
    Flag{&S::share_diagnostics},
    Flag{&S::diagnostics_enabled},
    Text{&S::security_profile},
    Flag{&S::enforce_verification},
    Text{&S::out_dir},
    Text{&S::cloud_dest_dir},
    Flag{&S::cloud_quic},
    Text{&S::cloud_http_mode},
    Text{&S::s3_dest_dir},
    U64{&S::s3_parallelism, "usize"},
    Flag{&S::s3_multipath},
    TextList{&S::s3_ifaces},
    Text{&S::speedtest_server},
    Text{&S::speedtest_transport},
    U64{&S::speedtest_streams, "usize"},
    U64{&S::speedtest_secs, "u64"},
    Flag{&S::speedtest_multiconnect},
    AnyValue{&S::hw_bench},
}};

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Reads the value of member `f` into `s`; null leaves the member absent.
void read_field(const Member& f, json::Reader& r, S& s) {
  if (r.read_null()) {
    std::visit([&](const auto& m) { (s.*(m.m)).reset(); }, f);
    return;
  }
  std::visit(Overload{
                 [&](const Text& m) { s.*(m.m) = r.read_string(); },
                 [&](const Flag& m) { s.*(m.m) = r.read_bool(); },
                 [&](const U32& m) { s.*(m.m) = r.read_u32("u32"); },
                 [&](const U64& m) { s.*(m.m) = r.read_u64(m.word); },
                 [&](const F64& m) { s.*(m.m) = r.read_f64("f64"); },
                 [&](const TextList& m) {
                   std::vector<std::string> list;
                   r.read_seq([&](json::Reader& e) { list.push_back(e.read_string()); });
                   s.*(m.m) = std::move(list);
                 },
                 [&](const AnyValue& m) { s.*(m.m) = r.read_value(); },
             },
             f);
}

void write_record(json::Writer& w, const S& s) {
  w.begin_object();
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    std::string_view key = kSettingsKeys[i];
    std::visit(Overload{
                   [&](const Text& m) {
                     if (auto& v = s.*(m.m)) w.key(key).string(*v);
                   },
                   [&](const Flag& m) {
                     if (auto& v = s.*(m.m)) w.key(key).boolean(*v);
                   },
                   [&](const U32& m) {
                     if (auto& v = s.*(m.m)) w.key(key).u64(*v);
                   },
                   [&](const U64& m) {
                     if (auto& v = s.*(m.m)) w.key(key).u64(*v);
                   },
                   // A value that is not finite comes out as null (read back as absent).
                   [&](const F64& m) {
                     if (auto& v = s.*(m.m)) w.key(key).f64(*v);
                   },
                   [&](const TextList& m) {
                     if (auto& v = s.*(m.m)) {
                       w.key(key).begin_array();
                       for (const auto& e : *v) w.string(e);
                       w.end_array();
                     }
                   },
                   [&](const AnyValue& m) {
                     if (auto& v = s.*(m.m)) w.key(key).value(*v);
                   },
               },
               kMembers[i]);
  }
  w.end_object();
}

}  // namespace

AppSettings read_settings_object(json::Reader& reader) {
  AppSettings s;
  reader.read_struct("AppSettings", std::span<const std::string_view>(kSettingsKeys),
                     [&](std::size_t index, json::Reader& r) { read_field(kMembers[index], r, s); });
  return s;
}

Result<AppSettings> settings_from_value(json::Value object) {
  if (!object.is_object())
    return fail("invalid type: " + json::unexpected_text(object) + ", expected struct AppSettings");
  return json::read_from_value<AppSettings>(object, [](json::Reader& r) { return read_settings_object(r); });
}

Result<AppSettings> parse_settings(std::string_view bytes) {
  return json::read_text<AppSettings>(bytes, [](json::Reader& r) {
    // Only an object or an array may open the text; read_struct names
    // anything else as the wrong type.
    return read_settings_object(r);
  });
}

std::uint32_t upgrade_settings(AppSettings& s) {
  if (s.signal && *s.signal == kRetiredSignalUrl) s.signal = std::string(kDefaultSignalUrl);
  bool before_rev1 = !s.settings_rev || *s.settings_rev == 0;
  if (before_rev1) {
    // Records from before revision 1 stored "auto" when the user never chose;
    // the cloud client's own choice applies instead.
    if (s.cloud_http_mode && *s.cloud_http_mode == "auto") s.cloud_http_mode.reset();
    s.settings_rev = kSettingsRev;
  }
  return *s.settings_rev;
}

std::optional<std::string> configured_signal_url(const AppSettings& settings) {
  if (!settings.signal) return std::nullopt;
  const std::string_view url = trim_unicode_whitespace(*settings.signal);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::string settings_to_pretty(const AppSettings& settings) {
  json::Writer w(/*pretty=*/true, "  ");
  write_record(w, settings);
  return w.take();
}

std::string settings_to_json(const AppSettings& settings) {
  json::Writer w(/*pretty=*/false);
  write_record(w, settings);
  return w.take();
}

}  // namespace zorva::core
