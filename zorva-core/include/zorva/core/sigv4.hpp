// URI encoding of the AWS Signature Version 4 canonical request.
#pragma once

#include <string>
#include <string_view>

namespace zorva::core {

// Keeps A-Z, a-z, 0-9, "-", ".", "_", "~" (and "/" when `keep_slashes`);
// every other byte becomes "%" and two upper-case hex digits. The canonical
// URI is encoded keeping slashes, query names and values without.
std::string sigv4_uri_encode(std::string_view bytes, bool keep_slashes);

}  // namespace zorva::core
