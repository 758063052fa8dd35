// libcurl's entry points, as the programs call them, over the library opened
// when the first of them is called.
//
// No program links libcurl: it brings Kerberos, LDAP, SASL, SSH, RTMP and
// Brotli into every start (about 3 ms of the dynamic loader's CPU per
// process, and the pages they map), although a transfer between two peers
// never makes an HTTP request. These definitions stand in for the library's
// own: the first call opens libcurl.so.4 (RTLD_LOCAL, never closed) and looks
// up the functions below; every call then goes to libcurl's. When the library
// cannot be opened, the calls fail as libcurl's own do when out of resources
// (no handle, CURLE_FAILED_INIT, ...), and curl_easy_strerror gives the
// loader's reason, so a request fails with a text naming the missing library.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "curl_option_arg.hpp"
#include "../process/shared_library.hpp"

#include <cstdarg>
#include <string>

namespace zorva::core {
namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";

#define ZORVA_CURL_FUNCTIONS(X) \
  X(curl_global_init)           \
  X(curl_easy_init)             \
  X(curl_easy_cleanup)          \
  X(curl_easy_setopt)           \
  X(curl_easy_getinfo)          \
  X(curl_easy_perform)          \
  X(curl_easy_pause)            \
  X(curl_easy_strerror)         \
  X(curl_slist_append)          \
  X(curl_slist_free_all)        \
  X(curl_share_init)            \
  X(curl_share_setopt)          \
  X(curl_share_cleanup)         \
  X(curl_multi_init)            \
  X(curl_multi_setopt)          \
  X(curl_multi_add_handle)      \
  X(curl_multi_remove_handle)   \
  X(curl_multi_perform)         \
  X(curl_multi_poll)            \
  X(curl_multi_wakeup)          \
  X(curl_multi_info_read)       \
  X(curl_multi_cleanup)         \
  X(curl_url)                   \
  X(curl_url_set)               \
  X(curl_url_get)               \
  X(curl_url_cleanup)           \
  X(curl_free)

struct CurlLibrary {
#define ZORVA_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  ZORVA_CURL_FUNCTIONS(ZORVA_CURL_MEMBER)
#undef ZORVA_CURL_MEMBER
  // Empty once every function was found; else why libcurl is unusable.
  std::string error;
};

const CurlLibrary& library() {
  static const CurlLibrary lib = [] {
    CurlLibrary l;
    OpenedLibrary h = open_shared_library(kCurlSoname);
#define ZORVA_CURL_LOOKUP(name) look_up(h, l.name, #name);
    ZORVA_CURL_FUNCTIONS(ZORVA_CURL_LOOKUP)
#undef ZORVA_CURL_LOOKUP
    if (!h.error.empty()) l.error = "libcurl is not usable: " + h.error;
    return l;
  }();
  return lib;
}

const CurlLibrary* loaded() {
  const CurlLibrary& lib = library();
  return lib.error.empty() ? &lib : nullptr;
}

// Passes the value after `option` on with the type libcurl reads it as.
template <class Fn, class Handle, class Option>
auto forward_option(Fn fn, Handle handle, Option option, va_list args) {
  switch (curl_option_arg(static_cast<long>(option))) {
    case CurlOptionArg::Long: return fn(handle, option, va_arg(args, long));
    case CurlOptionArg::Function: return fn(handle, option, va_arg(args, void (*)()));
    case CurlOptionArg::OffT: return fn(handle, option, va_arg(args, curl_off_t));
    case CurlOptionArg::Pointer: break;
  }
  return fn(handle, option, va_arg(args, void*));
}

}  // namespace
}  // namespace zorva::core

using zorva::core::loaded;

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* l = loaded();
  return l != nullptr ? l->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  auto* l = loaded();
  return l != nullptr ? l->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (auto* l = loaded(); l != nullptr) l->curl_easy_cleanup(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto* l = loaded();
  if (l == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = zorva::core::forward_option(l->curl_easy_setopt, curl, option, args);
  va_end(args);
  return rc;
}

// Every CURLINFO_* takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto* l = loaded();
  if (l == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return l->curl_easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
  auto* l = loaded();
  return l != nullptr ? l->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  auto* l = loaded();
  return l != nullptr ? l->curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto* l = loaded();
  return l != nullptr ? l->curl_easy_strerror(code) : zorva::core::library().error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  auto* l = loaded();
  return l != nullptr ? l->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* l = loaded(); l != nullptr) l->curl_slist_free_all(list);
}

CURLSH* curl_share_init(void) {
  auto* l = loaded();
  return l != nullptr ? l->curl_share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto* l = loaded();
  if (l == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: rc = l->curl_share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: rc = l->curl_share_setopt(share, option, va_arg(args, void (*)())); break;
    default: rc = l->curl_share_setopt(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto* l = loaded();
  return l != nullptr ? l->curl_share_cleanup(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init(void) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  auto* l = loaded();
  if (l == nullptr) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode rc = zorva::core::forward_option(l->curl_multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto* l = loaded();
  return l != nullptr ? l->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLU* curl_url(void) {
  auto* l = loaded();
  return l != nullptr ? l->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  auto* l = loaded();
  return l != nullptr ? l->curl_url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  auto* l = loaded();
  return l != nullptr ? l->curl_url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (auto* l = loaded(); l != nullptr) l->curl_url_cleanup(url);
}

void curl_free(void* p) {
  if (auto* l = loaded(); l != nullptr) l->curl_free(p);
}

}  // extern "C"
