/*
 * Checks the JSON text that two peers exchange: catalogue, hello, acknowledgements, resume state
 * and the list of receiver capabilities. Written text is compared character by character, so field
 * order and left-out fields count as part of the format. Stored limits and the web seed table feed
 * into some of the writers and are shared by the whole process, so those tests reset them before
 * and after.
 */
#include <zorva/core/json.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <gtest/gtest.h>

namespace zorva::signal {
namespace {

// Hex text of 32 bytes 0xaa, the same root hash that manifest() fills in.
const std::string kHash(64, 'a');

// The numbers agree with each other: 5 bytes in chunks of 4 make 2 chunks, the last holding 1
// byte.
FileManifest manifest(std::string name, std::string rel = "") {
  FileManifest m;
  m.name = std::move(name);
  m.size = 5;
  m.chunk_size = 4;
  m.chunk_count = 2;
  m.root_hash.fill(0xaa);
  m.rel_path = std::move(rel);
  return m;
}

TEST(PeerMessages, CatalogFeaturesAndWebSeeds) {
  reset_signal_caches();
  clear_web_seed_table();
  EXPECT_EQ(serialize_catalog("t", {}, {}), R"({"transferId":"t","files":[],"features":["redial","st-invite"]})");
  Limits l;
  l.disabled_caps = {"st-invite"};
  store_limits(l);
  EXPECT_EQ(serialize_catalog("t", {}, {}), R"({"transferId":"t","files":[],"features":["redial"]})");
  // With both features disabled the key itself goes away; no empty list is written.
  l.disabled_caps = {"st-invite", "redial"};
  store_limits(l);
  EXPECT_EQ(serialize_catalog("t", {}, {}), R"({"transferId":"t","files":[]})");

  set_web_seed_table({{"dir/b.bin", "https://seed/b"}});
  std::string text = serialize_catalog("t", {manifest("a"), manifest("b.bin", "dir/b.bin"), manifest("b.bin")},
                                       {"dir/empty"});
  auto c = parse_catalog(text).value();
  // The seeds run parallel to the files, with an empty string where there is none. The lookup goes
  // by relative path: the third file is also named b.bin but has no path, so it gets nothing.
  EXPECT_EQ(c.web_seeds, (std::vector<std::string>{"", "https://seed/b", ""}));
  EXPECT_EQ(c.empty_dirs, (std::vector<std::string>{"dir/empty"}));
  EXPECT_EQ(c.files[1], manifest("b.bin", "dir/b.bin"));
  clear_web_seed_table();
  reset_signal_caches();
}

TEST(PeerMessages, ManifestAndHelloText) {
  FileManifest m = manifest("a b", "d/a b");
  m.pending = true;
  m.hash_eta_ms = 7;
  // Fields keep a fixed order here and are not sorted. Pending, hashEtaMs and relPath appear only
  // when set, as the manifest inside the hello below shows.
  EXPECT_EQ(file_manifest_to_json(m), R"({"name":"a b","size":5,"chunkSize":4,"chunkCount":2,"rootHash":")" +
                                          kHash + R"(","pending":true,"hashEtaMs":7,"relPath":"d/a b"})");
  Hello h;
  h.transfer_id = "t";
  h.manifest = manifest("x");
  h.streams = 4;
  h.codec = "zstd";
  h.cv = true;
  std::string text = hello_to_json(h);
  EXPECT_EQ(text, R"({"version":1,"transferId":"t","manifest":{"name":"x","size":5,"chunkSize":4,"chunkCount":2,"rootHash":")" +
                      kHash + R"("},"streams":4,"codec":"zstd","cv":true})");
  EXPECT_EQ(parse_hello(text).value(), h);
}

TEST(PeerMessages, ReadErrors) {
  // Folds success into "<ok>", so a text that is wrongly accepted shows up as a plain mismatch.
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error().text; };
  // The column is where reading stopped: a missing field is noticed at the closing brace, here
  // character 11.
  EXPECT_EQ(err(parse_done(R"({"ok":true})")), "missing field `rootHash` at line 1 column 11");
  // 63 letters plus "A" have the right length, so it is the capital that is refused. The opening
  // text takes 23 characters and the hash 64, which puts the closing quote at column 88.
  EXPECT_EQ(err(parse_done(R"({"ok":true,"rootHash":")" + std::string(63, 'a') + "A\"}")),
            "invalid hash: want 64 lowercase hex chars at line 1 column 88");
  EXPECT_EQ(err(parse_done(R"({"ok":true,"rootHash":")" + std::string(63, 'a') + "g\"}")),
            "invalid hash: not hex at line 1 column 88");
  EXPECT_EQ(err(parse_done("[true]")), "invalid length 1, expected struct Done with 3 elements at line 1 column 6");
  EXPECT_EQ(err(parse_pub_ip(R"({"pubIp":null})")), "invalid type: null, expected a string at line 1 column 13");
  EXPECT_EQ(parse_pub_ip("{}").value().pub_ip, "");
  EXPECT_EQ(err(parse_resume_state("{}")), "missing field `haveBitmap` at line 1 column 2");
  // The first object ends at column 25; the second brace at column 27 is already too much.
  EXPECT_EQ(err(parse_ack(R"({"index":1,"highWater":2} {})")), "trailing characters at line 1 column 27");
  EXPECT_EQ(err(parse_catalog(R"({"transferid":"t","files":[]})")), "missing field `transferId` at line 1 column 29");
  EXPECT_EQ(err(parse_speed_test(R"({"size":1.0,"streams":1})")),
            "invalid type: floating point `1.0`, expected i64 at line 1 column 11");
}

TEST(PeerMessages, SmallRecordsRoundTrip) {
  Select empty;
  EXPECT_EQ(select_to_json(empty), R"({"indices":[],"all":false})");
  // Both fields may be missing when read, although the writer puts them in even when they are
  // empty.
  EXPECT_EQ(parse_select("{}").value(), empty);
  Select s{{0, 2}, false, {"cv"}};
  EXPECT_EQ(parse_select(select_to_json(s)).value(), s);
  Done d;
  d.ok = true;
  d.root_hash.fill(0xaa);
  EXPECT_EQ(done_to_json(d), R"({"ok":true,"rootHash":")" + kHash + "\"}");
  Ack a{3, 9, std::nullopt};
  EXPECT_EQ(ack_to_json(a), R"({"index":3,"highWater":9})");
  // A null rate reads the same as an absent one, unlike the null address refused in the test
  // above.
  EXPECT_EQ(parse_ack(R"({"index":3,"highWater":9,"dwBps":null})").value(), a);
  EXPECT_EQ(proto_error_to_json("paused", "paused by client"), R"({"code":"paused","message":"paused by client"})");
  EXPECT_EQ(speed_test_to_json(134217728, 8), R"({"size":134217728,"streams":8})");
  FecNack n{{{4, 2}, {9, 1}}};
  EXPECT_EQ(fec_nack_to_json(n), R"({"chunks":[[4,2],[9,1]]})");
  EXPECT_EQ(parse_fec_nack(fec_nack_to_json(n)).value(), n);
  // Each entry must be a pair; one number alone refuses the message.
  EXPECT_FALSE(parse_fec_nack(R"({"chunks":[[4]]})"));
}

TEST(PeerMessages, ResumeBitmap) {
  // Nine chunks need two bytes. Bits count from the top of each byte, so chunk 0 is 0x80 in the
  // first byte and chunk 8 is 0x80 in the second.
  auto bm = make_bitmap(9);
  bitmap_set(bm, 0);
  bitmap_set(bm, 8);
  EXPECT_EQ(bm, (std::vector<std::uint8_t>{0x80, 0x80}));
  ResumeState rs{bm};
  std::string text = resume_state_to_json(rs);
  EXPECT_EQ(text, R"({"haveBitmap":"gIA="})");
  EXPECT_EQ(parse_resume_state(text).value(), rs);
  EXPECT_EQ(resume_state_to_json({}), R"({"haveBitmap":null})");
  // The base64 padding is required.
  EXPECT_FALSE(parse_resume_state(R"({"haveBitmap":"gIA"})"));
  EXPECT_TRUE(check_resume_bitmap(bm, 9));
  // An empty bitmap is accepted for any count here, as it stands for no resume state.
  EXPECT_TRUE(check_resume_bitmap({}, 9));
  // In turn: a bit set past chunk 8 (0x81 marks chunk 15), one byte too few, and one byte too
  // many.
  for (auto bad : {std::vector<std::uint8_t>{0x80, 0x81}, std::vector<std::uint8_t>{0x80},
                   std::vector<std::uint8_t>{0x80, 0x80, 0x00}}) {
    auto st = check_resume_bitmap(bad, 9);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "receiver sent an invalid resume bitmap");
  }
}

TEST(PeerMessages, ReceiverCapabilities) {
  reset_signal_caches();
  EXPECT_EQ(receiver_capabilities(),
            (std::vector<std::string>{"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"}));
  Limits l;
  l.disabled_caps = {"st-invite", "redial"};
  store_limits(l);
  // Only the disabled names drop out; the others keep their order.
  EXPECT_EQ(receiver_capabilities(), (std::vector<std::string>{"zstd", "lz4", "cv", "cvlayer", "fec"}));
  reset_signal_caches();
}

}  // namespace
}  // namespace zorva::signal
