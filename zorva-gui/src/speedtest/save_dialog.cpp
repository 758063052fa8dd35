/*
 * Asks the user for one file path by running an external chooser and reading what it prints. Each
 * run function reads the override variable once, and that single value both selects the command
 * and decides whether zenity must be present. The shared runner then turns exit code and output
 * into a path, a cancel or an error.
 */
#include "speedtest/save_dialog.hpp"

#include <zorva/core/child_process.hpp>
#include <zorva/core/texts.hpp>

#include <cstdlib>

namespace zorva::gui {

std::vector<std::string> save_dialog_command(const std::string& filter_name, const std::string& extension,
                                             const std::string& suggested, const char* picker_cmd) {
  if (picker_cmd != nullptr && *picker_cmd != '\0') return {picker_cmd, "save", suggested};
  // The filter reads "name | pattern": name "CSV" with extension "csv" gives "--file-filter=CSV |
  // *.csv", so the extension comes in without its dot.
  return {"zenity", "--file-selection", "--save", "--confirm-overwrite", "--filename=" + suggested,
          "--file-filter=" + filter_name + " | *." + extension};
}

std::vector<std::string> open_dialog_command(const std::string& filter_name, const std::vector<std::string>& extensions,
                                             const char* picker_cmd) {
  if (picker_cmd != nullptr && *picker_cmd != '\0') return {picker_cmd, "open", filter_name};
  std::string filter = "--file-filter=" + filter_name + " |";
  // Patterns are separated by blanks: "png" and "jpg" under "Images" give "Images | *.png *.jpg".
  for (const auto& e : extensions) filter += " *." + e;
  return {"zenity", "--file-selection", filter};
}

namespace {

// The first line of the dialog's output; nothing when it was cancelled.
Result<std::optional<std::string>> run_dialog(const std::vector<std::string>& command, bool zenity) {
  // Looked up beforehand so that a missing zenity gives its own message; an override command is
  // not looked up.
  if (zenity && !core::find_program("zenity")) return fail(std::string(core::texts::kPickerMissing));
  auto run = core::run_capture(command);
  if (!run) return unexpected(std::move(run).error());
  // Any non-zero exit counts as a cancel, not as an error.
  if (run->exit_code != 0) return std::optional<std::string>{};
  std::string path = run->out.substr(0, run->out.find('\n'));
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
  if (path.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(path)};
}

const char* picker_seam() { return std::getenv("ZORVA_PICKER_CMD"); }
// Must agree with the test in the two command builders, where an empty variable also counts as
// unset.
bool no_seam(const char* seam) { return seam == nullptr || *seam == '\0'; }

}  // namespace

Result<std::optional<std::string>> run_save_dialog(const std::string& filter_name, const std::string& extension,
                                                   const std::string& suggested) {
  const char* seam = picker_seam();
  return run_dialog(save_dialog_command(filter_name, extension, suggested, seam), no_seam(seam));
}

Result<std::optional<std::string>> run_open_dialog(const std::string& filter_name,
                                                   const std::vector<std::string>& extensions) {
  const char* seam = picker_seam();
  return run_dialog(open_dialog_command(filter_name, extensions, seam), no_seam(seam));
}

}  // namespace zorva::gui
