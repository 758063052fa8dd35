// The JWT-bearer assertion of a Cloud Storage service account, checked by
// two independent verifiers: the openssl command (RS256 = RSASSA-PKCS1-v1_5
// over SHA-256, RFC 7518 section 3.3) and PyJWT (Debian python3-jwt).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/test/support.hpp>

#include "gcs/gcs_wire.hpp"

namespace zorva::s3 {
namespace {

// Turns base64url back into the standard alphabet and restores the padding that a JWT leaves out.
// The 256-byte signature of a 2048-bit key is 342 characters long, so it gets two "=". A text that
// does not decode is recorded as a failure and returned as empty, and the calling test goes on.
std::string unbase64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  auto b = core::base64_decode(s);
  EXPECT_TRUE(b) << s;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

TEST(GcsAssertion, VerifiesWithOpensslAndPyjwt) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  // The key pair is made anew on each run. The private half goes into the service account file,
  // the public half to both verifiers.
  auto keys = test::run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                "/key.pem 2>&1 && openssl pkey -in " + d + "/key.pem -pubout -out " + d +
                                "/pub.pem 2>&1");
  ASSERT_EQ(keys.status, 0) << keys.out;
  // The PEM text has line breaks, which dump() escapes; parse_service_account must restore them
  // for the key to be usable.
  nlohmann::json file = {{"type", "service_account"},
                         {"project_id", "zg-project"},
                         {"private_key_id", "zg-kid-7"},
                         {"private_key", test::read_file(dir.path() / "key.pem")},
                         {"client_email", "zg@zg-project.iam.gserviceaccount.com"}};
  auto sa = parse_service_account(file.dump());
  ASSERT_TRUE(sa) << sa.error().text;
  // A fixed time makes the claims exact: exp must be iat plus 3600, so 1700003600.
  const std::int64_t now = 1700000000;
  auto jwt = jwt_assertion(*sa, "https://oauth2.googleapis.com/token", kGcsScope, now);
  ASSERT_TRUE(jwt) << jwt.error().text;

  // A JWT is header.claims.signature, cut here at the first and last dot. Equal positions would
  // mean fewer than two dots.
  auto dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = nlohmann::json::parse(unbase64url(jwt->substr(0, dot1)));
  // Parsed values are compared, so the order of the keys does not matter.
  EXPECT_EQ(header, nlohmann::json::parse(R"({"alg":"RS256","typ":"JWT","kid":"zg-kid-7"})"));
  auto claims = nlohmann::json::parse(unbase64url(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims, nlohmann::json::parse(R"({"iss":"zg@zg-project.iam.gserviceaccount.com",
      "scope":"https://www.googleapis.com/auth/devstorage.full_control",
      "aud":"https://oauth2.googleapis.com/token","exp":1700003600,"iat":1700000000})"));
  EXPECT_EQ(jwt->find('='), std::string::npos);  // unpadded

  // The signature covers the first two encoded segments with their dot, exactly as sent, not the
  // decoded JSON. The signature itself is given to openssl as raw bytes.
  test::write_file(dir.path() / "input", jwt->substr(0, dot2));
  test::write_file(dir.path() / "sig", unbase64url(jwt->substr(dot2 + 1)));
  auto ossl = test::run_command("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig " + d +
                                "/input 2>&1");
  EXPECT_EQ(ossl.status, 0) << ossl.out;
  EXPECT_NE(ossl.out.find("Verified OK"), std::string::npos) << ossl.out;
  // One flipped byte of the signed text fails.
  test::write_file(dir.path() / "input", "x" + jwt->substr(1, dot2 - 1));
  // The header's encoding starts with "e", since its JSON starts with a brace, so the "x" is a
  // real change. The length stays the same.
  EXPECT_NE(test::run_command("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig " + d +
                              "/input >/dev/null 2>&1")
                .status,
            0);

  // The Debian package installs for the system interpreter; another python3 earlier in the PATH
  // may not see the module.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The skip returns from the test here, after the openssl checks have already run.
  if (test::run_command(python + " -c 'import jwt' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-jwt is not installed (scripts/packages.txt)";
  test::write_file(dir.path() / "token", *jwt);
  // The time checks are off because the fixed issue time lies in the past and the token has long
  // expired. Signature, audience and issuer are still checked.
  test::write_file(dir.path() / "check.py", R"PY(
import json, sys, jwt
tok = open(sys.argv[1]).read()
pub = open(sys.argv[2]).read()
claims = jwt.decode(tok, pub, algorithms=['RS256'], audience='https://oauth2.googleapis.com/token',
                    issuer='zg@zg-project.iam.gserviceaccount.com', options={'verify_exp': False, 'verify_iat': False})
print(json.dumps({'header': jwt.get_unverified_header(tok), 'claims': claims}, sort_keys=True))
)PY");
  // Error output is merged in so that a Python traceback shows up in the failure text. On success
  // the output must be pure JSON, since it is parsed next.
  auto py = test::run_command(python + " " + d + "/check.py " + d + "/token " + d + "/pub.pem 2>&1");
  ASSERT_EQ(py.status, 0) << py.out;
  auto got = nlohmann::json::parse(py.out);
  EXPECT_EQ(got["claims"], claims);
  EXPECT_EQ(got["header"]["kid"], "zg-kid-7");
}

}  // namespace
}  // namespace zorva::s3
