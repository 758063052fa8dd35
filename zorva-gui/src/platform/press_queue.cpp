/*
 * Replays queued button events, at most one a frame; the live pointer counts only when none is
 * queued.
 */
#include "platform/press_queue.hpp"

namespace zorva::gui {

void PressQueue::take(int button, bool press, PointerSpot at) {
  if (button < 0 || button >= kButtons) return;
  events_.push_back({button, press, at});
}

PressQueue::Feed PressQueue::begin_frame(std::optional<PointerSpot> live) {
  Feed f;
  std::optional<PointerSpot> shown = live;
  if (!events_.empty()) {
    const Event e = events_.front();
    f.at = shown = e.at;
    // Shown at (0,0), a press at (5,5) only moves the pointer this frame and stays queued.
    if (!e.press || shown_ == e.at) {
      events_.pop_front();
      down_[static_cast<std::size_t>(e.button)] = e.press;
    }
  }
  shown_ = shown;
  f.down = down_;
  return f;
}

}  // namespace zorva::gui
