// Fixed texts of the desktop application that are not catalogue texts.
#pragma once

#include <string_view>

namespace zorva::gui::texts {

// Shown by a page or section whose content this build does not carry.
inline constexpr std::string_view kPageNotAvailable = "This page is not available in this build yet.";

}  // namespace zorva::gui::texts
