// What a "watch" dump of the scripted seam holds (every frame drawn: a line
// "frame N", then its texts), read while the program runs: the frames
// written whole, a wait for a frame that draws, or no longer draws, a line;
// and a party a transfer waits on held still for a while, with what the
// frames say meanwhile.
#pragma once

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <csignal>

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

// The last whole frame of the dump every `every` for `span`, each with the
// moment it was read (none while no frame is whole yet).
struct SampledFrame {
  std::chrono::steady_clock::time_point at;
  FrameLines lines;
};
inline std::vector<SampledFrame> sample_frames(const std::filesystem::path& dump, std::chrono::milliseconds span,
                                               std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  std::vector<SampledFrame> out;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    auto frames = whole_frames(dump);
    if (!frames.empty()) out.push_back({std::chrono::steady_clock::now(), std::move(frames.back())});
    std::this_thread::sleep_for(every);
  }
  return out;
}

// A size as the window writes it with decimal units and a decimal point
// ("0 B", "950.0 KB", "12.3 MB", "1.5 GB"), in bytes; none for other text.
inline std::optional<double> size_in_bytes(const std::string& text) {
  std::istringstream in(text);
  double n = 0;
  std::string unit, rest;
  if (!(in >> n >> unit) || (in >> rest)) return std::nullopt;
  if (unit == "B") return n;
  if (unit == "KB") return n * 1e3;
  if (unit == "MB") return n * 1e6;
  if (unit == "GB") return n * 1e9;
  return std::nullopt;
}

// The bytes a frame's transfer row draws before " / <total>" (the row's
// "<done> / <total>" text), the first such line; none without one.
inline std::optional<double> bytes_before(const FrameLines& frame, const std::string& total) {
  for (const auto& l : frame) {
    const auto at = l.find(" / " + total);
    if (at == std::string::npos) continue;
    // A cloud row's line goes on after the total; a storage row's ends there.
    const std::string before = l.substr(0, at);
    if (const auto n = size_in_bytes(before)) return n;
  }
  return std::nullopt;
}

inline std::string joined_frame(const FrameLines& frame) {
  std::string all;
  for (const auto& l : frame) all += "  " + l + "\n";
  return all;
}

// Holds the party a transfer waits on still (`signal(SIGSTOP)`) for 8 s
// while the program's frames go to `dump`, then lets it go on (SIGCONT):
// no frame before the stop (while the bytes came) is one of which
// `waiting` holds; one comes within 9 s of the stop; a second later `look`
// is given the last whole frame (once the words of the wait settled); and
// within 8 s of the go-on a frame comes of which `moving` holds. The party
// goes on however the caller ends.
inline void stand_still(const std::filesystem::path& dump, const std::function<void(int)>& signal,
                        const std::function<bool(const FrameLines&)>& waiting,
                        const std::function<bool(const FrameLines&)>& moving,
                        const std::function<void(const FrameLines&)>& look) {
  using namespace std::chrono_literals;
  for (const auto& f : whole_frames(dump)) EXPECT_FALSE(waiting(f)) << "before the stop:\n" << joined_frame(f);
  struct GoesOn {
    const std::function<void(int)>& signal;
    ~GoesOn() { signal(SIGCONT); }
  } goes_on{signal};
  signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  const auto said = frame_when(dump, waiting, 12s);
  ASSERT_TRUE(said) << zorva::test::read_file(dump);
  EXPECT_LE(said->second - stopped, 9s);
  std::this_thread::sleep_for(1s);
  look(whole_frames(dump).back());
  std::this_thread::sleep_until(stopped + 8s);
  signal(SIGCONT);
  const auto gone = frame_when(dump, moving, 12s);
  ASSERT_TRUE(gone) << zorva::test::read_file(dump);
  EXPECT_LE(gone->second - (stopped + 8s), 8s);
}

}  // namespace zorva::gui::testing
