// The listener's file of accepted offers: the written layout read back as
// the listing's incoming offers, and the file in a fresh configuration
// root: kept and dropped by id in acceptance order (a moving one first),
// sealed while the profile key is held, refused while locked.
#include <zorva/tag/listen_offers.hpp>

#include <zorva/core/profile_key.hpp>

#include <gtest/gtest.h>

#include "account_root.hpp"

namespace zorva::tag {
namespace {

namespace fs = std::filesystem;
using zorva::test::read_file;
using zorva::test::write_file;

IncomingOffer offer(std::string id, std::optional<std::string> key = "K1") {
  IncomingOffer o;
  o.id = std::move(id);
  o.from = "ann_1";
  o.from_key = std::move(key);
  o.files = {{"r\"1\n.bin", 3}, {"\xd0\xb0.txt", 18446744073709551615ull}};
  o.total_bytes = 18446744073709551615ull;
  o.is_contact = true;
  o.created_at = 1700000000;
  o.expires_at = -1;
  return o;
}

TEST(ListenOffersText, WrittenAsTheListingsIncomingOffersAndReadBack) {
  const std::vector<IncomingOffer> offers{offer("b2"), offer("a1", std::nullopt)};
  const std::string text = write_listen_offers_file(offers);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"incoming\": [\n    {\n      \"id\": \"b2\",\n      \"from\": \"ann_1\",\n"
                       "      \"fromKey\": \"K1\",",
                       0),
            0u)
      << text;
  auto back = read_listen_offers_file(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, offers);
  EXPECT_EQ(read_listen_offers_file(write_listen_offers_file({}))->size(), 0u);
  auto bad = read_listen_offers_file("{\"incoming\": [{\"id\": 3}]}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("accepted offers file: bad response: ", 0), 0u) << bad.error().text;
}

class ListenOffersFile : public AliceRoot {
 protected:
  const fs::path file_ = user_dir() / "tag_listen_offers.json";
};

TEST_F(ListenOffersFile, KeptAndDroppedByIdSealedWhileTheKeyIsHeld) {
  EXPECT_EQ(listen_offers_path(), file_);
  ASSERT_TRUE(load_listen_offers());
  EXPECT_TRUE(load_listen_offers()->empty());
  // Dropping what is not kept writes nothing.
  ASSERT_TRUE(drop_listen_offer("none"));
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_TRUE(keep_listen_offer(offer("one")));
  ASSERT_TRUE(keep_listen_offer(offer("two")));
  IncomingOffer changed = offer("one");
  changed.files.pop_back();
  ASSERT_TRUE(keep_listen_offer(changed));
  EXPECT_EQ(*load_listen_offers(), (std::vector<IncomingOffer>{changed, offer("two")}));
  EXPECT_EQ(read_file(file_).rfind("{\n  \"version\": 1,", 0), 0u);
  // The offer whose transfer moves goes first, to be taken up first; one
  // that is first already, or not kept, changes nothing.
  ASSERT_TRUE(keep_listen_offer(offer("three")));
  ASSERT_TRUE(put_listen_offer_first("three"));
  EXPECT_EQ(*load_listen_offers(), (std::vector<IncomingOffer>{offer("three"), changed, offer("two")}));
  const std::string ordered = read_file(file_);
  ASSERT_TRUE(put_listen_offer_first("three"));
  ASSERT_TRUE(put_listen_offer_first("none"));
  EXPECT_EQ(read_file(file_), ordered);
  ASSERT_TRUE(drop_listen_offer("three"));

  hold_profile_key();
  ASSERT_TRUE(drop_listen_offer("one"));
  EXPECT_EQ(read_file(file_).substr(0, 4), "ZVQ1");
  EXPECT_EQ(*load_listen_offers(), std::vector<IncomingOffer>{offer("two")});

  // Locked: nothing reads, nothing is written over the sealed file.
  core::install_profile_key(std::nullopt);
  const std::string sealed = read_file(file_);
  auto locked = load_listen_offers();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text, "profile is locked — sign in (or reconnect) to unlock");
  EXPECT_FALSE(keep_listen_offer(offer("three")));
  EXPECT_EQ(read_file(file_), sealed);

  // A file that does not read says so and keeps what it holds.
  hold_profile_key();
  write_file(file_, "not json");
  auto unreadable = load_listen_offers();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text.rfind("accepted offers file: bad response: ", 0), 0u);
  EXPECT_FALSE(keep_listen_offer(offer("four")));
  EXPECT_EQ(read_file(file_), "not json");
}

}  // namespace
}  // namespace zorva::tag
