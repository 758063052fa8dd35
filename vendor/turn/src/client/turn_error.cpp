/*
 * Turns a TURN error kind into text: its name, a message for display and a form for debugging.
 * Kinds index a constant table, so the numeric value of a kind and the position of its row must
 * agree. Kinds from ParseInt on are wrapped: display() appends their inner text to a prefix and
 * debug() puts it in parentheses, while for the kinds before ParseInt the inner text is ignored.
 * In the other direction, kind_of() maps the numeric code of a general Error back to a kind.
 */
#include <zorva/turn/turn_error.hpp>

#include <array>

namespace zorva::turn {
namespace {

// Both views point at string literals, so a row owns nothing and stays valid for the whole run of
// the program.
struct KindText {
  std::string_view name;
  std::string_view text;  // display text, or the prefix of a wrapped kind
};

// Rows follow the numeric order of TurnErrorKind: row 0 belongs to value 1 and row 78 to value 79.
// A new kind needs its row at the matching place, and the array size and the upper bound in
// kind_of() must grow with it. The wrapped kinds have to stay together at the end, because
// wrapped() tests a range.
constexpr std::array<KindText, 79> kKinds = {{
    {"ErrRelayAddressInvalid", "relay address is invalid"},
    {"ErrNoAvailableConns", "no available connections"},
    {"ErrConnUnset", "connection is not set"},
    {"ErrListenerUnset", "listener is not set"},
    {"ErrListeningAddressInvalid", "listening address is invalid"},
    {"ErrRelayAddressGeneratorUnset", "relay address generator is not set"},
    {"ErrMaxRetriesExceeded", "max retries exceeded"},
    {"ErrMaxPortNotZero", "max port must not be zero"},
    {"ErrMinPortNotZero", "min port must not be zero"},
    {"ErrMaxPortLessThanMinPort", "max port is less than min port"},
    {"ErrNilConn", "connection is nil"},
    {"ErrTodo", "not implemented"},
    {"ErrAlreadyListening", "already listening"},
    {"ErrFailedToClose", "failed to close"},
    {"ErrFailedToRetransmitTransaction", "failed to retransmit transaction"},
    {"ErrAllRetransmissionsFailed", "all retransmissions failed"},
    {"ErrChannelBindNotFound", "no binding found for channel"},
    {"ErrStunserverAddressNotSet", "STUN server address is not set"},
    {"ErrOneAllocateOnly", "only one Allocate() caller is allowed"},
    {"ErrAlreadyAllocated", "already allocated"},
    {"ErrNonStunmessage", "non-STUN message from STUN server"},
    {"ErrFailedToDecodeStun", "failed to decode STUN message"},
    {"ErrUnexpectedStunrequestMessage", "unexpected STUN request message"},
    {"ErrInvalidChannelNumber", "channel number not in [0x4000, 0x7FFF]"},
    {"ErrBadChannelDataLength", "channelData length != len(Data)"},
    {"ErrUnexpectedEof", "unexpected EOF"},
    {"ErrInvalidRequestedFamilyValue", "invalid requested family value"},
    {"ErrPeerAddressFamilyMismatch", "peer address family mismatch"},
    {"ErrFakeErr", "fake error"},
    {"ErrTryAgain", "try again"},
    {"ErrClosed", "use of closed network connection"},
    {"ErrUdpaddrCast", "address is not a UDP address"},
    {"ErrAlreadyClosed", "already closed"},
    {"ErrDoubleLock", "lock taken twice"},
    {"ErrTransactionClosed", "transaction closed"},
    {"ErrWaitForResultOnNonResultTransaction", "wait for result on a transaction without result"},
    {"ErrFailedToBuildRefreshRequest", "failed to build refresh request"},
    {"ErrFailedToRefreshAllocation", "failed to refresh allocation"},
    {"ErrFailedToGetLifetime", "failed to get lifetime"},
    {"ErrShortBuffer", "too short buffer"},
    {"ErrUnexpectedResponse", "unexpected response type"},
    {"ErrAllocatePacketConnMustBeSet", "allocate packet connection must be set"},
    {"ErrAllocateConnMustBeSet", "allocate connection must be set"},
    {"ErrLeveledLoggerMustBeSet", "logger must be set"},
    {"ErrSameChannelDifferentPeer", "same channel number for a different peer"},
    {"ErrNilFiveTuple", "five-tuple is nil"},
    {"ErrNilFiveTupleSrcAddr", "five-tuple source address is nil"},
    {"ErrNilFiveTupleDstAddr", "five-tuple destination address is nil"},
    {"ErrNilTurnSocket", "TURN socket is nil"},
    {"ErrLifetimeZero", "lifetime must be greater than zero"},
    {"ErrDupeFiveTuple", "duplicate five-tuple"},
    {"ErrFailedToCastUdpaddr", "failed to cast to a UDP address"},
    {"ErrFailedToGenerateNonce", "failed to generate nonce"},
    {"ErrFailedToSendError", "failed to send error message"},
    {"ErrDuplicatedNonce", "duplicated nonce"},
    {"ErrNoSuchUser", "no such user"},
    {"ErrUnexpectedClass", "unexpected class"},
    {"ErrUnexpectedMethod", "unexpected method"},
    {"ErrFailedToHandle", "failed to handle"},
    {"ErrUnhandledStunpacket", "unhandled STUN packet"},
    {"ErrUnableToHandleChannelData", "unable to handle ChannelData"},
    {"ErrFailedToCreateStunpacket", "failed to create STUN packet"},
    {"ErrFailedToCreateChannelData", "failed to create ChannelData packet"},
    {"ErrRelayAlreadyAllocatedForFiveTuple", "relay already allocated for five-tuple"},
    {"ErrRequestedTransportMustBeUdp", "requested transport must be UDP"},
    {"ErrNoDontFragmentSupport", "no support for DONT-FRAGMENT"},
    {"ErrRequestWithReservationTokenAndEvenPort", "request must not have both RESERVATION-TOKEN and EVEN-PORT"},
    {"ErrRequestWithReservationTokenAndReqAddressFamily", "request must not have both RESERVATION-TOKEN and REQUESTED-ADDRESS-FAMILY"},
    {"ErrNoAllocationFound", "no allocation found"},
    {"ErrNoPermission", "unable to handle send-indication, no permission added"},
    {"ErrShortWrite", "packet write smaller than packet"},
    {"ErrNoSuchChannelBind", "no such channel bind"},
    {"ErrFailedWriteSocket", "failed writing to socket"},
    {"ParseInt", "parse int: "},
    {"ParseIp", "parse addr: "},
    {"Io", "io error: "},
    {"Util", ""},
    {"Stun", ""},
    {"Other", ""},
}};

// Kinds count from 1 and rows from 0, hence the subtraction. The index is not checked, so the kind
// must lie within 1 to 79.
const KindText& entry(TurnErrorKind k) { return kKinds[static_cast<std::size_t>(k) - 1]; }

// Holds as long as ParseInt is the first wrapped kind and no plain kind is numbered after it.
bool wrapped(TurnErrorKind k) { return k >= TurnErrorKind::ParseInt; }

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b". Other characters, line
// breaks included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The view refers to the static table, so it outlives the TurnError it was asked from.
std::string_view TurnError::name() const { return entry(kind_).name; }

// A ParseIp error with the inner text x reads "parse addr: x". Util, Stun and Other have an empty
// prefix, so for them the result is the inner text alone.
std::string TurnError::display() const {
  const auto& e = entry(kind_);
  if (!wrapped(kind_)) return std::string(e.text);
  return std::string(e.text) + inner_;
}

// The same ParseIp error reads ParseIp(x) here. Other is the one kind whose inner text is quoted
// and escaped, giving Other("x").
std::string TurnError::debug() const {
  const auto& e = entry(kind_);
  if (!wrapped(kind_)) return std::string(e.name);
  if (kind_ == TurnErrorKind::Other) return std::string(e.name) + "(" + quoted(inner_) + ")";
  return std::string(e.name) + "(" + inner_ + ")";
}

// Codes outside 1 to 79, such as 0 or 80, become Other, so the result is a valid index for
// entry(). The upper bound must equal the number of rows in kKinds.
TurnErrorKind TurnError::kind_of(const Error& e) {
  if (e.code >= 1 && e.code <= 79) return static_cast<TurnErrorKind>(e.code);
  return TurnErrorKind::Other;
}

}  // namespace zorva::turn
