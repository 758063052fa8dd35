#include "i18n/net_failure_text.hpp"

namespace zorva::gui {

LocalText net_failure_text(core::NetFailure kind, const std::string& server, std::string words) {
  const std::string_view key = core::net_failure_key(kind);
  if (key.empty()) return LocalText(std::move(words));
  return LocalText::of("neterr.with_detail",
                       {{"failure", LocalText::of(key, {{"server", LocalText(server)}})},
                        {"detail", LocalText(std::move(words))}});
}

}  // namespace zorva::gui
