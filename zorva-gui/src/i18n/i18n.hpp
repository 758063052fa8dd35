// Catalogue texts of the desktop application: the nine language catalogues
// embedded once in the program (the same bytes the daemon serves to the
// browser), the process-wide current language, and the lookups every drawing
// routine calls for each label on every frame.
//
// Threading: every function may be called from any thread. The catalogues are
// parsed once, on the first lookup (a thread that arrives during the parse
// waits for it), and only read afterwards; the current language sits behind a
// reader-writer lock held only to copy or replace its two letters.
#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::gui {

struct LanguageEntry {
  std::string_view code;         // two lowercase ASCII letters
  std::string_view native_name;  // as the language selector lists it
  std::string_view file;         // embedded catalogue file name
};

// In the order of the language selector.
inline constexpr std::array<LanguageEntry, 9> kLanguages = {{
    {"en", "English", "en.json"},
    {"de", "Deutsch", "de.json"},
    {"es", "Español", "es.json"},
    {"fr", "Français", "fr.json"},
    {"it", "Italiano", "it.json"},
    {"pl", "Polski", "pl.json"},
    {"sv", "Svenska", "sv.json"},
    {"uk", "Українська", "uk.json"},
    {"ru", "Русский", "ru.json"},
}};

// The text of `key` in the current language, else in English, else the key.
std::string translate(std::string_view key);
// As `translate`, but `fallback` when the result would be the key itself.
std::string t_or(std::string_view key, std::string_view fallback);
// `t_or`, then every "{name}" of each pair, in list order, replaced by its
// value (left to right, no overlaps; a later pair also sees earlier values).
std::string t_fmt(std::string_view key, std::string_view fallback,
                  const std::vector<std::pair<std::string_view, std::string>>& pairs);
// Plain substitution of every "{name}" in `text` by `value`.
std::string replace_placeholder(std::string text, std::string_view name, std::string_view value);

// A text shown for a while after it was made (a session's status, a toast, a
// file's reason): its catalogue key and the values of its placeholders, put
// into words each time it is drawn, so that it follows a language change.
// Words from elsewhere (an engine's or a server's error) are kept as they
// came: a `LocalText` made from a string holds them.
class LocalText {
 public:
  LocalText() = default;
  LocalText(std::string words) : words_(std::move(words)) {}  // NOLINT: words from elsewhere
  LocalText(const char* words) : words_(words) {}            // NOLINT
  // A value may be such a text itself, put into words with it.
  static LocalText of(std::string_view key, std::vector<std::pair<std::string, LocalText>> values = {});
  // The texts of `parts` one after the other, each put into words with it.
  static LocalText joined(std::vector<LocalText> parts);
  // A number put into words by `word` each time it is shown (a rate or a
  // size with the units and decimal mark of the language then).
  static LocalText number(std::string (*word)(double), double value);

  // In the current language, each placeholder filled as `replace_placeholder`
  // does (a value that itself holds "{name}" is shown as it is).
  std::string shown() const;
  bool empty() const { return key_.empty() && words_.empty() && values_.empty() && !word_; }
  // The value given for the placeholder `name`; none for a text without one.
  const LocalText* value(std::string_view name) const;
  void clear() { *this = LocalText{}; }
  const std::string& key() const { return key_; }

  friend bool operator==(const LocalText& a, std::string_view b) { return a.shown() == b; }
  friend std::ostream& operator<<(std::ostream& os, const LocalText& t) { return os << t.shown(); }

 private:
  std::string key_;
  std::vector<std::pair<std::string, LocalText>> values_;
  std::string words_;
  std::string (*word_)(double) = nullptr;
  double number_ = 0;
};

// True for exactly the nine codes of `kLanguages`.
bool is_supported_language(std::string_view code);
// Chooses the current language: "auto" asks the session's preferred UI
// languages (`preferred_ui_languages`); any other text is used as given and
// changes the language only when it is supported.
void set_language(std::string_view code);
// Copy of the current language code ("en" until a `set_language` takes).
std::string current_language();

// The language "auto" stands for, from the first preferred UI language name
// (lower-cased and cut before its first "-", "_", "." or "@"); "en" when that is
// not one of the nine.
std::string auto_language(std::optional<std::string_view> first_preferred);
// The session's preferred UI languages, most preferred first: the entries of
// `LANGUAGE` (colon-separated), else the first set of `LC_ALL`,
// `LC_MESSAGES`, `LANG`.
std::vector<std::string> preferred_ui_languages();

// Whether the catalogue of `code` holds `key` (any language when `code` is
// empty). The test of "no raw key reaches the screen".
bool catalogue_has_key(std::string_view key);

}  // namespace zorva::gui
