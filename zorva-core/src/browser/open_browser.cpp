/*
 * Builds the command lines that may open a URL and starts them in turn until one spawns. Entries
 * of the BROWSER variable are tried first, xdg-open last.
 */
#include <zorva/core/browser.hpp>

#include <zorva/core/child_process.hpp>

#include <cstdlib>

namespace zorva::core {

namespace {

std::vector<std::string> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto at = text.find(sep);
    std::string_view piece = text.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const char* browser_env, std::string_view url) {
  std::vector<std::vector<std::string>> out;
  if (browser_env != nullptr) {
    for (const auto& entry : split_nonempty(browser_env, ':')) {
      auto words = split_nonempty(entry, ' ');
      if (words.empty()) continue;
      bool placed = false;
      for (auto& w : words) {
        std::string expanded;
        // One pass from left to right, so percent signs that come in with the URL are not expanded
        // again. The word --to=%s becomes --to= and the URL, 100%% becomes 100%, and a % before
        // another character stays.
        for (std::size_t i = 0; i < w.size(); ++i) {
          if (w[i] == '%' && i + 1 < w.size() && (w[i + 1] == 's' || w[i + 1] == '%')) {
            placed = placed || w[i + 1] == 's';
            if (w[i + 1] == 's')
              expanded += url;
            else
              expanded += '%';
            ++i;
          } else {
            expanded += w[i];
          }
        }
        w = std::move(expanded);
      }
      // Without %s the URL becomes the last argument: "viewer -n" runs as viewer, -n, URL.
      if (!placed) words.emplace_back(url);
      out.push_back(std::move(words));
    }
  }
  out.push_back({"xdg-open", std::string(url)});
  return out;
}

bool open_in_browser(std::string_view url) {
  for (const auto& argv : browser_commands(std::getenv("BROWSER"), url))
    if (spawn_detached(argv)) return true;
  return false;
}

}  // namespace zorva::core
