// The farewell a side leaves at the hub when its peer did not see the end of
// the transfer: only the peer that shares the link's keys can prove it, and
// only for that role, room and transfer.
#include <zorva/agent/farewell.hpp>
#include <zorva/signal/payloads.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

TEST(Farewell, ProvenOnlyForItsKeyRoleRoomAndTransfer) {
  core::Blake3Key key{}, other{};
  key[0] = 1;
  other[0] = 2;
  const signal::Farewell f = make_farewell(key, true, "ROOM-CODE", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.transfer_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.mac.size(), 64u);
  EXPECT_TRUE(farewell_proven(key, true, "ROOM-CODE", f.transfer_id, f));
  struct Case {
    const char* name;
    core::Blake3Key key;
    bool from_receiver;
    std::string code, id;
  } refused[] = {
      {"another link's key", other, true, "ROOM-CODE", f.transfer_id},
      {"the other role", key, false, "ROOM-CODE", f.transfer_id},
      {"another room", key, true, "ROOM-CODF", f.transfer_id},
      {"another transfer", key, true, "ROOM-CODE", "fedcba9876543210fedcba9876543210"},
      // The lengths are bound: shifting a byte from the code to the id
      // makes another farewell.
      {"the same bytes cut elsewhere", key, true, "ROOM-COD", "E0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : refused) EXPECT_FALSE(farewell_proven(c.key, c.from_receiver, c.code, c.id, f)) << c.name;
  signal::Farewell tampered = f;
  tampered.mac[5] = tampered.mac[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(farewell_proven(key, true, "ROOM-CODE", f.transfer_id, tampered));
}

TEST(Farewell, PayloadRoundTripAndRefusals) {
  const signal::Farewell f{"t-1", std::string(64, 'c')};
  const json::Value v = signal::farewell_payload(f);
  EXPECT_EQ(v.dump(), R"({"finished":{"mac":")" + f.mac + R"(","transferId":"t-1"},"message":""})");
  EXPECT_EQ(signal::parse_farewell(v), f);
  for (const char* bad : {R"({"message":""})", R"({"finished":null})", R"({"finished":{"transferId":"t"}})",
                          R"({"finished":{"transferId":"","mac":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}})",
                          R"({"finished":{"transferId":"t","mac":"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"}})",
                          R"({"finished":{"transferId":"t","mac":"cc"}})", R"([1])"})
    EXPECT_FALSE(signal::parse_farewell(json::Value::parse(bad))) << bad;
}

}  // namespace
}  // namespace zorva::agent
