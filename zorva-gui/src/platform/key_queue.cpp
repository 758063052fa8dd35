#include "platform/key_queue.hpp"

#include <algorithm>

namespace zorva::gui {

bool KeyQueue::key(int key, Act act, bool modifier, bool down, bool shown_down, bool buttons_wait) {
  press_awaits_char_ = false;
  if (!late_ && buttons_wait) go_late();
  if (!late_ && act == Act::Press) {
    const bool after_modifier_release =
        !modifier && std::any_of(deferred_.begin(), deferred_.end(), [](const KeyNote& d) { return d.modifier; });
    // A key (not a modifier) pressed since the frame waits for it. A
    // modifier pressed before that key goes down with it; one pressed after
    // it would reach it too (Home taken as Shift+Home), so it waits with the
    // keys after it.
    const bool another_waits =
        std::any_of(pressed_.begin(), pressed_.end(), [](const KeyNote& p) { return !p.modifier; });
    // Up since the last frame saw it down: the toolkit must see it up first.
    const bool unseen_up = shown_down && !down;
    if (after_modifier_release || another_waits || unseen_up) go_late();
  }
  if (late_) {
    if (std::none_of(before_late_.begin(), before_late_.end(), [&](const auto& k) { return k.first == key; }))
      before_late_.emplace_back(key, down);
    late_input_.push_back({Input::Kind::Key, key, act, {}});
    return false;
  }
  if (act == Act::Press) {
    typed_ = true;
    pressed_.push_back({key, modifier});
    std::erase_if(deferred_, [&](const KeyNote& d) { return d.key == key; });
    press_awaits_char_ = true;
  } else if (act == Act::Release && !pressed_.empty()) {
    deferred_.push_back({key, modifier});
  }
  return true;
}

bool KeyQueue::character(unsigned int c, bool buttons_wait) {
  typed_ = true;
  const std::size_t own = std::exchange(press_awaits_char_, false) ? 1 : 0;
  if (!late_ && (pressed_.size() > own || buttons_wait)) go_late();
  if (!late_) return true;
  late_input_.push_back({Input::Kind::Char, static_cast<int>(c), Act::Press, {}});
  return false;
}

bool KeyQueue::button(int button, bool press, PointerSpot at) {
  if (!late_ && press && typed_) go_late();
  if (!late_) return true;
  late_input_.push_back({Input::Kind::Button, button, press ? Act::Press : Act::Release, at});
  return false;
}

KeyQueue::FrameStart KeyQueue::begin_frame() {
  FrameStart f;
  f.keys = std::exchange(before_late_, {});
  for (const KeyNote& d : deferred_) f.keys.emplace_back(d.key, true);
  f.drop_late_chars = late_;
  pressed_.clear();
  typed_ = false;
  press_awaits_char_ = false;
  late_ = false;
  return f;
}

KeyQueue::FrameEnd KeyQueue::end_frame() {
  FrameEnd e;
  for (const KeyNote& d : std::exchange(deferred_, {})) e.releases.push_back(d.key);
  e.late = std::exchange(late_input_, {});
  return e;
}

}  // namespace zorva::gui
