#include <zorva/core/version.hpp>

namespace zorva::core {
std::string_view app_version() { return "0.1.0"; }
}  // namespace zorva::core
