// A drag source of the test's own: an X client that carries a file list to
// a window through the X drag-and-drop protocol (XDND) as a file manager
// does. It finds the window's protocol version (and a proxy, if any), sends
// XdndEnter, XdndPosition, XdndLeave or XdndDrop, waits for the window's
// XdndStatus and XdndFinished and serves the window's request for the list
// (text/uri-list) while it owns the drag's selection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::gui::testing {

class XDragSource {
 public:
  // `uris`: the list carried, one URI each. `listed_types`: the source offers
  // more than three types and lists them on its window (the file list not
  // among the first three), as the desktop's file managers do.
  XDragSource(const std::string& display, std::vector<std::string> uris, bool listed_types);
  ~XDragSource();
  XDragSource(const XDragSource&) = delete;
  XDragSource& operator=(const XDragSource&) = delete;

  bool ok() const;
  // Enters `target`; false when it does not speak the protocol.
  bool enter(unsigned long target);
  // Moves over the target to its window point (x, y): whether the target
  // accepts the drop there (nothing when it did not answer within 5 s).
  std::optional<bool> move_to(int x, int y);
  void leave();
  // Drops, serves the target's request for the list and waits for its
  // XdndFinished: whether it came within 10 s. (Its accept bit is not read:
  // GLFW puts the length of the list it read there.)
  bool drop();
  // How often the target asked for the list so far.
  int list_requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A path as a file URI: "file://" and the path, each byte outside the
// unreserved characters and "/" written as %XX.
std::string file_uri(const std::string& path);

}  // namespace zorva::gui::testing
