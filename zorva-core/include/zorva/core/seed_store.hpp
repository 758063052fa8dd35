// Where the identity seed text is read and written, by profile state: the
// secrets store while the profile key is held, otherwise the active account's
// OS credential item (refused once the profile is sealed). Blocking.
#pragma once

#include <zorva/core/keychain.hpp>
#include <zorva/core/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

// The active account's identity item (service "zorva.id"). Errors:
// "zorvatag identity needs a signed-in account", "keychain open: ...".
Result<CredentialItem> open_identity_item();

// The seed text, nothing, or an error (a locked profile's text among them).
Result<std::optional<std::string>> seed_store_read();
Status seed_store_write(std::string_view text);
// Removes the secrets entry (with the key held), then the credential item in
// every case; the item's failure is returned, else the entry's.
Status seed_store_delete();

}  // namespace zorva::core
