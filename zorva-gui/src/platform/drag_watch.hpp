// Files dragged over the window. GLFW speaks the X drag-and-drop protocol
// (XDND) for its window: it answers the source, fetches the dropped file
// list and reports the drop, but it says nothing while a drag is over the
// window. The watch reads the protocol's messages as they arrive on the
// window's own X connection (GLFW still handles them after it) and keeps
// whether a drag that offers files is over the window now.
#pragma once

#include <memory>
#include <optional>
#include <vector>

struct GLFWwindow;

namespace zorva::gui {

// One protocol message of a drag, as far as the watch needs it.
struct DragMessage {
  enum class Kind { Enter, Leave, Drop } kind = Kind::Enter;
  unsigned long source = 0;   // the source's window
  int version = 0;            // Enter: the protocol version the source speaks
  bool offers_files = false;  // Enter: a file list (text/uri-list) among the first three types
  bool more_types = false;    // Enter: the source lists its types on its window
};

// What the messages of the drags so far say.
class DragTracker {
 public:
  // The newest version GLFW takes part in; drags of later ones it ignores.
  static constexpr int kMaxVersion = 5;

  // An enter starts a drag (it replaces one whose leave never came); a
  // leave or a drop ends it.
  void take(const DragMessage& m);
  // Whether a drag that offers files is over the window.
  bool files_over() const { return source_ && offers_files_ && !types_pending_; }
  // The source whose type list must still be read from its window.
  std::optional<unsigned long> types_wanted() const {
    return source_ && types_pending_ ? source_ : std::nullopt;
  }
  // The answer of that read (an unreadable list offers nothing).
  void set_types(unsigned long source, bool offers_files);

 private:
  std::optional<unsigned long> source_;
  bool offers_files_ = false;
  bool types_pending_ = false;
};

// The watch on one window; inert when the window is not an X window.
class DragWatch {
 public:
  explicit DragWatch(GLFWwindow* window);
  ~DragWatch();
  DragWatch(const DragWatch&) = delete;
  DragWatch& operator=(const DragWatch&) = delete;

  // After the window's events were read, on the thread that reads them:
  // whether files are being dragged over the window now.
  bool files_over();

  struct Hook;  // the X side, in drag_watch.cpp

 private:
  std::unique_ptr<Hook> hook_;
  DragTracker tracker_;
};

}  // namespace zorva::gui
