// Process-wide state of the local-state modules (active account, profile-key
// cache, identity-seed cache, seed migration state, secrets lock, credential
// store choice, access-token cache), put back to how a process starts. For
// tests only; call it while no other thread uses these modules.
#pragma once

namespace zorva::core {

void reset_process_state_for_testing();

}  // namespace zorva::core
