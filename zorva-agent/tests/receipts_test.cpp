/*
 * Follows a delivery receipt from its inputs to the file on disk: the folder is read from an
 * environment value, the receipt is built from the link and the received files, rendered as JSON
 * and written under a name made from the transfer id. Two helpers supply a fixed link and fixed
 * manifests, and the time is passed in where exact output matters, so expected values can be
 * spelled out. The tests that write use a temporary folder.
 */
#include <zorva/agent/receipts.hpp>
#include <zorva/core/json.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;

// The fill byte is repeated over the whole root hash, so its hex form is easy to predict.
signal::FileManifest entry(std::string name, std::string rel, std::int64_t size, std::uint8_t fill) {
  signal::FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel);
  m.size = size;
  m.root_hash.fill(fill);
  return m;
}

// A link with its path kind set to HTTPS, which the receipt shows as its transport. The QUIC case
// changes that one field on a copy.
PeerLink receiving_link() {
  PeerLink l;
  l.role = true;
  l.sas = "12345678";
  l.peer_fingerprint = std::string(64, 'a');
  l.relayed = true;
  l.path_kind = kPathHttps;
  return l;
}

// Null, empty and blank values count as not set, and so do bytes that are not valid UTF-8. Blanks
// around a real path are trimmed.
TEST(DeliveryReceiptTest, FolderFromTheEnvironment) {
  EXPECT_EQ(receipt_dir_from(nullptr), std::nullopt);
  EXPECT_EQ(receipt_dir_from(""), std::nullopt);
  EXPECT_EQ(receipt_dir_from("  "), std::nullopt);
  EXPECT_EQ(receipt_dir_from("\xff\xfe"), std::nullopt);
  EXPECT_EQ(receipt_dir_from(" out "), fs::path("out"));
  ::setenv("ZORVA_RECEIPT_DIR", " /tmp/r ", 1);
  EXPECT_EQ(receipt_dir_from_env(), fs::path("/tmp/r"));
  ::unsetenv("ZORVA_RECEIPT_DIR");
  // The variable belongs to the whole process, so it is removed again for later tests; this line
  // also covers the unset case.
  EXPECT_EQ(receipt_dir_from_env(), std::nullopt);
}

// The id keeps letters, digits, hyphens and underscores and is cut at 64 characters; if nothing is
// left it becomes "unknown". Slashes and dots are dropped, so an id cannot lead the file name into
// another folder. In the longer example both bytes of the accented letter go too.
TEST(DeliveryReceiptTest, ReceiptIdAndFileName) {
  EXPECT_EQ(receipt_id(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(receipt_id("../..//.."), "unknown");
  EXPECT_EQ(receipt_id(""), "unknown");
  EXPECT_EQ(receipt_id("ab/c.d-e_f\xc3\xa9g"), "abcd-e_fg");
  EXPECT_EQ(receipt_file_name("t-1"), "zorva-receipt-t-1.json");
}

TEST(DeliveryReceiptTest, BuildsFromTheLinkAndTheReceivedFiles) {
  std::vector<std::pair<signal::FileManifest, std::string>> files = {
      {entry("a.bin", "", 5, 0xab), "/dl/a.bin"}, {entry("b.txt", "docs/b.txt", 7, 0x01), "/dl/docs/b.txt"}};
  auto r = build_delivery_receipt_at(receiving_link(), "tid-1", files, 1'700'000'000'123);
  EXPECT_EQ(r.schema, 1u);
  EXPECT_EQ(r.received_at_ms, 1'700'000'000'123u);
  EXPECT_EQ(r.transport, "https");
  EXPECT_TRUE(r.relayed);
  EXPECT_EQ(r.sas, "12345678");
  ASSERT_EQ(r.files.size(), 2u);
  std::string hex;
  // A root hash of 32 bytes, each 0xab, gives 64 hex digits.
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(r.files[0].root_hash, hex);
  EXPECT_EQ(r.files[0].rel_path, "");
  EXPECT_EQ(r.files[1].rel_path, "docs/b.txt");
  EXPECT_EQ(r.files[1].saved_path, "/dl/docs/b.txt");

  // A clock before 1970 gives 0; the wall-clock form stamps a current time.
  EXPECT_EQ(build_delivery_receipt_at(receiving_link(), "t", {}, -5).received_at_ms, 0u);
  // The clock moves between runs, so a lower bound is all that can be checked here.
  EXPECT_GT(build_delivery_receipt(receiving_link(), "t", {}).received_at_ms, 1'600'000'000'000u);
  PeerLink quic = receiving_link();
  quic.path_kind = kPathQuic;
  EXPECT_EQ(build_delivery_receipt_at(quic, "t", {}, 0).transport, "quic");
}

// Compares the exact text, which fixes the key order, the two-space indent and the absence of a
// newline at the end. An empty file list stays on one line as [].
TEST(DeliveryReceiptTest, FileFormat) {
  DeliveryReceipt r;
  r.transfer_id = "tid";
  r.received_at_ms = 42;
  r.transport = "quic";
  r.sas = "1234 5678";
  r.peer_fingerprint = "fp";
  EXPECT_EQ(receipt_json(r),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"transferId\": \"tid\",\n"
            "  \"receivedAtMs\": 42,\n"
            "  \"transport\": \"quic\",\n"
            "  \"relayed\": false,\n"
            "  \"sas\": \"1234 5678\",\n"
            "  \"peerFingerprint\": \"fp\",\n"
            "  \"files\": []\n"
            "}");
  // The first file has an empty relative path and so gets no relPath key; the second one shows
  // where the key goes.
  r.files.push_back({"a", "", 1, "00", "/x/a", true});
  r.files.push_back({"b", "d/b", 2, "11", "/x/d/b", true});
  EXPECT_EQ(receipt_json(r),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"transferId\": \"tid\",\n"
            "  \"receivedAtMs\": 42,\n"
            "  \"transport\": \"quic\",\n"
            "  \"relayed\": false,\n"
            "  \"sas\": \"1234 5678\",\n"
            "  \"peerFingerprint\": \"fp\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"size\": 1,\n"
            "      \"rootHash\": \"00\",\n"
            "      \"savedPath\": \"/x/a\",\n"
            "      \"verified\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"relPath\": \"d/b\",\n"
            "      \"size\": 2,\n"
            "      \"rootHash\": \"11\",\n"
            "      \"savedPath\": \"/x/d/b\",\n"
            "      \"verified\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Neither folder level exists at the start, so the first write has to create both.
TEST(DeliveryReceiptTest, WritesCreatesFoldersAndReplaces) {
  test::TempDir tmp;
  const fs::path dir = tmp / "deep" / "receipts";
  std::vector<std::pair<signal::FileManifest, std::string>> files = {{entry("a.bin", "", 5, 0), "/dl/a.bin"}};
  auto first = build_delivery_receipt_at(receiving_link(), "same/id", files, 1);
  auto written = write_delivery_receipt(dir, first);
  ASSERT_TRUE(written) << written.error().text;
  // The slash in "same/id" is dropped from the file name.
  EXPECT_EQ(*written, dir / "zorva-receipt-sameid.json");
  EXPECT_EQ(test::read_file(*written), receipt_json(first));
  EXPECT_EQ(receipt_outcome_line(written), "[receipt] wrote delivery receipt: " + written->string() + "\n");

  // The file reads back as JSON with the recorded values.
  auto v = json::parse(test::read_file(*written));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["files"][0]["savedPath"], "/dl/a.bin");
  EXPECT_FALSE((*v)["files"][0].contains("relPath"));

  // The same id gives the same file name, so this write must replace the first receipt completely.
  // The other time and the empty file list make the two texts differ.
  auto second = build_delivery_receipt_at(receiving_link(), "same/id", {}, 2);
  ASSERT_TRUE(write_delivery_receipt(dir, second));
  EXPECT_EQ(test::read_file(*written), receipt_json(second));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A folder that cannot be created is an error the caller prints.
  test::write_file(tmp / "plain", "x");
  // The parent is a regular file, so creating a folder below it fails.
  auto bad = write_delivery_receipt(tmp / "plain" / "sub", first);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and is
  // not compared.
  EXPECT_EQ(bad.error().text.rfind("create " + (tmp / "plain" / "sub").string() + ": ", 0), 0u) << bad.error().text;
  EXPECT_EQ(receipt_outcome_line(bad), "[receipt] could not write receipt: " + bad.error().text + "\n");
}

}  // namespace
}  // namespace zorva::agent
