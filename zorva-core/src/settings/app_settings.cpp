#include <zorva/core/app_settings.hpp>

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

struct Field {
  std::string_view key;
  Member member;
};

const std::array<Field, 43> kFields = {{
    {"settings_rev", U32{&S::settings_rev}},
    {"language", Text{&S::language}},
    {"signal", Text{&S::signal}},
    {"transport", Text{&S::transport}},
    {"cipher", Text{&S::cipher}},
    {"relay", Flag{&S::relay}},
    {"no_fallback", Flag{&S::no_fallback}},
    {"allow_fanout", Flag{&S::allow_fanout}},
    {"web_seed_s3", Text{&S::web_seed_s3}},
    {"force_turn", Flag{&S::force_turn}},
    {"multiconnect", Flag{&S::multiconnect}},
    {"selected_ifaces", TextList{&S::selected_ifaces}},
    {"bandwidth_mbps", F64{&S::bandwidth_mbps}},
    {"compress_codec", Text{&S::compress_codec}},
    {"compress_level", Text{&S::compress_level}},
    {"dark_mode", Flag{&S::dark_mode}},
    {"theme", Text{&S::theme}},
    {"speed_units", Text{&S::speed_units}},
    {"storage_units", Text{&S::storage_units}},
    {"resume_on_start", Flag{&S::resume_on_start}},
    {"show_start_page", Flag{&S::show_start_page}},
    {"auto_update", Flag{&S::auto_update}},
    {"tag_enabled", Flag{&S::tag_enabled}},
    {"gen_words", Flag{&S::gen_words}},
    {"share_usage", Flag{&S::share_usage}},
    {"share_diagnostics", Flag{&S::share_diagnostics}},
    {"diagnostics_enabled", Flag{&S::diagnostics_enabled}},
    {"security_profile", Text{&S::security_profile}},
    {"enforce_verification", Flag{&S::enforce_verification}},
    {"out_dir", Text{&S::out_dir}},
    {"cloud_dest_dir", Text{&S::cloud_dest_dir}},
    {"cloud_quic", Flag{&S::cloud_quic}},
    {"cloud_http_mode", Text{&S::cloud_http_mode}},
    {"s3_dest_dir", Text{&S::s3_dest_dir}},
    {"s3_parallelism", U64{&S::s3_parallelism, "usize"}},
    {"s3_multipath", Flag{&S::s3_multipath}},
    {"s3_ifaces", TextList{&S::s3_ifaces}},
    {"speedtest_server", Text{&S::speedtest_server}},
    {"speedtest_transport", Text{&S::speedtest_transport}},
    {"speedtest_streams", U64{&S::speedtest_streams, "usize"}},
    {"speedtest_secs", U64{&S::speedtest_secs, "u64"}},
    {"speedtest_multiconnect", Flag{&S::speedtest_multiconnect}},
    {"hw_bench", AnyValue{&S::hw_bench}},
}};

std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  for (const auto& f : kFields) keys.push_back(f.key);
  return keys;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Reads the value of field `f` into `s`; null leaves the member absent.
void read_field(const Field& f, json::Reader& r, S& s) {
  if (r.read_null()) {
    std::visit([&](const auto& m) { (s.*(m.m)).reset(); }, f.member);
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
             f.member);
}

void write_record(json::Writer& w, const S& s) {
  w.begin_object();
  for (const auto& f : kFields) {
    std::visit(Overload{
                   [&](const Text& m) {
                     if (auto& v = s.*(m.m)) w.key(f.key).string(*v);
                   },
                   [&](const Flag& m) {
                     if (auto& v = s.*(m.m)) w.key(f.key).boolean(*v);
                   },
                   [&](const U32& m) {
                     if (auto& v = s.*(m.m)) w.key(f.key).u64(*v);
                   },
                   [&](const U64& m) {
                     if (auto& v = s.*(m.m)) w.key(f.key).u64(*v);
                   },
                   // A value that is not finite comes out as null (read back as absent).
                   [&](const F64& m) {
                     if (auto& v = s.*(m.m)) w.key(f.key).f64(*v);
                   },
                   [&](const TextList& m) {
                     if (auto& v = s.*(m.m)) {
                       w.key(f.key).begin_array();
                       for (const auto& e : *v) w.string(e);
                       w.end_array();
                     }
                   },
                   [&](const AnyValue& m) {
                     if (auto& v = s.*(m.m)) w.key(f.key).value(*v);
                   },
               },
               f.member);
  }
  w.end_object();
}

}  // namespace

const std::vector<std::string_view> kSettingsKeys = field_keys();

AppSettings read_settings_object(json::Reader& reader) {
  AppSettings s;
  reader.read_struct("AppSettings", std::span<const std::string_view>(kSettingsKeys),
                     [&](std::size_t index, json::Reader& r) { read_field(kFields[index], r, s); });
  return s;
}

Result<AppSettings> settings_from_value(json::Value object) {
  if (!object.is_object())
    return fail("invalid type: " + json::unexpected_text(object) + ", expected struct AppSettings");
  json::Value taken = std::move(object);
  return json::read_from_value<AppSettings>(taken, [](json::Reader& r) { return read_settings_object(r); });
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
