// Fixed texts of the forward error correction plane. The transfer session
// classifies failures by these texts: they are contract.
#pragma once

#include <string_view>

namespace zorva::agent::fec_texts {

// Receive-side error codes.
inline constexpr std::string_view kBadFrame = "bad_frame";
inline constexpr std::string_view kHashMismatch = "hash_mismatch";
inline constexpr std::string_view kIoError = "io_error";
inline constexpr std::string_view kTestInterrupt = "test_interrupt";

inline constexpr std::string_view kInvalidFecMode = "invalid fec mode";
inline constexpr std::string_view kShortChunkRead = "short chunk read";
inline constexpr std::string_view kPausedSentinel = "__zorva_paused__";

// Sender texts ("{}" marks where a value goes).
inline constexpr std::string_view kControlClosed = "control closed: {}";
inline constexpr std::string_view kRootHashMismatch = "receiver reported root-hash mismatch";
inline constexpr std::string_view kPeerError = "peer error";
inline constexpr std::string_view kEncodeTask = "fec encode task: {}";
inline constexpr std::string_view kReadChunk = "fec read chunk {}: {}";
inline constexpr std::string_view kRepairTask = "fec repair task: {}";
inline constexpr std::string_view kRepairRead = "fec repair read {}: {}";
inline constexpr std::string_view kSend = "fec send: {}";

// Receiver messages.
inline constexpr std::string_view kSymbolBudget = "fec: chunk {} exceeded symbol budget ({} symbols)";
inline constexpr std::string_view kLengthMismatch = "fec decode length mismatch on chunk {}";
inline constexpr std::string_view kIoTaskFailed = "io task failed: {}";
inline constexpr std::string_view kChunkHashMismatch = "chunk {} hash mismatch";
inline constexpr std::string_view kSimulatedInterruption = "simulated interruption";
// A datagram plane that stays silent ends its attempt; the next attempt
// of the transfer sends the rest over streams. The receiver that found it
// so tells its sender with the code below (its ProtoError's) and the end
// code of its close, LinkEnd::DatagramsStalled.
inline constexpr std::string_view kNoProgress =
    "forward error correction made no progress on this path for {}s; the transfer goes on over streams";
inline constexpr std::string_view kStalledCode = "fec_stalled";
// What the sender says when it hears of it.
inline constexpr std::string_view kStalledAtPeer =
    "forward error correction made no progress on this path; the transfer goes on over streams";
inline constexpr std::string_view kPlaneClosed = "fec datagram plane closed: {}";

}  // namespace zorva::agent::fec_texts
