// What a download says of the files it saved under a numbered name because
// a file appeared at their own names while they downloaded (that file is
// kept as it was).
#pragma once

#include <zorva/core/download_target.hpp>

#include <vector>

#include "i18n/i18n.hpp"

namespace zorva::gui {

// "common.kept_beside" ("{taken} appeared there meanwhile and was kept:
// saved as {saved}.") for one file, "common.kept_beside_n" for several,
// naming the first. Empty for none.
LocalText kept_beside_text(const std::vector<core::SavedName>& numbered);

}  // namespace zorva::gui
