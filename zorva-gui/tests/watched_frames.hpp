// What a "watch" dump of the scripted seam holds (every frame drawn: a line
// "frame N", then its texts), read while the program runs: the last frame
// written whole, whether some frame drew a line, and a wait for a frame
// that draws, or no longer draws, a line.
#pragma once

#include <zorva/test/support.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorva::gui::testing {

using FrameLines = std::vector<std::string>;

// Every frame of the dump written whole (a frame is whole once the next
// one began), oldest first.
inline std::vector<FrameLines> whole_frames(const std::filesystem::path& dump) {
  std::vector<FrameLines> frames;
  if (!std::filesystem::exists(dump)) return frames;
  std::istringstream in(zorva::test::read_file(dump));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("frame ", 0) == 0)
      frames.emplace_back();
    else if (!frames.empty())
      frames.back().push_back(line);
  }
  if (!frames.empty()) frames.pop_back();
  return frames;
}

// Whether a line of `frame` begins with `start`.
inline bool draws_line_from(const FrameLines& frame, const std::string& start) {
  return std::any_of(frame.begin(), frame.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

// Whether any whole frame of the dump so far drew a line that begins with
// `start`.
inline bool ever_drawn(const std::filesystem::path& dump, const std::string& start) {
  const auto frames = whole_frames(dump);
  return std::any_of(frames.begin(), frames.end(), [&](const FrameLines& f) { return draws_line_from(f, start); });
}

// The first whole frame, from now on, of which `wanted` holds, and when it
// was seen (polled every 100 ms); none after `limit`.
inline std::optional<std::pair<FrameLines, std::chrono::steady_clock::time_point>> frame_when(
    const std::filesystem::path& dump, const std::function<bool(const FrameLines&)>& wanted,
    std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t from = whole_frames(dump).size();
  while (std::chrono::steady_clock::now() < until) {
    const auto frames = whole_frames(dump);
    for (std::size_t i = from; i < frames.size(); ++i)
      if (wanted(frames[i])) return std::make_pair(frames[i], std::chrono::steady_clock::now());
    from = frames.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

inline std::string joined_frame(const FrameLines& frame) {
  std::string all;
  for (const auto& l : frame) all += "  " + l + "\n";
  return all;
}

}  // namespace zorva::gui::testing
