// Making an account active, with the one-time adoption of the state an
// earlier single-user layout kept directly in the configuration root, and
// the restore of the stored sign-in at start.
#pragma once

#include <zorva/core/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

// Makes the trimmed identifier the active account (none when it is empty),
// then, until the marker `users/.adopted` exists, moves the legacy files and
// folders of the root into its user directory, and once per process moves
// the legacy identity seed item into the account's item. Never fails:
// problems are printed ("zorva: adopt: ...", "zorva: seed adoption: ...") or
// recorded in the seed migration state. Blocking.
void activate_account(std::string_view account);

// The identifying fields of the stored sign-in.
struct SignedInAccount {
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> picture;
};

// Activates the account of the stored sign-in and returns its fields;
// clears the active account and returns nothing when none is stored; returns
// the read error (and changes nothing) when it cannot be read. Blocking.
Result<std::optional<SignedInAccount>> restore_signed_in_account();

}  // namespace zorva::core
