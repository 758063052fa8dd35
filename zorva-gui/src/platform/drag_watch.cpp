/*
 * Tells whether a drag offering files is over the window, in two halves. on_wire runs inside Xlib
 * while events are read and queues the enter, leave and drop messages in the Hook's inbox;
 * DragWatch::files_over later empties that inbox into the tracker in order and, if the tracker
 * still wants it, reads the source's type list. The inbox and the program-wide g_hook are shared
 * under g_mutex.
 */
#include "platform/drag_watch.hpp"

#include <algorithm>
#include <mutex>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// The wire-to-event hook of a connection (declared with the interfaces for
// extensions).
#include <X11/Xlibint.h>

// GLFW's X11 accessors (glfw3native.h would also want the RandR headers).
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace zorva::gui {

void DragTracker::take(const DragMessage& m) {
  if (m.kind != DragMessage::Kind::Enter) {
    *this = {};
    return;
  }
  source_ = m.source;
  // A source speaking version 6 is still remembered, but offers nothing and has no types pending,
  // so files_over stays false for its drag.
  const bool spoken = m.version <= kMaxVersion;
  offers_files_ = spoken && m.offers_files;
  types_pending_ = spoken && !m.offers_files && m.more_types;
}

void DragTracker::set_types(unsigned long source, bool offers_files) {
  // An answer for a source that has since been replaced is dropped, or it would be credited to the
  // newer drag.
  if (!types_pending_ || source_ != source) return;
  offers_files_ = offers_files;
  types_pending_ = false;
}

struct DragWatch::Hook {
  Display* display = nullptr;
  Window window = 0;
  Atom enter = 0, leave = 0, drop = 0, type_list = 0, uri_list = 0;
  std::vector<DragMessage> inbox;  // guarded by g_mutex

  // The source's full type list holds a file list. An unreadable list (the
  // source went away) holds none; the error is not the program's.
  bool lists_files(unsigned long source) const;
};

namespace {

using WireProc = Bool (*)(Display*, XEvent*, xEvent*);

// The hook sees every client message the connection reads, inside Xlib: it
// only notes the drag messages for the window and makes no request.
std::mutex g_mutex;
// Not owning: the DragWatch that set it owns the Hook and clears this before the Hook is freed.
DragWatch::Hook* g_hook = nullptr;
WireProc g_previous = nullptr;

Bool on_wire(Display* display, XEvent* out, xEvent* wire) {
  // The previous converter must run first, since it fills `out`, which is read below. Its result
  // is returned unchanged, so the event still reaches GLFW.
  const Bool keep = g_previous(display, out, wire);
  if (!keep || out->type != ClientMessage || out->xclient.format != 32) return keep;
  std::lock_guard lk(g_mutex);
  DragWatch::Hook* h = g_hook;
  if (!h || out->xclient.window != h->window) return keep;
  const XClientMessageEvent& m = out->xclient;
  DragMessage d;
  d.source = static_cast<unsigned long>(m.data.l[0]);
  if (m.message_type == h->enter) {
    const auto flags = static_cast<unsigned long>(m.data.l[1]);
    d.kind = DragMessage::Kind::Enter;
    // The version is in the top byte and bit 0 says there are more than three types: 0x05000001
    // gives version 5 and more_types true.
    d.version = static_cast<int>((flags >> 24) & 0xff);
    d.more_types = (flags & 1) != 0;
    for (int i = 2; i < 5; ++i) d.offers_files = d.offers_files || static_cast<Atom>(m.data.l[i]) == h->uri_list;
  } else if (m.message_type == h->leave) {
    d.kind = DragMessage::Kind::Leave;
  } else if (m.message_type == h->drop) {
    d.kind = DragMessage::Kind::Drop;
  } else {
    // Other messages, such as the position updates of a moving drag, are not queued.
    return keep;
  }
  h->inbox.push_back(d);
  return keep;
}

// Xlib's default handler ends the program on a protocol error, and a source window can vanish at
// any time.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool DragWatch::Hook::lists_files(unsigned long source) const {
  // Errors of earlier requests are delivered to the usual handler before it is swapped out; the
  // second XSync brings in those of this read before it is put back.
  XSync(display, False);
  const auto previous = XSetErrorHandler(ignore_error);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 1024 atoms are read. The property is not deleted, as
  // GLFW may read it too.
  const int status = XGetWindowProperty(display, source, type_list, 0, 1024, False, XA_ATOM, &type, &format, &count,
                                        &after, &data);
  XSync(display, False);
  XSetErrorHandler(previous);
  bool found = false;
  if (status == Success && data && type == XA_ATOM && format == 32) {
    // Xlib returns format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, so it is
    // read as Atom and not as a 32-bit type.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + count, uri_list) != atoms + count;
  }
  if (data) XFree(data);
  return found;
}

DragWatch::DragWatch(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  const Window x_window = window ? glfwGetX11Window(window) : 0;
  if (!display || !x_window) return;
  auto h = std::make_unique<Hook>();
  h->display = display;
  h->window = x_window;
  h->enter = XInternAtom(display, "XdndEnter", False);
  h->leave = XInternAtom(display, "XdndLeave", False);
  h->drop = XInternAtom(display, "XdndDrop", False);
  h->type_list = XInternAtom(display, "XdndTypeList", False);
  h->uri_list = XInternAtom(display, "text/uri-list", False);
  {
    std::lock_guard lk(g_mutex);
    // Returning here leaves hook_ empty, which makes files_over answer false and the destructor do
    // nothing.
    if (g_hook) return;  // one window per program
    g_hook = h.get();
  }
  g_previous = XESetWireToEvent(display, ClientMessage, on_wire);
  // Moving the pointer does not move the Hook, so g_hook stays valid.
  hook_ = std::move(h);
}

DragWatch::~DragWatch() {
  if (!hook_) return;
  XESetWireToEvent(hook_->display, ClientMessage, g_previous);
  std::lock_guard lk(g_mutex);
  g_hook = nullptr;
}

bool DragWatch::files_over() {
  if (!hook_) return false;
  std::vector<DragMessage> got;
  {
    std::lock_guard lk(g_mutex);
    // The lock must be released before lists_files: its XSync can read events and so enter
    // on_wire, which takes the same non-recursive mutex.
    got.swap(hook_->inbox);
  }
  for (const auto& m : got) tracker_.take(m);
  // Asked after the whole batch, so a drag that already ended in it costs no request.
  if (const auto source = tracker_.types_wanted()) tracker_.set_types(*source, hook_->lists_files(*source));
  return tracker_.files_over();
}

}  // namespace zorva::gui
