// One file compiled into the program by zorva_embed (cmake/embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zorva::embed {

struct EmbeddedFile {
  std::string_view name;   // the file's base name ("en.json", "app.js")
  std::string_view bytes;  // its bytes, unchanged (static storage)
};

}  // namespace zorva::embed
