#pragma once
#include <string_view>

namespace zorva::core {
// The version of this build, reported in joins and banners.
std::string_view app_version();
}  // namespace zorva::core
