/*
 * Shows each desktop notification from a detached thread, so the caller does not wait for the
 * library.
 */
#include "platform/notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <thread>

namespace zorva::gui {

void LibnotifyNotifier::show(std::string title, std::string body) {
  std::thread([title = std::move(title), body = std::move(body)] {
    static std::once_flag once;
    static bool ready = false;
    // Threads arriving during the first initialisation block here, so each reads a settled
    // `ready`; a failed attempt is not repeated.
    std::call_once(once, [] { ready = notify_init("zorva"); });
    if (!ready) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!n) return;
    GError* err = nullptr;
    notify_notification_show(n, &err);
    if (err) g_error_free(err);
    g_object_unref(G_OBJECT(n));
  }).detach();
}

}  // namespace zorva::gui
