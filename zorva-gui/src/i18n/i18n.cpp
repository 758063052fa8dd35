#include "i18n/i18n.hpp"

#include <zorva/embedded/locales.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zorva::gui {
namespace {

using Catalogue = std::unordered_map<std::string, std::string>;

// A catalogue that breaks the format (not one object of string members, or
// trailing text) is taken as empty; a repeated key keeps its later text.
Catalogue parse_catalogue(std::string_view text) {
  Catalogue out;
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) return {};
    out[key] = value.get<std::string>();
  }
  return out;
}

struct Catalogues {
  std::unordered_map<std::string, Catalogue> by_code;
};

const Catalogues& catalogues() {
  static const Catalogues all = [] {
    Catalogues c;
    for (const auto& lang : kLanguages) {
      auto bytes = embedded::locales_file(lang.file);
      c.by_code.emplace(std::string(lang.code), bytes ? parse_catalogue(*bytes) : Catalogue{});
    }
    return c;
  }();
  return all;
}

std::shared_mutex& language_lock() {
  static std::shared_mutex m;
  return m;
}
std::string& language_value() {
  static std::string code = "en";
  return code;
}

}  // namespace

std::string current_language() {
  std::shared_lock lk(language_lock());
  return language_value();
}

std::string translate(std::string_view key) {
  const auto& all = catalogues();
  const std::string code = current_language();
  const std::string k(key);
  if (auto lang = all.by_code.find(code); lang != all.by_code.end()) {
    if (auto it = lang->second.find(k); it != lang->second.end()) return it->second;
  }
  if (auto en = all.by_code.find("en"); en != all.by_code.end()) {
    if (auto it = en->second.find(k); it != en->second.end()) return it->second;
  }
  return k;
}

std::string t_or(std::string_view key, std::string_view fallback) {
  std::string text = translate(key);
  if (text == key) return std::string(fallback);
  return text;
}

std::string replace_placeholder(std::string text, std::string_view name, std::string_view value) {
  const std::string needle = "{" + std::string(name) + "}";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(value);
    pos = hit + needle.size();
  }
  if (pos == 0) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

std::string t_fmt(std::string_view key, std::string_view fallback,
                  const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string text = t_or(key, fallback);
  for (const auto& [name, value] : pairs) text = replace_placeholder(std::move(text), name, value);
  return text;
}

LocalText LocalText::of(std::string_view key, std::vector<std::pair<std::string, LocalText>> values) {
  LocalText t;
  t.key_ = std::string(key);
  t.values_ = std::move(values);
  return t;
}

LocalText LocalText::joined(std::vector<LocalText> parts) {
  LocalText t;
  for (auto& p : parts) t.values_.emplace_back(std::string(), std::move(p));
  return t;
}
LocalText LocalText::number(std::string (*word)(double), double value) {
  LocalText t;
  t.word_ = word;
  t.number_ = value;
  return t;
}

const LocalText* LocalText::value(std::string_view name) const {
  for (const auto& [n, v] : values_)
    if (!key_.empty() && n == name) return &v;
  return nullptr;
}

std::string LocalText::shown() const {
  if (word_) return word_(number_);
  if (key_.empty() && !values_.empty()) {
    std::string text;
    for (const auto& part : values_) text += part.second.shown();
    return text;
  }
  if (key_.empty()) return words_;
  std::string text = translate(key_);
  for (const auto& [name, value] : values_) text = replace_placeholder(std::move(text), name, value.shown());
  return text;
}

bool is_supported_language(std::string_view code) {
  for (const auto& lang : kLanguages) {
    if (lang.code == code) return true;
  }
  return false;
}

std::string auto_language(std::optional<std::string_view> first_preferred) {
  std::string name(first_preferred.value_or(""));
  for (auto& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // A POSIX locale name ("de_DE.UTF-8", "sr@latin") ends its language part at
  // the first of these, as a BCP 47 tag ("de-DE") does at "-".
  const auto cut = name.find_first_of("-_.@");
  if (cut != std::string::npos) name.resize(cut);
  return is_supported_language(name) ? name : std::string("en");
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    std::string_view rest(language);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto item = rest.substr(0, colon);
      if (!item.empty()) out.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!out.empty()) return out;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) {
      out.emplace_back(v);
      break;
    }
  }
  return out;
}

void set_language(std::string_view code) {
  std::string chosen;
  if (code == "auto") {
    const auto preferred = preferred_ui_languages();
    chosen = auto_language(preferred.empty() ? std::nullopt
                                             : std::optional<std::string_view>(preferred.front()));
  } else {
    chosen = std::string(code);
  }
  if (!is_supported_language(chosen)) return;
  std::unique_lock lk(language_lock());
  language_value() = std::move(chosen);
}

bool catalogue_has_key(std::string_view key) {
  const auto& all = catalogues();
  const std::string k(key);
  for (const auto& [code, cat] : all.by_code) {
    if (cat.count(k)) return true;
  }
  return false;
}

}  // namespace zorva::gui
