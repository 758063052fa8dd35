// Text from elsewhere (file names found on disk, paths typed or walked,
// words of a peer) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zorva::core {

// A copy in which every control character (U+0000-U+001F, U+007F-U+009F),
// zero-width character and mark (U+200B-U+200F, U+FEFF) and bidirectional
// format character (U+061C, U+202A-U+202E, U+2066-U+2069) becomes
// "\u{<lowercase hex>}"; every byte that is not part of well-formed UTF-8
// (a Latin-1 letter, an overlong or surrogate form, a cut sequence) becomes
// "\x<two lowercase hex digits>"; all other text is copied unchanged.
std::string escape_for_terminal(std::string_view text);

}  // namespace zorva::core
