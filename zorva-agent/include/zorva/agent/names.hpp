// Names that may travel in a catalog and be created on the receiving side.
// Both sides apply the same rule. Pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace zorva::agent {

// Whether one path component (length counted in bytes) is safe: well-formed
// UTF-8 of 1 to 255 bytes; not "." or ".."; no "/", "\", ":", control characters (C0, DEL,
// C1), bidirectional or invisible format marks; not ending in a space or a
// dot; not a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 as the
// stem before the first dot, ASCII case-insensitive).
bool is_safe_file_name(std::string_view name);

// Whether a relative path is well formed: 1 to 4096 bytes, components joined
// by "/", every one passing is_safe_file_name (so no empty component).
bool is_valid_rel_path(std::string_view path);

}  // namespace zorva::agent
