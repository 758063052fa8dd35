// The window's key queue against the toolkit itself: runs of key events
// and typed characters that come in batches between frames of 16 ms to 3 s
// (a loop busy or asleep until they came, keys sent in one burst), fed as
// the window feeds them (the queue first, then the backend's own update of
// the key's state), into a text field. Every press counts once, in its
// order among the characters: five BackSpaces in one batch delete five
// characters, a letter typed after them is not deleted by them, Left moves
// the cursor as often as it was pressed, a shortcut's modifier let go
// before the next key does not reach it, nor does a modifier pressed after
// a key (for the next one), wherever the frames fall among the events; and
// the queue's own rules, one by one, on the frames in which each press is
// seen.
#include "platform/key_queue.hpp"

#include "bare_toolkit.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zorva::gui {
namespace {

// The window system's key codes (GLFW's) of the keys the runs use; a
// letter's key is its capital's code.
constexpr int kBackspace = 259, kLeft = 263, kRight = 262, kHome = 268, kEnd = 269, kCtrl = 341, kShift = 340,
              kSpace = 32, kA = 65, kV = 86, kZ = 90;

int key_of(const std::string& name) {
  static const std::map<std::string, int> keys{{"bs", kBackspace}, {"left", kLeft},   {"right", kRight},
                                               {"home", kHome},    {"end", kEnd},     {"ctrl", kCtrl},
                                               {"shift", kShift},  {"space", kSpace}};
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return kA + (name[0] - 'a');
  return keys.at(name);
}

// The toolkit with a text field, fed through a key queue as the window does.
class ToolkitKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::create_bare_toolkit(ImVec2(900, 600));
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Backspace] = kBackspace;
    io.KeyMap[ImGuiKey_LeftArrow] = kLeft;
    io.KeyMap[ImGuiKey_RightArrow] = kRight;
    io.KeyMap[ImGuiKey_Home] = kHome;
    io.KeyMap[ImGuiKey_End] = kEnd;
    io.KeyMap[ImGuiKey_A] = kA;
    io.KeyMap[ImGuiKey_V] = kV;
    io.KeyMap[ImGuiKey_Z] = kZ;
    io.GetClipboardTextFn = [](void*) -> const char* { return "PASTE"; };
    std::memset(field_, 0, sizeof field_);
    queue_ = KeyQueue{};
  }
  void TearDown() override { ImGui::DestroyContext(); }

  static bool modifier(int key) { return key == kCtrl || key == kShift; }
  static bool letter(int key) { return key >= kA && key <= kZ; }
  static void refresh_modifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[kCtrl];
    io.KeyShift = io.KeysDown[kShift];
  }
  // A key event as the window system reports it: the window's callback
  // (the queue), then the backend's own update of the key's state.
  void key(int k, KeyQueue::Act act) {
    ImGuiIO& io = ImGui::GetIO();
    const bool was_late = queue_.late();
    queue_.key(k, act, modifier(k), io.KeysDown[k], io.KeysDownDuration[k] >= 0.0f, false);
    if (!was_late && queue_.late()) late_chars_from_ = io.InputQueueCharacters.Size;
    if (act == KeyQueue::Act::Press) io.KeysDown[k] = true;
    if (act == KeyQueue::Act::Release) io.KeysDown[k] = false;
    refresh_modifiers(io);
  }
  void character(unsigned int c) {
    ImGuiIO& io = ImGui::GetIO();
    const bool was_late = queue_.late();
    queue_.character(c, false);
    if (!was_late && queue_.late()) late_chars_from_ = io.InputQueueCharacters.Size;
    io.AddInputCharacter(c);
  }
  // A letter's key pressed, its character, the key let go.
  void type(char c) {
    const int k = kA + (c - 'a');
    key(k, KeyQueue::Act::Press);
    character(static_cast<unsigned char>(c));
    key(k, KeyQueue::Act::Release);
  }

  // One frame of `seconds`: the queue's start, the field (focused from the
  // first frame on), the queue's end with the late input given again. The
  // frames in which the toolkit took a press of each key are noted.
  void frame(float seconds) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = seconds;
    const KeyQueue::FrameStart f = queue_.begin_frame();
    for (const auto& [k, down] : f.keys) io.KeysDown[k] = down;
    if (!f.keys.empty()) refresh_modifiers(io);
    if (f.drop_late_chars) io.InputQueueCharacters.resize(std::min(late_chars_from_, io.InputQueueCharacters.Size));
    ImGui::NewFrame();
    for (const int k : {kBackspace, kLeft, kRight, kHome, kEnd, kA})
      if (ImGui::IsKeyPressed(k, false)) pressed_[k].push_back(frames_);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 600));
    ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    if (frames_ == 0) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(400);
    ImGui::InputText("##field", field_, sizeof field_);
    ImGui::End();
    ImGui::Render();
    ++frames_;
    const KeyQueue::FrameEnd e = queue_.end_frame();
    for (const int k : e.releases) io.KeysDown[k] = false;
    if (!e.releases.empty()) refresh_modifiers(io);
    for (const KeyQueue::Input& in : e.late) {
      if (in.kind == KeyQueue::Input::Kind::Char) character(static_cast<unsigned int>(in.code));
      else if (in.kind == KeyQueue::Input::Kind::Key) key(in.code, in.act);
    }
  }

  // A run: "t:TEXT" types its letters; "k:KEY" presses and lets go a key,
  // "p:KEY" and "r:KEY" press or let go; "f" one frame, "fN" N frames.
  // Events between two frames come in one batch.
  std::string field_after(const std::string& run, float seconds) {
    std::istringstream in(run);
    for (std::string w; in >> w;) {
      if (w.rfind("t:", 0) == 0) {
        for (const char c : w.substr(2)) type(c);
      } else if (w.rfind("k:", 0) == 0) {
        key(key_of(w.substr(2)), KeyQueue::Act::Press);
        key(key_of(w.substr(2)), KeyQueue::Act::Release);
      } else if (w.rfind("p:", 0) == 0 || w.rfind("r:", 0) == 0) {
        key(key_of(w.substr(2)), w[0] == 'p' ? KeyQueue::Act::Press : KeyQueue::Act::Release);
      } else if (w[0] == 'f') {
        const int n = w.size() > 1 ? std::stoi(w.substr(1)) : 1;
        for (int i = 0; i < n; ++i) frame(seconds);
      } else {
        ADD_FAILURE() << "bad word " << w;
      }
    }
    // Nothing is left that no frame has taken.
    EXPECT_FALSE(queue_.late());
    const KeyQueue::FrameEnd left = queue_.end_frame();
    EXPECT_TRUE(left.late.empty() && left.releases.empty()) << "input left in the queue";
    return field_;
  }

  // One event of a hand as the window system reports it.
  struct Event {
    enum class Kind { Press, Release, Char } kind = Kind::Press;
    int code = 0;  // the key; Char: the character
  };
  // The events of keys struck one after another (xdotool's key list):
  // "x", "home", "space", "shift+x", "ctrl+v". A chord's modifiers go down
  // in order before its key and up after it; a letter or a space types its
  // character (a capital under Shift) unless Ctrl is down.
  static std::vector<Event> events_of(const std::string& strokes) {
    std::vector<Event> out;
    std::istringstream in(strokes);
    for (std::string chord; in >> chord;) {
      std::vector<int> mods;
      for (std::size_t plus; (plus = chord.find('+')) != std::string::npos; chord.erase(0, plus + 1))
        mods.push_back(key_of(chord.substr(0, plus)));
      const int k = key_of(chord);
      for (const int m : mods) out.push_back({Event::Kind::Press, m});
      out.push_back({Event::Kind::Press, k});
      const bool ctrl = std::find(mods.begin(), mods.end(), kCtrl) != mods.end();
      const bool shift = std::find(mods.begin(), mods.end(), kShift) != mods.end();
      if (!ctrl && (letter(k) || k == kSpace))
        out.push_back({Event::Kind::Char, k == kSpace ? ' ' : (shift ? k : k - kA + 'a')});
      out.push_back({Event::Kind::Release, k});
      for (auto m = mods.rbegin(); m != mods.rend(); ++m) out.push_back({Event::Kind::Release, *m});
    }
    return out;
  }
  // The field after `events` typed into it, empty and focused, with a
  // frame of `seconds` after each event that `frame_after` marks; the rest
  // come in one batch with the events before them.
  std::string typed(const std::vector<Event>& events, const std::vector<bool>& frame_after, float seconds) {
    frame(seconds);
    frame(seconds);
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.kind == Event::Kind::Char) character(static_cast<unsigned int>(e.code));
      else key(e.code, e.kind == Event::Kind::Press ? KeyQueue::Act::Press : KeyQueue::Act::Release);
      if (frame_after[i]) frame(seconds);
    }
    return field_after("f40", seconds);
  }

  KeyQueue queue_;
  int late_chars_from_ = 0;
  int frames_ = 0;
  char field_[64] = {};
  std::map<int, std::vector<int>> pressed_;  // key -> the frames that took a press of it
};

TEST_F(ToolkitKeys, EveryPressCountsOnceInTheOrderTyped) {
  struct Case {
    const char* what;
    const char* run;
    const char* field;
  };
  const Case cases[] = {
      {"one BackSpace", "f2 t:abcdef f2 k:bs f30", "abcde"},
      {"three BackSpaces in one batch", "f2 t:abcdef f2 k:bs k:bs k:bs f30", "abc"},
      {"five BackSpaces in one batch", "f2 t:abcdef f2 k:bs k:bs k:bs k:bs k:bs f30", "a"},
      {"BackSpaces typed with the text in one batch", "f2 t:abcdef k:bs k:bs f30", "abcd"},
      {"a letter after a BackSpace", "f2 t:abc f2 k:bs t:x f30", "abx"},
      {"letters after two BackSpaces", "f2 t:abc f2 k:bs k:bs t:xy f30", "axy"},
      {"Left twice, then a letter", "f2 t:abcd f2 k:left k:left t:x f30", "abxcd"},
      {"Left three times and Right once", "f2 t:abcd f2 k:left k:left k:left k:right t:x f30", "abxcd"},
      {"one letter twice", "f2 t:aa f30", "aa"},
      {"a BackSpace in each of two batches, one frame apart", "f2 t:abcd f2 k:bs f k:bs f30", "ab"},
      // The first press was seen down by the frame; let go and pressed
      // again before the next one.
      {"let go and pressed again after the frame that saw it", "f2 t:abcd f2 p:bs f r:bs p:bs r:bs f30", "ab"},
      {"a shortcut's modifier let go before the next key", "f2 t:abc f2 p:ctrl k:a r:ctrl k:bs t:x f30", "x"},
  };
  for (const float seconds : {1.0f / 60, 0.5f, 3.0f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", frames of " + std::to_string(seconds) + " s");
      TearDown();  // a toolkit of its own for each run
      SetUp();
      frames_ = 0;
      pressed_.clear();
      EXPECT_EQ(field_after(c.run, seconds), c.field);
    }
  }
}

// The frames that take each press of a burst: one press in every second
// frame (the one between sees the key up), the first at once, and the
// letter typed after them after the last one.
TEST_F(ToolkitKeys, ABurstOfOneKeyIsTakenOnePressEverySecondFrame) {
  EXPECT_EQ(field_after("f2 t:abcdef f2 k:bs k:bs k:bs k:bs f24", 1.0f / 60), "ab");
  const int first = pressed_[kBackspace].front();
  EXPECT_EQ(pressed_[kBackspace], (std::vector<int>{first, first + 2, first + 4, first + 6}));
}

// Keys with and without modifiers struck one after another, in every way
// their events may meet the frames: all in one batch (a loop stopped or
// busy while they came, keys sent in one flush), a frame after one event
// (at each place in turn), a frame after every event (a slow hand) and in
// batches of random lengths. Each press reaches the field with the
// modifiers that were down when it was made: the field reads as typed by
// the slow hand, whatever came right after a press (a modifier going down
// for the next key, as in "home shift+x").
TEST_F(ToolkitKeys, EachPressKeepsTheModifiersItWasMadeWithWhereverTheFramesFall) {
  struct Case {
    const char* strokes;
    const char* field;
  };
  const Case cases[] = {
      {"a b c home shift+x end z", "Xabcz"},
      {"a b c left left shift+x end bs", "aXb"},
      {"a b c space d e f bs ctrl+v", "abc dePASTE"},
      {"a b c space d e f bs ctrl+left x", "abc xde"},
      {"a b c shift+left shift+left x", "ax"},
      {"a b c shift+home ctrl+v", "PASTE"},
      {"a b ctrl+a bs c", "c"},
      {"a shift+b shift+c d", "aBCd"},
      {"a b c bs bs bs bs bs x", "x"},
      {"a b c d left left left right x", "abxcd"},
  };
  std::mt19937 random(20270104);
  for (const Case& c : cases) {
    const std::vector<Event> events = events_of(c.strokes);
    const std::size_t n = events.size();
    std::vector<std::pair<std::string, std::vector<bool>>> ways{{"in one batch", std::vector<bool>(n, false)},
                                                                {"a frame after every event", std::vector<bool>(n, true)}};
    for (std::size_t at = 0; at + 1 < n; ++at) {
      std::vector<bool> one(n, false);
      one[at] = true;
      ways.emplace_back("a frame after event " + std::to_string(at), std::move(one));
    }
    for (int k = 0; k < 20; ++k) {
      std::vector<bool> batches(n);
      for (std::size_t i = 0; i < n; ++i) batches[i] = random() % 3 == 0;
      ways.emplace_back("random batches " + std::to_string(k), std::move(batches));
    }
    for (const float seconds : {1.0f / 60, 3.0f}) {
      for (const auto& [way, frame_after] : ways) {
        SCOPED_TRACE(std::string(c.strokes) + ", " + way + ", frames of " + std::to_string(seconds) + " s");
        TearDown();  // a toolkit of its own for each run
        SetUp();
        frames_ = 0;
        pressed_.clear();
        EXPECT_EQ(typed(events, frame_after, seconds), c.field);
      }
    }
  }
}

// The queue's rules alone: whether each event goes to the toolkit now.
TEST(KeyQueue, WhatWaitsForALaterFrame) {
  using A = KeyQueue::Act;
  struct Case {
    const char* what;
    std::function<std::vector<bool>(KeyQueue&)> run;
    std::vector<bool> now;
  };
  const Case cases[] = {
      {"a press and its release",
       [](KeyQueue& q) { return std::vector<bool>{q.key(kBackspace, A::Press, false, false, false, false),
                                                  q.key(kBackspace, A::Release, false, true, false, false)}; },
       {true, true}},
      {"the same key pressed again before a frame, and what follows it",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kBackspace, A::Press, false, false, false, false),
                                  q.key(kBackspace, A::Release, false, true, false, false),
                                  q.key(kBackspace, A::Press, false, false, false, false),
                                  q.key(kBackspace, A::Release, false, true, false, false), q.character('x', false)};
       },
       {true, true, false, false, false}},
      {"a press of a key the last frame saw down, up since",
       [](KeyQueue& q) { return std::vector<bool>{q.key(kBackspace, A::Press, false, false, true, false)}; },
       {false}},
      {"a key held down since the last frame, repeating",
       [](KeyQueue& q) { return std::vector<bool>{q.key(kBackspace, A::Repeat, false, true, true, false)}; },
       {true}},
      {"a letter's own character; another key's press after it waits, with what follows",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kA, A::Press, false, false, false, false), q.character('a', false),
                                  q.key(kBackspace, A::Press, false, false, false, false), q.character('b', false)};
       },
       {true, true, false, false}},
      {"a character after the press of another key",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kBackspace, A::Press, false, false, false, false),
                                  q.key(kBackspace, A::Release, false, true, false, false), q.character('b', false)};
       },
       {true, true, false}},
      {"a modifier goes down with the key it modifies; one pressed after that key waits",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kShift, A::Press, true, false, false, false),
                                  q.key(kLeft, A::Press, false, false, false, false),
                                  q.key(kCtrl, A::Press, true, false, false, false)};
       },
       {true, true, false}},
      {"two modifiers go down with the key they modify",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kCtrl, A::Press, true, false, false, false),
                                  q.key(kShift, A::Press, true, false, false, false),
                                  q.key(kLeft, A::Press, false, false, false, false)};
       },
       {true, true, true}},
      {"a modifier pressed after another key was pressed and let go, and the key after it",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kHome, A::Press, false, false, false, false),
                                  q.key(kHome, A::Release, false, true, false, false),
                                  q.key(kShift, A::Press, true, false, false, false),
                                  q.key(kA, A::Press, false, false, false, false), q.character('A', false)};
       },
       {true, true, false, false, false}},
      {"a modifier let go after the key it modified, the frame before",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kA, A::Press, false, false, false, false), q.character('A', false),
                                  q.key(kA, A::Release, false, true, false, false),
                                  q.key(kShift, A::Release, true, true, true, false)};
       },
       {true, true, true, true}},
      {"a key after a modifier's release that waits",
       [](KeyQueue& q) {
         return std::vector<bool>{q.key(kCtrl, A::Press, true, false, false, false),
                                  q.key(kA, A::Press, false, false, false, false),
                                  q.key(kCtrl, A::Release, true, true, false, false),
                                  q.key(kBackspace, A::Press, false, false, false, false)};
       },
       {true, true, true, false}},
      {"keys while the pointer's events wait",
       [](KeyQueue& q) { return std::vector<bool>{q.key(kA, A::Press, false, false, false, true)}; }, {false}},
      {"a pointer press after typed input",
       [](KeyQueue& q) {
         return std::vector<bool>{q.character('a', false), q.button(0, true, PointerSpot{1, 2})};
       },
       {true, false}},
  };
  for (const Case& c : cases) {
    KeyQueue q;
    EXPECT_EQ(c.run(q), c.now) << c.what;
  }
  // What waited comes back after the frame, in its order; the release that
  // waited is held down for the frame and let go after it.
  KeyQueue q;
  ASSERT_TRUE(q.key(kBackspace, A::Press, false, false, false, false));
  ASSERT_TRUE(q.key(kBackspace, A::Release, false, true, false, false));
  ASSERT_FALSE(q.key(kBackspace, A::Press, false, false, false, false));
  ASSERT_FALSE(q.character('x', false));
  const auto start = q.begin_frame();
  EXPECT_EQ(start.keys, (std::vector<std::pair<int, bool>>{{kBackspace, false}, {kBackspace, true}}));
  EXPECT_TRUE(start.drop_late_chars);
  const auto end = q.end_frame();
  EXPECT_EQ(end.releases, std::vector<int>{kBackspace});
  ASSERT_EQ(end.late.size(), 2u);
  EXPECT_EQ(end.late[0].kind, KeyQueue::Input::Kind::Key);
  EXPECT_EQ(end.late[0].code, kBackspace);
  EXPECT_EQ(end.late[1].kind, KeyQueue::Input::Kind::Char);
  EXPECT_EQ(end.late[1].code, 'x');
  EXPECT_FALSE(q.late());
}

}  // namespace
}  // namespace zorva::gui
