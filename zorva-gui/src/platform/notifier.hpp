// System notifications through libnotify, under the application name
// "zorva". Each notification is handed to the notification service on a
// thread of its own; failures (no session bus, no service) are silent.
#pragma once

#include "main/platform_api.hpp"

namespace zorva::gui {

class LibnotifyNotifier final : public Notifier {
 public:
  void show(std::string title, std::string body) override;
};

}  // namespace zorva::gui
