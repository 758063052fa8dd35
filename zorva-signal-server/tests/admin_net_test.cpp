// The administration of the session history against a started zorva_signal
// with PostgreSQL, sign-in through the pinned identity provider, a local
// cloud store and archive files written by the server's own maintenance
// pass: the history query and wipe, the erasure of an account from every
// place it is kept, and the user and usage aggregates with their failures.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "store/store.hpp"
#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The three values differ, so a route that took the wrong one would show up. They are handed to
// the server in its environment and sent back as bearer tokens by AdminServer::call.
constexpr const char* kAdmin = "za-admin-token";
constexpr const char* kUsage = "za-usage-token";
constexpr const char* kForget = "za-forget-token";

// Strips newlines and blanks from the end only, so that query output compares equal to plain text
// such as "1,4". Text made up of nothing else becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A server with the three tokens, an archive folder and a local cloud
// store in `dir`.
struct AdminServer {
  // Members are initialised in the order of their declaration, and archive and cloud are declared
  // ahead of server because its environment is built from them; moving server up would read
  // unbuilt paths. The caller's TempDir is not kept here, so it must outlive this object. The
  // tests declare it first for that reason.
  explicit AdminServer(const TempDir& dir, std::vector<OidcProvider::Client> accounts = {})
      : archive(dir / "za_archive"),
        cloud(dir / "za_cloud"),
        server(std::move(accounts), true, true,
               {{"ZORVA_ADMIN_TOKEN", kAdmin},
                {"ZORVA_USAGE_TOKEN", kUsage},
                {"ZORVA_FORGET_TOKEN", kForget},
                {"ZORVA_LOG_ARCHIVE_DIR", archive.string()},
                {"ZORVA_LOG_ARCHIVE_DAYS", "7"},
                {"ZORVA_CLOUD_DIR", cloud.string()}}) {}

  HttpReply call(const std::string& method, const std::string& target, const std::string& token = kAdmin,
                 const std::string& body = {}) {
    return http(server.port(), method, target, {{"authorization", std::string("Bearer ") + token}}, body);
  }
  // A status other than 200 is recorded as a failure but does not stop the test, and the body is
  // parsed regardless.
  json get_json(const std::string& target, const std::string& token = kAdmin) {
    auto r = call("GET", target, token);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.json();
  }
  std::string sql(const std::string& q) { return trimmed(server.sql(q)); }
  // The sessions table as the server makes it, with `rows` inserted: each a
  // VALUES tuple of (id, user_sub, username, plan, ip, city, country,
  // transport, bytes, connected_at, disconnected_at, app_version, platform,
  // rejected, rungs). Rows the server writes later get ids above 1000.
  void seed(const std::vector<std::string>& rows) {
    // The batch creates the schema itself, so the rows can go in before the server has used the
    // table. Tuples are pasted in as SQL text, so a quote inside a value must already be escaped.
    // setval at the end makes the next generated id 1001, which is how a test tells a row written
    // by the server from a seeded one.
    std::string q = zorva::server::kSchemaBatch;
    for (const auto& r : rows)
      q += "INSERT INTO sessions (id, user_sub, username, plan, ip, city, country, transport, bytes, connected_at, "
           "disconnected_at, app_version, platform, rejected, rungs) VALUES " + r + ";";
    sql(q + "SELECT setval('sessions_id_seq', 1000);");
  }
  // The first store operation starts the maintenance pass, which moves the
  // rows older than seven days into the archive files.
  void archive_old_rows(std::uint64_t expected) {
    // With limit=0 the query returns no rows but still counts as a store operation. Waiting for
    // the log line is what allows the archive to be read afterwards, and its count must match
    // exactly. A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(call("GET", "/admin/history?limit=0").status, 200);
    auto line = server.process().wait_for_line("zorva-signal: db: archived ", 30s);
    ASSERT_TRUE(line) << server.process().output();
    EXPECT_EQ(*line, "zorva-signal: db: archived " + std::to_string(expected) + " session row(s) to " +
                         archive.string());
  }
  // Every archived line of every archive file, as zcat shows them.
  std::string archived() { return run_command("zcat " + archive.string() + "/sessions-*.jsonl.gz").out; }
  // Collects the ids over the text of all files joined together. As a set it hides order and
  // repeats, so it shows which rows are archived but not how often.
  std::set<std::int64_t> archived_ids() {
    std::set<std::int64_t> ids;
    std::string all = archived();
    for (std::size_t i = 0; i < all.size();) {
      std::size_t j = all.find('\n', i);
      // With exceptions turned off a line that does not parse gives a discarded value, for which
      // is_object() is false, so the line is skipped and the test does not abort.
      auto row = json::parse(all.substr(i, j - i), nullptr, false);
      if (row.is_object()) ids.insert(row["id"].get<std::int64_t>());
      // Without a final newline find returns npos, and adding 1 to that would wrap to 0 and start
      // over, hence the jump to the end.
      i = j == std::string::npos ? all.size() : j + 1;
    }
    return ids;
  }

  fs::path archive, cloud;
  TagServer server;
};

// Keeps the order of the reply, so comparing with a list of ids checks the sorting as well as the
// filter.
std::vector<std::int64_t> ids_of(const json& reply) {
  std::vector<std::int64_t> out;
  for (const auto& r : reply["rows"]) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

// The list, the groups and the wipes share one set of rows. The wipes come last, and each one that
// deletes leaves the table and archive the next one starts from, so they cannot be reordered
// without new expected counts.
TEST(AdminHistory, TheQueryFiltersAndGroupsAndTheWipeTakesExactlyItsWindow) {
  TempDir dir;
  AdminServer a(dir);
  // The clock is read once, so at(1000) is the same second in the seeded rows, in the query
  // windows and in the expected text.
  const std::int64_t now = std::time(nullptr);
  auto at = [&](std::int64_t back) { return std::to_string(now - back); };
  // Several rows carry an awkward value: row 2 has rungs that are not JSON, row 3 a negative byte
  // count, row 4 no account or country, and rows 5 and 6 together exceed a signed 64-bit sum. Rows
  // 1 to 6 are under two hours old and stay in the table.
  a.seed({
      "(1, 'alice', 'Alice', 'basic', '198.51.100.1', 'Berlin', 'DE', 'quic-direct', 100, " + at(1000) + ", " +
          at(900) + ", '1.0', 'linux', NULL, '[{\"ms\":5,\"rung\":\"lan\"}]')",
      "(2, 'alice', 'Alice', 'basic', NULL, NULL, 'PL', 'ws-relay', 200, " + at(2000) + ", NULL, NULL, NULL, NULL, "
          "'not json')",
      "(3, 'bob', NULL, 'free', NULL, NULL, 'DE', 'quic-direct', -7, " + at(3000) + ", " + at(2990) +
          ", NULL, NULL, 'blocked', NULL)",
      "(4, NULL, NULL, 'free', NULL, NULL, NULL, NULL, 50, " + at(4000) + ", NULL, NULL, NULL, NULL, NULL)",
      "(5, 'carol', NULL, 'max', NULL, NULL, 'US', 'tcp-relay', 9223372036854775807, " + at(5000) +
          ", NULL, NULL, 'windows', NULL, NULL)",
      "(6, 'carol', NULL, 'max', NULL, NULL, 'US', 'tcp-relay', 10, " + at(6000) + ", NULL, NULL, NULL, NULL, NULL)",
      // Old enough for the archive: two in November 2023, one in March 2024.
      "(7, 'alice', 'Alice', 'basic', NULL, NULL, 'DE', 'quic-direct', 1, 1700000000, NULL, NULL, NULL, NULL, NULL)",
      "(8, 'bob', NULL, 'free', NULL, NULL, 'DE', 'quic-direct', 1, 1700000100, NULL, NULL, NULL, NULL, NULL)",
      "(9, 'alice', 'Alice', 'basic', NULL, NULL, 'DE', 'quic-direct', 1, 1710000000, NULL, NULL, NULL, NULL, NULL)",
  });
  a.archive_old_rows(3);
  ASSERT_EQ(a.archived_ids(), (std::set<std::int64_t>{7, 8, 9}));

  // The list: newest first, each filter on its own column.
  struct ListCase {
    // The window takes from and leaves out to: row 2 lies exactly at now-2000, yet a window from
    // there to there is empty. With from at now-2500, rows 1 and 2 match, being 1000 and 2000
    // seconds old. An empty user is a real filter that matches nobody, while a transport of bare
    // commas is no filter. The archived rows 7 to 9 never show up.
    std::string query;
    std::vector<std::int64_t> ids;
  } lists[] = {
      {"", {1, 2, 3, 4, 5, 6}},
      {"?user=alice", {1, 2}},
      {"?user=", {}},
      {"?country=DE", {1, 3}},
      {"?from=" + at(2500), {1, 2}},
      {"?from=0&to=" + at(2500), {3, 4, 5, 6}},
      {"?from=-5&to=" + at(4500), {5, 6}},
      {"?from=" + at(2000) + "&to=" + at(2000), {}},
      {"?limit=2", {1, 2}},
      {"?limit=0", {}},
      {"?limit=9000&user=carol", {5, 6}},
      {"?transport=quic-direct,%20ws-relay", {1, 2, 3}},
      {"?transport=,,&country=US", {5, 6}},
      {"?user=alice&country=PL&transport=ws-relay&from=1", {2}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.query);
    auto r = a.get_json("/admin/history" + c.query);
    EXPECT_EQ(r["enabled"], true);
    EXPECT_EQ(ids_of(r), c.ids);
  }
  // The exact text fixes which keys vanish and which turn null. Row 2 has no app_version, platform
  // or rungs key, its unreadable rungs being left out, while city, ip and disconnected_at stay as
  // null. Neither row was rejected, so that key is missing too.
  auto full = a.call("GET", "/admin/history?user=alice").body;
  EXPECT_EQ(full, R"({"enabled":true,"rows":[{"app_version":"1.0","bytes":100,"city":"Berlin","connected_at":)" + at(1000) +
                      R"(,"country":"DE","disconnected_at":)" + at(900) +
                      R"(,"id":1,"ip":"198.51.100.1","plan":"basic","platform":"linux","role":null,)"
                      R"("rungs":[{"ms":5,"rung":"lan"}],"transport":"quic-direct","user_sub":"alice","username":"Alice"},)"
                      R"({"bytes":200,"city":null,"connected_at":)" + at(2000) +
                      R"(,"country":"PL","disconnected_at":null,"id":2,"ip":null,"plan":"basic","role":null,)"
                      R"("transport":"ws-relay","user_sub":"alice","username":"Alice"}],"transport":null})");
  auto bob = a.get_json("/admin/history?user=bob")["rows"][0];
  // The stored count is -7; the list shows it as 0.
  EXPECT_EQ(bob["bytes"], 0);
  EXPECT_EQ(bob["rejected"], "blocked");
  // The reply repeats the filter as it was understood, with the second quic-direct dropped.
  EXPECT_EQ(a.get_json("/admin/history?transport=quic-direct,ws-relay,quic-direct")["transport"],
            json::parse(R"(["quic-direct","ws-relay"])"));

  // Groups: totals over every row the transport filter lets through; the
  // list filters do not apply.
  const std::string max = "9223372036854775807";
  // Groups come largest byte total first. Carol's 9223372036854775807 plus 10 does not fit and
  // stays at the maximum. The negative row counts with its sign here: DE is 100 - 7 = 93 and free
  // is 50 - 7 = 43. limit still caps the number of groups, and a name that cannot be grouped by
  // gives an empty list, not an error; the DROP text is never run, as the later queries on the
  // table show.
  struct GroupCase {
    std::string query;
    std::string rows;
  } groups[] = {
      {"?group_by=plan&user=alice&from=" + at(10),
       R"([{"bytes":)" + max + R"(,"key":"max","sessions":2},{"bytes":300,"key":"basic","sessions":2},)"
       R"({"bytes":43,"key":"free","sessions":2}])"},
      {"?group_by=country",
       R"([{"bytes":)" + max + R"(,"key":"US","sessions":2},{"bytes":200,"key":"PL","sessions":1},)"
       R"({"bytes":93,"key":"DE","sessions":2},{"bytes":50,"key":null,"sessions":1}])"},
      {"?group_by=transport&transport=quic-direct", R"([{"bytes":93,"key":"quic-direct","sessions":2}])"},
      {"?group_by=user_sub&limit=1", R"([{"bytes":)" + max + R"(,"key":"carol","sessions":2}])"},
      {"?group_by=role", "[]"},
      {"?group_by=", "[]"},
      {"?group_by=plan;DROP%20TABLE%20sessions", "[]"},
  };
  for (const auto& c : groups) {
    SCOPED_TRACE(c.query);
    auto r = a.get_json("/admin/history" + c.query);
    EXPECT_EQ(r["rows"], json::parse(c.rows));
  }
  // An underscore is not allowed in a label. With a store present the filter is checked and
  // refused, in plain text, not JSON.
  auto bad = a.call("GET", "/admin/history?transport=quic_direct");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body, "transport: expected comma-separated labels like quic-direct");

  // The wipe.
  const std::string before = run_command("md5sum " + a.archive.string() + "/sessions-*.jsonl.gz").out;
  // None of these requests may delete anything: an empty window, an account without rows, a
  // missing bound and a blank account.
  struct WipeCase {
    std::string query;
    int status;
    std::string reply;
  } wipes[] = {
      {"?from=" + at(2000) + "&to=" + at(2000), 200, R"({"archive_deleted":0,"deleted":0})"},
      {"?from=1600000000&to=1800000000&user_sub=nobody", 200, R"({"archive_deleted":0,"deleted":0})"},
      {"?from=1700000000", 400,
       "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an unbounded wipe; "
       "whole-log retention is ZORVA_DB_RETAIN_DAYS"},
      {"?from=1&to=2&user_sub=%20", 400, "admin: user_sub must not be empty when given"},
  };
  for (const auto& c : wipes) {
    SCOPED_TRACE(c.query);
    auto r = a.call("DELETE", "/admin/history" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Equal checksums show that a wipe without a match leaves the archive files byte for byte as
  // they were, even when its window covers all the archived rows.
  EXPECT_EQ(run_command("md5sum " + a.archive.string() + "/sessions-*.jsonl.gz").out, before);
  EXPECT_EQ(a.call("DELETE", "/admin/history?from=1&to=2", kUsage).status, 401);

  // One account's November: the archived row 7 only; bob's row 8 of the
  // same window stays.
  EXPECT_EQ(a.call("DELETE", "/admin/history?from=1698796800&to=1701388800&user_sub=alice").body,
            R"({"archive_deleted":1,"deleted":1})");
  // In the reply, deleted is the total over table and archive, and archive_deleted is the
  // archive's share of it; here both are 1 because the table had no match.
  EXPECT_EQ(a.archived_ids(), (std::set<std::int64_t>{8, 9}));
  // [now-3000, now-1000): rows 2 and 3; row 1 sits exactly on the end.
  EXPECT_EQ(a.call("DELETE", "/admin/history?from=" + at(3000) + "&to=" + at(1000)).body,
            R"({"archive_deleted":0,"deleted":2})");
  // A trimmed account over everything before now: carol's two rows.
  EXPECT_EQ(a.call("DELETE", "/admin/history?from=0&to=" + at(0) + "&user_sub=%20carol%09").body,
            R"({"archive_deleted":0,"deleted":2})");
  // Rows 2 and 3 went with the window, 5 and 6 with carol. Row 4 has no account, so a wipe by
  // account does not touch it.
  EXPECT_EQ(a.sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions"), "1,4");
  // Everything of March 2024 and of the first hour of the table's rows.
  EXPECT_EQ(a.call("DELETE", "/admin/history?from=1709251200&to=" + at(3500)).body,
            R"({"archive_deleted":1,"deleted":2})");
  // Row 9 went from the archive and row 4, 4000 seconds old, from the table, together 2. Row 8
  // lies before the start of the window and row 1 after its end.
  EXPECT_EQ(a.archived_ids(), (std::set<std::int64_t>{8}));
  EXPECT_EQ(a.sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions"), "1");
}

// The test fills each place with data of the victim and of a second account, erases the victim
// softly, checks each place, repeats the request, and then erases the other account with hard set.
// The second account is what shows that an erasure does not reach too far.
TEST(AdminForget, AnAccountLeavesNoTraceInTheTableTheArchivesTheTagAndCloudDataOrTheStore) {
  TempDir dir;
  AdminServer a(dir, {user("victim", "Victim Person"), user("other", "Other Person"), user("victim2")});
  TagServer& s = a.server;

  // Tag rows of both kinds, and a live subscribed connection of the victim.
  ASSERT_EQ(s.post("victim", "/tag/claim", {{"tag", "victim"}, {"pubkey", key('V')}}).status, 200);
  ASSERT_EQ(s.post("other", "/tag/claim", {{"tag", "other"}, {"pubkey", key('O')}}).status, 200);
  // This connection stays open to the end of the test. It is counted as a live session and later
  // shows whether tag events still reach it.
  auto sock = subscribed(s, "victim", "other", "victim");
  ASSERT_EQ(s.post("victim", "/tag/contacts/request", {{"tag", "other"}}).status, 200);
  ASSERT_EQ(s.post("other", "/tag/contacts/accept", {{"tag", "victim"}}).status, 200);
  // The acceptance is the last event the victim's connection is due.
  auto accepted = sock->next_event();
  // Taking this event off the socket now means that one read after the erasure must be new.
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["kind"], "contactAccepted");
  ASSERT_EQ(s.post("victim", "/tag/offers", {{"to", "other"}, {"files", json::parse(R"([{"n":"a.txt","s":5}])")}})
                .status,
            200);
  ASSERT_EQ(s.post("victim", "/tag/messages", {{"to", "other"}, {"body", "hello"}}).status, 200);
  ASSERT_EQ(s.get("victim", "/tag/profile-key").status, 200);
  ASSERT_EQ(s.get("other", "/tag/profile-key").status, 200);
  // Contacts, offers and messages count with the victim on either side, so rows the other account
  // holds about the victim must go too. One claim, one offer, one message and one profile key
  // leave two contact rows to make up the six.
  const std::string victim_tag_rows =
      "SELECT (SELECT count(*) FROM tag_users WHERE user_sub = 'victim') + (SELECT count(*) FROM tag_contacts WHERE "
      "owner_sub = 'victim' OR peer_sub = 'victim') + (SELECT count(*) FROM tag_offers WHERE sender_sub = 'victim' "
      "OR recipient_sub = 'victim') + (SELECT count(*) FROM tag_messages WHERE sender_sub = 'victim' OR "
      "recipient_sub = 'victim') + (SELECT count(*) FROM profile_keys WHERE user_sub = 'victim')";
  ASSERT_EQ(a.sql(victim_tag_rows), "6");

  // Cloud rows in each of the eight tables, and objects: the victim's two,
  // and those of accounts whose names begin the same.
  std::string cloud = zorva::server::cloud::kCloudSchemaBatch;
  // Both accounts get one row in each table, so eight must go and eight must stay. A
  // cloud_package_files row names no account, just its package, so an erasure can find it only
  // through cloud_packages.
  for (const char* who : {"victim", "other"}) {
    const std::string w = who;
    cloud += "INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('" + w + "', 'basic', 10, 2);"
             "INSERT INTO cloud_traffic (user_sub, ym, ingress) VALUES ('" + w + "', '2024-01', 5);"
             "INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('s-" + w + "', '" + w + "', 'a', 1);"
             "INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, "
             "created_at) VALUES ('p-" + w + "', '" + w + "', 'n', 'd', 1, 1, 1);"
             "INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, declared_files, "
             "declared_bytes, created_at) VALUES ('k-" + w + "', 'p-" + w + "', '" + w + "', 'g', 1, 1, 1, 1);"
             "INSERT INTO cloud_package_files (package_id, path, size) VALUES ('k-" + w + "', 'f', 1);"
             "INSERT INTO cloud_branding (user_sub, updated_at) VALUES ('" + w + "', 1);"
             "INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) VALUES ('x-" + w + "', '" + w + "', 1, 2);";
  }
  a.sql(cloud);
  // users/victim2 begins with the same letters as users/victim, so a deletion by bare name prefix
  // would take its file as well. The nested folder checks that the deletion goes below the top
  // level.
  for (const char* f : {"users/victim/a.txt", "users/victim/deep/b.bin", "users/victim2/c.txt", "users/other/d.txt"}) {
    fs::create_directories((a.cloud / f).parent_path());
    write_file(a.cloud / f, "bytes of " + std::string(f));
  }

  // History in the table and in the archive (both months), with every
  // identifying column filled.
  const std::int64_t now = std::time(nullptr);
  // The username differs from the account id, so a leftover of either one can be searched for on
  // its own.
  auto row = [](int id, const char* who, std::int64_t at) {
    return "(" + std::to_string(id) + ", '" + who + "', '" + who + "-name', 'basic', '203.0.113.9', 'Gdansk', 'PL', "
           "'quic-direct', 5, " + std::to_string(at) + ", NULL, '1.2', 'linux', NULL, '[{\"rung\":\"lan\"}]')";
  };
  // The victim has rows 1 and 2 in the table and rows 4 and 6 in two monthly archive files; the
  // other account has row 3 in the table and row 5 in the archive.
  a.seed({row(1, "victim", now - 100), row(2, "victim", now - 200), row(3, "other", now - 300),
          row(4, "victim", 1700000000), row(5, "other", 1700000100), row(6, "victim", 1710000000)});
  a.archive_old_rows(3);
  // Without this, the later check that the name is missing would also pass on an empty archive.
  ASSERT_NE(a.archived().find("\"victim\""), std::string::npos);

  // The live record of the victim's connection.
  auto live_subs = [&] {
    std::multiset<std::string> subs;
    // The reply is kept in a variable because looping straight over a member of the returned
    // temporary would leave the loop with a dangling reference.
    const json live = a.get_json("/admin/sessions");
    for (const auto& r : live["sessions"]) subs.insert(r.value("user_sub", "<none>"));
    return subs;
  };
  // A second live connection of the victim, joined to a code: its row is
  // written when it ends.
  auto joined = std::make_unique<TagSocket>(s.port(), s.token("victim"),
                                            std::vector<std::string>{R"({"type":"join","code":"K7","role":"sender"})"});
  // The join is handled after the socket opens, so this polls for up to 5 seconds until a role
  // appears. Erasing earlier could miss the state this connection is meant to have.
  for (int i = 0; i < 100 && a.get_json("/admin/sessions").dump().find("\"role\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(live_subs(), (std::multiset<std::string>{"victim", "victim"}));

  // The administration token does not open erasure.
  EXPECT_EQ(a.call("POST", "/admin/forget", kAdmin, R"({"user_sub":"victim"})").body, "admin: unauthorized");

  // The account id is trimmed before use, and a null hard means false, the soft erasure.
  auto soft = a.call("POST", "/admin/forget", kForget, R"({"user_sub":" victim\t","hard":null})");
  ASSERT_EQ(soft.status, 200) << soft.body;
  // erased is the sum of history_rows and archive_rows, 2 + 2. Cloud rows, cloud objects and live
  // connections are counted separately: one row in each of eight tables, two files, two
  // connections.
  EXPECT_EQ(soft.body, R"({"archive_rows":2,"cloud_objects":2,"cloud_rows":8,"erased":4,"hard":false,)"
                       R"("history_rows":2,"live_scrubbed":2})");

  // The table keeps the rows without the identifying columns.
  EXPECT_EQ(a.sql("SELECT count(*) FROM sessions WHERE user_sub = 'victim' OR username = 'victim-name'"), "0");
  // Account, address, city and rungs are cleared, while country, plan and version stay for the
  // statistics. The last three have no coalesce: if one became null, the joined text would be null
  // and string_agg would drop the whole row, which fails the comparison.
  EXPECT_EQ(a.sql("SELECT string_agg(id || ':' || coalesce(user_sub, '-') || ':' || coalesce(ip, '-') || ':' || "
                  "coalesce(city, '-') || ':' || coalesce(rungs, '-') || ':' || country || ':' || plan || ':' || "
                  "app_version, ',' ORDER BY id) FROM sessions"),
            "1:-:-:-:-:PL:basic:1.2,2:-:-:-:-:PL:basic:1.2,3:other:203.0.113.9:Gdansk:[{\"rung\":\"lan\"}]:PL:basic:1.2");
  // So do the archives.
  const std::string archived = a.archived();
  EXPECT_EQ(archived.find("\"victim\""), std::string::npos) << archived;
  EXPECT_EQ(archived.find("victim-name"), std::string::npos) << archived;
  // A soft erasure rewrites the lines but removes none of them; the next check finds two anonymous
  // lines, those of rows 4 and 6.
  EXPECT_EQ(a.archived_ids(), (std::set<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(run_command("zcat " + a.archive.string() + "/sessions-*.jsonl.gz | grep -c '\"user_sub\":null'").out, "2\n");
  // Tag and cloud: the victim's rows are gone, the other account's stay.
  EXPECT_EQ(a.sql(victim_tag_rows), "0");
  EXPECT_EQ(a.sql("SELECT count(*) FROM tag_users WHERE user_sub = 'other'"), "1");
  // Sixteen rows before, eight now, and those are the other account's.
  EXPECT_EQ(a.sql("SELECT (SELECT count(*) FROM cloud_usage) + (SELECT count(*) FROM cloud_traffic) + (SELECT "
                  "count(*) FROM cloud_shares) + (SELECT count(*) FROM cloud_portals) + (SELECT count(*) FROM "
                  "cloud_packages) + (SELECT count(*) FROM cloud_package_files) + (SELECT count(*) FROM "
                  "cloud_branding) + (SELECT count(*) FROM cloud_sends)"),
            "8");
  EXPECT_EQ(a.sql("SELECT count(*) FROM cloud_sends WHERE owner_sub = 'victim'"), "0");
  EXPECT_FALSE(fs::exists(a.cloud / "users/victim/a.txt"));
  EXPECT_FALSE(fs::exists(a.cloud / "users/victim/deep/b.bin"));
  EXPECT_TRUE(fs::exists(a.cloud / "users/victim2/c.txt"));
  EXPECT_TRUE(fs::exists(a.cloud / "users/other/d.txt"));

  // The live connection: scrubbed now, and no longer registered for tag
  // events (a contact request to the victim's new tag does not reach it).
  EXPECT_EQ(live_subs(), (std::multiset<std::string>{"<none>", "<none>"}));
  // The victim claims the tag again, so the contact request below has a real recipient. If the old
  // connection were still registered under the account, the event would arrive there.
  ASSERT_EQ(s.post("victim", "/tag/claim", {{"tag", "victim"}, {"pubkey", key('W')}}).status, 200);
  ASSERT_EQ(s.post("other", "/tag/contacts/request", {{"tag", "victim"}}).status, 200);
  // The check is for silence, so it has to wait its full 1.5 seconds when it succeeds.
  if (auto ev = sock->next_event(1500ms)) ADD_FAILURE() << "an event reached the erased account's connection: " << ev->dump();
  // Its row, written when it ends, is anonymous.
  joined.reset();
  // Polls for up to 10 seconds while the table still holds just the three seeded rows, because the
  // row is written some time after the socket closes.
  for (int i = 0; i < 100 && a.sql("SELECT count(*) FROM sessions") == "3"; ++i) std::this_thread::sleep_for(100ms);
  // Ids above 1000 belong to rows the server wrote. count(column) skips nulls, so 1:0:0:0 means
  // one row with no account, address or username.
  EXPECT_EQ(a.sql("SELECT count(*) || ':' || count(user_sub) || ':' || count(ip) || ':' || count(username) FROM "
                  "sessions WHERE id > 1000"),
            "1:0:0:0");

  // Again: nothing is left to erase.
  EXPECT_EQ(a.call("POST", "/admin/forget", kForget, R"({"user_sub":"victim"})").body,
            R"({"archive_rows":0,"cloud_objects":0,"cloud_rows":0,"erased":0,"hard":false,"history_rows":0,)"
            R"("live_scrubbed":0})");
  // A hard erasure deletes the rows, in the table and in the archive.
  EXPECT_EQ(a.call("POST", "/admin/forget", kForget, R"({"user_sub":"other","hard":true})").body,
            R"({"archive_rows":1,"cloud_objects":1,"cloud_rows":8,"erased":2,"hard":true,"history_rows":1,)"
            R"("live_scrubbed":0})");
  // The other account's row 3 has left the table and row 5 the archive. Rows 4 and 6 stay: they
  // are the victim's lines, already anonymous, and no longer belong to an account.
  EXPECT_EQ(a.sql("SELECT count(*) FROM sessions WHERE id = 3"), "0");
  EXPECT_EQ(a.archived_ids(), (std::set<std::int64_t>{4, 6}));
  EXPECT_EQ(a.archived().find("other"), std::string::npos);
  // The log tells the counts, never whom.
  auto forget_line = s.process().wait_for_line("\"event\":\"forget\"", 10s);
  ASSERT_TRUE(forget_line);
  EXPECT_EQ(forget_line->find("victim"), std::string::npos) << *forget_line;
}

// The archiver sets a file with a damaged member in the middle aside; an
// erasure reads every member it can around the damage, writes the file anew
// from them, and goes on to the tag and cloud data.
TEST(AdminForget, ADamagedArchiveNeitherStopsTheErasureNorKeepsALineOfTheUser) {
  TempDir dir;
  AdminServer a(dir, {user("victim"), user("other")});
  TagServer& s = a.server;
  ASSERT_EQ(s.post("victim", "/tag/claim", {{"tag", "victim"}, {"pubkey", key('V')}}).status, 200);
  ASSERT_EQ(s.post("other", "/tag/claim", {{"tag", "other"}, {"pubkey", key('O')}}).status, 200);
  ASSERT_EQ(s.post("victim", "/tag/contacts/request", {{"tag", "other"}}).status, 200);
  std::vector<std::string> rows;
  // The first 1000 rows are the victim's and the last five the other account's, one second apart
  // from 1700000001 on, so they all land in the file of November 2023.
  for (int i = 1; i <= 1005; ++i)
    rows.push_back("(" + std::to_string(i) + ", '" + (i <= 1000 ? "victim" : "other") +
                   "', 'name', 'basic', '203.0.113.9', 'Gdansk', 'PL', 'quic-direct', 5, " +
                   std::to_string(1700000000 + i) + ", NULL, NULL, NULL, NULL, NULL)");
  a.seed(rows);
  a.archive_old_rows(1005);
  const fs::path month = a.archive / "sessions-2023-11.jsonl.gz";
  const std::string member = read_file(month);
  std::string damaged = member;
  // Changes one byte in the middle and keeps the length, so the member after it still begins where
  // it would have.
  damaged[damaged.size() / 2] ^= 0x55;
  const fs::path aside = a.archive / "sessions-2023-11.damaged-1700000000.jsonl.gz";
  // A gzip file may consist of several members in a row. Here a good one is followed by the
  // damaged one and another good one, so the reader has to find the start of the third behind the
  // damage. The damaged one starts at member.size(), the offset expected in the log.
  write_file(aside, member + damaged + member);

  auto r = a.call("POST", "/admin/forget", kForget, R"({"user_sub":"victim","hard":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The victim's rows of the three readable members; the damaged one's are
  // gone with it.
  EXPECT_EQ(r.json()["archive_rows"], 3000);
  // 1000 lines from the month's own file and 1000 from each of the two readable members set aside
  // make 3000. The table adds nothing, since its 1005 rows were moved to the archive.
  EXPECT_EQ(r.json()["erased"], 3000);
  EXPECT_TRUE(s.process().wait_for_line("zorva-signal: archive " + aside.string() + ": damaged gzip member at byte " +
                                            std::to_string(member.size()),
                                        10s));
  // Each readable copy leaves the other account's five lines: 5 in the month's file and 5 + 5 = 10
  // in the one set aside. gzip -t passing on both shows that the damaged member was not carried
  // over into the new file.
  for (const auto& [file, lines] : std::vector<std::pair<fs::path, int>>{{month, 5}, {aside, 10}}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(read_file(file).find("victim"), std::string::npos);
    EXPECT_EQ(run_command("gzip -t " + file.string()).status, 0);
    const std::string text = run_command("zcat " + file.string()).out;
    EXPECT_EQ(text.find("victim"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines);
  }
  EXPECT_EQ(a.sql("SELECT (SELECT count(*) FROM tag_users WHERE user_sub = 'victim') + (SELECT count(*) FROM "
                  "tag_contacts WHERE owner_sub = 'victim' OR peer_sub = 'victim') + (SELECT count(*) FROM profile_keys "
                  "WHERE user_sub = 'victim')"),
            "0");
  EXPECT_EQ(a.sql("SELECT count(*) FROM tag_users WHERE user_sub = 'other'"), "1");

  // A wipe over a damaged file completes as well, and keeps the member it
  // cannot read (anyone's rows may be in it) byte for byte.
  write_file(aside, damaged + member);
  r = a.call("DELETE", "/admin/history?from=0&to=1800000000");
  ASSERT_EQ(r.status, 200) << r.body;
  // The month's file still holds the other account's 5 lines, and the file just written has one
  // readable member with the original 1005, together 1010. The table is empty, so the total equals
  // the archive's share.
  EXPECT_EQ(r.body, R"({"archive_deleted":1010,"deleted":1010})");
  EXPECT_EQ(run_command("zcat " + month.string()).out, "");
  // Just the unreadable member is left. This is where a wipe differs from an erasure, which drops
  // such a member.
  EXPECT_EQ(read_file(aside), damaged);
  EXPECT_TRUE(s.process().wait_for_line("zorva-signal: archive " + aside.string() +
                                            ": damaged gzip member at byte 0 (",
                                        10s));
}

// Each round breaks one place where data is kept, sends the same erasure, and checks that the
// reply names the failed step, that the other steps still did their work, and that the text ends
// in RETRY. The last round runs with everything restored and must succeed, so repeating a request
// that was half done has to be harmless.
TEST(AdminForget, WorkLeftHalfDoneSaysWhatIsDoneAndEndsInRetry) {
  TempDir dir;
  AdminServer a(dir, {user("ann")});
  TagServer& s = a.server;
  ASSERT_EQ(s.post("ann", "/tag/claim", {{"tag", "ann"}, {"pubkey", key('A')}}).status, 200);
  a.sql(std::string(zorva::server::cloud::kCloudSchemaBatch) +
        "INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('ann', 'basic', 10, 1);");
  fs::create_directories(a.cloud / "users/ann");
  write_file(a.cloud / "users/ann/a.txt", "ann's file");
  const std::int64_t now = std::time(nullptr);
  a.seed({"(1, 'ann', 'Ann', 'basic', '203.0.113.1', NULL, 'PL', NULL, 1, " + std::to_string(now - 100) +
              ", NULL, NULL, NULL, NULL, NULL)",
          "(2, 'ann', 'Ann', 'basic', '203.0.113.1', NULL, 'PL', NULL, 1, 1700000000, NULL, NULL, NULL, NULL, NULL)"});
  a.archive_old_rows(1);
  // A NUL byte cannot stand in a text parameter: it would cut the id short
  // and erase the account "ann" instead of refusing. It never reaches the
  // database.
  auto nul = a.call("POST", "/admin/forget", kForget, R"({"user_sub":"ann\u0000"})");
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(nul.body, "Failed to parse the request body as JSON: NUL character (\\u0000) in a string");
  // The address is still there, so the refused request did not reach the account whose name comes
  // before the NUL.
  EXPECT_EQ(a.sql("SELECT count(*) FROM sessions WHERE user_sub = 'ann' AND ip IS NOT NULL"), "1");
  EXPECT_TRUE(fs::exists(a.cloud / "users/ann/a.txt"));
  EXPECT_EQ(a.sql("SELECT count(*) FROM cloud_usage"), "1");

  // An archive file that cannot be read at all (here a folder by that name)
  // stops every rewrite.
  const fs::path bad = a.archive / "sessions-2099-01.jsonl.gz";
  // The name fits the pattern of the monthly files, so the archive code tries to read it, and
  // reading a folder fails at once. That gives an error with a known text.
  fs::create_directory(bad);
  const std::string unreadable = "read " + bad.string() + ": Is a directory";
  auto forget = [&] { return a.call("POST", "/admin/forget", kForget, R"({"user_sub":"ann"})"); };
  // Just the beginning and the end of the message are compared; what stands between them is not
  // fixed by the test.
  auto starts = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
  auto ends = [](const std::string& text, const std::string& tail) { return text.ends_with(tail); };

  // The archive scrub fails after the table: the cloud purge and the tag
  // erasure have run all the same.
  auto r = forget();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The one row is the recent one in the table. The archived row 2 still names the account at this
  // point, because no archive file was rewritten.
  EXPECT_TRUE(starts(r.body, "history erased (1 rows) but the archive scrub FAILED: archive erase failed: " +
                                 unreadable) && ends(r.body, "; RETRY"))
      << r.body;
  EXPECT_EQ(a.sql("SELECT count(*) FROM sessions WHERE user_sub = 'ann'"), "0");
  EXPECT_FALSE(fs::exists(a.cloud / "users/ann/a.txt"));
  EXPECT_EQ(a.sql("SELECT count(*) FROM cloud_usage"), "0");
  EXPECT_EQ(a.sql("SELECT count(*) FROM tag_users WHERE user_sub = 'ann'"), "0");
  EXPECT_TRUE(s.process().wait_for_line("\"event\":\"forget_failed\"", 10s));

  // The wipe says how many table rows are gone.
  r = a.call("DELETE", "/admin/history?from=0&to=" + std::to_string(now));
  EXPECT_EQ(r.status, 500);
  // The row counted here is the one the erasure made anonymous but kept; it lies 100 seconds
  // before the end of the window. The table is empty after this, so the later replies say 0 rows.
  EXPECT_TRUE(starts(r.body, "history cleared (1 rows) but the archive scrub FAILED: archive clear failed: " +
                                 unreadable) && ends(r.body, "; RETRY"))
      << r.body;
  EXPECT_TRUE(s.process().wait_for_line("\"event\":\"history_clear_archive_failed\"", 10s));
  // The folder has to go before the next rounds, or the archive step would fail again and hide the
  // failure they are about. The tag is claimed again because the first erasure already removed its
  // row.
  fs::remove(bad);
  ASSERT_EQ(s.post("ann", "/tag/claim", {{"tag", "ann"}, {"pubkey", key('A')}}).status, 200);

  // The tag erasure fails: the archived row is anonymised by now.
  a.sql("ALTER TABLE tag_users RENAME TO za_tag_users_away");
  r = forget();
  EXPECT_EQ(r.status, 500);
  // With the table renamed, the server's own statement fails and the database's message is passed
  // on in the reply. The archive step comes through this time, which the next check confirms.
  EXPECT_EQ(r.body, "history erased (0 rows) but the zorvatag erasure FAILED: ERROR: relation \"tag_users\" does "
                    "not exist; RETRY");
  EXPECT_EQ(a.archived().find("\"ann\""), std::string::npos);
  a.sql("ALTER TABLE za_tag_users_away RENAME TO tag_users");

  // The cloud purge fails while everything else succeeds: the tag rows go.
  a.sql("ALTER TABLE cloud_usage RENAME TO za_cloud_usage_away");
  r = forget();
  EXPECT_EQ(r.status, 500);
  // 0 archived, because the round before already rewrote the archived line. The tag row claimed
  // after the first failure survived that round and goes in this one, though the cloud purge
  // fails.
  EXPECT_EQ(r.body, "history erased (0 rows, 0 archived) but the cloud purge FAILED: ERROR: relation \"cloud_usage\" "
                    "does not exist; RETRY");
  EXPECT_EQ(a.sql("SELECT count(*) FROM tag_users WHERE user_sub = 'ann'"), "0");
  EXPECT_TRUE(s.process().wait_for_line("\"event\":\"forget_cloud_failed\"", 10s));
  a.sql("ALTER TABLE za_cloud_usage_away RENAME TO cloud_usage");

  // The same request again finishes.
  r = forget();
  EXPECT_EQ(r.status, 200) << r.body;
  // All counts are zero and the status is 200: finding nothing left to erase is a success.
  EXPECT_EQ(r.body, R"({"archive_rows":0,"cloud_objects":0,"cloud_rows":0,"erased":0,"hard":false,)"
                    R"("history_rows":0,"live_scrubbed":0})");
}

// The first half compares the figures with what was seeded; the second half takes away the
// sessions table, the cloud table and finally the database, and expects an error each time. The
// database goes last, because nothing can be restored after that.
TEST(AdminUsage, UsersAndUsageJoinTheSessionsWithThisMonthsCloudFiguresAndOutagesAnswer500) {
  TempDir dir;
  AdminServer a(dir);
  namespace cl = zorva::server::cloud;
  const std::int64_t now = std::time(nullptr);
  // Taken from the server's own function, so the traffic row inserted below falls into the month
  // the server reports.
  const std::string month = cl::month_key(now);
  auto at = [&](std::int64_t back) { return std::to_string(now - back); };
  // Dan's newer row has no username or version, so those must come from the older one, while plan
  // and platform come from the newer. Row 4 has a username but no account and must not appear
  // among the users.
  a.seed({
      "(1, 'dan', 'Dan', 'premium', NULL, NULL, NULL, NULL, 10, " + at(500) + ", NULL, '0.9', 'macos', NULL, NULL)",
      "(2, 'dan', NULL, 'free', NULL, NULL, NULL, NULL, 20, " + at(100) + ", NULL, NULL, 'linux', NULL, NULL)",
      "(3, 'eve', NULL, 'premium', NULL, NULL, NULL, NULL, 7, " + at(300) + ", NULL, NULL, NULL, NULL, NULL)",
      "(4, NULL, 'nobody', 'free', NULL, NULL, NULL, NULL, 99, " + at(200) + ", NULL, NULL, NULL, NULL, NULL)",
  });
  // Each extra row must be left out of a figure: traffic of 1999-01 is another month, and share t3
  // is revoked, which leaves two. Dan's plan here differs from the one in his sessions, and fay
  // has cloud data but no session at all.
  a.sql(std::string(cl::kCloudSchemaBatch) +
        "INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('dan', 'max', 1000, 3), ('fay', 'basic', 5, 1);"
        "INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('dan', '" + month + "', 11, 22), "
        "('dan', '1999-01', 999, 999);"
        "INSERT INTO cloud_shares (token, owner_sub, path, created_at, revoked) VALUES ('t1', 'dan', 'a', 1, false), "
        "('t2', 'dan', 'b', 1, false), ('t3', 'dan', 'c', 1, true);");

  // The caps are read from the built-in limits, so the expected values follow them if a plan
  // changes.
  auto cloud_of = [](cl::Plan p, std::uint64_t bytes, std::uint64_t objects, std::uint64_t in, std::uint64_t out,
                     std::uint64_t shares) {
    const auto l = cl::builtin_limits(p);
    return json{{"bytes", bytes},   {"objects", objects}, {"storage_cap", l.storage}, {"ingress", in},
                {"ingress_cap", l.ingress}, {"egress", out}, {"egress_cap", l.egress}, {"shares", shares}};
  };
  auto users = a.get_json("/admin/users");
  EXPECT_EQ(users["month"], month);
  EXPECT_EQ(users["cloud_enabled"], true);
  EXPECT_EQ(users["history_enabled"], true);
  // Dan's plan is free, from his newest session, not the max of his cloud row, and 10 + 20 bytes
  // make 30. Fay appears through the cloud table alone, with no sessions and a null last_seen. The
  // comparison is of arrays, so the order counts too.
  const json expected_users = {
      {{"sub", "dan"}, {"username", "Dan"}, {"plan", "free"}, {"per_transfer_cap", 524288000}, {"sessions", 2},
       {"p2p_bytes", 30}, {"last_seen", now - 100}, {"app_version", "0.9"}, {"platform", "linux"},
       {"cloud", cloud_of(cl::Plan::Free, 1000, 3, 11, 22, 2)}},
      {{"sub", "eve"}, {"username", nullptr}, {"plan", "premium"}, {"per_transfer_cap", 0}, {"sessions", 1},
       {"p2p_bytes", 7}, {"last_seen", now - 300}, {"app_version", nullptr}, {"platform", nullptr},
       {"cloud", cloud_of(cl::Plan::Premium, 0, 0, 0, 0, 0)}},
      {{"sub", "fay"}, {"username", nullptr}, {"plan", "basic"}, {"per_transfer_cap", 0}, {"sessions", 0},
       {"p2p_bytes", 0}, {"last_seen", nullptr}, {"app_version", nullptr}, {"platform", nullptr},
       {"cloud", cloud_of(cl::Plan::Basic, 5, 1, 0, 0, 0)}},
  };
  EXPECT_EQ(users["users"], expected_users);
  EXPECT_EQ(a.call("GET", "/admin/users", kUsage).body, "admin: unauthorized");

  // One user: the administration token sees who, the usage token only how
  // much.
  auto dan = a.get_json("/admin/usage?sub=dan");
  // A single user's reply is the entry from the list plus four general fields. For the usage token
  // the same expectation is used again with the three identifying keys taken out.
  json expected_dan = expected_users[0];
  expected_dan.update(json{{"found", true}, {"month", month}, {"cloud_enabled", true}, {"history_enabled", true}});
  EXPECT_EQ(dan, expected_dan);
  auto dan_usage = a.get_json("/admin/usage?sub=dan", kUsage);
  for (const char* hidden : {"username", "app_version", "platform"}) {
    EXPECT_FALSE(dan_usage.contains(hidden)) << hidden;
    expected_dan.erase(hidden);
  }
  EXPECT_EQ(dan_usage, expected_dan);
  // Account names are compared exactly, so "Dan" is not found. A plan in the query replaces the
  // stored one after trimming and keeps its spelling; one made of blanks is ignored, which leaves
  // eve on her own premium.
  struct Case {
    std::string query;
    bool found;
    std::string plan;
    std::uint64_t cap;
  } cases[] = {
      {"?sub=fay", true, "basic", 0},
      {"?sub=nobody", false, "free", 524288000},
      {"?sub=Dan", false, "free", 524288000},
      {"?sub=dan&plan=%20Premium", true, "Premium", 0},
      {"?sub=eve&plan=%20%20", true, "premium", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = a.get_json("/admin/usage" + c.query, kUsage);
    EXPECT_EQ(r["found"], c.found);
    EXPECT_EQ(r["plan"], c.plan);
    EXPECT_EQ(r["per_transfer_cap"], c.cap);
  }
  // The plan in the query also decides the caps, and "Premium" is recognised despite the capital.
  // The amounts used stay dan's own.
  EXPECT_EQ(a.get_json("/admin/usage?sub=dan&plan=Premium")["cloud"], cloud_of(cl::Plan::Premium, 1000, 3, 11, 22, 2));

  // A failing statement is an outage, not an empty history.
  auto& proc = a.server.process();
  a.sql("ALTER TABLE sessions RENAME TO za_sessions_away");
  const std::string missing = "ERROR: relation \"sessions\" does not exist";
  // reply is what the caller gets, line what the log gets. The usage route hides the database's
  // message from the caller and leaves it to the log; the other routes pass it on in both.
  struct Outage {
    std::string target;
    std::string token;
    std::string reply;
    std::string line;
  } outages[] = {
      {"/admin/history", kAdmin, "history query failed: " + missing,
       "zorva-signal: db: history query failed: " + missing},
      {"/admin/history?group_by=plan", kAdmin, "aggregate by plan failed: " + missing,
       "zorva-signal: db: aggregate by plan failed: " + missing},
      {"/admin/users", kAdmin, "per-user aggregate failed: " + missing,
       "zorva-signal: db: per-user aggregate failed: " + missing},
      {"/admin/usage?sub=dan", kUsage, "usage query failed", "zorva-signal: db: single-user aggregate failed: " + missing},
  };
  for (const auto& o : outages) {
    SCOPED_TRACE(o.target);
    auto r = a.call("GET", o.target, o.token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, o.reply);
    auto line = proc.wait_for_line(o.line, 10s);
    EXPECT_TRUE(line) << proc.output();
  }
  // sessions is put back in the same batch that takes cloud_usage away, so the failures below can
  // only come from the cloud query.
  a.sql("ALTER TABLE za_sessions_away RENAME TO sessions; ALTER TABLE cloud_usage RENAME TO za_cloud_away");
  const std::string cloud_missing = "ERROR: relation \"cloud_usage\" does not exist";
  auto users_cloud = a.call("GET", "/admin/users");
  EXPECT_EQ(users_cloud.status, 500);
  EXPECT_EQ(users_cloud.body, "cloud usage query failed: " + cloud_missing);
  EXPECT_TRUE(proc.wait_for_line("zorva-signal: /admin/users cloud query failed: " + cloud_missing, 10s));
  auto usage_cloud = a.call("GET", "/admin/usage?sub=dan");
  EXPECT_EQ(usage_cloud.status, 500);
  EXPECT_EQ(usage_cloud.body, "usage query failed");
  EXPECT_TRUE(proc.wait_for_line("zorva-signal: /admin/usage cloud query failed: " + cloud_missing, 10s));
  a.sql("ALTER TABLE za_cloud_away RENAME TO cloud_usage");
  // The server recovers as soon as the table is back, without a restart.
  EXPECT_EQ(a.call("GET", "/admin/users").status, 200);

  // The database itself gone: the pool cannot connect.
  const std::string db = a.sql("SELECT current_database()");
  // The statement runs through the "postgres" database because a database cannot be dropped from a
  // connection to itself. FORCE ends the server's open connections, which would otherwise block
  // the drop. From here on a.sql() has no database to use.
  Postgres::shared().sql("postgres", "DROP DATABASE " + db + " WITH (FORCE)");
  auto gone = a.call("GET", "/admin/history?user=dan");
  EXPECT_EQ(gone.status, 500);
  // rfind with position 0 tests for a beginning only. The rest of the message comes from the
  // failed connection and is checked just for its key words.
  EXPECT_EQ(gone.body.rfind("history query failed: pg pool: ", 0), 0u) << gone.body;
  EXPECT_NE(gone.body.find("does not exist"), std::string::npos) << gone.body;
  EXPECT_EQ(a.call("GET", "/admin/usage?sub=dan", kUsage).body, "usage query failed");
  EXPECT_EQ(a.call("GET", "/admin/users").status, 500);
}

}  // namespace
}  // namespace zorva::test
