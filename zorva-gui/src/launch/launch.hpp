// What the desktop program was started for: files to send, or a receive link
// "zorva://[r/]CODE". Pure: the file-system test is passed in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::gui {

struct LaunchNone {
  friend bool operator==(const LaunchNone&, const LaunchNone&) = default;
};
struct LaunchFiles {
  std::vector<std::string> paths;  // as given, each an existing file or folder
  friend bool operator==(const LaunchFiles&, const LaunchFiles&) = default;
};
struct LaunchReceive {
  std::string code;  // as written in the link
  friend bool operator==(const LaunchReceive&, const LaunchReceive&) = default;
};
using LaunchRequest = std::variant<LaunchNone, LaunchFiles, LaunchReceive>;

// At least 9 bytes, the first 8 equal to "zorva://" without regard to ASCII
// case, byte 8 the start of a character.
bool is_receive_link(std::string_view arg);

// The request of a receive link: the code of "zorva://CODE" or of
// "zorva://{r,R,receive,Receive}/CODE[/...]" (query and fragment ignored,
// empty pieces skipped) when it is 26 to 256 of [A-Za-z0-9_-]; otherwise none.
LaunchRequest receive_link_request(std::string_view link);

// The program's arguments (without the program name), left to right: "-..."
// is skipped, the first receive link decides, existing paths are collected.
LaunchRequest parse_launch_request(const std::vector<std::string>& args,
                                   const std::function<bool(const std::string&)>& path_exists);
LaunchRequest parse_launch_request(const std::vector<std::string>& args);

}  // namespace zorva::gui
