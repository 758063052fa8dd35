// Trimming of Unicode white space (the White_Space property) from both ends of
// UTF-8 text, as account identifiers and stored texts are trimmed.
#pragma once

#include <string>
#include <string_view>

namespace zorva::core {

std::string_view trim_unicode_space(std::string_view text);

}  // namespace zorva::core
