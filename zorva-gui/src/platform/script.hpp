// The scripted input seam of tests: a list of commands run between frames by
// the window layer. Pure parsing; the window layer performs them.
//
//   frames N         run N more frames (at least 1)
//   key [ctrl+]K     press and release K: "1".."9", "comma", "escape", "enter"
//   shot FILE        write the next frame to a PNG
//   texts FILE       write the texts drawn in the next frame, one a line
//   buttons FILE     write the clickable items drawn in the next frame, one
//                    "X Y TEXT" a line (window points of their centre; the
//                    TEXT of a disabled one begins "(disabled) ")
//   cuts FILE        write what the next frame draws past its container
//                    (a control past its card, pane or window edge, a
//                    window's content past its edge, a table header cut
//                    short, a button over another: TEXT "overlap:…", a
//                    label that runs under a button: TEXT "under:…"), one
//                    "X0 Y0 X1 Y1 EDGE TEXT" a line in window
//                    points; an empty file when everything fits
//   places FILE      write where the next frame draws its labels, one
//                    "X0 Y0 X1 Y1 TEXT" a line in window points
//   state FILE       append "page=<view> collapsed=<0|1> frames=<n>" after the next frame
//   click X Y        a primary click at window point (X, Y)
//   idle MS [FILE]   let the loop sleep as without the script for MS
//                    milliseconds (it wakes only for input and repaints), or
//                    until FILE exists when it wakes
//   type TEXT        type the rest of the line as characters
//   press TEXT       click the middle of the button labelled TEXT (the rest
//                    of the line; the last one drawn) once it is drawn;
//                    fails after 60 s
//   wait MS TEXT     run until TEXT (the rest of the line) is part of a
//                    drawn text; fails after MS milliseconds
//   drop PATH        drop PATH (the rest of the line) onto the window, as the
//                    window system reports a drag and drop
//   firewall STATE   stand in for the host firewall's answers from the next
//                    frame on: "asking" (on, no rule of this program),
//                    "adding" (an add running) or "added" (the rule added)
//   watch FILE       from here on, append what every frame draws to FILE: a
//                    line "frame N", then its drawn texts, one a line (also
//                    the frames of idle stretches, drawn as without the
//                    script: for input and repaints)
//   close            ask the window to close
// Outputs given one after another (shot, texts, buttons, cuts, places, state) are all
// taken from the same frame. Empty lines and lines starting with "#" are
// skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::gui {

struct ScriptCommand {
  enum class Op { Frames, Key, Shot, Texts, State, Buttons, Cuts, Places, Click, Idle, Close, Type, Press, Wait, Drop, Firewall, Watch } op = Op::Frames;
  int count = 1;          // Frames; Idle, Wait: milliseconds
  int key = 0;            // Key: GLFW key code (ASCII for digits and comma)
  bool ctrl = false;      // Key
  std::string path;       // Shot, Texts, State, Buttons, Cuts, Places, Drop, Watch, Idle (may be empty); Type, Press, Wait: the text;
                          // Firewall: the state
  float x = 0, y = 0;     // Click
};

// The commands of a script text; an unknown or malformed line ends the
// parse with its line number and text in the error.
struct ScriptParse {
  std::vector<ScriptCommand> commands;
  std::optional<std::string> error;
};
ScriptParse parse_script(std::string_view text);

}  // namespace zorva::gui
