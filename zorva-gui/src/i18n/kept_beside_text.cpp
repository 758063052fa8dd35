#include "i18n/kept_beside_text.hpp"

#include <string>

namespace zorva::gui {

LocalText kept_beside_text(const std::vector<core::SavedName>& numbered) {
  if (numbered.empty()) return {};
  const core::SavedName& first = numbered.front();
  const std::string saved = first.path.filename().string();
  if (numbered.size() == 1) return LocalText::of("common.kept_beside", {{"taken", first.wanted}, {"saved", saved}});
  return LocalText::of("common.kept_beside_n",
                       {{"count", std::to_string(numbered.size())}, {"taken", first.wanted}, {"saved", saved}});
}

}  // namespace zorva::gui
