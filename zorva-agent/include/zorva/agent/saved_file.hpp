// Where a receive saved a file, and why under another name than the one it
// was offered under: the facts every program says of a received file (the
// command line on the file's own line, the window and the pages in their
// rows and notices), as the sink that chose the name knows them. Plain
// values, pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

// What stood in the way of the name a file was offered under (or of the name
// chosen for it, when something took that one while the file arrived), so
// that the receiver saved the file under the next numbered name.
struct NameInTheWay {
  enum class Kind : std::uint8_t {
    // Something stands at the name itself: the user's file, folder or link,
    // or another file of the same receive.
    NameTaken,
    // A name the receiver keeps beside the file while it arrives (its partial
    // file, journal or journal draft) holds what this receiver cannot prove
    // its own: the user's file, another receiver's partial file.
    SideName,
  };
  Kind kind = Kind::NameTaken;
  std::string name;  // the name that stood there, without its folder
  friend bool operator==(const NameInTheWay&, const NameInTheWay&) = default;
};

// "doc already exists", "g1.bin.zorva is not this receiver's" (the name as
// it came: a program escapes it where it prints it).
std::string name_in_the_way_text(const NameInTheWay& why);
// The catalogue key a page or the window says it with, holding {name}:
// "client.name_exists", "client.side_name_not_ours".
std::string_view name_in_the_way_key(const NameInTheWay& why);

// One file a receive saved, or found at the destination with the bytes
// offered.
struct SavedFile {
  // The file as offered: its relative path ('/'-joined), else its name.
  std::string offered;
  // Where it is now (the destination joined with its relative path as saved).
  std::string path;
  // Set when it was saved under a numbered name: why.
  std::optional<NameInTheWay> why;
  friend bool operator==(const SavedFile&, const SavedFile&) = default;
};

// The last component of a path ('/' or '\' before it).
std::string_view last_component(std::string_view path);
// The name `f` was saved under (its path's last component) when that is not
// the last component it was offered under; empty otherwise.
std::string saved_as_name(const SavedFile& f);
// The relative path `f` was saved under: its offered relative path with the
// last component replaced by the saved name (a numbered name stays in the
// offered folder).
std::string saved_rel_path(const SavedFile& f);

}  // namespace zorva::agent
