// How libcurl takes the value of an option of curl_easy_setopt and
// curl_multi_setopt: the option's number says which type follows it
// (CURLOPTTYPE_* in curl/curl.h, in steps of 10,000).
#pragma once

namespace zorva::core {

enum class CurlOptionArg { Long, Pointer, Function, OffT };

// The type of the value that follows `option`. Object, string, list and
// callback-data options (10,000s) and blobs (40,000s) take a pointer; a
// number past the known steps is passed as a pointer too, and libcurl
// refuses it as an unknown option.
constexpr CurlOptionArg curl_option_arg(long option) {
  if (option < 10000) return CurlOptionArg::Long;
  if (option < 20000) return CurlOptionArg::Pointer;
  if (option < 30000) return CurlOptionArg::Function;
  if (option < 40000) return CurlOptionArg::OffT;
  return CurlOptionArg::Pointer;
}

}  // namespace zorva::core
