// A toolkit context of a test's own, without a window, for tests that feed
// the toolkit's input themselves: the default font's atlas built, a display
// of `size`, nothing saved. The test destroys it (ImGui::DestroyContext).
#pragma once

#include <imgui.h>

namespace zorva::gui::testing {

inline void create_bare_toolkit(ImVec2 size) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = size;
  io.Fonts->AddFontDefault();
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
}

}  // namespace zorva::gui::testing
