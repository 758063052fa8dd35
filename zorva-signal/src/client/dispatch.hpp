// The inbound dispatch of a joined connection as a pure function: one text
// message in, at most one event out, with the slot and cache updates it
// implies.
#pragma once

#include <zorva/signal/client.hpp>

#include <optional>
#include <string_view>

namespace zorva::signal {

struct ConnSlots {
  SharedSlot<TurnConfig>* turn = nullptr;
  SharedSlot<Limits>* limits = nullptr;
  SharedSlot<bool>* relays = nullptr;
};

// Unreadable texts, unknown payloads and kinds that only change slots give
// nothing. Writes the handle's turn, limits and relay slots and the process-wide
// plan slot, limits cache, TURN cache and version refusal cache.
std::optional<SignalEvent> dispatch_text(std::string_view text, const ConnSlots& slots);

}  // namespace zorva::signal
