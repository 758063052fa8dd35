// The chat preferences file: its reading rules as a table of documents, the
// written layout, the overlay of an update, and the file in a fresh
// configuration root: sealed while the profile key is held, refused while
// locked, and two writers of different chats that both keep their change.
#include <zorva/tag/chat_prefs.hpp>

#include <zorva/core/file_lock.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include "account_root.hpp"

#include <future>
#include <thread>

namespace zorva::tag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::read_file;
using zorva::test::write_file;

// The expected record when pinned is the one member a document sets. Comparing against it also
// checks that the members a document leaves out take their default values.
ChatPref pinned_only() {
  ChatPref p;
  p.pinned = true;
  return p;
}

TEST(ChatPrefsText, DocumentsReadByTheRules) {
  // The counterpart of the array form, whose positions are pinned, archived, muted, cleared_seq,
  // cleared_ts, pinned_msg_id, pinned_msg_body, deleted. The second position is false, so archived
  // stays at its default here. An array may stop early, as [true] does, but a ninth element fails
  // the document.
  ChatPref full;
  full.pinned = true;
  full.muted = true;
  full.cleared_seq = 7;
  full.cleared_ts = -3;
  full.pinned_msg_id = "m1";
  full.pinned_msg_body = "hi";
  full.deleted = {"a", "b"};
  struct Case {
    const char* doc;
    std::optional<ChatPrefs> want;  // nothing: the document fails
  } cases[] = {
      {R"({"version":1,"chats":{}})", ChatPrefs{}},
      {R"({"version":7,"chats":{"bob":{}}})", ChatPrefs{{"bob", ChatPref{}}}},
      {R"({"chats":{"bob":{}}})", std::nullopt},
      {R"({"version":1})", ChatPrefs{}},
      {R"({"version":1,"chats":{"bob":{"muted":true},"bob":{"pinned":true}}})",
       ChatPrefs{{"bob", pinned_only()}}},
      {R"({"version":1,"x":[1,{}],"chats":{"Bob":{"other":null},"bob":{}}})",
       ChatPrefs{{"Bob", ChatPref{}}, {"bob", ChatPref{}}}},
      {R"([1,{"amy":[true,false,true,7,-3,"m1","hi",["a","b"]]}])", ChatPrefs{{"amy", full}}},
      {R"([1,{"amy":[true]}])", ChatPrefs{{"amy", pinned_only()}}},
      {R"([1,{"amy":[true,false,true,7,-3,"m1","hi",[],9]}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"version":1,"chats":{"bob":{"pinned_msg_id":null}}})", std::nullopt},
      {R"({"version":1,"chats":{"bob":{"cleared_ts":1.5}}})", std::nullopt},
      {R"({"version":1,"chats":{"bob":{"pinned":1}}})", std::nullopt},
      {R"({"version":1,"chats":{"bob":{"deleted":["a",2]}}})", std::nullopt},
      {R"({"version":1,"chats":{"bob":{"muted":true,"muted":false}}})", std::nullopt},
      {R"({"version":1,"chats":{}} x)", std::nullopt},
      {"\t{\"version\":1}\r\n ", ChatPrefs{}},
  };
  // The branch tests whether the optional is set, not whether the map has entries: a row wanting
  // ChatPrefs{} must read successfully and give no chats.
  for (const auto& c : cases) {
    auto got = read_chat_prefs_file(c.doc);
    if (c.want) {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.doc;
    } else {
      EXPECT_FALSE(got) << c.doc;
    }
  }
  // A repeated member inside one chat is an error, while a repeated chat is not: in the table the
  // second "bob" replaces the first, so muted is gone and pinned alone remains. The message must
  // name the repeated field.
  auto dup = read_chat_prefs_file(R"({"version":1,"chats":{"bob":{"muted":true,"muted":false}}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text.find("duplicate field `muted`"), std::string::npos) << dup.error().text;
}

TEST(ChatPrefsText, RequestRecordsNameThePlaceOfAFault) {
  struct Case {
    const char* chats;
    const char* error;  // "" when it reads
  } cases[] = {
      {R"({"bob":{"muted":true}})", ""},
      {R"({"bob":{"muted":1}})", "bob.muted: invalid type: integer `1`, expected a boolean"},
      {R"({"bob":{"deleted":[1]}})", "bob.deleted: invalid type: integer `1`, expected a string"},
      {R"({"bob":true})", "bob: invalid type: boolean `true`, expected struct ChatPref"},
      {R"(null)", "invalid type: null, expected a map"},
      {R"([])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    // The JSON is parsed before the reader sees it, so its errors carry a path instead of a line
    // and column. A bad member gives "bob.muted"; a bad element of the deleted list is reported
    // under the list, "bob.deleted", without its index.
    auto got = read_chat_prefs_value(nlohmann::json::parse(c.chats));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got) << c.chats << ": " << got.error().text;
    } else {
      ASSERT_FALSE(got) << c.chats;
      EXPECT_EQ(got.error().text, c.error) << c.chats;
    }
  }
}

TEST(ChatPrefsText, WrittenWithVersionOneAndEveryMemberInOrder) {
  ChatPrefs p;
  // Bob is added before amy, yet amy comes first in the expected text: chats are written in key
  // order, not insertion order.
  p["bob"].archived = true;
  p["amy"].deleted = {"x"};
  EXPECT_EQ(write_chat_prefs_file(p), R"({
  "version": 1,
  "chats": {
    "amy": {
      "pinned": false,
      "archived": false,
      "muted": false,
      "cleared_seq": 0,
      "cleared_ts": 0,
      "pinned_msg_id": "",
      "pinned_msg_body": "",
      "deleted": [
        "x"
      ]
    },
    "bob": {
      "pinned": false,
      "archived": true,
      "muted": false,
      "cleared_seq": 0,
      "cleared_ts": 0,
      "pinned_msg_id": "",
      "pinned_msg_body": "",
      "deleted": []
    }
  }
})");
  // The JSON value sorts its member names, so archived precedes pinned here, whereas the file text
  // above keeps its own fixed order. The two outputs are therefore not interchangeable byte for
  // byte.
  EXPECT_EQ(chat_prefs_to_json(p)["amy"].dump(),
            R"({"archived":false,"cleared_seq":0,"cleared_ts":0,"deleted":["x"],"muted":false,"pinned":false,)"
            R"("pinned_msg_body":"","pinned_msg_id":""})");
}

TEST(ChatPrefsOverlay, RecordsReplaceWholeUnderTheNormalisedTag) {
  ChatPrefs stored;
  stored["bob"].pinned = true;
  stored["bob"].deleted = {"m"};
  stored["bob"].cleared_seq = 4;
  stored["amy"].archived = true;
  ChatPrefs overlay;
  // "@BOB" lands on the stored "bob". The three keys after it are kept under their own spelling,
  // so the result holds bob, amy, "1x", "a b" and the empty key: five entries.
  overlay["@BOB"].muted = true;
  overlay["1x"].pinned = true;
  overlay["a b"].pinned = true;
  overlay[""].muted = true;
  overlay_chat_prefs(stored, overlay);
  ChatPref muted;
  muted.muted = true;
  // The overlay's record is not merged member by member: the stored pinned flag, the deleted list
  // and cleared_seq 4 are all replaced by the overlay's defaults.
  EXPECT_EQ(stored["bob"], muted);
  EXPECT_TRUE(stored["amy"].archived);
  for (const char* kept : {"1x", "a b", ""}) EXPECT_TRUE(stored.count(kept)) << kept;
  EXPECT_EQ(stored.size(), 5u);
}

class ChatPrefsFile : public AliceRoot {
 protected:
  // Set while the fixture is constructed, before SetUp runs. That works because the base class and
  // its tmp_ already exist, and user_dir() builds the path from tmp_ rather than from the
  // environment variable.
  const fs::path file_ = user_dir() / "chat_prefs.json";
};

TEST_F(ChatPrefsFile, SealedWhileTheKeyIsHeldAndRefusedWhileLocked) {
  EXPECT_EQ(chat_prefs_path(), file_);
  EXPECT_TRUE(load_chat_prefs().empty());
  ChatPrefs one;
  one["bob"].muted = true;
  ASSERT_TRUE(update_chat_prefs(one));
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test. It shows the file is still plain text before a key is held.
  EXPECT_EQ(read_file(file_).rfind("{\n  \"version\": 1,", 0), 0u);

  hold_profile_key();
  ASSERT_TRUE(core::profile_key());
  ChatPrefs two;
  two["amy"].pinned = true;
  // The update has to read the plain file written above and then write the sealed one: two chats
  // in the result mean bob was carried over.
  auto merged = update_chat_prefs(two);
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(merged->size(), 2u);
  EXPECT_EQ(read_file(file_).substr(0, 4), "ZVQ1");
  EXPECT_EQ(load_chat_prefs(), *merged);

  // Locked: nothing reads, and an update changes nothing on disk.
  core::install_profile_key(std::nullopt);
  const std::string sealed = read_file(file_);
  // Loading gives an empty map while locked, the same as for a file that does not exist. The
  // update below is what reports the lock.
  EXPECT_TRUE(load_chat_prefs().empty());
  auto refused = update_chat_prefs(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "profile is locked — sign in (or reconnect) to unlock");
  EXPECT_EQ(read_file(file_), sealed);
}

// Another program holds the lock for its own read-modify-write of another
// chat; the update waits for it and keeps both chats.
TEST_F(ChatPrefsFile, AnUpdateWaitsForAnotherWritersLockAndBothChatsSurvive) {
  ChatPrefs first;
  first["carol"].archived = true;
  ASSERT_TRUE(update_chat_prefs(first));
  fs::path lock_path = file_;
  // Appending with += extends the file name to "chat_prefs.json.lock"; the / operator would name
  // an entry below the file instead.
  lock_path += ".lock";
  auto other = core::lock_file(lock_path, 1000ms);
  ASSERT_TRUE(other) << other.error().text;
  // Read after the lock is taken and before the thread starts, so this copy holds carol alone, and
  // writing it back later cannot drop bob.
  ChatPrefs theirs = load_chat_prefs();

  std::promise<Result<ChatPrefs>> done;
  auto result = done.get_future();
  std::thread daemon([&] {
    ChatPrefs mine;
    mine["bob"].muted = true;
    done.set_value(update_chat_prefs(mine));
  });
  // A timeout here is the wanted outcome: after 300ms the update has still not returned, because
  // the lock is held.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  theirs["amy"].pinned = true;
  // Written directly, since update_chat_prefs would wait for the lock this test holds. The lock is
  // then moved into a scoped local, whose end releases it; joining the thread before that would
  // leave it waiting.
  ASSERT_TRUE(core::write_protected(file_, write_chat_prefs_file(theirs)));
  { auto released = std::move(*other); }
  daemon.join();
  auto merged = result.get();
  ASSERT_TRUE(merged) << merged.error().text;
  const ChatPrefs now = load_chat_prefs();
  EXPECT_EQ(now, *merged);
  EXPECT_TRUE(now.at("amy").pinned);
  EXPECT_TRUE(now.at("bob").muted);
  EXPECT_TRUE(now.at("carol").archived);

  // A lock that is never released fails the update with the lock's text.
  auto held = core::lock_file(lock_path, 1000ms);
  ASSERT_TRUE(held);
  // Shortened so the failing update ends quickly. The value is set back at the end of the test, so
  // that later tests in the process do not run with 200ms.
  set_chat_prefs_lock_timeout(200ms);
  std::thread late([&] {
    auto r = update_chat_prefs(first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("chat prefs lock: ", 0), 0u) << r.error().text;
  });
  late.join();
  set_chat_prefs_lock_timeout(5000ms);
}

}  // namespace
}  // namespace zorva::tag
