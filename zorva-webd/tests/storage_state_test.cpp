// The storage record without a network: the transfer table (ids, trimming,
// the three ends of a row, the progress figures), the connection slot's
// operations, the strict request records and the small rules of the forms.
#include <gtest/gtest.h>

#include <regex>

#include <zorva/core/rt.hpp>

#include "storage/storage_api.hpp"
#include "storage/storage_state.hpp"

namespace zorva::webd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(StorageTable, RowsEndOnceAndTheTableKeepsTwentyEndedRows) {
  StorageState s;
  auto a = begin_storage_transfer(s, "Uploading a", true);
  auto b = begin_storage_transfer(s, "Downloading b", false);
  EXPECT_EQ(a.id, "t1");
  EXPECT_EQ(b.id, "t2");
  a.progress->set(40, 0);
  finish_storage_transfer(s, a.id, {true, "Uploaded a"});
  finish_storage_transfer(s, a.id, {false, "late"});  // an ended row never changes
  b.progress->set(5, 10);
  EXPECT_TRUE(cancel_storage_transfer(s, b.id));
  finish_storage_transfer(s, b.id, {true, "too late"});
  EXPECT_FALSE(cancel_storage_transfer(s, "t9"));
  const auto now = std::chrono::steady_clock::now();
  json rows = transfers_json(s, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["doneMsg"], "Uploaded a");
  EXPECT_EQ(rows[0]["total"], 40) << "a success without a total takes the done count";
  EXPECT_EQ(rows[0]["etaMs"], -1);
  EXPECT_TRUE(rows[0]["error"].is_null());
  EXPECT_EQ(rows[1]["cancelled"], true);
  EXPECT_TRUE(rows[1]["doneMsg"].is_null() && rows[1]["error"].is_null());
  EXPECT_EQ(rows[1]["uploading"], false);

  // 20 ended rows: a new one pushes the oldest ended out; active rows stay.
  for (int i = 0; i < 18; ++i) finish_storage_transfer(s, begin_storage_transfer(s, "x", true).id, {false, "e"});
  ASSERT_EQ(transfers_json(s, now).size(), 20u);
  std::vector<std::string> active;
  for (int i = 0; i < 21; ++i) active.push_back(begin_storage_transfer(s, "y", true).id);
  rows = transfers_json(s, now);
  EXPECT_EQ(rows.size(), 21u) << "active rows are never trimmed";
  EXPECT_EQ(rows[0]["id"], active[0]);
  EXPECT_EQ(cancel_all_storage_transfers(s), 21u);
  EXPECT_EQ(cancel_all_storage_transfers(s), 0u);
  begin_storage_transfer(s, "z", true);
  EXPECT_EQ(transfers_json(s, now).size(), 20u);
}

// A job that failed in the network names its kind and the server beside the
// words; any other failure has its words only.
TEST(StorageTable, AFailedRowNamesItsNetworkFailure) {
  StorageState s;
  const auto silent = begin_storage_transfer(s, "Downloading a", false);
  const auto full = begin_storage_transfer(s, "Uploading b", true);
  s3::StorageBackend local;
  finish_storage_transfer(
      s, silent.id,
      {false, "s3 GET a: Operation too slow", core::NetFailure::NoReply, "127.0.0.1:9000"});
  finish_storage_transfer(s, full.id, transfer_failure(Error("write b: No space left on device"), local));
  const json rows = transfers_json(s, std::chrono::steady_clock::now());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["error"], "s3 GET a: Operation too slow");
  EXPECT_EQ(rows[0]["errorKey"], "neterr.no_reply");
  EXPECT_EQ(rows[0]["errorValues"], (json{{"server", "127.0.0.1:9000"}}));
  EXPECT_EQ(rows[1]["error"], "write b: No space left on device");
  EXPECT_FALSE(rows[1].contains("errorKey"));
  // The kind comes from the error's code.
  const Error refused("s3 HEAD a: Failed to connect", core::net_failure_code(core::NetFailure::CannotConnect));
  const TransferResult r = transfer_failure(refused, local);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.net, core::NetFailure::CannotConnect);
  EXPECT_EQ(r.text, refused.text);
}

// An active row counts the bytes its requests carry before its progress
// does; its rate is that of its steps over a second at least (none before),
// and its time left that of the rate; an ended row tells its mean rate.
TEST(StorageTable, AnActiveRowMovesWithItsBytesInFlightAndTellsTheirRate) {
  StorageState s;
  auto row = begin_storage_transfer(s, "u", true);
  const auto t0 = std::chrono::steady_clock::now();
  row.progress->set(0, 3000);
  json r = transfers_json(s, t0)[0];
  EXPECT_EQ(r["done"], 0);
  EXPECT_TRUE(r["bytesPerSec"].is_null());
  EXPECT_EQ(r["etaMs"], -1);
  // A range on its way: its bytes show before it is whole.
  row.in_flight->add(500);
  r = transfers_json(s, t0 + 500ms)[0];
  EXPECT_EQ(r["done"], 500);
  EXPECT_TRUE(r["bytesPerSec"].is_null()) << "half a second is no rate yet";
  // Whole: settled as the progress takes it, shown once.
  row.in_flight->settle(500);
  row.progress->set(1000, 3000);
  EXPECT_EQ(transfers_json(s, t0 + 1000ms)[0]["done"], 1000);
  row.in_flight->add(500);
  r = transfers_json(s, t0 + 1500ms)[0];
  EXPECT_EQ(r["done"], 1500);
  EXPECT_NEAR(r["bytesPerSec"].get<double>(), 1000.0, 1.0);
  EXPECT_NEAR(static_cast<double>(r["etaMs"].get<std::int64_t>()), 1500.0, 5.0);
  // A try that failed gives its bytes back: the row never counts back.
  row.in_flight->refuse(500);
  EXPECT_EQ(transfers_json(s, t0 + 1700ms)[0]["done"], 1500);
  row.progress->set(4000, 3000);  // more done than the total: no estimate
  EXPECT_EQ(transfers_json(s, t0 + 2000ms)[0]["etaMs"], -1);
  finish_storage_transfer(s, row.id, {true, "Uploaded u"});
  r = transfers_json(s, std::chrono::steady_clock::now())[0];
  EXPECT_EQ(r["done"], 4000);
  EXPECT_GT(r["bytesPerSec"].get<double>(), 0.0);
}

// A row that ends while its parts are on their way keeps what it showed:
// cancelled, failed or done, it never falls back to its own count. (Before,
// a cancelled upload's row fell from 13.7 MB to the 5.2 MB its whole parts
// held.)
TEST(StorageTable, AnEndedRowNeverFallsBelowWhatItShowed) {
  for (const int end : {0, 1, 2}) {
    SCOPED_TRACE(end);
    StorageState s;
    auto row = begin_storage_transfer(s, "u", true);
    const auto t0 = std::chrono::steady_clock::now();
    row.progress->set(5200, 20000);
    row.in_flight->add(8500);
    EXPECT_EQ(transfers_json(s, t0 + 1000ms)[0]["done"], 13700);
    // The parts under way give their bytes back as the transfer ends.
    row.in_flight->refuse(8500);
    if (end == 0) cancel_storage_transfer(s, row.id);
    else finish_storage_transfer(s, row.id, {end == 2, end == 2 ? "Uploaded u" : "s3 PUT u: 500"});
    const json r = transfers_json(s, t0 + 2000ms)[0];
    EXPECT_EQ(r["active"], false);
    EXPECT_EQ(r["done"], 13700) << r;
  }
}

// A failed download of one object offers Retry; Retry opens the same row
// again, its meter anew and its bytes from what its failure kept; a row
// without a rerun, a cancelled one and an active one offer none.
TEST(StorageTable, AFailedRowWithARerunOffersRetryAndReopensInPlace) {
  StorageState s;
  auto row = begin_storage_transfer(s, "Downloading big.bin", false);
  auto kept = std::make_shared<s3::DownloadResume>();
  int runs = 0;
  set_storage_rerun(s, row.id, [&](std::string, std::shared_ptr<StorageProgress>) -> rt::Awaitable<void> {
    ++runs;
    co_return;
  }, kept);
  const auto t0 = std::chrono::steady_clock::now();
  row.progress->set(0, 3000);
  EXPECT_FALSE(transfers_json(s, t0)[0].contains("retry"));
  EXPECT_FALSE(reopen_storage_transfer(s, row.id)) << "an active row";
  // A store that stood still: a new try can meet it moving again.
  TransferResult slow{false, "s3 GET big.bin: Operation too slow", core::NetFailure::NoReply};
  slow.retryable = true;
  finish_storage_transfer(s, row.id, slow);
  json r = transfers_json(s, t0 + 1s)[0];
  EXPECT_EQ(r["retry"], true) << r;
  auto again = reopen_storage_transfer(s, row.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->progress, row.progress);
  r = transfers_json(s, t0 + 2s)[0];
  EXPECT_EQ(r["active"], true);
  EXPECT_EQ(r["id"], row.id);
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_FALSE(r.contains("retry"));
  EXPECT_EQ(s.transfers.size(), 1u);

  auto plain = begin_storage_transfer(s, "Uploading u", true);
  finish_storage_transfer(s, plain.id, {false, "s3 PUT u: 500"});
  EXPECT_FALSE(transfers_json(s, t0 + 3s)[1].contains("retry"));
  EXPECT_FALSE(reopen_storage_transfer(s, plain.id));
  auto stopped = begin_storage_transfer(s, "Downloading c.bin", false);
  set_storage_rerun(s, stopped.id, [](std::string, std::shared_ptr<StorageProgress>) -> rt::Awaitable<void> { co_return; },
                    std::make_shared<s3::DownloadResume>());
  cancel_storage_transfer(s, stopped.id);
  EXPECT_FALSE(reopen_storage_transfer(s, stopped.id));
  EXPECT_FALSE(reopen_storage_transfer(s, "t999"));
}

TEST(StorageTable, ACancelBeforeTheJobIsAttachedStillStopsTheJob) {
  rt::Runtime runtime(1);
  auto s = std::make_shared<StorageState>();
  auto row = begin_storage_transfer(*s, "u", true);
  ASSERT_TRUE(cancel_storage_transfer(*s, row.id));
  auto ran_to_end = std::make_shared<std::atomic<bool>>(false);
  auto job = DetachedJob::spawn(runtime.executor(), [](std::shared_ptr<std::atomic<bool>> f) -> rt::Awaitable<void> {
    co_await rt::sleep_for(30s);
    f->store(true);
  }(ran_to_end));
  update_storage_transfer(*s, row.id, job);
  runtime.block_on(job.join());
  EXPECT_EQ(job.outcome().end, DetachedJob::End::Aborted);
  EXPECT_FALSE(ran_to_end->load());
}

TEST(StorageSlot, ResetAndAbortLeaveWhatTheySay) {
  StorageState s;
  s.connection = StorageConnection{"p1", {}};
  s.connect_error = "old";
  EXPECT_FALSE(clear_storage_slot(s, "p2"));
  EXPECT_FALSE(abort_storage_connect(s));
  EXPECT_EQ(s.connect_generation.load(), 1u) << "raised also with nothing pending";
  EXPECT_EQ(storage_state_json(s)["connectedId"], "p1");
  s.connect_error = "s3 GET x: 404 NoSuchBucket: The specified bucket does not exist";
  EXPECT_EQ(storage_state_json(s)["missing"], true);
  EXPECT_TRUE(clear_storage_slot(s, "p1"));
  EXPECT_FALSE(connected_backend(s));
  s.connection = StorageConnection{"p1", {}};
  s.pending_connect = PendingConnect{"p3", 7, std::nullopt};
  s.drive_sign_in.refresh_token = "rt";
  s.drive_sign_in.email = "a@b";
  reset_storage_connection(s);
  EXPECT_EQ(storage_state_json(s),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
  EXPECT_FALSE(s.drive_sign_in.refresh_token || s.drive_sign_in.email);
}

TEST(StorageRecords, StrictBodiesInBothForms) {
  struct Case {
    Record record;
    std::string body;
    std::string refusal;  // "" : read
    json read;
  } cases[] = {
      {Record::Id, R"({"id":" p1 ","more":1})", "", {{"id", " p1 "}}},
      {Record::Id, R"(["p1"])", "", {{"id", "p1"}}},
      {Record::Id, "[]", "invalid length 0, expected struct IdReq", nullptr},
      {Record::Id, R"({"id":null})", "invalid type: null, expected a string", nullptr},
      {Record::Id, R"({"id":"a","id":"b"})", "duplicate field `id`", nullptr},
      {Record::Id, "{}", "missing field `id`", nullptr},
      {Record::Upload, R"({"parallelism":null,"folder":true})", "", {{"folder", true}}},
      {Record::Upload, R"({"parallelism":-1})", "expected u64", nullptr},
      {Record::Download, R"({"key":"k"})", "missing field `name`", nullptr},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    json out;
    auto refused = read_storage_body(req, c.record, out);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused) << c.body << ": " << refused->body;
      EXPECT_EQ(out, c.read) << c.body;
    } else {
      ASSERT_TRUE(refused) << c.body;
      EXPECT_EQ(refused->status, 422);
      EXPECT_NE(refused->body.find(c.refusal), std::string::npos) << c.body << ": " << refused->body;
      EXPECT_EQ(refused->body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u);
    }
  }
}

TEST(StorageRecords, TheFormBecomesAProfile) {
  const json form = {{"id", "\u00a0 "},        {"name", " NAS "},   {"provider", " local-mount\t"},
                     {"bucket", " /srv/x "},   {"prefix", " /photos/2024/ "}, {"secret", " s "},
                     {"pathStyle", true}};
  const s3::Profile a = profile_from_request(form), b = profile_from_request(form);
  EXPECT_TRUE(std::regex_match(a.id, std::regex("s3-[0-9]+-[0-9]+"))) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "NAS");
  EXPECT_EQ(a.provider_id, "local-mount");
  EXPECT_EQ(a.bucket, "/srv/x");
  EXPECT_EQ(a.prefix, "photos/2024");
  EXPECT_TRUE(a.path_style);
  EXPECT_EQ(profile_from_request({{"id", " p1 "}, {"prefix", "///"}}).prefix, "");
  EXPECT_EQ(profile_from_request({{"id", " p1 "}}).id, "p1");
  EXPECT_EQ(parse_interface_addrs({"192.168.1.5", "Ethernet 2", "fe80::1", " 10.0.0.2"}),
            (std::vector<std::string>{"192.168.1.5", "fe80::1"}));
}

}  // namespace
}  // namespace zorva::webd
