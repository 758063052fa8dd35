// Sealed per-account files and the settings file. A file sealed under the
// profile key opens to its plaintext, and to nothing once one byte of it or
// its place changes; fuzzed bytes never open. Settings texts that read write
// back (compact and pretty) to texts that read to the same record, and the
// revision upgrade is idempotent.
#include <zorva/core/app_settings.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>

#include <fstream>

#include "fuzz_dir.hpp"
#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::core;

namespace {

std::filesystem::path account_dir() {
  static const std::filesystem::path dir = [] {
    ::setenv("ZORVA_CONFIG_ROOT", (fuzz::scratch_dir() / "config").c_str(), 1);
    set_credential_backend(make_file_backend());
    set_active_account("alice");
    ServerProfileKey k;
    k.key.bytes.fill(7);
    k.generation = 3;
    k.account = "alice";
    install_profile_key(k);
    if (!profile_key()) std::abort();
    auto d = user_dir();
    if (!d) std::abort();
    std::filesystem::create_directories(*d);
    return *d;
  }();
  return dir;
}

std::string read_raw(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void sealed(fuzz::Cursor& c) {
  const auto dir = account_dir();
  const auto path = dir / "tag_pins.json";
  const auto other = dir / "s3_profiles.json";
  if (c.flag()) {
    auto bytes = c.rest();
    std::string content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    FUZZ_CHECK(!open_sealed(path, content).has_value());
    return;
  }
  const std::string plain = c.text(4096);
  FUZZ_CHECK(write_protected(path, plain).has_value());
  const std::string content = read_raw(path);
  FUZZ_CHECK(content.rfind("ZVQ1", 0) == 0);
  auto opened = open_sealed(path, content);
  FUZZ_CHECK(opened.has_value() && *opened == plain);
  auto read = read_protected(path);
  FUZZ_CHECK(read.has_value() && *read && **read == plain);
  FUZZ_CHECK(!open_sealed(other, content).has_value());
  std::string changed = content;
  changed[c.u32() % changed.size()] ^= static_cast<char>(c.u8() | 1);
  FUZZ_CHECK(!open_sealed(path, changed).has_value());
  FUZZ_CHECK(!open_sealed(path, content.substr(0, c.u32() % content.size())).has_value());
}

void settings(fuzz::Cursor& c) {
  auto bytes = c.rest();
  auto s = parse_settings(fuzz::as_text(bytes.data(), bytes.size()));
  if (!s) return;
  for (const std::string& text : {settings_to_json(*s), settings_to_pretty(*s)}) {
    auto back = parse_settings(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *s);
  }
  AppSettings once = *s;
  const auto rev = upgrade_settings(once);
  AppSettings twice = once;
  FUZZ_CHECK(upgrade_settings(twice) == rev);
  FUZZ_CHECK(twice == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  if (c.u8() & 1) sealed(c);
  else settings(c);
  return 0;
}
