#include <zorva/core/net_failure.hpp>

#include <curl/curl.h>

namespace zorva::core {

NetFailure net_failure_of_curl(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      return NetFailure::CannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::NoReply;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure::NotResolved;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NetFailure::Secure;
    default:
      return NetFailure::None;
  }
}

std::string_view net_failure_key(NetFailure kind) {
  switch (kind) {
    case NetFailure::CannotConnect: return "neterr.cannot_connect";
    case NetFailure::NoReply: return "neterr.no_reply";
    case NetFailure::NotResolved: return "neterr.not_resolved";
    case NetFailure::Secure: return "neterr.secure_failed";
    case NetFailure::CutOff: return "neterr.cut_off";
    case NetFailure::None: break;
  }
  return {};
}

namespace {
constexpr int kCodeBase = 7100;
}  // namespace

int net_failure_code(NetFailure kind) { return kind == NetFailure::None ? 0 : kCodeBase + static_cast<int>(kind); }

NetFailure net_failure_of_code(int code) {
  const int k = code - kCodeBase;
  if (k < static_cast<int>(NetFailure::CannotConnect) || k > static_cast<int>(NetFailure::CutOff))
    return NetFailure::None;
  return static_cast<NetFailure>(k);
}

std::string_view server_refusal_key(ServerRefusal kind) {
  switch (kind) {
    case ServerRefusal::WrongKeys: return "neterr.wrong_keys";
    case ServerRefusal::AccessDenied: return "neterr.access_denied";
    case ServerRefusal::NoSuchBucket: return "neterr.no_such_bucket";
    case ServerRefusal::None: break;
  }
  return {};
}

namespace {
constexpr int kRefusalBase = 7200;
}  // namespace

int server_refusal_code(ServerRefusal kind) {
  return kind == ServerRefusal::None ? 0 : kRefusalBase + static_cast<int>(kind);
}

ServerRefusal server_refusal_of_code(int code) {
  const int k = code - kRefusalBase;
  if (k < static_cast<int>(ServerRefusal::WrongKeys) || k > static_cast<int>(ServerRefusal::NoSuchBucket))
    return ServerRefusal::None;
  return static_cast<ServerRefusal>(k);
}

}  // namespace zorva::core
