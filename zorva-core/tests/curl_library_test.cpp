// libcurl's options as the stand-in entry points pass them on: the value's
// type comes from the option's number, as curl/curl.h assigns it.
#include "http/curl_option_arg.hpp"

#include <curl/curl.h>
#include <zorva/core/http_client.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace zorva::core {
namespace {

TEST(CurlLibrary, EachOptionPassesTheTypeLibcurlReads) {
  struct Case {
    long option;
    CurlOptionArg arg;
  };
  const Case cases[] = {
      {CURLOPT_NOSIGNAL, CurlOptionArg::Long},
      {CURLOPT_CONNECTTIMEOUT_MS, CurlOptionArg::Long},
      {CURLOPT_HTTP_VERSION, CurlOptionArg::Long},
      {CURLOPT_URL, CurlOptionArg::Pointer},
      {CURLOPT_HTTPHEADER, CurlOptionArg::Pointer},
      {CURLOPT_WRITEDATA, CurlOptionArg::Pointer},
      {CURLOPT_ERRORBUFFER, CurlOptionArg::Pointer},
      {CURLOPT_WRITEFUNCTION, CurlOptionArg::Function},
      {CURLOPT_XFERINFOFUNCTION, CurlOptionArg::Function},
      {CURLOPT_INFILESIZE_LARGE, CurlOptionArg::OffT},
      {CURLOPT_MAX_SEND_SPEED_LARGE, CurlOptionArg::OffT},
      {CURLOPT_SSLCERT_BLOB, CurlOptionArg::Pointer},
      {CURLMOPT_PIPELINING, CurlOptionArg::Long},
      {CURLMOPT_MAX_HOST_CONNECTIONS, CurlOptionArg::Long},
      {CURLMOPT_SOCKETFUNCTION, CurlOptionArg::Function},
      {CURLMOPT_SOCKETDATA, CurlOptionArg::Pointer},
  };
  for (const Case& c : cases) EXPECT_EQ(curl_option_arg(c.option), c.arg) << c.option;
}

// The library is opened by the first call, and a handle made through the
// stand-ins keeps what was set on it.
TEST(CurlLibrary, TheFirstCallOpensLibcurl) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_NE(dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  int mark = 0;
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_PRIVATE, &mark), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);
  char* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(static_cast<void*>(back), static_cast<void*>(&mark));
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_easy_cleanup(c);
}

}  // namespace
}  // namespace zorva::core
