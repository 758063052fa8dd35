// What the ledger's row reader accepts and refuses.
#include <gtest/gtest.h>

#include <zorva/agent/diagnostics_ledger.hpp>

namespace zorva::agent {
namespace {

// Neither the kind key nor the braces are part of this text, so a case can put kind first, put it
// last or leave it out.
constexpr const char* kConnect =
    R"("ts":1,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,"multiconnect":false,"subflows":1,"net":"n")";
// These fields already include relay_limited, which a connect row meets as an added key in the
// table below.
constexpr const char* kTransfer =
    R"("ts":1,"role":"sender","transport":"https-direct","relayed":false,"turn":false,"relay_limited":false,)"
    R"("multiconnect":false,"subflows":1,"chunk_size":4,"streams":8,"wall_ms":2,"bytes":3,"achieved_bps":1.5,"net":"n")";

// The extra text lands just before the closing brace, so it has to bring its own leading comma:
// ,"ts":2 yields a row with two ts keys.
std::string connect(const std::string& extra = "") { return std::string("{\"kind\":\"connect\",") + kConnect + extra + "}"; }
std::string transfer(const std::string& extra = "") { return std::string("{\"kind\":\"transfer\",") + kTransfer + extra + "}"; }

// An unknown key passes in a connect row, even twice, while a repeated known key is refused, also
// inside hw. Null is accepted for read_bps, bottleneck, hw and achieved_bps but refused for the
// rungs and links lists. An hw object without crypto_bps and a links entry without bytes are
// refused, yet an empty rungs entry is accepted.
TEST(UsageRows, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string json;
    // Acceptance is all that is compared, so a refused row should differ from an accepted one in a
    // single respect.
    bool ok;
  } cases[] = {
      {connect(), true},
      {connect(R"(,"rungs":null)"), false},
      {connect(R"(,"rungs":[{}])"), true},
      {connect(R"(,"relay_limited":true,"x":1,"x":2)"), true},
      {connect(R"(,"ts":2)"), false},
      {connect(R"(,"kind":"connect")"), false},
      {std::string("{") + kConnect + R"(,"kind":"connect"})", true},
      {std::string("{\"kind\":\"Connect\",") + kConnect + "}", false},
      {std::string("{\"kind\":5,") + kConnect + "}", false},
      {std::string("{") + kConnect + "}", false},
      {"\"connect\"", false},
      {R"({"kind":"connect","ts":1,"role":"sender","transport":"t","relayed":false,"turn":false,"multiconnect":false,"subflows":1})", false},
      {R"({"kind":"connect","ts":-1,"role":"sender","transport":"t","relayed":false,"turn":false,"multiconnect":false,"subflows":1,"net":""})", false},
      {R"({"kind":"connect","ts":1.5,"role":"sender","transport":"t","relayed":false,"turn":false,"multiconnect":false,"subflows":1,"net":""})", false},
      {R"({"kind":"connect","ts":1,"role":"sender","transport":"t","relayed":false,"turn":false,"multiconnect":false,"subflows":1,"net":""})", true},
      {transfer(), true},
      {transfer(R"(,"links":null)"), false},
      {transfer(R"(,"links":[{"index":0,"bytes":1}])"), true},
      {transfer(R"(,"links":[{"index":0}])"), false},
      {transfer(R"(,"read_bps":null,"hash_bps":5,"bottleneck":null,"hw":null)"), true},
      {transfer(R"(,"hw":{"disk_read_bps":1,"disk_write_bps":1,"hash_bps":1,"crypto_bps":1})"), true},
      {transfer(R"(,"hw":{"disk_read_bps":1,"disk_write_bps":1,"hash_bps":1})"), false},
      {transfer(R"(,"hw":{"disk_read_bps":1,"disk_read_bps":1,"disk_write_bps":1,"hash_bps":1,"crypto_bps":1})"), false},
      {R"({"kind":"transfer","ts":1,"role":"s","transport":"t","relayed":false,"turn":false,"relay_limited":false,"multiconnect":false,"subflows":1,"chunk_size":-4,"streams":-1,"wall_ms":2,"bytes":3,"achieved_bps":null,"net":"n"})", true},  // a rate that is not finite is stored as null
  };
  for (const auto& c : cases) {
    auto r = decode_row(c.json);
    // The error is read only when decoding failed; the JSON is printed because the cases carry no
    // names.
    EXPECT_EQ(bool(r), c.ok) << c.json << (r ? "" : " -> " + r.error().text);
  }
  // Same row as the last table case, except that achieved_bps is the integer 5 instead of null. It
  // is read as a double, so writing it back gives 5.0, the one place where the text differs from
  // this input.
  auto neg = decode_row(R"({"kind":"transfer","ts":1,"role":"s","transport":"t","relayed":false,"turn":false,"relay_limited":false,"multiconnect":false,"subflows":1,"chunk_size":-4,"streams":-1,"wall_ms":2,"bytes":3,"achieved_bps":5,"net":"n"})");
  // Stops the test on failure, because the lines below dereference the row.
  ASSERT_TRUE(neg) << neg.error().text;
  EXPECT_EQ(neg->transfer()->chunk_size, -4);
  EXPECT_EQ(neg->transfer()->streams, -1);
  EXPECT_EQ(neg->transfer()->achieved_bps, 5.0);
  // Written and read back: equal, with the negative counts kept.
  EXPECT_EQ(encode_row(*neg), R"({"kind":"transfer","ts":1,"role":"s","transport":"t","relayed":false,"turn":false,)"
                              R"("relay_limited":false,"multiconnect":false,"subflows":1,"chunk_size":-4,"streams":-1,)"
                              R"("wall_ms":2,"bytes":3,"achieved_bps":5.0,"net":"n"})");
}

}  // namespace
}  // namespace zorva::agent
