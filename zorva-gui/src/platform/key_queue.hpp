// The keyboard's keys and typed characters, given to the toolkit so that it
// takes every press once and all of them in the order they came. The
// toolkit's backend keeps only whether a key is down now, and the toolkit
// takes a press where a frame finds the key down after a frame that found
// it up; it takes a frame's characters before its keys. Input that comes
// between two frames (a loop asleep or busy until it came, keys sent in one
// burst) would otherwise be lost or taken out of order:
//   - a key pressed and let go before the next frame would never be seen
//     down: while a press waits for its first frame, every release waits
//     for the frame after it (a modifier's release after the key of a
//     shortcut included);
//   - a second press of a key before the frame that takes the first, or a
//     press of a key that the last frame saw down and that was let go
//     since, would be seen as no press at all (two BackSpaces as one): it
//     waits until a frame has seen the key up. The press of another key
//     (not a modifier) waits too: a field takes one of the keys it edits
//     with in a frame (a Left and a Right in one frame are one);
//   - a character typed after the press of another key that waits for its
//     first frame would be taken before that key (a letter typed after a
//     BackSpace would be deleted by it);
//   - a key pressed after a modifier was let go, while that release waits,
//     would meet the modifier still down ("ctrl+a BackSpace" typed quickly
//     would delete a word instead of the selection); a modifier pressed
//     after the press of another key that waits for its first frame would
//     reach that key ("Home shift+x" typed quickly would select to the
//     start): each press reaches the toolkit with the modifiers that were
//     down when it was made;
//   - a pointer press after typed input would take the field away before
//     its characters; keys and characters after a pointer button the
//     pointer's queue has not given yet would reach a field before the
//     click into it.
// Input that must wait waits with all the input after it ("late"): it comes
// back after the next frame, in its order, to be given again under the same
// rules. A burst of presses of one key thus reaches the toolkit one press in
// every second frame.
//
// Pure: fed by the window's callbacks and its frame loop, on one thread.
#pragma once

#include "platform/press_queue.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace zorva::gui {

class KeyQueue {
 public:
  enum class Act : std::uint8_t { Press, Release, Repeat };
  // One piece of late input, as it came.
  struct Input {
    enum class Kind : std::uint8_t { Key, Char, Button } kind = Kind::Key;
    int code = 0;           // Key: the window system's key; Char: the code point; Button: the button
    Act act = Act::Press;   // Key; Button: Press or Release
    PointerSpot at;         // Button: where the pointer was
  };

  // A key's event as it came. `modifier`: Ctrl, Shift, Alt or Super;
  // `down`: the key is down now, before this event; `shown_down`: the last
  // frame saw it down; `buttons_wait`: the pointer's queue holds events.
  // True when the toolkit takes it now; false when it waits (it is kept,
  // and the rest of the input waits after it).
  bool key(int key, Act act, bool modifier, bool down, bool shown_down, bool buttons_wait);
  // A typed character, before the toolkit queues it.
  bool character(unsigned int c, bool buttons_wait);
  // A pointer button's press or release, where the pointer was.
  bool button(int button, bool press, PointerSpot at);
  // Whether the input that comes now waits.
  bool late() const { return late_; }

  // Before a frame: the keys to set for it, in this order (a key's state
  // from before it went late, then the keys whose release waits, down),
  // and whether the characters queued since the input went late leave the
  // frame (they come back with the late input).
  struct FrameStart {
    std::vector<std::pair<int, bool>> keys;
    bool drop_late_chars = false;
  };
  FrameStart begin_frame();
  // After the frame: the keys whose release waited, up now; then the late
  // input, to be given again in its order as if it came now.
  struct FrameEnd {
    std::vector<int> releases;
    std::vector<Input> late;
  };
  FrameEnd end_frame();

 private:
  void go_late() { late_ = true; }
  struct KeyNote {  // a key's event: its code, and whether it is a modifier
    int key = 0;
    bool modifier = false;
  };
  std::vector<KeyNote> pressed_;    // keys pressed since the frame, in order
  std::vector<KeyNote> deferred_;   // releases that wait for the frame after
  std::vector<std::pair<int, bool>> before_late_;  // late keys: whether each was down before
  std::vector<Input> late_input_;
  bool typed_ = false;              // a key was pressed or a character typed since the frame
  bool press_awaits_char_ = false;  // the last key event was a press: a character of its own may follow
  bool late_ = false;
};

}  // namespace zorva::gui
