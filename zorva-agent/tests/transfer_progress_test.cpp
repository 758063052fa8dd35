#include <zorva/agent/transfer_progress.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace zorva::agent;
using namespace std::chrono;

TEST(TransferProgress, NoticesAreDeduplicatedAndTaken) {
  TransferProgress p;
  p.add_notices({"A", "B", "A"});
  p.add_notices({"B", "C"});
  EXPECT_EQ(p.take_notices(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(p.take_notices().empty());
}

TEST(TransferProgress, ResetKeepsMovedBytesAndNotices) {
  TransferProgress p;
  p.add_notices({"kept"});
  p.set_file_name("f");
  p.set_file_saved_as("f (1)");
  EXPECT_EQ(p.current_file().saved_as, "f (1)");
  p.add_done(1, 100);
  p.read_ns += 5;
  p.finished_transfers += 1;
  p.reset_progress();
  EXPECT_EQ(p.done_bytes.load(), 0u);
  EXPECT_EQ(p.done_chunks.load(), 0u);
  EXPECT_EQ(p.read_ns.load(), 0u);
  EXPECT_EQ(p.file_name(), "");
  EXPECT_EQ(p.current_file().saved_as, "");
  // The next file's name forgets the name the one before arrived as.
  p.set_file_name("g");
  p.set_file_saved_as("g (2)");
  p.set_file_name("h");
  EXPECT_EQ(p.current_file().name, "h");
  EXPECT_EQ(p.current_file().saved_as, "");
  EXPECT_EQ(p.moved_bytes.load(), 100u);
  EXPECT_EQ(p.finished_transfers.load(), 1u);
  EXPECT_EQ(p.take_notices(), std::vector<std::string>{"kept"});
}

TEST(TransferProgress, ReceiverWriteRateIsClamped) {
  TransferProgress p;
  p.set_receiver_write_bps(std::int64_t(1) << 41);
  EXPECT_EQ(p.receiver_write_bps.load(), 1099511627776u);
  p.set_receiver_write_bps(-5);
  EXPECT_EQ(p.receiver_write_bps.load(), 0u);
}

// The bucket starts empty and fills beyond the slack only while a request
// waits: each request waits for its bytes' time at the limit and for those
// before it in line, and idle time earns no more than the slack, so no
// second carries more than the limit and the slack, a first one and one
// after a pause included.
TEST(TransferProgress, BucketFillsOnlyWhileARequestWaits) {
  struct Step {
    const char* what;
    double at_s;  // after the limit was set
    char who;     // requests 'a' and 'b' (each asks again until granted)
    std::uint64_t bytes;
    double wait_s;  // what the bucket answers
  };
  const Step steps[] = {
      {"a fresh limit: the first request waits its own second", 0.0, 'a', 1048576, 1.0},
      {"asked again when due: granted", 1.0, 'a', 1048576, 0.0},
      {"the next one right away: its own second", 1.0, 'a', 1048576, 1.0},
      {"a second request beside it: behind it", 1.5, 'b', 1048576, 1.5},
      {"b asks early: a's bytes are there, but they are a's", 2.0, 'b', 1048576, 1.0},
      {"a asks when due: granted", 2.0, 'a', 1048576, 0.0},
      {"b granted when due", 3.0, 'b', 1048576, 0.0},
      {"after ten idle seconds: nothing was earned", 13.0, 'a', 1048576, 1.0},
      {"a late wake-up keeps what its wait earned", 14.3, 'a', 1048576, 0.0},
      {"larger than a second's worth: all of its time", 14.3, 'b', 4194304, 3.9},
      {"granted when due", 18.2, 'b', 4194304, 0.0},
  };
  BandwidthBucket bucket;
  const auto start = steady_clock::now();
  bucket.set_limit(1048576, start);
  BandwidthTicket tickets[2];
  for (const auto& s : steps) {
    const auto at = start + duration_cast<zorva::rt::Duration>(duration<double>(s.at_s));
    EXPECT_NEAR(duration<double>(bucket.try_take(s.bytes, at, tickets[s.who - 'a'])).count(), s.wait_s, 0.01) << s.what;
    EXPECT_EQ(static_cast<bool>(tickets[s.who - 'a']), s.wait_s > 0) << s.what;
  }
  // A new rate keeps what the bucket holds and what was earned at the old
  // one; 0 is unlimited, and lets a waiting request go.
  BandwidthBucket slow;
  const auto t1 = steady_clock::now();
  slow.set_limit(1000, t1);
  BandwidthTicket w;
  EXPECT_NEAR(duration<double>(slow.try_take(1000, t1, w)).count(), 1.0, 0.01);
  slow.set_limit(1'000'000, t1 + milliseconds(1));
  EXPECT_EQ(slow.try_take(1000, t1 + milliseconds(2), w), zorva::rt::Duration::zero());
  slow.set_limit(0, t1 + milliseconds(2));
  EXPECT_EQ(slow.try_take(1 << 30, t1, w), zorva::rt::Duration::zero());
  EXPECT_FALSE(w);
  // A request that gives up (its link went) leaves only the slack of what
  // its wait gathered, however long it waited.
  BandwidthBucket left;
  const auto t2 = steady_clock::now();
  left.set_limit(1048576, t2);
  BandwidthTicket gone, next;
  (void)left.try_take(4194304, t2, gone);
  left.give_up(gone, t2 + seconds(3));
  EXPECT_FALSE(gone);
  EXPECT_NEAR(duration<double>(left.try_take(1048576, t2 + seconds(10), next)).count(), 0.9, 0.01);
  // The record's own bucket is the same, unlimited until a limit is set.
  TransferProgress p;
  BandwidthTicket pw;
  EXPECT_EQ(p.try_take(1 << 30, steady_clock::now(), pw), zorva::rt::Duration::zero());
  p.set_bandwidth_limit(1048576);
  EXPECT_NEAR(duration<double>(p.try_take(1048576, steady_clock::now(), pw)).count(), 1.0, 0.01);
}

namespace {

// Requests that ask the bucket at their time and again when it says (as
// throttle does), in virtual time: a request of a lane asks for its next
// chunk the moment the last one is granted.
struct Lane {
  std::string who;  // "r1.2": lane 2 of r1 (counted with r1 too)
  double at_s;                        // first ask
  std::vector<std::uint64_t> chunks;  // asked one after the other
  double give_up_s = -1;              // leaves the line then, if still waiting
  std::uint64_t group = 0;            // the transfer record it sends for
  bool pieces = false;                // asks a piece at a time, as a lane writes
};
struct CapChange {
  double at_s;
  std::uint64_t bytes_per_second;
};
struct Grant {
  std::string who;
  double at_s;
  std::uint64_t bytes;
};

// The sender stands still (stopped, or its disk slow): no lane asks from
// `from_s` until `to_s`; what would have come then comes at `to_s`.
struct StandStill {
  double from_s = -1;
  double to_s = -1;
};

std::vector<Grant> run_lanes(std::uint64_t bps, const std::vector<Lane>& lanes, const std::vector<CapChange>& caps,
                             double until_s, StandStill still = {}) {
  BandwidthBucket bucket;
  const auto start = steady_clock::now();
  const auto at = [&](double s) { return start + duration_cast<zorva::rt::Duration>(duration<double>(s)); };
  const auto secs = [&](zorva::rt::TimePoint t) { return duration<double>(t - start).count(); };
  bucket.set_limit(bps, start);
  struct State {
    std::size_t next = 0;
    std::uint64_t left = 0;        // of the chunk asked
    std::uint64_t left_piece = 0;  // the piece that waits
    BandwidthTicket ticket;
    zorva::rt::TimePoint due;
    bool gone = false;
  };
  std::vector<State> st(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) st[i].due = at(lanes[i].at_s);
  std::vector<Grant> grants;
  std::size_t cap_i = 0;
  for (int step = 0; step < 1'000'000; ++step) {
    // The earliest event: a lane's ask, a lane's give-up, or a cap change
    // (ties: cap changes first, then lanes in their order).
    std::optional<std::size_t> lane;
    zorva::rt::TimePoint when = at(until_s);
    bool leaves = false;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (st[i].gone || st[i].next == lanes[i].chunks.size()) continue;
      if (st[i].ticket && lanes[i].give_up_s >= 0 && at(lanes[i].give_up_s) <= st[i].due &&
          at(lanes[i].give_up_s) < when) {
        when = at(lanes[i].give_up_s);
        lane = i;
        leaves = true;
      } else if (st[i].due < when) {
        when = st[i].due;
        lane = i;
        leaves = false;
      }
    }
    if (cap_i < caps.size() && at(caps[cap_i].at_s) <= when) {
      bucket.set_limit(caps[cap_i].bytes_per_second, at(caps[cap_i].at_s));
      // The waiters are woken to ask again at once.
      for (auto& s : st)
        if (s.ticket) s.due = at(caps[cap_i].at_s);
      ++cap_i;
      continue;
    }
    if (!lane) break;
    if (still.from_s >= 0 && when > at(still.from_s) && when < at(still.to_s)) {
      for (auto& o : st)
        if (o.due > at(still.from_s) && o.due < at(still.to_s)) o.due = at(still.to_s);
      continue;
    }
    auto& s = st[*lane];
    if (leaves) {
      bucket.give_up(s.ticket, when);
      s.gone = true;
      // Those behind it are woken to ask again.
      for (auto& o : st)
        if (o.ticket) o.due = when;
      continue;
    }
    const Lane& l = lanes[*lane];
    if (s.left == 0) s.left = l.chunks[s.next];
    const std::uint64_t n = l.pieces && !s.ticket ? bucket.piece(s.left) : l.pieces ? s.left_piece : s.left;
    if (!s.ticket) s.left_piece = n;
    const auto wait = bucket.try_take(n, when, s.ticket, l.group);
    if (wait == zorva::rt::Duration::zero()) {
      grants.push_back(Grant{l.who, secs(when), n});
      s.left -= n;
      if (s.left == 0) ++s.next;
      s.due = when;
    } else {
      s.due = when + wait;
    }
  }
  return grants;
}

// `count` requests of `bytes`, one every `every_s` from `from_s`, each on
// its own (as from lanes that each send one small file).
std::vector<Lane> every(const std::string& who, double from_s, double every_s, int count, std::uint64_t bytes) {
  std::vector<Lane> out;
  for (int i = 0; i < count; ++i) out.push_back(Lane{who, from_s + i * every_s, {bytes}});
  return out;
}

std::vector<Lane> operator+(std::vector<Lane> a, const std::vector<Lane>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether a grant to `granted` counts for `who`: the lane itself, or its
// sender ("r1" for "r1.2"); every grant counts for "".
bool of(const std::string& granted, const std::string& who) {
  return who.empty() || granted == who || (granted.size() > who.size() && granted.compare(0, who.size(), who) == 0 &&
                            granted[who.size()] == '.');
}

std::uint64_t granted_to(const std::vector<Grant>& grants, const std::string& who, double from_s = -1,
                         double to_s = 1e9) {
  std::uint64_t sum = 0;
  for (const auto& g : grants)
    if (of(g.who, who) && g.at_s >= from_s && g.at_s < to_s) sum += g.bytes;
  return sum;
}

double last_grant(const std::vector<Grant>& grants, const std::string& who) {
  double t = -1;
  for (const auto& g : grants)
    if (of(g.who, who)) t = g.at_s;
  return t;
}

double first_grant(const std::vector<Grant>& grants, const std::string& who) {
  for (const auto& g : grants)
    if (of(g.who, who)) return g.at_s;
  return -1;
}

// The longest time without a grant to `who` from `from_s` (its first ask)
// until `to_s`.
double longest_wait(const std::vector<Grant>& grants, const std::string& who, double from_s, double to_s) {
  double last = from_s, most = 0;
  for (const auto& g : grants)
    if (of(g.who, who) && g.at_s >= from_s && g.at_s <= to_s) {
      most = std::max(most, g.at_s - last);
      last = g.at_s;
    }
  return std::max(most, to_s - last);
}

}  // namespace

// Whatever sizes ask while a request waits, the time it waited is its own:
// every request is served, in the order it came, once the limit's time for
// it and for those before it has passed, and no window carries more than
// the limit's bytes and the slack.
TEST(TransferProgress, BucketServesEveryRequestInTurn) {
  constexpr std::uint64_t kChunk = 4194304;
  constexpr std::uint64_t kSmall = 1024;
  constexpr double kRate = 1'000'000;  // 8 Mbit/s
  const std::vector<std::uint64_t> smalls(1000, kSmall);
  struct Expect {
    std::string who;
    std::uint64_t bytes;  // granted in all
    double last_s;        // when its last grant came (-1: not checked)
    double by_s = -1;     // its last grant came by then (-1: not checked)
  };
  struct Case {
    const char* what;
    std::vector<Lane> lanes;
    std::vector<CapChange> caps;
    double until_s;
    std::vector<Expect> expect;
    StandStill still = {};
  };
  const double one = kChunk / kRate;  // a chunk's time at the limit
  const Case cases[] = {
      {"a chunk waits while 1 KiB requests come every 10 ms",
       std::vector<Lane>{{"chunk", 0.0, {kChunk}}} + every("small", 0.005, 0.01, 1000, kSmall),
       {},
       30,
       // The small ones (the last at 9.995 s) ask for less than the limit
       // in all, so after the chunk they catch up, and then each finds the
       // bytes of the 10 ms before it there.
       {{"chunk", kChunk, one}, {"small", 1000 * kSmall, 9.995}}},
      {"lanes that ask for 1 KiB again and again, a chunk among them",
       {{"s1", 0.0, smalls},
        {"s2", 0.001, smalls},
        {"s3", 0.002, smalls},
        {"s4", 0.003, smalls},
        {"chunk", 0.0035, {kChunk}}},
       {},
       60,
       // At most one request of each lane is before it.
       {{"chunk", kChunk, -1, 0.0035 + (kChunk + 4 * kSmall) / kRate + 0.001},
        {"s1", 1000 * kSmall, -1, 4.0 * 1000 * kSmall / kRate + one + 0.01}}},
      {"four chunks at once: one after the other",
       {{"a", 0.0, {kChunk}}, {"b", 0.0, {kChunk}}, {"c", 0.0, {kChunk}}, {"d", 0.0, {kChunk}}},
       {},
       60,
       {{"a", kChunk, one}, {"b", kChunk, 2 * one}, {"c", kChunk, 3 * one}, {"d", kChunk, 4 * one}}},
      {"three lanes that ask again at once: each gets its share",
       {{"a", 0.0, {kChunk, kChunk, kChunk}}, {"b", 0.0, {kChunk, kChunk, kChunk}}, {"c", 0.0, {kChunk, kChunk, kChunk}}},
       {},
       60,
       {{"a", 3 * kChunk, 7 * one}, {"b", 3 * kChunk, 8 * one}, {"c", 3 * kChunk, 9 * one}}},
      {"the first gives up: its wait counts for the one behind it",
       {{"a", 0.0, {kChunk}, 2.0}, {"b", 0.0, {kChunk}}, {"c", 0.0, {kSmall}}},
       {},
       60,
       {{"a", 0, -1}, {"b", kChunk, one}, {"c", kSmall, one + kSmall / kRate}}},
      {"the one behind gives up: the others keep their turns",
       {{"a", 0.0, {kChunk}}, {"b", 0.0, {kChunk}, 3.0}, {"c", 0.0, {kChunk}}},
       {},
       60,
       {{"a", kChunk, one}, {"b", 0, -1}, {"c", kChunk, 2 * one}}},
      {"the last one gives up: the next after a pause earns nothing of it",
       {{"a", 0.0, {kChunk}, 3.0}, {"b", 10.0, {kChunk}}},
       {},
       60,
       {{"a", 0, -1}, {"b", kChunk, 10.0 + one - 0.1}}},
      {"a cap raised while they wait: the rest at the new rate",
       {{"a", 0.0, {kChunk}}, {"b", 0.0, {kChunk}}},
       {{2.0, 2'000'000}},
       60,
       {{"a", kChunk, 2.0 + (kChunk - 2 * kRate) / 2e6}, {"b", kChunk, 2.0 + (2 * kChunk - 2 * kRate) / 2e6}}},
      {"a cap lowered while they wait: the rest at the new rate",
       {{"a", 0.0, {kChunk}}, {"b", 0.0, {kChunk}}},
       {{2.0, 500'000}},
       60,
       {{"a", kChunk, 2.0 + (kChunk - 2 * kRate) / 5e5}, {"b", kChunk, 2.0 + (2 * kChunk - 2 * kRate) / 5e5}}},
      {"the sender stands still while four chunks wait: then one at once, the others at the limit",
       {{"a", 0.0, {kChunk}}, {"b", 0.0, {kChunk}}, {"c", 0.0, {kChunk}}, {"d", 0.0, {kChunk}}},
       {},
       60,
       {{"a", kChunk, 20.0}, {"b", kChunk, 20.0 + one - 0.1}, {"c", kChunk, 20.0 + 2 * one - 0.1},
        {"d", kChunk, 20.0 + 3 * one - 0.1}},
       {0.5, 20.0}},
      {"the cap taken off while they wait: all go at once",
       {{"a", 0.0, {kChunk}}, {"b", 0.0, {kChunk}}, {"c", 0.5, {kSmall}}},
       {{1.0, 0}},
       60,
       {{"a", kChunk, 1.0}, {"b", kChunk, 1.0}, {"c", kSmall, 1.0}}},
  };
  for (const auto& c : cases) {
    const auto grants = run_lanes(static_cast<std::uint64_t>(kRate), c.lanes, c.caps, c.until_s, c.still);
    for (const auto& e : c.expect) {
      EXPECT_EQ(granted_to(grants, e.who), e.bytes) << c.what << ": " << e.who;
      if (e.last_s >= 0) EXPECT_NEAR(last_grant(grants, e.who), e.last_s, 0.002) << c.what << ": " << e.who;
      if (e.by_s >= 0) EXPECT_LE(last_grant(grants, e.who), e.by_s) << c.what << ": " << e.who;
      if (e.bytes == 0) EXPECT_LT(last_grant(grants, e.who), 0) << c.what << ": " << e.who;
    }
    // Every lane that did not give up got all it asked for (lanes of one
    // name counted together).
    std::map<std::string, std::uint64_t> asked;
    for (const auto& l : c.lanes)
      for (auto n : l.chunks) asked[l.who] += l.give_up_s < 0 ? n : 0;
    for (const auto& [who, bytes] : asked)
      if (bytes > 0) EXPECT_EQ(granted_to(grants, who), bytes) << c.what << ": " << who;
    // Before any cap change, no window from the start carries more than the
    // limit's bytes and the slack (the chunk at its grant included).
    if (c.caps.empty()) {
      std::uint64_t sum = 0;
      for (const auto& g : grants) {
        sum += g.bytes;
        EXPECT_LE(static_cast<double>(sum), g.at_s * kRate + 0.1 * kRate + 1) << c.what << " at " << g.at_s;
      }
    }
  }
}

namespace {

// `count` lanes of one sender (`group`) that ask from `at_s` for `chunks`
// chunks each, a piece at a time.
std::vector<Lane> lanes_of(const std::string& who, std::uint64_t group, int count, double at_s, std::uint64_t chunk,
                           int chunks) {
  std::vector<Lane> out;
  for (int i = 0; i < count; ++i)
    out.push_back(Lane{who + "." + std::to_string(i), at_s, std::vector<std::uint64_t>(chunks, chunk), -1, group,
                       true});
  return out;
}

}  // namespace

// Senders that share a limit (the receivers of a host, each of them one
// group however many lanes it has) and the lanes of one sender all move at
// once: each group gets its share of the limit whatever its number of
// lanes, none waits longer than a fraction of a chunk's time while the
// others move, one that comes back is served at once beside the others, and
// the whole stays at the limit.
TEST(TransferProgress, BucketSharesItsRateBetweenSendersAndLanes) {
  constexpr std::uint64_t kChunk = 4194304;
  constexpr double kHost = 5'000'000;  // 40 Mbit/s
  constexpr double kSend = 1'000'000;  // 8 Mbit/s
  const double host_chunk = kChunk / kHost;
  // What a sender (or one lane: "r1.0") gets from `from_s` until `to_s`
  // (-1: its last grant).
  struct Share {
    std::string who;
    double from_s, to_s;
    double part = -1;          // of the limit's bytes in that time, within 3 % of them (-1: not checked)
    double longest_s = -1;     // the longest time without a grant in it (-1: not checked)
    double first_by_s = -1;    // its first grant came by then (-1: not checked)
    double ends_s = -1;        // its last grant, within 2 % (-1: not checked)
    double by_s = -1;          // its last grant came by then (-1: not checked)
  };
  struct Case {
    const char* what;
    double bps;
    std::vector<Lane> lanes;
    double until_s;
    double busy_s;  // someone asks all the time until then: the whole moves at the limit
    std::vector<Share> shares;
  };
  // The folder for two streams: a 20 MB file on two lanes, a 3 MB
  // one and 1,530 small files of 1-9 KB on the lanes beside them.
  std::vector<std::uint64_t> notes;
  double folder = 23'000'000;
  for (int i = 1; i <= 1530; ++i) {
    notes.push_back(1000 + (static_cast<std::uint64_t>(i) * 277) % 8000);
    folder += static_cast<double>(notes.back());
  }
  const double folder_s = folder / kSend;
  const double mixed_s = (10.0 * kChunk + 500 * 3000) / kSend;
  const Case cases[] = {
      {"three receivers of a host, of 8, 8 and 2 lanes",
       kHost,
       lanes_of("r1", 1, 8, 0.0, kChunk, 50) + lanes_of("r2", 2, 8, 0.0, kChunk, 50) +
           lanes_of("r3", 3, 2, 0.0, kChunk, 50),
       30,
       30,
       {{"r1", 0, 30, 1.0 / 3, 0.1},
        {"r2", 0, 30, 1.0 / 3, 0.1},
        {"r3", 0, 30, 1.0 / 3, 0.1},
        {"r1.0", 0, 30, -1, host_chunk},
        {"r1.7", 0, 30, -1, host_chunk},
        {"r3.0", 0, 30, 1.0 / 6, host_chunk},
        {"r3.1", 0, 30, 1.0 / 6, host_chunk}}},
      {"three receivers of two lanes each",
       kHost,
       lanes_of("r1", 1, 2, 0.0, kChunk, 50) + lanes_of("r2", 2, 2, 0.0, kChunk, 50) +
           lanes_of("r3", 3, 2, 0.0, kChunk, 50),
       30,
       30,
       {{"r1", 0, 30, 1.0 / 3, 0.1}, {"r2", 0, 30, 1.0 / 3, 0.1}, {"r3", 0, 30, 1.0 / 3, 0.1}}},
      {"two receivers of 8 lanes; a third comes back at 10 s with one",
       kHost,
       lanes_of("r1", 1, 8, 0.0, kChunk, 50) + lanes_of("r2", 2, 8, 0.0, kChunk, 50) +
           lanes_of("r3", 3, 1, 10.0, kChunk, 50),
       30,
       30,
       {{"r1", 0, 10, 0.5, 0.1},
        {"r2", 0, 10, 0.5, 0.1},
        {"r1", 10, 30, 1.0 / 3, 0.1},
        {"r2", 10, 30, 1.0 / 3, 0.1},
        {"r3", 10, 30, 1.0 / 3, 0.1, 10.05}}},
      {"the two lanes of one send and a lane of small records beside them",
       kSend,
       lanes_of("big", 1, 2, 0.0, kChunk, 5) +
           std::vector<Lane>{{"small", 0.0, std::vector<std::uint64_t>(500, 3000), -1, 1, true}},
       120,
       mixed_s,
       {{"big", 0, -1, -1, 0.1, -1, mixed_s},
        {"big.0", 0, -1, -1, 0.1, -1, mixed_s},
        {"big.1", 0, -1, -1, 0.1, -1, mixed_s},
        {"small", 0, -1, -1, 0.1, -1, -1, mixed_s * 0.6}}},
      {"two streams of a folder: a 20 MB file on both, a 3 MB one and 1,530 small files",
       kSend,
       std::vector<Lane>{{"large.0", 0.0, {kChunk, kChunk, 20'000'000 - 4 * kChunk}, -1, 1, true},
                         {"large.1", 0.0, {kChunk, kChunk}, -1, 1, true},
                         {"medium", 0.0, {3'000'000}, -1, 1, true},
                         {"notes", 0.0, notes, -1, 1, true}},
       120,
       folder_s,
       {{"", 0, -1, -1, 0.1, -1, folder_s},
        {"large", 0, -1, -1, 0.1, -1, -1, folder_s},
        {"large.0", 0, -1, -1, 0.1},
        {"large.1", 0, -1, -1, 0.1},
        {"medium", 0, -1, -1, 0.1},
        {"notes", 0, -1, -1, 0.1}}},
      {"a sender of whole chunks beside one of four lanes asking in pieces",
       kHost,
       lanes_of("pieces", 1, 4, 0.0, kChunk, 50) +
           std::vector<Lane>{{"whole", 0.0, std::vector<std::uint64_t>(50, kChunk), -1, 2}},
       30,
       30,
       // (The pieces wait at most for a whole chunk and a piece of their own.)
       {{"whole", 0, 30, 0.5, 2 * host_chunk + 0.01}, {"pieces", 0, 30, 0.5, host_chunk + 0.03}}},
  };
  for (const auto& c : cases) {
    const auto grants = run_lanes(static_cast<std::uint64_t>(c.bps), c.lanes, {}, c.until_s);
    // Everything asked for was granted, at the limit as long as anyone asked.
    std::uint64_t asked = 0;
    for (const auto& l : c.lanes)
      for (auto n : l.chunks) asked += n;
    double busy = 0;
    for (const auto& g : grants)
      if (g.at_s <= c.busy_s) busy += static_cast<double>(g.bytes);
    EXPECT_NEAR(busy, c.bps * c.busy_s, 0.02 * c.bps * c.busy_s) << c.what;
    if (c.busy_s < c.until_s) {
      std::uint64_t sum = 0;
      for (const auto& g : grants) sum += g.bytes;
      EXPECT_EQ(sum, asked) << c.what;
    }
    for (const auto& s : c.shares) {
      const double to = s.to_s >= 0 ? s.to_s : last_grant(grants, s.who);
      const std::string at = std::string(c.what) + ": " + s.who + " from " + std::to_string(s.from_s) + " s";
      if (s.part >= 0)
        EXPECT_NEAR(static_cast<double>(granted_to(grants, s.who, s.from_s, to)), s.part * c.bps * (to - s.from_s),
                    0.03 * c.bps * (to - s.from_s))
            << at;
      if (s.longest_s >= 0) EXPECT_LT(longest_wait(grants, s.who, s.from_s, to), s.longest_s) << at;
      if (s.first_by_s >= 0) EXPECT_LT(first_grant(grants, s.who), s.first_by_s) << at;
      if (s.ends_s >= 0) EXPECT_NEAR(last_grant(grants, s.who), s.ends_s, 0.02 * s.ends_s) << at;
      if (s.by_s >= 0) EXPECT_LE(last_grant(grants, s.who), s.by_s) << at;
    }
  }
}

// A throttle waiting for its turn asks again at once when its wait may end
// sooner than it was told: a raised limit, the limit taken off, or a
// request before it gone. Each case would otherwise wait some 1,000 s.
TEST(TransferProgress, AWaitingThrottleHearsWhatShortensItsWait) {
  enum class Then { Raise, Unlimit, FirstGoes };
  for (const Then then : {Then::Raise, Then::Unlimit, Then::FirstGoes}) {
    zorva::rt::Runtime rt(1);
    auto bucket = std::make_shared<BandwidthBucket>();
    bucket->set_limit(1000);
    const auto started = steady_clock::now();
    const bool joined = rt.block_on([](std::shared_ptr<BandwidthBucket> b, Then then) -> zorva::rt::Awaitable<bool> {
      // `first` asks for 1 MB first; `second`, behind it, for 1 KB.
      auto first = co_await zorva::rt::spawn_here(b->throttle(1'000'000));
      co_await zorva::rt::sleep_for(milliseconds(50));
      auto second = co_await zorva::rt::spawn_here(b->throttle(1000));
      co_await zorva::rt::sleep_for(milliseconds(50));
      switch (then) {
        case Then::Raise: b->set_limit(100'000'000); break;
        case Then::Unlimit: b->set_limit(0); break;
        case Then::FirstGoes:
          first.cancel();
          (void)co_await first.join_until(zorva::rt::SteadyClock::now() + seconds(5));
          break;
      }
      co_return co_await second.join_until(zorva::rt::SteadyClock::now() + seconds(20));
    }(bucket, then));
    EXPECT_TRUE(joined) << static_cast<int>(then);
    EXPECT_LT(steady_clock::now() - started, seconds(30)) << static_cast<int>(then);
  }
}
