#include "speedtest/save_dialog.hpp"

#include <zorva/core/child_process.hpp>
#include <zorva/core/texts.hpp>

#include <cstdlib>

namespace zorva::gui {

std::vector<std::string> save_dialog_command(const std::string& filter_name, const std::string& extension,
                                             const std::string& suggested, const char* picker_cmd) {
  if (picker_cmd != nullptr && *picker_cmd != '\0') return {picker_cmd, "save", suggested};
  return {"zenity", "--file-selection", "--save", "--confirm-overwrite", "--filename=" + suggested,
          "--file-filter=" + filter_name + " | *." + extension};
}

Result<std::optional<std::string>> run_save_dialog(const std::string& filter_name, const std::string& extension,
                                                   const std::string& suggested) {
  const char* seam = std::getenv("ZORVA_PICKER_CMD");
  const bool zenity = seam == nullptr || *seam == '\0';
  if (zenity && !core::find_program("zenity")) return fail(std::string(core::texts::kPickerMissing));
  auto run = core::run_capture(save_dialog_command(filter_name, extension, suggested, seam));
  if (!run) return unexpected(std::move(run).error());
  if (run->exit_code != 0) return std::optional<std::string>{};
  std::string path = run->out.substr(0, run->out.find('\n'));
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
  if (path.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(path)};
}

}  // namespace zorva::gui
