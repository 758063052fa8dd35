/*
 * Returns the version as a view of a literal, valid throughout.
 */
#include <zorva/core/version.hpp>

namespace zorva::core {
std::string_view app_version() { return "0.28.1"; }
}  // namespace zorva::core
