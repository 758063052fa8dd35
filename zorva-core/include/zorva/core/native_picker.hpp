// The native file and folder dialogs of the daemon and the desktop
// application: zenity, started without a shell.
//
// Files: `zenity --file-selection --multiple --separator=<newline>` with the
// title "zorva - choose file(s) to send"; a folder: `zenity --file-selection
// --directory` with the title "zorva - choose a folder". zenity's exit status
// 1 is a cancel. Test seam: when ZORVA_PICKER_CMD is set and not empty, that
// program is run instead with the single argument "files" or "folders", and
// its standard output (one path per line) stands in for the dialog's.
//
// `run_native_picker` blocks until the dialog closes (minutes, if the user
// waits): run it on the blocking pool, never on an I/O thread.
#pragma once

#include <zorva/core/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

struct PickedEntry {
  std::string path;        // as the dialog reported it, trimmed
  std::string name;        // after the last "/" or "\"; all of `path` when it has none
  std::uint64_t size = 0;  // the file system's size, links followed
  bool is_dir = false;     // a folder, links followed

  friend bool operator==(const PickedEntry&, const PickedEntry&) = default;
};

// The command line of one dialog; `picker_cmd` is the value of
// ZORVA_PICKER_CMD (nullptr or empty: zenity).
std::vector<std::string> picker_command(bool folders, const char* picker_cmd);

// A dialog's standard output as entries: UTF-8 with invalid sequences
// replaced, CR LF read as LF, one path per line, each line trimmed, empty
// lines skipped, and every path the file system cannot confirm dropped. The
// order is the dialog's.
std::vector<PickedEntry> picked_entries(std::string_view output);

// Shows the dialog and waits for it. An empty list: cancelled, or nothing
// usable was chosen. Errors: "zenity not found — install the zenity package
// to choose files and folders", or the text of a failure to start the
// dialog ("start <program>: <system error>", "<program>: not found").
Result<std::vector<PickedEntry>> run_native_picker(bool folders);

}  // namespace zorva::core
