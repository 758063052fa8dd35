// The kinds of network failure a page names in its own language, taken from
// libcurl's result code of a request that failed; every other failure keeps
// the words it came with.
#pragma once

#include <string_view>

namespace zorva::core {

enum class NetFailure {
  None,           // not one of the kinds below: the failure's own text is shown
  CannotConnect,  // the connection was refused or could not be made
  NoReply,        // nothing came in time (a time limit or the stall guard)
  NotResolved,    // the server's name did not resolve
  Secure,         // the TLS handshake or the certificate check failed
  // The connection broke off while a reply's body came: no libcurl code is
  // read as this kind (most of them say as much of other failures), only
  // the clients that read a body as it arrives and see it end early say it.
  CutOff,
};

// The kind of a libcurl result code (`CURLcode`).
NetFailure net_failure_of_curl(int curl_code);

// The catalogue key of the kind's text, which takes the value {server};
// empty for None.
std::string_view net_failure_key(NetFailure kind);

// A request failure of the shared HTTP drivers (`CurlMulti::perform`,
// `HttpClient::send`) carries its kind as the error's code; 0 for None, and
// no code of these is one a caller gives another meaning (such as a name
// taken, 409).
int net_failure_code(NetFailure kind);
// The kind an error's code carries; None for every other code.
NetFailure net_failure_of_code(int code);

// The kinds of refusal a server gives a request, read from its status and
// error code where its reply is read, which a page names in its own
// language with the server's own words kept after it.
enum class ServerRefusal {
  None,
  WrongKeys,     // it knows no such access key, or the signature made with the secret does not match
  AccessDenied,  // the keys are right, but they may not do this
  NoSuchBucket,  // the bucket or container named does not exist
};

// The catalogue key of the refusal's text, which takes the value {server};
// empty for None.
std::string_view server_refusal_key(ServerRefusal kind);

// A store's failure that is one of these refusals carries it as the error's
// code (class Unknown, as every other refusal of these statuses); 0 for
// None. No other code of the system falls there.
int server_refusal_code(ServerRefusal kind);
// The refusal an error's code carries; None for every other code.
ServerRefusal server_refusal_of_code(int code);

}  // namespace zorva::core
