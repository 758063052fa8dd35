// SigV4 against the worked examples of the AWS S3 documentation ("Signature
// Calculations for the Authorization Header: Transferring Payload in a Single
// Chunk"; key pair AKIAIOSFODNN7EXAMPLE, 2013-05-24, us-east-1), and the pure
// pieces of the S3 dialogue.
#include <gtest/gtest.h>

#include <tuple>

#include "azure/azure_wire.hpp"
#include "s3/s3_wire.hpp"
#include "sigv4/sigv4.hpp"

namespace zorva::s3 {
namespace {

const SigV4Key kDocKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, DocumentedExamples) {
  struct Case {
    const char* name;
    SignInput in;
    const char* signed_headers;
    const char* signature;
  };
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  std::vector<Case> cases = {
      {"GET Object",
       {"GET", "/test.txt", {},
        {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}},
        kEmptyHash, date},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       {"PUT", "/test%24file.text", {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", host}, {"x-amz-date", date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072", date},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", kEmptyHash}}, kEmptyHash, date},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket (List Objects)",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", kEmptyHash}}, kEmptyHash, date},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authorization(c.in, kDocKey),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
  }
  // sign() adds the two x-amz headers itself: the GET Object example again.
  SignInput in{"GET", "/test.txt", {}, {{"Host", host}, {"Range", "bytes=0-9"}}, kEmptyHash, date};
  auto headers = sign(in, kDocKey);
  ASSERT_EQ(headers.back().first, "authorization");
  EXPECT_NE(headers.back().second.find("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
            std::string::npos);
}

TEST(SigV4, CanonicalFormFoldsHeadersAndEncodesQuery) {
  SignInput in{"GET", "/b/a%20b", {{"z", "1"}, {"a b", "x/y"}, {"a", "~"}},
               {{"Host", "h"}, {"X-Amz-Meta-X", "  two   words "}, {"x-amz-meta-x", "b"}}, "UNSIGNED-PAYLOAD",
               "20240101T000000Z"};
  EXPECT_EQ(canonical_request(in),
            "GET\n/b/a%20b\na=~&a%20b=x%2Fy&z=1\nhost:h\nx-amz-meta-x:two words,b\n\nhost;x-amz-meta-x\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(amz_date(0), "19700101T000000Z");
  EXPECT_EQ(amz_date(1767225599), "20251231T235959Z");
}

TEST(S3Wire, EndpointsAndTargets) {
  struct Case {
    const char* endpoint;
    bool configured_path_style;
    const char* host;
    const char* path;
  };
  std::vector<Case> cases = {
      {"https://s3.example.net", false, "bkt.s3.example.net", "/a/b%20c"},
      {"https://s3.example.net/", true, "s3.example.net", "/bkt/a/b%20c"},
      {"http://store.local:9000", false, "store.local:9000", "/bkt/a/b%20c"},
      {"https://10.0.0.5:9000", false, "10.0.0.5:9000", "/bkt/a/b%20c"},
      {"https://[::1]:9000/base/", false, "[::1]:9000", "/base/bkt/a/b%20c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto ep = parse_endpoint(c.endpoint);
    ASSERT_TRUE(ep) << ep.error().text;
    auto t = request_target(*ep, "bkt", "a/b c", c.configured_path_style || ep->force_path_style);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.path, c.path);
  }
  for (const char* bad : {"s3.example.net", "ftp://x", "https://", "https://u@h", "https://h:9x", "https://[::1"})
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
  for (const char* host : {"[::1]", "127.0.0.1"})
    for (const char* port : {"86537", "0", "100000", "9000:9001"}) {
      auto wrapped = parse_endpoint(std::string("https://") + host + ":" + port + "/base");
      ASSERT_FALSE(wrapped) << host << port;
      EXPECT_EQ(wrapped.error().text, std::string("bad endpoint: port ") + port + " is not a number from 1 to 65535");
    }
  EXPECT_EQ(query_string({{"uploadId", "a+b"}, {"partNumber", "3"}}), "?partNumber=3&uploadId=a%2Bb");
  EXPECT_EQ(query_string({}), "");
}

TEST(S3Wire, DocumentsDatesAndErrors) {
  EXPECT_EQ(parse_http_date("Wed, 21 Oct 2015 07:28:00 GMT"), 1445412480);
  EXPECT_EQ(parse_http_date("2015-10-21T07:28:00.000Z"), 1445412480);
  EXPECT_EQ(parse_http_date("yesterday"), 0);

  auto page = parse_list_page(
      "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a &amp; b</Key><Size>5</Size><LastModified>2015-10-21T07:28:00.000Z</LastModified></Contents>"
      "<Contents><Key>c&#xe9;</Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>tok</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "a & b");
  EXPECT_EQ(page->objects[0].size, 5u);
  EXPECT_EQ(page->objects[0].last_modified, 1445412480);
  ASSERT_EQ(page->folders.size(), 1u);
  EXPECT_EQ(page->folders[0], "d/");
  EXPECT_EQ(page->next_token, "tok");
  EXPECT_FALSE(parse_list_page("<Error/>"));
  EXPECT_EQ(xml_value("<a>caf&#233;</a>", "a"), "caf\xC3\xA9");

  EXPECT_EQ(complete_body({{1, "\"e1\""}, {2, "\"e2\""}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag></Part></CompleteMultipartUpload>");

  HttpReply r;
  r.status = 404;
  r.body = "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>";
  auto e = reply_error("complete", "k", r, false);
  EXPECT_EQ(e.text, "s3 complete k: 404 NoSuchUpload: gone");
  EXPECT_TRUE(e.not_found);
  r.status = 403;
  r.body = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>";
  EXPECT_FALSE(reply_error("GET", "k", r, false).not_found);
  // The class goes by the status, never by the key or the server's words.
  using core::ErrorCode;
  for (const auto& [status, cls] : {std::pair{404L, ErrorCode::Unknown}, std::pair{401L, ErrorCode::AuthRequired},
                                    std::pair{429L, ErrorCode::RateLimited}, std::pair{504L, ErrorCode::Timeout}}) {
    r.status = status;
    r.body = "<Error><Code>SlowDown</Code><Message>quic timeout</Message></Error>";
    const Error e = store_error(reply_error("GET", "relay-timeout/version_mismatch.bin", r, false));
    EXPECT_EQ(core::kind_of_code(e.code), cls) << e.text;
  }
  StoreError unreachable{"s3 GET quic-notes: Failed to connect", false, false, core::NetFailure::CannotConnect};
  EXPECT_EQ(core::kind_of_code(store_error(unreachable).code), ErrorCode::ConnectionLost);
  // A refusal of a known kind by its status and error code, never by its
  // words; its error keeps them and the class of its status.
  using R = core::ServerRefusal;
  const std::tuple<long, const char*, R> refusals[] = {
      {403, "InvalidAccessKeyId", R::WrongKeys},    {403, "SignatureDoesNotMatch", R::WrongKeys},
      {403, "AccessDenied", R::AccessDenied},       {404, "NoSuchBucket", R::NoSuchBucket},
      {404, "NoSuchKey", R::None},                  {400, "InvalidAccessKeyId", R::None},
      {403, "RequestTimeTooSkewed", R::None},       {500, "AccessDenied", R::None},
  };
  for (const auto& [status, code, refusal] : refusals) {
    r.status = status;
    r.body = std::string("<Error><Code>") + code + "</Code><Message>SignatureDoesNotMatch NoSuchBucket</Message></Error>";
    const StoreError se = reply_error("LIST", "", r, false);
    EXPECT_EQ(se.refusal, refusal) << status << " " << code;
    const Error e = store_error(se);
    EXPECT_EQ(e.text, "s3 LIST : " + std::to_string(status) + " " + code + ": SignatureDoesNotMatch NoSuchBucket");
    EXPECT_EQ(core::server_refusal_of_code(e.code), refusal) << status << " " << code;
    EXPECT_EQ(core::kind_of_code(e.code), ErrorCode::Unknown) << status << " " << code;
  }
  EXPECT_EQ(azure_refusal(403, "AuthenticationFailed"), R::WrongKeys);
  EXPECT_EQ(azure_refusal(403, "AuthorizationPermissionMismatch"), R::AccessDenied);
  EXPECT_EQ(azure_refusal(404, "ContainerNotFound"), R::NoSuchBucket);
  EXPECT_EQ(azure_refusal(404, "BlobNotFound"), R::None);
}

TEST(S3Wire, KeyForms) {
  for (const char* good : {"a", "a/b", "users/x617c62/.uploads/abc/7", "a b/\xC3\xA9"}) EXPECT_TRUE(check_key(good)) << good;
  EXPECT_EQ(check_key("").error().text, "empty key");
  for (const char* bad : {"/a", "a/", "a//b", "a/./b", "a/../b", ".."})
    EXPECT_EQ(check_key(bad).error().text, std::string("invalid key: ") + bad);
}

}  // namespace
}  // namespace zorva::s3
