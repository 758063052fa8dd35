/*
 * Runs the catalogue checker and the key scanner over the embedded language catalogues, the key
 * list on disk and the program sources. The embedded catalogues must first pass the checker as
 * they are; then copies with one deliberate edit each must yield one exact fault text, which shows
 * that the checker notices that kind of damage. The edits are small functions from whole file to
 * whole file, built on line_start and map_line and addressed by key. The last tests collect the
 * keys named in string literals and look each of them up in the catalogues. The key list is read
 * once and shared by the tests.
 */
#include "catalogue_check.hpp"

#include <zorva/embedded/locales.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace zorva::locales {
namespace {

// Binary mode keeps the bytes as stored, which the comparison with the embedded bytes relies on. A
// file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read once, on the first call, and kept for the whole run, so the span that rules() hands out
// stays valid.
const std::vector<std::string>& key_list() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::istringstream in(read_file(std::string(ZORVA_LOCALES_DIR) + "/keys.txt"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }();
  return keys;
}

// The English texts that the interfaces' design fixes word for word.
constexpr FixedText kFixed[] = {
    {"app.title", "zorva — peer-to-peer file transfer"},
    {"app.tagline", "Fast, secure peer-to-peer file transfer."},
    {"settings.language_auto", "Auto (System)"},
    {"status.progress", "{done} / {total}  ({dc} / {tc} chunks)"},
    {"notices.skipped", "{name}: {n} item(s) skipped ({items})"},
    {"notices.add_failed", "Couldn't add {path}: {error}"},
    {"bn.line", "Likely bottleneck: {what}"},
    {"cloud.speedtest_up", "⬆ Upload:  1 stream {one}/s · parallel {many}/s"},
    {"update.available", "Zorva {version} is available."},
    {"tag.copy_toast", "Tag copied to clipboard"},
    {"common.close", "Close"},
};

CheckRules rules() { return {key_list(), "en.json", kFixed, "s3.auto_tip"}; }

std::vector<Catalogue> embedded() {
  std::vector<Catalogue> out;
  for (const auto& f : embedded::locales()) out.push_back({f.name, f.bytes});
  return out;
}

std::string faults_text(const std::vector<std::string>& faults) {
  std::string s;
  for (const auto& f : faults) s += f + "\n";
  return s;
}

TEST(Catalogues, KeyListHoldsTheCatalogueKeys) {
  // Adding or removing a key in keys.txt means changing this number too; the first and last key
  // below also pin the two ends of the list.
  EXPECT_EQ(key_list().size(), 1800u);
  EXPECT_EQ(key_list().front(), "app.title");
  EXPECT_EQ(key_list().back(), "s3.service_account_json");
}

TEST(Catalogues, EmbeddedCataloguesPassTheChecker) {
  auto cats = embedded();
  std::vector<std::string_view> names;
  for (const auto& c : cats) names.push_back(c.name);
  // The order counts as well as the names, so a new language needs its entry here at the place
  // where it is embedded, and one in the word map of the security code test.
  EXPECT_EQ(names, (std::vector<std::string_view>{"en.json", "de.json", "es.json", "fr.json", "it.json",
                                                  "pl.json", "sv.json", "uk.json", "ru.json"}));
  auto faults = check_catalogues(rules(), cats);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << faults_text(faults);
}

// Compares each embedded catalogue byte for byte with its file, then tries the lookup by name with
// one name that exists and one that does not.
TEST(Catalogues, EmbeddedBytesAreTheFilesUnchanged) {
  for (const auto& f : embedded::locales()) {
    EXPECT_EQ(f.bytes, read_file(std::string(ZORVA_LOCALES_DIR) + "/" + std::string(f.name))) << f.name;
  }
  EXPECT_TRUE(embedded::locales_file("en.json").has_value());
  EXPECT_FALSE(embedded::locales_file("xx.json").has_value());
}

// The security code shown on both sides has eight digits; every text that
// names its length says so, in every language.
TEST(Catalogues, TheSecurityCodeTextsNameEightDigits) {
  // Some entries are stems, so that inflected forms match: "8-stellig" is also found in
  // "8-stellige". Swedish writes the number as a word. A catalogue without an entry here makes
  // word.at throw.
  const std::map<std::string, std::string> word{
      {"en.json", "8-digit"},     {"de.json", "8-stellig"},   {"es.json", "8 dígitos"},
      {"fr.json", "8 chiffres"},  {"it.json", "8 cifre"},     {"pl.json", "8-cyfrow"},
      {"sv.json", "åttasiffrig"}, {"uk.json", "8-значн"},     {"ru.json", "8-значн"}};
  const char* keys[] = {"start.step3", "security.intro", "security.sas_always", "settings.enforce_verification_hint",
                        "mobile.enforce_sas_hint"};
  for (const auto& f : embedded::locales()) {
    const std::string text(f.bytes);
    for (const char* key : keys) {
      // The line break and the indent in the pattern tie the match to the start of a member, so
      // the same words inside a text are not taken for the key.
      const auto at = text.find("\n  \"" + std::string(key) + "\": ");
      ASSERT_NE(at, std::string::npos) << f.name << " " << key;
      // Position at is the line break before the member, so the line starts at at + 1 and runs up
      // to the next break, key included.
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      EXPECT_NE(line.find(word.at(std::string(f.name))), std::string::npos) << f.name << ": " << line;
      // The whole line is searched, so any digit 6 in these texts fails, whatever it counts. The
      // Swedish word for six digits needs the separate search below, as it holds no digit.
      EXPECT_EQ(line.find('6'), std::string::npos) << f.name << ": " << line;
      EXPECT_EQ(line.find("sexsiffr"), std::string::npos) << f.name << ": " << line;
    }
  }
}

using Edit = std::function<std::string(std::string)>;

// Edits of one catalogue, addressed by key so that they apply to any language.
// A case fails when its key is absent, so that a broken copy is never
// silently the original.
std::size_t line_start(const std::string& s, std::string_view key) {
  auto at = s.find("\n  \"" + std::string(key) + "\": ");
  EXPECT_NE(at, std::string::npos) << key;
  // The size of the text stands for "not found"; a real member never starts there. Callers compare
  // with it and return the text unedited, while the failure is already recorded.
  return at == std::string::npos ? s.size() : at + 1;
}

// Builds an edit that passes the line of key through f. The line goes in without its line break
// and the break stays in place, so f may return several lines but cannot remove the line
// altogether; drop_line needs a marker for that.
Edit map_line(std::string key, std::function<std::string(std::string)> f) {
  return [key, f](std::string s) {
    auto b = line_start(s, key);
    if (b == s.size()) return s;
    auto e = s.find('\n', b);
    return s.substr(0, b) + f(s.substr(b, e - b)) + s.substr(e);
  };
}

// Changes the text of `key`, as stored between the quotes after ": ".
Edit map_text(std::string key, std::function<std::string(std::string)> f) {
  // The text is handled in its stored form, so a line break in it is a backslash and an n. For
  // "tabs.lan", with 8 characters, the text starts at offset 15.
  return map_line(key, [key, f](std::string line) {
    auto b = key.size() + 7;  // two spaces, quoted key, ": " and the opening quote
    // The last quote of the line is the closing one, even when the text holds escaped quotes; the
    // comma after it is kept.
    auto e = line.rfind('"');
    return line.substr(0, b) + f(line.substr(b, e - b)) + line.substr(e);
  });
}

// Changes the first occurrence only. When from is absent the test fails, because the copy would
// otherwise stay intact.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

Edit replace_in_text(std::string key, std::string from, std::string to) {
  return map_text(key, [from, to](std::string t) { return replaced(t, from, to); });
}

// Unlike replace_in_text this also reaches the key and the punctuation, as the case with a space
// before the colon needs.
Edit replace_in_line(std::string key, std::string from, std::string to) {
  return map_line(key, [from, to](std::string l) { return replaced(l, from, to); });
}

Edit set_text(std::string key, std::string text) {
  return map_text(key, [text](std::string) { return text; });
}

// Puts the control character 1 in place of the line; drop_marked_lines later removes it together
// with the line break. JSON strings must escape control characters, so the marker cannot clash
// with a text.
Edit drop_line(std::string key) {
  return map_line(key, [](std::string) { return std::string("\x01"); });
}

// The added line goes in as given and has to bring its own indent and comma.
Edit add_line_after(std::string key, std::string line) {
  return map_line(key, [line](std::string l) { return l + "\n" + line; });
}

// Swaps two whole lines, so both members need a comma after them: key must not be the last member
// or the one before it.
Edit swap_with_next(std::string key) {
  return [key](std::string s) {
    auto b = line_start(s, key);
    if (b == s.size()) return s;
    // The first line runs from b to m - 1 and the next from m to e. Both are taken without their
    // breaks, and one break is put back between them.
    auto m = s.find('\n', b) + 1, e = s.find('\n', m);
    return s.substr(0, b) + s.substr(m, e - m) + "\n" + s.substr(b, m - b - 1) + s.substr(e);
  };
}

std::string drop_marked_lines(std::string s) {
  for (auto at = s.find("\x01\n"); at != std::string::npos; at = s.find("\x01\n")) s.erase(at, 2);
  return s;
}

// One case: the catalogue named in file goes through edit, and fault must then be among the
// results. The text in what only labels a failure.
struct BrokenCopy {
  const char* what;
  const char* file;  // the catalogue that is broken
  Edit edit;
  const char* fault;  // the text that one of the faults must be
};

TEST(Catalogues, BrokenCopiesAreRefusedWithFileAndKey) {
  const BrokenCopy cases[] = {
      {"key missing", "de.json", drop_line("tabs.lan"), "de.json: tabs.lan: missing"},
      {"extra key", "de.json", add_line_after("tabs.lan", "  \"tabs.extra\": \"Extra\","),
       "de.json: tabs.extra: not in the key list"},
      {"key twice", "en.json", add_line_after("tabs.lan", "  \"tabs.lan\": \"LAN\","),
       "en.json: tabs.lan: appears twice"},
      {"members out of order", "de.json", swap_with_next("lan.send"),
       "de.json: lan.receive: out of order (line 9 should hold lan.send)"},
      {"placeholder renamed", "de.json", replace_in_text("firewall.add_failed", "{error}", "{err}"),
       "de.json: firewall.add_failed: placeholders {err} differ from en.json's {error}"},
      {"placeholder dropped", "de.json", replace_in_text("firewall.add_failed", "{error}", ""),
       "de.json: firewall.add_failed: placeholders none differ from en.json's {error}"},
      {"placeholder added", "de.json", map_text("tabs.lan", [](std::string t) { return t + " {n}"; }),
       "de.json: tabs.lan: placeholders {n} differ from en.json's none"},
      {"stray brace", "de.json", map_text("firewall.add_button", [](std::string t) { return "{" + t; }),
       "de.json: firewall.add_button: brace outside a {name} placeholder"},
      {"closing brace alone", "en.json", map_text("tabs.lan", [](std::string t) { return t + "}"; }),
       "en.json: tabs.lan: brace outside a {name} placeholder"},
      {"empty placeholder", "de.json", map_text("tabs.lan", [](std::string t) { return t + " {}"; }),
       "de.json: tabs.lan: brace outside a {name} placeholder"},
      {"empty text", "de.json", set_text("firewall.add_button", ""), "de.json: firewall.add_button: empty text"},
      {"tab indent", "de.json", map_line("tabs.lan", [](std::string l) { return "\t" + l.substr(2); }),
       "de.json: tabs.lan: line 8 is not indented by two spaces"},
      {"four-space indent", "en.json", map_line("tabs.lan", [](std::string l) { return "  " + l; }),
       "en.json: tabs.lan: line 8 is not indented by two spaces"},
      {"line break elsewhere", "de.json", map_text("firewall.add_button", [](std::string t) { return t + "\\n"; }),
       "de.json: firewall.add_button: line break in the text"},
      {"line break lost", "de.json", set_text("s3.auto_tip", "One line."),
       "de.json: s3.auto_tip: text has no line break"},
      {"text equals its key", "de.json", set_text("firewall.add_button", "firewall.add_button"),
       "de.json: firewall.add_button: text equals its key"},
      {"fixed text changed", "en.json", set_text("tag.copy_toast", "Tag copied"),
       "en.json: tag.copy_toast: text is not \"Tag copied to clipboard\""},
      {"escaped non-ASCII", "en.json", replace_in_text("app.title", "—", "\\u2014"),
       "en.json: app.title: line 2 is not laid out as \"  \\\"key\\\": \\\"text\\\"\""},
      {"space before colon", "de.json", replace_in_line("tabs.lan", "\": ", "\" : "),
       "de.json: tabs.lan: line 8 is not laid out as \"  \\\"key\\\": \\\"text\\\"\""},
      {"no comma", "de.json", map_line("tabs.lan", [](std::string l) { l.pop_back(); return l; }),
       "de.json: tabs.lan: no comma after the member"},
      {"unquoted text", "de.json", set_text("tabs.lan", "\",LAN,\""),
       "de.json: tabs.lan: not a \"key\": \"text\" member (key must be a string at line 1 column 19)"},
      {"no final line break", "de.json", [](std::string s) { s.pop_back(); return s; },
       "de.json: does not end with a line break"},
  };
  std::vector<std::pair<std::string, std::string>> base;
  for (const auto& f : embedded::locales()) base.emplace_back(std::string(f.name), std::string(f.bytes));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> copies;
    std::vector<Catalogue> cats;
    // Only the named catalogue is edited; the others go in intact, so that comparisons between
    // catalogues have something to compare with.
    for (const auto& [name, bytes] : base) copies.push_back(name == c.file ? drop_marked_lines(c.edit(bytes)) : bytes);
    // Catalogue holds views, so these are taken only once copies is complete; a growing vector may
    // move its strings and leave earlier views dangling.
    for (std::size_t i = 0; i < base.size(); ++i) cats.push_back({base[i].first, copies[i]});
    auto faults = check_catalogues(rules(), cats);
    // Other faults may come along with the expected one, but its text must match exactly.
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end()) << faults_text(faults);
  }
}

// The first segments of the key list's keys ("cloud", "s3", ...).
std::vector<std::string> key_namespaces() {
  // The set sorts the segments and drops duplicates.
  std::set<std::string> out;
  for (const auto& k : key_list()) out.insert(k.substr(0, k.find('.')));
  return {out.begin(), out.end()};
}

TEST(Catalogues, KeysNamedInSourcesAreFoundInStringLiterals) {
  const std::vector<std::string> spaces{"cloud", "s3"};
  const std::string cpp = "t_or(\"cloud.copy\", \"Copy\");\nText k{\"s3.err_object_name\", \"Enter a name.\"};\n"
                          "open(\"cloud.json\"); f(\"s3\"); g(\"cloud.\"); h(\"tabs.lan\"); i(\"cloud.Big\");\n"
                          "x('cloud.single');\n";
  auto uses = keys_named_in("a.cpp", cpp, spaces, false);
  std::vector<std::string> got;
  for (const auto& u : uses) got.push_back(u.key + "@" + std::to_string(u.line));
  // A file name of that shape ("cloud.json") reads like a key too; the
  // sources name none.
  EXPECT_EQ(got, (std::vector<std::string>{"cloud.copy@1", "s3.err_object_name@2", "cloud.json@3"}));
  uses = keys_named_in("a.js", "t('cloud.single'); t(\"s3.x\")", spaces, true);
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0].key, "cloud.single");

  // Of the two keys used, cloud.single is in neither catalogue and s3.x only in the English one,
  // which makes three faults, grouped by catalogue and not by key.
  const std::string en = "{\n  \"cloud.copy\": \"Copy\",\n  \"s3.x\": \"X\"\n}\n";
  const std::string de = "{\n  \"cloud.copy\": \"Kopieren\"\n}\n";
  const std::vector<Catalogue> cats{{"en.json", en}, {"de.json", de}};
  EXPECT_EQ(missing_used_keys(uses, cats),
            (std::vector<std::string>{"en.json: cloud.single: used by a.js:1 but missing",
                                      "de.json: cloud.single: used by a.js:1 but missing",
                                      "de.json: s3.x: used by a.js:1 but missing"}));
}

// Every key the desktop application or the daemon's pages name is in every
// catalogue: a text looked up by a key no catalogue holds stays English in
// every language.
TEST(Catalogues, EveryKeyTheProgramsUseIsInEveryCatalogue) {
  namespace fs = std::filesystem;
  const fs::path root(ZORVA_SOURCE_DIR);
  // Only literals whose first segment occurs in the key list count as keys, so other dotted
  // strings in the sources are passed over.
  const auto spaces = key_namespaces();
  std::vector<KeyUse> uses;
  struct Tree {
    fs::path dir;
    std::vector<std::string> extensions;
    bool single_quotes;
  } trees[] = {{root / "zorva-gui" / "src", {".cpp", ".hpp"}, false},
               {root / "zorva-webd" / "web", {".js", ".html"}, true}};
  std::size_t files = 0;
  for (const Tree& t : trees) {
    ASSERT_TRUE(fs::is_directory(t.dir)) << t.dir;
    for (const auto& e : fs::recursive_directory_iterator(t.dir)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (std::find(t.extensions.begin(), t.extensions.end(), ext) == t.extensions.end()) continue;
      ++files;
      // The path relative to the source root is what a fault text shows.
      const std::string rel = fs::relative(e.path(), root).string();
      auto found = keys_named_in(rel, read_file(e.path().string()), spaces, t.single_quotes);
      uses.insert(uses.end(), found.begin(), found.end());
    }
  }
  // With no files or no uses found there would be no missing keys either, and the test would pass
  // without checking anything; these lower bounds prevent that.
  EXPECT_GT(files, 50u);
  EXPECT_GT(uses.size(), 1000u);
  auto cats = embedded();
  auto faults = missing_used_keys(uses, cats);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << faults_text(faults);
}

}  // namespace
}  // namespace zorva::locales
