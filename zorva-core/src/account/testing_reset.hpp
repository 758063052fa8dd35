// Resets of process-wide state, defined beside that state (tests only).
#pragma once

namespace zorva::core {

void reset_seed_migration_for_testing();
void reset_secrets_lock_for_testing();

}  // namespace zorva::core
