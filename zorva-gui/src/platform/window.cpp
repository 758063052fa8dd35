#include "platform/window.hpp"

#include "frame/frame.hpp"
#include "icon/app_icon.hpp"
#include "main/app_logic.hpp"
#include "main/app_new.hpp"
#include "main/app_services.hpp"
#include "platform/drag_watch.hpp"
#include "platform/images.hpp"
#include "platform/notifier.hpp"
#include "platform/key_queue.hpp"
#include "platform/press_queue.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"
#include "platform/script.hpp"
#include "platform/stop_signal.hpp"
#include "session/add_files.hpp"
#include "session/session.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/firewall.hpp>

#include <nlohmann/json.hpp>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef ZORVA_GUI_FONT_DIRS
#define ZORVA_GUI_FONT_DIRS "/usr/share/fonts/truetype/noto:/usr/share/fonts/truetype/dejavu"
#endif

namespace zorva::gui {
namespace {

using Clock = std::chrono::steady_clock;

// Repaint deadlines from any thread; the loop sleeps until the earliest.
class LoopRepainter final : public Repainter {
 public:
  void request_repaint() override { request_repaint_after(Millis(0)); }
  void request_repaint_after(Millis delay) override {
    const auto at = Clock::now() + delay;
    {
      std::lock_guard lk(mutex_);
      if (deadline_ && *deadline_ <= at) return;
      deadline_ = at;
    }
    // A background thread wakes the sleeping loop so that it recomputes its
    // timeout; the loop's own requests are seen before it sleeps again (an
    // empty event posted from the frame would wake it at once, every frame).
    if (std::this_thread::get_id() != ui_thread_) glfwPostEmptyEvent();
  }
  // The loop's side: the pending deadline, cleared once it has passed.
  std::optional<Clock::time_point> take_due(Clock::time_point now) {
    std::lock_guard lk(mutex_);
    if (deadline_ && *deadline_ <= now) {
      deadline_.reset();
      return now;
    }
    return deadline_;
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
  const std::thread::id ui_thread_ = std::this_thread::get_id();  // made by the loop
};

class GlfwWindowControl final : public WindowControl {
 public:
  explicit GlfwWindowControl(GLFWwindow* w) : w_(w) {}
  void set_inner_size(float width, float height) override {
    glfwSetWindowSize(w_, static_cast<int>(width), static_cast<int>(height));
  }
  void set_outer_position(float x, float y) override {
    int l = 0, t = 0, r = 0, b = 0;
    glfwGetWindowFrameSize(w_, &l, &t, &r, &b);
    glfwSetWindowPos(w_, static_cast<int>(x) + l, static_cast<int>(y) + t);
  }
  void request_attention() override { glfwRequestWindowAttention(w_); }
  void focus() override { glfwFocusWindow(w_); }
  void request_close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }

 private:
  GLFWwindow* w_;
};

class GlTextures final : public Textures {
 public:
  TextureId create_rgba(const std::string&, int width, int height, const std::uint8_t* rgba) override {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return tex;
  }
  void destroy(TextureId id) override {
    const auto tex = static_cast<GLuint>(id);
    glDeleteTextures(1, &tex);
  }
};

std::vector<std::string> font_dirs() {
  std::vector<std::string> dirs;
  std::stringstream in(ZORVA_GUI_FONT_DIRS);
  for (std::string d; std::getline(in, d, ':');) {
    if (!d.empty()) dirs.push_back(d);
  }
  return dirs;
}

// Writes `path` whole before it appears under its name: a test polls for the
// file and reads it as soon as it exists, so it must never see it half
// written.
bool write_file(const std::string& path, const void* data, std::size_t size) {
  return core::write_file_atomic(path, std::string_view(static_cast<const char*>(data), size), ".part", 0644)
      .has_value();
}

// The framebuffer as an RGBA picture, top row first.
RgbaImage read_framebuffer(GLFWwindow* w) {
  RgbaImage img;
  glfwGetFramebufferSize(w, &img.width, &img.height);
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, img.width, img.height, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
  const std::size_t row = static_cast<std::size_t>(img.width) * 4;
  std::vector<std::uint8_t> tmp(row);
  for (int y = 0; y < img.height / 2; ++y) {
    auto* a = img.rgba.data() + y * row;
    auto* b = img.rgba.data() + (img.height - 1 - y) * row;
    std::copy(a, a + row, tmp.data());
    std::copy(b, b + row, a);
    std::copy(tmp.data(), tmp.data() + row, b);
  }
  return img;
}

// What a scripted step asks of the frame that follows it.
struct PendingOutputs {
  std::optional<std::string> shot, texts, state, buttons, cuts, places;
  bool release_key = false;
  int key = 0;
  bool ctrl = false;
  bool release_mouse = false;
  std::optional<std::string> firewall;  // the stand-in state for the firewall record
};

void on_drop(GLFWwindow* w, int count, const char** paths);
// Puts the pointer at window point (x, y), rounded to a whole point as the
// window system keeps it.
void point_at(GLFWwindow* w, float x, float y);

class Script {
 public:
  explicit Script(std::vector<ScriptCommand> c) : cmds_(std::move(c)) {}
  // Whether the loop must run frames without waiting now.
  bool wants_frames(Clock::time_point now) const {
    if (idle_until_ && now < *idle_until_ && !idle_released()) return false;
    return next_ < cmds_.size() || frames_left_ > 0 || waiting_.has_value();
  }
  // The end of an idle stretch, for the loop's wake-up.
  std::optional<Clock::time_point> idle_until() const { return idle_until_; }

  // What the last frame drew, for press and wait.
  void saw(std::vector<std::string> texts, std::vector<ui::LoggedButton> buttons) {
    texts_ = std::move(texts);
    buttons_ = std::move(buttons);
  }
  // The failure of a press or wait that ran out of time.
  std::optional<std::string> failure() const { return failure_; }
  // Where every frame's texts go ("" before a watch step).
  const std::string& watch_file() const { return watch_; }

  // Runs the commands due before the next frame.
  void step(GLFWwindow* w, PendingOutputs& out) {
    if (out.release_key) {
      ImGui_ImplGlfw_KeyCallback(w, out.key, 0, GLFW_RELEASE, out.ctrl ? GLFW_MOD_CONTROL : 0);
      if (out.ctrl) ImGui_ImplGlfw_KeyCallback(w, GLFW_KEY_LEFT_CONTROL, 0, GLFW_RELEASE, 0);
      out.release_key = false;
      return;  // one frame sees the release
    }
    if (out.release_mouse) {
      ImGui_ImplGlfw_MouseButtonCallback(w, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
      out.release_mouse = false;
      return;
    }
    if (idle_until_) {
      if (Clock::now() < *idle_until_ && !idle_released()) return;
      idle_until_.reset();
      idle_file_.clear();
    }
    if (frames_left_ > 0) {
      --frames_left_;
      return;
    }
    if (waiting_) {
      const ScriptCommand& c = *waiting_;
      bool found = false;
      if (c.op == ScriptCommand::Op::Wait) {
        for (const auto& t : texts_) found = found || t.find(c.path) != std::string::npos;
      } else {
        // The last match: dialogs are drawn after the pages.
        for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
          const auto& b = *it;
          if (b.text != c.path || !b.enabled) continue;
          // A window that just appeared (the dialogs) is laid out in its
          // second frame: the button must be drawn twice at one place. The
          // pointer goes there first, as a user's does before the press.
          if (!pressed_at_ || pressed_at_->first != b.x || pressed_at_->second != b.y) {
            pressed_at_ = std::pair{b.x, b.y};
            point_at(w, b.x, b.y);
            return;
          }
          click(w, out, b.x, b.y);
          waiting_.reset();
          pressed_at_.reset();
          return;
        }
      }
      if (found) {
        waiting_.reset();
      } else {
        if (Clock::now() >= wait_until_) {
          failure_ = "script: \"" + c.path + "\" not drawn in time";
          glfwSetWindowShouldClose(w, GLFW_TRUE);
          return;
        }
        // Look again after a short sleep, not in a busy loop.
        idle_until_ = Clock::now() + std::chrono::milliseconds(40);
        return;
      }
    }
    while (next_ < cmds_.size()) {
      const ScriptCommand& c = cmds_[next_++];
      switch (c.op) {
        case ScriptCommand::Op::Frames: frames_left_ = c.count - 1; return;
        case ScriptCommand::Op::Key:
          if (c.ctrl) ImGui_ImplGlfw_KeyCallback(w, GLFW_KEY_LEFT_CONTROL, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
          ImGui_ImplGlfw_KeyCallback(w, c.key, 0, GLFW_PRESS, c.ctrl ? GLFW_MOD_CONTROL : 0);
          out.release_key = true;
          out.key = c.key;
          out.ctrl = c.ctrl;
          return;
        case ScriptCommand::Op::Click: click(w, out, c.x, c.y); return;
        case ScriptCommand::Op::Type:
          for (const unsigned char ch : c.path) ImGui_ImplGlfw_CharCallback(w, ch);
          return;
        case ScriptCommand::Op::Press:
        case ScriptCommand::Op::Wait:
          waiting_ = c;
          wait_until_ = Clock::now() + (c.op == ScriptCommand::Op::Wait ? std::chrono::milliseconds(c.count)
                                                                        : std::chrono::milliseconds(60000));
          return;
        // Outputs that follow one another are all taken from one frame.
        case ScriptCommand::Op::Shot: out.shot = c.path; if (output_follows()) continue; return;
        case ScriptCommand::Op::Texts: out.texts = c.path; if (output_follows()) continue; return;
        case ScriptCommand::Op::State: out.state = c.path; if (output_follows()) continue; return;
        case ScriptCommand::Op::Buttons: out.buttons = c.path; if (output_follows()) continue; return;
        case ScriptCommand::Op::Cuts: out.cuts = c.path; if (output_follows()) continue; return;
        case ScriptCommand::Op::Places: out.places = c.path; if (output_follows()) continue; return;
        case ScriptCommand::Op::Idle:
          idle_until_ = Clock::now() + std::chrono::milliseconds(c.count);
          idle_file_ = c.path;
          return;
        case ScriptCommand::Op::Drop: {
          const char* one = c.path.c_str();
          on_drop(w, 1, &one);
          return;
        }
        case ScriptCommand::Op::Firewall: out.firewall = c.path; return;
        case ScriptCommand::Op::Watch: watch_ = c.path; continue;
        case ScriptCommand::Op::Close: glfwSetWindowShouldClose(w, GLFW_TRUE); return;
      }
    }
  }

 private:
  // The idle stretch's file exists (also when it was made before the
  // stretch began).
  bool idle_released() const {
    std::error_code ec;
    return !idle_file_.empty() && std::filesystem::exists(idle_file_, ec);
  }
  bool output_follows() const {
    if (next_ >= cmds_.size()) return false;
    const auto op = cmds_[next_].op;
    return op == ScriptCommand::Op::Shot || op == ScriptCommand::Op::Texts || op == ScriptCommand::Op::State ||
           op == ScriptCommand::Op::Buttons || op == ScriptCommand::Op::Cuts || op == ScriptCommand::Op::Places;
  }
  static void click(GLFWwindow* w, PendingOutputs& out, float x, float y) {
    point_at(w, x, y);
    ImGui_ImplGlfw_MouseButtonCallback(w, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    out.release_mouse = true;
  }

  std::optional<ScriptCommand> waiting_;
  std::optional<std::pair<float, float>> pressed_at_;
  Clock::time_point wait_until_{};
  std::optional<std::string> failure_;
  std::vector<std::string> texts_;
  std::vector<ui::LoggedButton> buttons_;
  std::vector<ScriptCommand> cmds_;
  std::size_t next_ = 0;
  int frames_left_ = 0;
  std::optional<Clock::time_point> idle_until_;
  std::string idle_file_;  // ends the idle stretch early once it exists
  std::string watch_;
};

void fill_env(GLFWwindow* w, FrameEnv& env) {
  env.now = Clock::now();
  env.focused = glfwGetWindowAttrib(w, GLFW_FOCUSED) != 0;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(m))
      env.monitor_size = std::pair{static_cast<float>(mode->width), static_cast<float>(mode->height)};
  }
  int x = 0, y = 0, wd = 0, ht = 0, l = 0, t = 0, r = 0, b = 0;
  glfwGetWindowPos(w, &x, &y);
  glfwGetWindowSize(w, &wd, &ht);
  glfwGetWindowFrameSize(w, &l, &t, &r, &b);
  env.inner_pos = std::pair{static_cast<float>(x), static_cast<float>(y)};
  env.inner_size = std::pair{static_cast<float>(wd), static_cast<float>(ht)};
  env.outer_pos = std::pair{static_cast<float>(x - l), static_cast<float>(y - t)};
  env.outer_size = std::pair{static_cast<float>(wd + l + r), static_cast<float>(ht + t + b)};
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(w, &fw, &fh);
  env.pixels_per_point = wd > 0 ? static_cast<float>(fw) / static_cast<float>(wd) : 1.0f;
}

// Input seen by the callbacks since the loop last cleared the flag.
bool g_input_seen = false;
// The keys, the typed characters and the pointer's buttons in the order
// they came, each press seen once (KeyQueue); what waits for a later frame
// is taken back out of the toolkit's state before the frame and given
// again after it.
KeyQueue g_keys;
int g_late_chars_from = 0;  // where the late characters begin in the toolkit's character queue
GLFWwindow* g_late_window = nullptr;
// After an event the queue was given: when it made the input late, where
// that began.
void note_late(GLFWwindow* w, bool was_late) {
  if (was_late || !g_keys.late()) return;
  g_late_chars_from = ImGui::GetIO().InputQueueCharacters.Size;
  g_late_window = w;
}

// The pointer's buttons, each given to the toolkit where the pointer was
// when it came, once the toolkit has seen the pointer there (PressQueue).
static_assert(PressQueue::kButtons == IM_ARRAYSIZE(ImGuiIO::MouseDown));
PressQueue g_presses;
std::optional<ImVec2> g_pointer;  // where the last cursor event put the pointer
// Where the pointer is for an event now: where its last move said, else
// where the window system has it.
ImVec2 pointer_of(GLFWwindow* w) {
  if (g_pointer) return *g_pointer;
  double x = 0, y = 0;
  glfwGetCursorPos(w, &x, &y);
  return ImVec2(static_cast<float>(x), static_cast<float>(y));
}
void point_at(GLFWwindow* w, float x, float y) {
  const ImVec2 at(std::round(x), std::round(y));
  // A move made here is not reported back as a cursor event.
  glfwSetCursorPos(w, at.x, at.y);
  g_pointer = at;
}
// A button event as it came: late with the input before it, else queued.
void take_button(GLFWwindow* w, int button, int action, ImVec2 at) {
  if (button < 0 || button >= PressQueue::kButtons) return;
  const bool was_late = g_keys.late();
  if (g_keys.button(button, action == GLFW_PRESS, PointerSpot{at.x, at.y}))
    g_presses.take(button, action == GLFW_PRESS, PointerSpot{at.x, at.y});
  note_late(w, was_late);
}
// Before a frame, once the backend read the live state: the buttons and the
// pointer as the queue gives them.
void feed_pointer(ImGuiIO& io) {
  std::optional<PointerSpot> live;
  if (ImGui::IsMousePosValid(&io.MousePos)) live = PointerSpot{io.MousePos.x, io.MousePos.y};
  const PressQueue::Feed f = g_presses.begin_frame(live);
  for (int i = 0; i < PressQueue::kButtons; ++i) io.MouseDown[i] = f.down[static_cast<std::size_t>(i)];
  if (f.at) io.MousePos = ImVec2(f.at->x, f.at->y);
}
bool is_modifier(int key) {
  return key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL || key == GLFW_KEY_LEFT_SHIFT ||
         key == GLFW_KEY_RIGHT_SHIFT || key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT ||
         key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER;
}
// Called before the toolkit's backend takes the event (it sets the key's
// state itself; a late key's is set back before the frame).
void on_input_key(GLFWwindow* w, int key, int, int action, int) {
  g_input_seen = true;
  if (key < 0 || key >= 512) return;
  const ImGuiIO& io = ImGui::GetIO();
  const KeyQueue::Act act = action == GLFW_PRESS     ? KeyQueue::Act::Press
                            : action == GLFW_RELEASE ? KeyQueue::Act::Release
                                                     : KeyQueue::Act::Repeat;
  const bool was_late = g_keys.late();
  // The toolkit's duration is not negative for a key its last frame saw down.
  g_keys.key(key, act, is_modifier(key), io.KeysDown[key], io.KeysDownDuration[key] >= 0.0f, g_presses.pending());
  note_late(w, was_late);
}
void refresh_modifiers(ImGuiIO& io) {
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}
// Before a frame: the late keys and characters leave it, and the keys
// released too early are down for this frame.
void hold_deferred_keys(ImGuiIO& io) {
  const KeyQueue::FrameStart f = g_keys.begin_frame();
  for (const auto& [k, down] : f.keys) io.KeysDown[k] = down;
  if (!f.keys.empty()) refresh_modifiers(io);
  if (f.drop_late_chars) io.InputQueueCharacters.resize(std::min(g_late_chars_from, io.InputQueueCharacters.Size));
}
// After the frame: their releases take effect, then the late input comes
// again as if typed now; true when there was any.
bool release_deferred_keys(ImGuiIO& io) {
  const KeyQueue::FrameEnd e = g_keys.end_frame();
  for (const int k : e.releases) io.KeysDown[k] = false;
  if (!e.releases.empty()) refresh_modifiers(io);
  for (const KeyQueue::Input& in : e.late) {
    switch (in.kind) {
      case KeyQueue::Input::Kind::Button:
        take_button(g_late_window, in.code, in.act == KeyQueue::Act::Press ? GLFW_PRESS : GLFW_RELEASE,
                    ImVec2(in.at.x, in.at.y));
        break;
      case KeyQueue::Input::Kind::Char: ImGui_ImplGlfw_CharCallback(g_late_window, static_cast<unsigned int>(in.code)); break;
      case KeyQueue::Input::Kind::Key:
        ImGui_ImplGlfw_KeyCallback(g_late_window, in.code, 0,
                                   in.act == KeyQueue::Act::Press     ? GLFW_PRESS
                                   : in.act == KeyQueue::Act::Release ? GLFW_RELEASE
                                                                      : GLFW_REPEAT,
                                   0);
        break;
    }
  }
  return !e.releases.empty() || !e.late.empty();
}
void on_input_button(GLFWwindow* w, int button, int action, int) {
  g_input_seen = true;
  take_button(w, button, action, pointer_of(w));
}
void on_input_cursor(GLFWwindow*, double x, double y) {
  g_input_seen = true;
  g_pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
}
void on_input_scroll(GLFWwindow*, double, double) { g_input_seen = true; }
// Called before the toolkit's backend queues the character.
void on_input_char(GLFWwindow* w, unsigned int c) {
  g_input_seen = true;
  const bool was_late = g_keys.late();
  g_keys.character(c, g_presses.pending());
  note_late(w, was_late);
}
// Paths dropped onto the window, taken by the next frame.
std::vector<std::string> g_dropped;
void on_drop(GLFWwindow*, int count, const char** paths) {
  for (int i = 0; i < count; ++i)
    if (paths[i]) g_dropped.emplace_back(paths[i]);
  g_input_seen = true;
}

// Whether a window's content reached another extent in this frame than the
// one its layout was made for. The toolkit sizes a window (an auto-fitted
// dialog's height, a scroll bar that appears) from the extent its content
// reached in the frame before, so content that grew or shrank is laid out
// anew only in the next frame: a dialog whose background answer added a
// row is cut off at its foot until then. Measured as the toolkit measures
// it when the next frame begins.
bool content_extent_moved(const ImGuiWindow& w) {
  if (w.Collapsed || w.Hidden) return false;
  const ImVec2 start = w.DC.CursorStartPos, reached = w.DC.CursorMaxPos, ideal = w.DC.IdealMaxPos;
  auto extent = [](float explicit_size, float measured) { return explicit_size != 0.0f ? explicit_size : IM_FLOOR(measured); };
  const ImVec2 now(extent(w.ContentSizeExplicit.x, reached.x - start.x), extent(w.ContentSizeExplicit.y, reached.y - start.y));
  const ImVec2 now_ideal(extent(w.ContentSizeExplicit.x, std::max(reached.x, ideal.x) - start.x),
                         extent(w.ContentSizeExplicit.y, std::max(reached.y, ideal.y) - start.y));
  return now.x != w.ContentSize.x || now.y != w.ContentSize.y || now_ideal.x != w.ContentSizeIdeal.x ||
         now_ideal.y != w.ContentSizeIdeal.y;
}

// Whether the frame just drawn left the toolkit unsettled: a window or
// popup that appears is laid out in its first frame and drawn from its
// second (auto-fitted windows take one more to fit their content), after a
// window went away the items under the pointer are hovered only from the
// next frame, and a window whose content changed its extent is laid out
// for it only in the next frame. The loop draws until none of these holds.
bool toolkit_settling() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // A keyboard-focus request lands frames later: the next frame picks the
  // item, the one after activates it. Asleep before that, the first key
  // typed would only activate the field and be lost.
  if (g.NavMoveSubmitted || g.NavMoveScoringItems || g.NavNextActivateId != 0) return true;
  for (const ImGuiWindow* w : g.Windows) {
    if (w->Active != w->WasActive) return true;
    if (w->Active && (w->Appearing || w->Hidden)) return true;
    if (w->Active && content_extent_moved(*w)) return true;
  }
  return false;
}

// The input state the toolkit reads in a frame. The backend passes some
// changes on only at the next frame (a button pressed and released between
// two frames is seen down in one frame and up, a click, in the next), so a
// frame whose state differs from the one before counts as taking input even
// when no event came with it.
struct InputState {
  std::array<bool, 5> mouse{};
  std::array<bool, 512> keys{};
  float x = 0, y = 0, wheel = 0, wheel_h = 0;
  bool operator==(const InputState&) const = default;
};
InputState input_state(const ImGuiIO& io) {
  InputState s;
  std::copy(std::begin(io.MouseDown), std::end(io.MouseDown), s.mouse.begin());
  std::copy(std::begin(io.KeysDown), std::end(io.KeysDown), s.keys.begin());
  s.x = io.MousePos.x;
  s.y = io.MousePos.y;
  s.wheel = io.MouseWheel;
  s.wheel_h = io.MouseWheelH;
  return s;
}

// The repaint rule: the toolkit draws the effect of an input in the frame
// after the one that took it (a click changes state half-way through the
// frame that sees its release; texts drawn before that point are stale), and
// a window in the frame after the one that opened it. So the loop owes one
// frame after every frame that took input and two after every frame in which
// a window appeared, and sleeps only once nothing is owed.
class FrameDebt {
 public:
  // Before polling: whether a frame is owed now.
  bool take() {
    if (owed_ == 0) return false;
    --owed_;
    return true;
  }
  // After a frame: what it leaves owed.
  void after_frame(bool took_input, bool settling) {
    if (took_input) {
      settle_run_ = 0;
      owed_ = std::max(owed_, 1);
    }
    // A window that stays hidden (never sized) must not keep the loop awake.
    if (settling && settle_run_ < kMaxSettleFrames) {
      ++settle_run_;
      owed_ = std::max(owed_, 2);
    } else if (!settling) {
      settle_run_ = 0;
    }
  }

 private:
  static constexpr int kMaxSettleFrames = 6;
  int owed_ = 0;
  int settle_run_ = 0;
};

// Opens the window with its OpenGL 3.3 context and icon; none, after saying
// why, when there is no window system or no such context.
// The window's place between runs: `window.json` ({"x", "y", "width",
// "height"}, screen coordinates) in the program's data folder,
// $XDG_DATA_HOME/zorva (else ~/.local/share/zorva). Saved every 30 s while
// it changes and when the window closes; a missing or unreadable file
// leaves the window where the window system puts it.
struct WindowPlace {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowPlace&) const = default;
};

std::optional<std::filesystem::path> window_place_path() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::filesystem::path(d) / "zorva" / "window.json";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / "zorva" / "window.json";
}

std::optional<WindowPlace> read_window_place() {
  const auto path = window_place_path();
  if (!path) return std::nullopt;
  int err = 0;
  const auto text = core::read_whole_file(*path, err);
  if (!text) return std::nullopt;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WindowPlace p;
  for (auto [key, field] : {std::pair{"x", &p.x}, {"y", &p.y}, {"width", &p.width}, {"height", &p.height}}) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    if (v < -100000 || v > 100000) return std::nullopt;
    *field = static_cast<int>(v);
  }
  if (p.width <= 0 || p.height <= 0) return std::nullopt;
  return p;
}

WindowPlace window_place_of(GLFWwindow* w) {
  WindowPlace p;
  glfwGetWindowPos(w, &p.x, &p.y);
  glfwGetWindowSize(w, &p.width, &p.height);
  return p;
}

bool write_window_place(const WindowPlace& p) {
  const auto path = window_place_path();
  if (!path || core::make_private_dirs(path->parent_path()) != 0) return false;
  const nlohmann::json j = {{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}};
  return core::write_file_atomic(*path, j.dump()).has_value();
}

// Saves the place every 30 s when it differs from the one stored. What is
// stored is compared, not the window as it stood when the keeper began: a
// window moved before that would otherwise never be saved.
class WindowPlaceKeeper {
 public:
  explicit WindowPlaceKeeper(GLFWwindow* w) : w_(w), saved_(read_window_place()) {}
  void tick() {
    if (Clock::now() - last_ < std::chrono::seconds(30)) return;
    last_ = Clock::now();
    save();
  }
  void save() {
    const WindowPlace now = window_place_of(w_);
    if (saved_ && now == *saved_) return;
    if (write_window_place(now)) saved_ = now;
  }

 private:
  GLFWwindow* w_;
  std::optional<WindowPlace> saved_;
  Clock::time_point last_ = Clock::now();
};

GLFWwindow* open_window(const WindowOptions& options, const IconImage& icon) {
  glfwSetErrorCallback([](int code, const char* text) { std::fprintf(stderr, "glfw %d: %s\n", code, text); });
  if (!glfwInit()) {
    std::fprintf(stderr, "Error: the window system could not be opened (no display?)\n");
    return nullptr;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "zorva");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "zorva");
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!window) {
    std::fprintf(stderr, "Error: the window could not be created (OpenGL 3.3 unavailable?)\n");
    glfwTerminate();
    return nullptr;
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  // The place of the last run; the first frame still fits it to a monitor.
  if (const auto place = read_window_place()) {
    glfwSetWindowSize(window, std::max(place->width, options.min_width), std::max(place->height, options.min_height));
    glfwSetWindowPos(window, place->x, place->y);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  GLFWimage glfw_icon{static_cast<int>(icon.width), static_cast<int>(icon.height),
                      const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(window, 1, &glfw_icon);
  return window;
}

// Our callbacks go in before the toolkit's backend, which chains to them.
void install_input_callbacks(GLFWwindow* window) {
  glfwSetKeyCallback(window, on_input_key);
  glfwSetMouseButtonCallback(window, on_input_button);
  glfwSetCursorPosCallback(window, on_input_cursor);
  glfwSetScrollCallback(window, on_input_scroll);
  glfwSetCharCallback(window, on_input_char);
  glfwSetDropCallback(window, on_drop);
}

void start_toolkit(GLFWwindow* window) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the program keeps its preferences itself
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  ui::build_fonts(io, font_dirs());
  apply_base_style(ImGui::GetStyle());
}

// The test hook's script, when one is named; false (after saying why) for a
// script that does not parse.
bool load_script(std::optional<Script>& script) {
  const char* p = std::getenv("ZORVA_GUI_SCRIPT");
  if (!p || !*p) return true;
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_script(text.str());
  if (parsed.error) {
    std::fprintf(stderr, "Error: %s\n", parsed.error->c_str());
    return false;
  }
  script.emplace(std::move(parsed.commands));
  ui::set_text_log(true);
  return true;
}

// Takes the events of the next frame: at once while a frame is owed, else
// waiting until the next repaint falls due or, with none due, for an event.
void take_events(bool now, std::optional<Clock::time_point> due) {
  if (now) {
    glfwPollEvents();
  } else if (due) {
    const double wait = std::chrono::duration<double>(*due - Clock::now()).count();
    if (wait > 0) glfwWaitEventsTimeout(wait); else glfwPollEvents();
  } else {
    glfwWaitEvents();
  }
}

// One frame of the toolkit and the application, up to the toolkit's draw
// list; returns whether it took input (see InputState).
bool run_frame(GLFWwindow* window, GuiApp& app, FrameServices& services, DragWatch& drag, InputState& last_input) {
  ImGuiIO& io = ImGui::GetIO();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  hold_deferred_keys(io);
  feed_pointer(io);
  ImGui::NewFrame();
  const InputState input = input_state(io);
  const bool input_changed = !(input == last_input);
  last_input = input;
  fill_env(window, app.env);
  app.env.dropped = std::exchange(g_dropped, {});
  const bool hovered = drag.files_over();
  const bool drag_changed = hovered != app.env.files_hovered;
  app.env.files_hovered = hovered;
  update(app, services);
  ui::check_frame_fits();
  ImGui::Render();
  const bool released = release_deferred_keys(io);
  return g_input_seen || input_changed || released || drag_changed || g_presses.pending();
}

void paint(GLFWwindow* window) {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  const Rgba bg = current_palette().window_fill;
  glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// The script's stand-in for what the host firewall's probe and an add of
// this program's rule report. It replaces what the probe found, so it
// waits for the probe's end: false while that runs.
bool stand_in_firewall(GuiApp& app, const std::string& state) {
  std::lock_guard lk(app.firewall->mutex);
  auto& v = app.firewall->value;
  if (!v.probed) return false;
  v.probed = v.enabled = v.needs_rule = true;
  v.tool = "ufw";
  v.allow_commands = core::allow_port_commands(v.tool, inbound_ports());
  v.fixing = state == "adding";
  v.rule_present = state == "added";
  v.status_text.reset();
  return true;
}

// What the test hooks asked of the frame just painted: screenshots, the
// logs of texts and buttons (also fed to the script), the state line.
struct TestHooks {
  std::optional<std::string> first_shot;
  std::optional<Script> script;
  PendingOutputs pending;

  void after_frame(GLFWwindow* window, const GuiApp& app, std::uint64_t frame) {
    auto shot_to = [&](const std::string& path) {
      const auto png = encode_png(read_framebuffer(window));
      if (!write_file(path, png.data(), png.size())) std::fprintf(stderr, "zorva_gui: cannot write %s\n", path.c_str());
    };
    if (first_shot && frame == 3) shot_to(*std::exchange(first_shot, std::nullopt));
    if (pending.shot) shot_to(*std::exchange(pending.shot, std::nullopt));
    auto texts = ui::take_text_log();
    auto buttons = ui::take_button_log();
    const auto cuts = ui::take_cut_log();
    const auto labels = ui::take_label_log();
    auto n = [](float v) { return std::to_string(static_cast<int>(std::lround(v))); };
    if (pending.places) {
      std::string all;
      for (const auto& l : labels) all += n(l.x0) + " " + n(l.y0) + " " + n(l.x1) + " " + n(l.y1) + " " + l.text + "\n";
      write_file(*std::exchange(pending.places, std::nullopt), all.data(), all.size());
    }
    if (pending.cuts) {
      std::string all;
      for (const auto& c : cuts)
        all += n(c.x0) + " " + n(c.y0) + " " + n(c.x1) + " " + n(c.y1) + " " + n(c.edge) + " " + c.text + "\n";
      write_file(*std::exchange(pending.cuts, std::nullopt), all.data(), all.size());
    }
    if (pending.buttons) {
      std::string all;
      for (const auto& b : buttons)
        all += std::to_string(static_cast<int>(b.x)) + " " + std::to_string(static_cast<int>(b.y)) + " " +
               (b.enabled ? "" : "(disabled) ") + b.text + "\n";
      write_file(*std::exchange(pending.buttons, std::nullopt), all.data(), all.size());
    }
    if (script && !script->watch_file().empty()) {
      std::ofstream watch(script->watch_file(), std::ios::app);
      watch << "frame " << frame << "\n";
      for (const auto& t : texts) watch << t << "\n";
    }
    if (script) script->saw(texts, std::move(buttons));
    if (pending.texts) {
      std::string all;
      for (const auto& t : texts) all += t + "\n";
      write_file(*std::exchange(pending.texts, std::nullopt), all.data(), all.size());
    }
    if (pending.state) {
      const std::string line = "page=" + std::string(view_name(app)) + " collapsed=" +
                               (app.nav_collapsed ? "1" : "0") + " frames=" + std::to_string(frame) + "\n";
      std::ofstream(*std::exchange(pending.state, std::nullopt), std::ios::app) << line;
    }
  }
};

}  // namespace

int run_gui(const WindowOptions& options, LaunchRequest request) {
  const IconImage icon = make_app_icon();
  GLFWwindow* window = open_window(options, icon);
  if (!window) return 1;
  install_input_callbacks(window);
  // GLFW reports the drop; the drag over the window comes from the watch.
  auto drag = std::make_unique<DragWatch>(window);
  start_toolkit(window);

  auto repainter = std::make_shared<LoopRepainter>();
  GlfwWindowControl control(window);
  LibnotifyNotifier notifier;
  GlTextures textures;
  auto runtime = std::make_shared<Runtime>();

  AppOptions app_options;
  if (const char* page = std::getenv("ZORVA_GUI_PAGE")) app_options.start_page = page;
  Platform platform{repainter, &control, &notifier, &textures};
  auto app = app_new(platform, runtime, app_options);
  app->app_icon = textures.create_rgba("app-icon", static_cast<int>(icon.width), static_cast<int>(icon.height),
                                       icon.rgba.data());
  apply_launch_request(*app, std::move(request));

  FrameServices services;
  services.save = system_save_env();

  TestHooks hooks;
  if (const char* p = std::getenv("ZORVA_GUI_SCREENSHOT"); p && *p) hooks.first_shot = p;
  if (!load_script(hooks.script)) return 1;
  std::optional<Script>& script = hooks.script;
  PendingOutputs& pending = hooks.pending;
  std::uint64_t frame = 0;
  FrameDebt debt;
  WindowPlaceKeeper place(window);
  InputState last_input;
  // A stop by signal leaves the loop as a close does.
  std::optional<StopSignal> stop(std::in_place, [] { glfwPostEmptyEvent(); });
  const auto ends = [&] { return glfwWindowShouldClose(window) || StopSignal::received() != 0; };

  while (!ends()) {
    const bool scripted =
        script && (script->wants_frames(Clock::now()) || pending.release_key || pending.release_mouse);
    if (script && script->idle_until()) {
      const auto left = *script->idle_until() - Clock::now();
      repainter->request_repaint_after(std::chrono::ceil<Millis>(std::max(left, Clock::duration::zero())));
    }
    const auto due = repainter->take_due(Clock::now());
    const bool owed = debt.take();
    // Cleared before the events are read: what this poll or wait brings is
    // the input of the frame drawn next.
    g_input_seen = false;
    take_events(scripted || frame < 3 || owed, due);
    repainter->take_due(Clock::now());
    if (script) script->step(window, pending);
    if (pending.firewall && stand_in_firewall(*app, *pending.firewall)) pending.firewall.reset();
    if (ends()) break;

    const bool took_input = run_frame(window, *app, services, *drag, last_input);
    debt.after_frame(took_input, toolkit_settling());
    paint(window);
    ++frame;
    hooks.after_frame(window, *app, frame);
    glfwSwapBuffers(window);
    if (auto r = ui::take_repaint_request())
      repainter->request_repaint_after(std::chrono::milliseconds(static_cast<int>(*r * 1000)));
    place.tick();
  }
  place.save();

  const auto script_failure = script ? script->failure() : std::nullopt;
  if (script_failure) std::fprintf(stderr, "Error: %s\n", script_failure->c_str());
  // Exit hook: a speed test and a benchmark's disk phase are asked to stop
  // (the runtime waits for its tasks), the preferences are saved once more,
  // then the window goes.
  speedtest_page_on_exit(*app);
  save_gui_settings(*app, services.save);
  // Files still being hashed are finished out of sight; a running session
  // tells its peer that it stopped.
  glfwHideWindow(window);
  end_session_on_exit(*app);
  finish_hashing(*app);
  app.reset();
  runtime.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  drag.reset();
  stop.reset();  // its watch wakes the loop through the window system
  glfwDestroyWindow(window);
  glfwTerminate();
  return script_failure ? 2 : 0;
}

}  // namespace zorva::gui
