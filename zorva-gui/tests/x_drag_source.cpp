// The drag source's Xlib side (Xlib's names stay in this file: its macros
// clash with the test framework's).
#include "x_drag_source.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zorva::gui::testing {

// One connection with its drag state. Events are read only in wait_for, so a selection request
// stays queued until move_to or drop waits.
struct XDragSource::Impl {
  Display* display = nullptr;
  Window source = 0, target = 0, dest = 0;  // dest: the target or its proxy
  int version = 0;
  bool listed = false;
  std::string list;  // the text/uri-list body
  // Kept in offer order: the first three go into XdndEnter, the whole list into XdndTypeList and
  // the TARGETS answer.
  std::vector<Atom> types;
  Atom aware = 0, proxy = 0, selection = 0, enter = 0, position = 0, status = 0, leave = 0, drop = 0, finished = 0,
       type_list = 0, uri_list = 0, copy = 0, targets = 0;
  // Counts served text/uri-list requests only; TARGETS requests leave it alone.
  int requests = 0;

  Atom atom(const char* name) const { return XInternAtom(display, name, False); }

  // A window property of 32-bit items (atoms or window ids).
  std::optional<unsigned long> property(Window w, Atom name, Atom type) const {
    Atom got = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    // Asks for a single item and takes it only if type, format and count all match, so an absent
    // or empty property gives nothing. Xlib returns 32-bit items as longs, hence the cast to
    // unsigned long.
    if (XGetWindowProperty(display, w, name, 0, 1, False, type, &got, &format, &count, &after, &data) == Success &&
        data && got == type && format == 32 && count == 1)
      out = reinterpret_cast<unsigned long*>(data)[0];
    // Xlib can allocate a buffer even for a property with no items, so it is freed whether or not
    // the value was accepted.
    if (data) XFree(data);
    return out;
  }

  void send(Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = display;
    // The message names the target even when it is delivered to a proxy (`dest`), so that the
    // proxy knows which window is meant.
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(display, dest, False, NoEventMask, &ev);
    XFlush(display);
  }

  // Answers a request for the selection: the list, or the list of targets.
  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None tells the requestor that the conversion was refused; it stays so for any target other
    // than the two handled below.
    reply.xselection.property = None;
    if (r.selection == selection && r.target == uri_list && r.property != None) {
      ++requests;
      XChangeProperty(display, r.requestor, r.property, uri_list, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.xselection.property = r.property;
    } else if (r.selection == selection && r.target == targets && r.property != None) {
      XChangeProperty(display, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(types.data()), static_cast<int>(types.size()));
      reply.xselection.property = r.property;
    }
    // Sent after the property is written, since the requestor reads the property as soon as this
    // event arrives.
    XSendEvent(display, r.requestor, False, NoEventMask, &reply);
    XFlush(display);
  }

  // Reads events until a client message `type` reaches the source (its
  // second data word), serving selection requests meanwhile.
  std::optional<long> wait_for(Atom type, std::chrono::milliseconds limit) {
    // One deadline covers the whole wait; served requests and unrelated events do not extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The queue is drained before polling: events Xlib has already read from the socket would
      // not wake poll().
      while (XPending(display)) {
        XEvent ev;
        XNextEvent(display, &ev);
        // Needed for a drop to complete: the target fetches the list before it sends XdndFinished,
        // so a wait that did not serve it would run to its limit.
        if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
        if (ev.type == ClientMessage && ev.xclient.message_type == type &&
            static_cast<Window>(ev.xclient.data.l[0]) == target)
          return ev.xclient.data.l[1];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Sleeps at most 100 ms at a time, or less near the deadline, then looks at the queue again.
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
  }
};

XDragSource::XDragSource(const std::string& display, std::vector<std::string> uris, bool listed_types)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.display = XOpenDisplay(display.c_str());
  // Leaves the atoms and the source window at zero; callers check ok() before they start a drag.
  if (!m.display) return;
  // The text/uri-list format ends every URI with CR LF, the last one included.
  for (const auto& u : uris) m.list += u + "\r\n";
  m.listed = listed_types;
  m.aware = m.atom("XdndAware");
  m.proxy = m.atom("XdndProxy");
  m.selection = m.atom("XdndSelection");
  m.enter = m.atom("XdndEnter");
  m.position = m.atom("XdndPosition");
  m.status = m.atom("XdndStatus");
  m.leave = m.atom("XdndLeave");
  m.drop = m.atom("XdndDrop");
  m.finished = m.atom("XdndFinished");
  m.type_list = m.atom("XdndTypeList");
  m.uri_list = m.atom("text/uri-list");
  m.copy = m.atom("XdndActionCopy");
  m.targets = m.atom("TARGETS");
  if (listed_types) {
    // The file list comes fourth, so XdndEnter's three slots do not show it and the target has to
    // read XdndTypeList.
    m.types = {m.atom("x-special/gnome-icon-list"), m.atom("UTF8_STRING"), m.atom("text/plain;charset=utf-8"),
               m.uri_list};
  } else {
    m.types = {m.uri_list, m.atom("UTF8_STRING"), m.atom("text/plain")};
  }
  // Never mapped: it only owns the selection and is the address the target replies to.
  m.source = XCreateSimpleWindow(m.display, DefaultRootWindow(m.display), 0, 0, 1, 1, 0, 0, 0);
  XChangeProperty(m.display, m.source, m.type_list, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(m.types.data()), static_cast<int>(m.types.size()));
  XFlush(m.display);
}

XDragSource::~XDragSource() {
  // Closing the connection also destroys the source window and gives up its selection.
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool XDragSource::ok() const { return impl_->display != nullptr; }

// Has to succeed before move_to, leave or drop, which all send to the target stored here.
bool XDragSource::enter(unsigned long target) {
  Impl& m = *impl_;
  const auto version = m.property(target, m.aware, XA_ATOM);
  if (!version || *version < 3) return false;
  m.target = target;
  m.dest = target;
  // A proxy counts when it names itself as its own proxy.
  if (const auto p = m.property(target, m.proxy, XA_WINDOW); p && m.property(*p, m.proxy, XA_WINDOW) == p) m.dest = *p;
  // Speaks the lower of the two versions, at most 5: a target announcing 4 gets 4.
  m.version = static_cast<int>(std::min<unsigned long>(*version, 5));
  // Ownership is taken before XdndEnter goes out, so a target that asks for the list at once finds
  // an owner.
  XSetSelectionOwner(m.display, m.selection, m.source, CurrentTime);
  // The version sits in the top byte and bit 0 says that XdndTypeList holds more types: version 5
  // with a listed source gives 0x05000001.
  const long flags = (static_cast<long>(m.version) << 24) | (m.listed ? 1 : 0);
  auto type_at = [&](std::size_t i) { return i < m.types.size() ? static_cast<long>(m.types[i]) : 0L; };
  m.send(m.enter, flags, type_at(0), type_at(1), type_at(2));
  return true;
}

std::optional<bool> XDragSource::move_to(int x, int y) {
  Impl& m = *impl_;
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(m.display, m.target, DefaultRootWindow(m.display), x, y, &rx, &ry, &child);
  // Root coordinates share one word, x in the high 16 bits: (300, 200) becomes 0x012C00C8. The
  // mask keeps the sign bits of a negative y out of x.
  m.send(m.position, 0, (static_cast<long>(rx) << 16) | (ry & 0xffff), CurrentTime, static_cast<long>(m.copy));
  const auto answer = m.wait_for(m.status, std::chrono::seconds(5));
  if (!answer) return std::nullopt;
  // Bit 0 of the XdndStatus flags is the target's acceptance.
  return (*answer & 1) != 0;
}

// The protocol has no answer to XdndLeave, so nothing is waited for.
void XDragSource::leave() { impl_->send(impl_->leave, 0, 0, 0, 0); }

bool XDragSource::drop() {
  Impl& m = *impl_;
  m.send(m.drop, 0, CurrentTime, 0, 0);
  return m.wait_for(m.finished, std::chrono::seconds(10)).has_value();
}

int XDragSource::list_requests() const { return impl_->requests; }

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  // Unsigned, because isalnum() must not get a negative value and a byte above 0x7F has to print
  // as two digits: a space becomes %20, the UTF-8 bytes C3 A9 become %C3%A9.
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace zorva::gui::testing
