// The pointer's buttons, given to the toolkit one event a frame, each where
// the pointer was when it came. The toolkit's backend reads the pointer
// where it is when the frame begins and the buttons as they are then: a
// move, a press and a release that arrive between two frames (a quick click,
// a touchpad's tap that sends the press and the release at once, or a frame
// loop asleep or busy until the click came) would be taken in one frame at
// the pointer's new place, before the toolkit had seen the pointer over what
// it presses. The toolkit decides what is under the pointer partly from the
// frame before (an item drawn over another one is hovered only if nothing
// else was hovered then), so such a press could miss the item under the
// pointer.
//
// So a press where the frame before did not show the toolkit the pointer
// waits one frame, which shows the pointer there with the buttons as they
// were; then the press, then what followed it (a release, another press),
// each in a frame of its own and where it was made, every event once and in
// order, whatever comes meanwhile and however long the frames take.
//
// Pure: fed by the window's callbacks and its frame loop, on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>

namespace zorva::gui {

struct PointerSpot {
  float x = 0, y = 0;
  bool operator==(const PointerSpot&) const = default;
};

class PressQueue {
 public:
  static constexpr int kButtons = 5;  // the buttons the toolkit knows

  // A button's press or release as it came, where the pointer was then
  // (other buttons are ignored).
  void take(int button, bool press, PointerSpot at);

  // What one frame gives the toolkit: where it sees the pointer (none: where
  // the window system has it) and which buttons are down.
  struct Feed {
    std::optional<PointerSpot> at;
    std::array<bool, kButtons> down{};
  };
  // Before a frame; `live` is where the window system has the pointer (none
  // when it does not say).
  Feed begin_frame(std::optional<PointerSpot> live);

  // Events not given yet: the loop draws the next frame at once.
  bool pending() const { return !events_.empty(); }

 private:
  struct Event {
    int button = 0;
    bool press = false;
    PointerSpot at;
  };
  std::deque<Event> events_;  // oldest first
  std::array<bool, kButtons> down_{};
  std::optional<PointerSpot> shown_;  // where the last frame showed the pointer
};

}  // namespace zorva::gui
