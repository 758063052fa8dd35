// Reads a window's pixels back from an X server, asks a window to close,
// taps in a window and presses a key several times (Xlib's names stay in this file: its macros clash with
// the test framework's).
#include "platform/images.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zorva::gui::testing {

RgbaImage capture_x_window(const std::string& display_name, unsigned long window) {
  RgbaImage img;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return img;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, window, &attrs)) {
    if (XImage* x = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      img.width = attrs.width;
      img.height = attrs.height;
      img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
      for (int y = 0; y < img.height; ++y) {
        for (int xx = 0; xx < img.width; ++xx) {
          const unsigned long p = XGetPixel(x, xx, y);
          auto* out = img.rgba.data() + (static_cast<std::size_t>(y) * img.width + xx) * 4;
          out[0] = static_cast<std::uint8_t>((p & x->red_mask) >> 16);
          out[1] = static_cast<std::uint8_t>((p & x->green_mask) >> 8);
          out[2] = static_cast<std::uint8_t>(p & x->blue_mask);
          out[3] = 255;
        }
      }
      XDestroyImage(x);
    }
  }
  XCloseDisplay(display);
  return img;
}

bool ask_x_window_to_close(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  // What a window manager sends when its user clicks the title bar's close
  // button or presses its close key: WM_DELETE_WINDOW under WM_PROTOCOLS.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &e) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

bool tap_x_window(const std::string& display_name, unsigned long window, int x, int y,
                  std::chrono::milliseconds rest) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  int ev = 0, err = 0, major = 0, minor = 0;
  Window child = 0;
  int rx = 0, ry = 0;
  bool ok = XTestQueryExtension(display, &ev, &err, &major, &minor) &&
            XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rx, &ry, &child);
  if (ok) {
    XTestFakeMotionEvent(display, -1, rx, ry, CurrentTime);
    if (rest.count() > 0) {
      XSync(display, False);
      std::this_thread::sleep_for(rest);
    }
    // The press and the release leave in one request buffer, in one flush.
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return ok;
}

bool key_burst_x_window(const std::string& display_name, const std::string& keysym, int count,
                        std::chrono::milliseconds gap) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  int ev = 0, err = 0, major = 0, minor = 0;
  const KeySym sym = XStringToKeysym(keysym.c_str());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  const bool ok = XTestQueryExtension(display, &ev, &err, &major, &minor) && code != 0;
  if (ok) {
    for (int i = 0; i < count; ++i) {
      // Without a gap every press and release leaves in one flush, each
      // press after the first held back by the server for a millisecond:
      // the window system takes a press stamped with the same time as the
      // key's last one for the same press again (as an input method sends
      // it), and no hand presses a key twice in one millisecond.
      XTestFakeKeyEvent(display, code, True, i > 0 && gap.count() == 0 ? 1 : CurrentTime);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      if (gap.count() > 0) {
        XFlush(display);
        std::this_thread::sleep_for(gap);
      }
    }
    XFlush(display);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return ok;
}

}  // namespace zorva::gui::testing
