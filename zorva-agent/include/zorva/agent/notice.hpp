// A notice of a transfer (an entry left out of the catalog, a hosted file
// that changed while it was offered): the English words the command line
// prints, and for the kinds a page says in its own language, the facts it
// needs for that (the entry's name, the reason, sizes in bytes). Plain
// values, pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

// Why a walk of the picked paths left an entry out of the catalog.
enum class LeftOutReason : std::uint8_t {
  UnusableName,  // "name not usable on the receiver"
  NotUtf8,       // "name is not UTF-8"
  Symlink,       // "symlink"
  PathTooLong,   // "path too long"
  NamedPipe,     // "named pipe"
  Socket,        // "socket"
  DeviceFile,    // "device file"
  TooLarge,      // "larger than 16 TiB"
};

struct Notice {
  enum class Kind : std::uint8_t {
    Plain,           // its words only
    LeftOut,         // `name` was left out of the catalog for `reason`
    SourceChanged,   // hosted `name` changed: now `size` bytes, `was` before
    ContentChanged,  // hosted `name` changed its bytes, not its size
    SourceGone,      // hosted `name` is no longer there
  };
  Notice() = default;
  Notice(std::string words) : text(std::move(words)) {}  // NOLINT: a plain notice
  Notice(const char* words) : text(words) {}             // NOLINT

  Kind kind = Kind::Plain;
  std::string text;  // the English words, as the command line prints them
  std::string name;  // every kind but Plain: the entry, as `text` names it
  LeftOutReason reason = LeftOutReason::UnusableName;  // LeftOut
  std::uint64_t size = 0, was = 0;                     // SourceChanged
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The words of a reason, as in the list above.
std::string_view left_out_reason_text(LeftOutReason reason);
// The notice "<name> (<reason>)".
Notice left_out_notice(std::string name, LeftOutReason reason);
// The words of each notice, in order.
std::vector<std::string> notice_texts(const std::vector<Notice>& notices);

// The catalogue key a page says `notice` with in its own language:
// "notices.left_out_<reason>" for an entry left out, "notices.source_changed",
// "notices.source_content_changed" or "notices.source_gone" for a hosted
// file; empty for a plain notice (its words are all there is). Every key
// holds {name}; "notices.source_changed" also the sizes {size} and {was}.
std::string_view notice_catalogue_key(const Notice& notice);

}  // namespace zorva::agent
