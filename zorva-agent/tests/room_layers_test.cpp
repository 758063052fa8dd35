// The folders under src/ are the library's rooms, stacked on floors: a room
// includes its own headers and those of rooms on lower floors, never one on
// its own floor or above, so the library reads from the ground up. A public
// header belongs to the room whose folder holds the source of the same name;
// the few headers with no source of their own are placed in kHeaderRooms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Floor 1 is the ground.
const std::map<std::string, int> kFloors = {
    {"progress", 1},                                  // the progress record and its notices
    {"catalog", 2},                                   // hosted files and names
    {"sink", 3},      {"fec", 3},                     // files on disk and the resume journal; erasure coding
    {"session", 4},                                   // one link to the peer: QUIC, HTTPS, SAS, settings
    {"lan", 5},       {"webseed", 5}, {"usage", 5}, {"receipt", 5},
    {"hints", 6},
    {"ledger", 7},
    {"route", 8},     {"bench", 8},                   // which link a transfer opens
    {"send", 9},      {"speedtest", 9},
    {"receive", 10},
    {"reconnect", 11},                                // whole transfers, across reconnects
};

// Public headers without a source file of the same name.
const std::map<std::string, std::string> kHeaderRooms = {
    {"diagnostics_ledger", "ledger"}, {"fec_texts", "fec"},         {"lan_texts", "lan"},
    {"peer_link", "session"},         {"receipts", "receipt"},      {"reconnect", "reconnect"},
    {"session", "route"},             {"session_texts", "session"}, {"signal_session", "session"},
    {"receive_rules", "receive"},    {"speedtest", "speedtest"},   {"jobs_joined", "receive"},
    {"early_control", "send"},
};

fs::path library_root() { return fs::path(ZORVA_TEST_DATA_DIR).parent_path().parent_path(); }

struct Include {
  std::string file;    // the including file, relative to the library
  std::string target;  // as written
  std::string room;    // the room the target belongs to
};

class Rooms {
 public:
  Rooms() {
    const fs::path root = library_root();
    for (const auto& dir : fs::directory_iterator(root / "src")) {
      if (!dir.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(dir.path()))
        if (f.path().extension() == ".cpp" || f.path().extension() == ".hpp")
          source_room_.emplace(f.path().stem().string(), dir.path().filename().string());
    }
  }

  // The room of a public header, or "" when it has none.
  std::string header_room(const std::string& header) const {
    const std::string stem = fs::path(header).stem().string();
    if (auto it = kHeaderRooms.find(stem); it != kHeaderRooms.end()) return it->second;
    if (auto it = source_room_.find(stem); it != source_room_.end()) return it->second;
    return "";
  }

  // Every include of a header of this library in `file`.
  std::vector<Include> includes_of(const fs::path& file) const {
    static const std::regex pub(R"(^\s*#\s*include\s*<zorva/agent/([^>]+)>)");
    static const std::regex priv(R"re(^\s*#\s*include\s*"([a-z0-9_]+)/([^"]+)")re");
    std::vector<Include> out;
    std::ifstream in(file);
    std::string line;
    const std::string rel = fs::relative(file, library_root()).string();
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, pub))
        out.push_back({rel, m[1].str(), header_room(m[1].str())});
      else if (std::regex_search(line, m, priv))
        out.push_back({rel, m[1].str() + "/" + m[2].str(), m[1].str()});
    }
    return out;
  }

 private:
  std::map<std::string, std::string> source_room_;
};

int floor_of(const std::string& room) {
  auto it = kFloors.find(room);
  return it == kFloors.end() ? 0 : it->second;
}

}  // namespace

TEST(RoomLayers, EveryRoomAndHeaderHasAPlace) {
  const fs::path root = library_root();
  Rooms rooms;
  for (const auto& dir : fs::directory_iterator(root / "src"))
    if (dir.is_directory())
      EXPECT_NE(floor_of(dir.path().filename().string()), 0)
          << "src/" << dir.path().filename().string() << " has no floor in kFloors";
  for (const auto& h : fs::directory_iterator(root / "include/zorva/agent")) {
    const std::string room = rooms.header_room(h.path().filename().string());
    EXPECT_NE(floor_of(room), 0) << h.path().filename().string()
                                 << " belongs to no room: name its room in kHeaderRooms";
  }
}

TEST(RoomLayers, IncludesRunDownOnly) {
  const fs::path root = library_root();
  Rooms rooms;
  std::vector<std::pair<fs::path, std::string>> files;  // file, its room
  for (const auto& dir : fs::directory_iterator(root / "src"))
    if (dir.is_directory())
      for (const auto& f : fs::directory_iterator(dir.path())) files.emplace_back(f.path(), dir.path().filename().string());
  for (const auto& h : fs::directory_iterator(root / "include/zorva/agent"))
    files.emplace_back(h.path(), rooms.header_room(h.path().filename().string()));

  std::size_t seen = 0;
  for (const auto& [file, room] : files) {
    for (const auto& inc : rooms.includes_of(file)) {
      ++seen;
      if (inc.room == room) continue;
      EXPECT_LT(floor_of(inc.room), floor_of(room))
          << inc.file << " (" << room << ", floor " << floor_of(room) << ") includes " << inc.target << " ("
          << inc.room << ", floor " << floor_of(inc.room) << "): an include may only run down";
    }
  }
  EXPECT_GT(seen, 200u);  // the sources were found and read
}
