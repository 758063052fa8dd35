// What the window tests of the page layouts share: the window's size for a
// run (the place file the program opens its window from), the catalogue's
// texts of a language as the window draws them, and the program's "cuts"
// dump (every control drawn past its card, pane or window edge, every
// window whose content runs past its edge, every table header cut short)
// and its "places" dump (where each label was drawn).
#pragma once

#include "ui/ui.hpp"

#include <zorva/test/support.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zorva::gui::testing {

// A screen of a run: the window's size and the language.
struct WindowScreen {
  int width = 1280, height = 940;
  std::string lang = "en";
  std::string name() const { return lang + "-" + std::to_string(width) + "x" + std::to_string(height); }
};
// The two screens of the layout tests: the least window in Russian (the
// longest words with Ukrainian and German) and the default one in English.
inline std::vector<WindowScreen> fit_screens() { return {{900, 600, "ru"}, {1280, 940, "en"}}; }

// The window of the next run under `home` opens at the screen's corner, as
// large as asked (the place the last run left, as the program keeps it).
inline void place_window(const std::filesystem::path& home, int width, int height) {
  const auto place = home / ".local" / "share" / "zorva" / "window.json";
  std::filesystem::create_directories(place.parent_path());
  std::ofstream(place) << nlohmann::json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}.dump();
}

// The catalogue of `lang` in the source tree, key -> text.
inline std::map<std::string, std::string> catalogue_of(const std::string& lang) {
  const auto j = nlohmann::json::parse(zorva::test::read_file(std::filesystem::path(ZORVA_LOCALES_DIR) / (lang + ".json")));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}
// A catalogue text as the window draws it (the emoji policy applied), its
// placeholders filled from `with`.
inline std::string text_of(const std::map<std::string, std::string>& cat, const std::string& key,
                           const std::map<std::string, std::string>& with = {}) {
  const auto it = cat.find(key);
  std::string t = it == cat.end() ? key : it->second;
  for (const auto& [k, v] : with)
    for (std::size_t at; (at = t.find("{" + k + "}")) != std::string::npos;) t.replace(at, k.size() + 2, v);
  return ui::display_text(t);
}

// The lines of a "cuts" dump; empty when everything fits.
inline std::vector<std::string> cut_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}
// One label of a "places" dump: where a frame drew it (window points).
struct PlacedLabel {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
};
inline std::vector<PlacedLabel> read_places(const std::filesystem::path& file) {
  std::vector<PlacedLabel> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    PlacedLabel p;
    if (!(words >> p.x0 >> p.y0 >> p.x1 >> p.y1)) continue;
    std::getline(words >> std::ws, p.text);
    out.push_back(std::move(p));
  }
  return out;
}
// The last label drawn whose text begins with `start`.
inline std::optional<PlacedLabel> placed_from(const std::vector<PlacedLabel>& places, const std::string& start) {
  std::optional<PlacedLabel> hit;
  for (const auto& p : places)
    if (p.text.starts_with(start)) hit = p;
  return hit;
}

inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  return all;
}

}  // namespace zorva::gui::testing
