// The native save dialog of the exports: `zenity --file-selection --save
// --confirm-overwrite` with one named filter and a suggested file name; and
// the open dialog of one picture (`zenity --file-selection` with one filter
// over several extensions). Test seam: ZORVA_PICKER_CMD, when set and not
// empty, is run instead with the arguments "save" and the suggested name, or
// "open" and the filter's name; the first line of its output is the chosen
// path.
//
// Blocks until the dialog closes: run it on a worker, never on the frame.
#pragma once

#include <zorva/core/result.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zorva::gui {

std::vector<std::string> save_dialog_command(const std::string& filter_name, const std::string& extension,
                                             const std::string& suggested, const char* picker_cmd);
// The chosen path, or nothing when cancelled. Errors as the file dialogs'.
Result<std::optional<std::string>> run_save_dialog(const std::string& filter_name, const std::string& extension,
                                                   const std::string& suggested);

std::vector<std::string> open_dialog_command(const std::string& filter_name, const std::vector<std::string>& extensions,
                                             const char* picker_cmd);
Result<std::optional<std::string>> run_open_dialog(const std::string& filter_name,
                                                   const std::vector<std::string>& extensions);

}  // namespace zorva::gui
