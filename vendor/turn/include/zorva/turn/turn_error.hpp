// The TURN client's error kinds. Every fallible client operation fails with a
// TurnError; across the public interface it travels as a zorva::Error whose
// text is the display text and whose code is the kind's number (1 to 79), so a
// caller can test the kind with `TurnError::kind_of(error)`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>

namespace zorva::turn {

enum class TurnErrorKind : std::uint8_t {
  ErrRelayAddressInvalid = 1,
  ErrNoAvailableConns = 2,
  ErrConnUnset = 3,
  ErrListenerUnset = 4,
  ErrListeningAddressInvalid = 5,
  ErrRelayAddressGeneratorUnset = 6,
  ErrMaxRetriesExceeded = 7,
  ErrMaxPortNotZero = 8,
  ErrMinPortNotZero = 9,
  ErrMaxPortLessThanMinPort = 10,
  ErrNilConn = 11,
  ErrTodo = 12,
  ErrAlreadyListening = 13,
  ErrFailedToClose = 14,
  ErrFailedToRetransmitTransaction = 15,
  ErrAllRetransmissionsFailed = 16,
  ErrChannelBindNotFound = 17,
  ErrStunserverAddressNotSet = 18,
  ErrOneAllocateOnly = 19,
  ErrAlreadyAllocated = 20,
  ErrNonStunmessage = 21,
  ErrFailedToDecodeStun = 22,
  ErrUnexpectedStunrequestMessage = 23,
  ErrInvalidChannelNumber = 24,
  ErrBadChannelDataLength = 25,
  ErrUnexpectedEof = 26,
  ErrInvalidRequestedFamilyValue = 27,
  ErrPeerAddressFamilyMismatch = 28,
  ErrFakeErr = 29,
  ErrTryAgain = 30,
  ErrClosed = 31,
  ErrUdpaddrCast = 32,
  ErrAlreadyClosed = 33,
  ErrDoubleLock = 34,
  ErrTransactionClosed = 35,
  ErrWaitForResultOnNonResultTransaction = 36,
  ErrFailedToBuildRefreshRequest = 37,
  ErrFailedToRefreshAllocation = 38,
  ErrFailedToGetLifetime = 39,
  ErrShortBuffer = 40,
  ErrUnexpectedResponse = 41,
  ErrAllocatePacketConnMustBeSet = 42,
  ErrAllocateConnMustBeSet = 43,
  ErrLeveledLoggerMustBeSet = 44,
  ErrSameChannelDifferentPeer = 45,
  ErrNilFiveTuple = 46,
  ErrNilFiveTupleSrcAddr = 47,
  ErrNilFiveTupleDstAddr = 48,
  ErrNilTurnSocket = 49,
  ErrLifetimeZero = 50,
  ErrDupeFiveTuple = 51,
  ErrFailedToCastUdpaddr = 52,
  ErrFailedToGenerateNonce = 53,
  ErrFailedToSendError = 54,
  ErrDuplicatedNonce = 55,
  ErrNoSuchUser = 56,
  ErrUnexpectedClass = 57,
  ErrUnexpectedMethod = 58,
  ErrFailedToHandle = 59,
  ErrUnhandledStunpacket = 60,
  ErrUnableToHandleChannelData = 61,
  ErrFailedToCreateStunpacket = 62,
  ErrFailedToCreateChannelData = 63,
  ErrRelayAlreadyAllocatedForFiveTuple = 64,
  ErrRequestedTransportMustBeUdp = 65,
  ErrNoDontFragmentSupport = 66,
  ErrRequestWithReservationTokenAndEvenPort = 67,
  ErrRequestWithReservationTokenAndReqAddressFamily = 68,
  ErrNoAllocationFound = 69,
  ErrNoPermission = 70,
  ErrShortWrite = 71,
  ErrNoSuchChannelBind = 72,
  ErrFailedWriteSocket = 73,
  ParseInt = 74,
  ParseIp = 75,
  Io = 76,
  Util = 77,
  Stun = 78,
  Other = 79
};

class TurnError {
 public:
  TurnError() = default;
  // A kind without data (1 to 73); also the wrapped kinds with an empty text.
  explicit TurnError(TurnErrorKind kind, std::string inner = {}) : kind_(kind), inner_(std::move(inner)) {}

  static TurnError other(std::string text) { return TurnError(TurnErrorKind::Other, std::move(text)); }
  // The codec's error (its text unchanged).
  static TurnError stun(const Error& e) { return TurnError(TurnErrorKind::Stun, e.text); }
  // The networking layer's error (its text unchanged).
  static TurnError util(std::string text) { return TurnError(TurnErrorKind::Util, std::move(text)); }
  // An address parse error: "parse addr: <text>".
  static TurnError parse_ip(const Error& e) { return TurnError(TurnErrorKind::ParseIp, e.text); }

  TurnErrorKind kind() const { return kind_; }
  const std::string& inner() const { return inner_; }

  // What users and logs see: the fixed text of the kind, or for the wrapped
  // kinds the prefix ("parse int: ", "parse addr: ", "io error: ", none for
  // Util, Stun and Other) followed by the inner text.
  std::string display() const;
  // The kind's name, e.g. "ErrAllRetransmissionsFailed"; a wrapped kind adds
  // its inner value in parentheses (Other as a quoted string).
  std::string debug() const;
  // The name alone.
  std::string_view name() const;

  Error to_error() const { return Error(display(), static_cast<int>(kind_)); }
  Unexpected<Error> fail() const { return {to_error()}; }
  // The kind carried by an Error made with to_error(); Other for any other code.
  static TurnErrorKind kind_of(const Error& e);

  friend bool operator==(const TurnError&, const TurnError&) = default;

 private:
  TurnErrorKind kind_ = TurnErrorKind::Other;
  std::string inner_;
};

}  // namespace zorva::turn
