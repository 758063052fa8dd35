// Native file and folder dialogs for the daemon and the desktop application:
// `zenity --file-selection` started without a shell. Blocking (the dialog
// stays open until the user answers): run it on the blocking pool, never on
// a frame or I/O thread.
//
// Test seam: when `ZORVA_PICKER_CMD` is set, that program is run instead
// with the single argument "files" or "folders"; its standard output, one
// path per line, stands in for the dialog's.
#pragma once

#include <zorva/core/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

enum class PickKind { Files, Folder };

// Texts of the picker's failures.
inline constexpr std::string_view kPickerNoZenity =
    "no file dialog available: zenity is not installed";
inline constexpr std::string_view kPickerFailed = "file dialog failed: ";

struct PickRequest {
  PickKind kind = PickKind::Files;
  std::string title;
  bool multiple = true;  // files only
};

// The chosen paths, in the dialog's order; empty when the user cancelled
// (exit status 1). Errors: kPickerNoZenity, or kPickerFailed + the reason.
Result<std::vector<std::string>> pick_paths(const PickRequest& request);

// The argument list of the dialog (without the program name).
std::vector<std::string> zenity_arguments(const PickRequest& request);
// The paths in a dialog's standard output: one per line, empty lines and a
// trailing carriage return dropped.
std::vector<std::string> split_picker_output(std::string_view output);

}  // namespace zorva::core
