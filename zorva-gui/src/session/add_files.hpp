// Putting local files into the send list: the paths picked with the add
// buttons, dropped on the window, given on the command line or sent to a
// contact all arrive here. Each path is walked at once into the shared
// hosted list as pending entries, what could not be added becomes a notice,
// files over the plan's per-file limit are removed again, and one thread
// hashes the new entries (they turn ready in place). The application record
// owns the hashing threads: they use process-wide state of the engine, so
// they end before the program does (`finish_hashing`).
//
// User-interface thread, except where said otherwise.
#pragma once

#include "main/gui_app.hpp"

#include <zorva/agent/notice.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::gui {

// The application's send list, made on first use.
std::shared_ptr<agent::HostedFiles> send_list_of(GuiApp& app);
// A new, empty send list (the contacts page's fresh sends); the sources go too.
void replace_send_list(GuiApp& app);
// Empties the send list, its empty folders and `added_sources`.
void clear_send_list(GuiApp& app);
// The number of files in the send list (0 without one).
std::size_t send_list_count(const GuiApp& app);

// Adds `paths` in order (see the file comment). The notices, in order: one
// per path that failed ("Couldn't add {path}: {error}") or had items skipped
// ("{name}: {n} item(s) skipped ({items})"), then one per file removed by the
// plan limit. Returns once the hashing thread runs.
void spawn_add_files(GuiApp& app, std::vector<std::string> paths);

// The window has closed: the session ends, the send list is emptied, so
// that files not begun are not hashed any more, and the hashing threads are
// waited for (each finishes the file it is reading).
void finish_hashing(GuiApp& app);

// ---------------------------------------------------------------- pure parts

// The skipped-items notice of one path: {name} the path after its last "/"
// or "\", {n} the count, {items} the first two items (`notice_text`) joined by ", "
// and, from three on, `notices.more` with the rest's count.
LocalText skipped_notice(std::string_view path, const std::vector<agent::Notice>& skipped);
// An engine notice in the window's words, put into words when drawn: the
// catalogue form of an entry left out and of a hosted file that changed or
// went (sizes in the window's storage units), the notice's own words for
// any other.
LocalText notice_text(const agent::Notice& notice);
// The notice of one path that could not be added.
LocalText add_failed_notice(std::string_view path, std::string_view error);
// The notice of one file removed for the plan's per-file limit.
LocalText too_big_notice(std::string_view name, std::uint64_t size, std::string_view plan, std::uint64_t limit);

}  // namespace zorva::gui
