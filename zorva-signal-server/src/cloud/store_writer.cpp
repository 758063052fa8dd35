/*
 * Streams one object into the store as a multipart upload and guards the steps around its
 * publication. A writer is used as start(), then write() as often as needed, then finish(); the
 * bytes gather in one buffer, and a full buffer is handed to a part task. Those tasks report into
 * a mutex-guarded Shared block, which they co-own, so they may outlive the writer. A quota
 * reservation is refunded unless it is kept, and a gate per key lets publications of that key run
 * one after another. Destructors cannot wait, so their clean-up runs in detached tasks that own
 * what they use.
 */
#include "cloud/store_writer.hpp"

#include <algorithm>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t MiB = 1048576;

asio::awaitable<void> upload_part(std::shared_ptr<StoreWriter::Shared> shared, std::shared_ptr<s3::ObjectStore> store,
                                  std::string key, std::string id, std::uint32_t number, std::string bytes,
                                  rt::Semaphore::Permit permit) {
  // Parameters die after locals, and in their own order: the permit moves
  // into a local so that it goes back while `shared` (its semaphore) lives,
  // also when the task is cancelled.
  rt::Semaphore::Permit held = std::move(permit);
  auto r = co_await store->multipart_part(std::move(key), std::move(id), number, std::move(bytes));
  std::lock_guard lk(shared->m);
  // Parts end in any order, so finish() sorts this list. The first error stays, and later ones do
  // not replace it.
  if (r) shared->done.push_back(*r);
  else if (!shared->error) shared->error = r.error();
}

// Cancels the part uploads, waits for them to end, then aborts the upload.
asio::awaitable<void> drop_upload(std::shared_ptr<s3::ObjectStore> store, std::string key, std::string id,
                                  std::vector<rt::Task> tasks) {
  for (auto& t : tasks) t.cancel();
  // The abort waits for the joins, so that no part upload of this writer is still running when the
  // store drops the upload.
  for (auto& t : tasks) co_await t.join();
  (void)co_await store->multipart_abort(std::move(key), std::move(id));
}

asio::awaitable<void> refund_later(std::shared_ptr<CloudConfig> c, std::string sub, std::string month,
                                   std::uint64_t size, std::uint64_t received) {
  co_await refund_ingress(*c, std::move(sub), std::move(month), size, received);
}

}  // namespace

// Rounds up to whole MiB so that the object fits S3's 10000 parts, and never goes below S3's 5 MiB
// minimum. 100 GiB needs 10737419 bytes a part, which becomes 11 MiB and gives 9310 parts.
std::uint64_t store_part_size(std::uint64_t size) {
  std::uint64_t per = size / 10000 + (size % 10000 ? 1 : 0);
  std::uint64_t rounded = (per / MiB + (per % MiB ? 1 : 0)) * MiB;
  return std::max<std::uint64_t>(5 * MiB, rounded);
}

// Keeps about 40 MiB in flight: parts of 5 MiB give 8 slots, 11 MiB gives 3, and parts above 40
// MiB still get 1.
std::size_t store_parts_in_flight(std::uint64_t part_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((40 * MiB) / std::max<std::uint64_t>(part_size, 1), 1, 8));
}

StoreWriter::StoreWriter(std::shared_ptr<CloudConfig> c, std::string key, std::uint64_t size, std::string writer_tag)
    : c_(std::move(c)), key_(std::move(key)), tag_(std::move(writer_tag)), part_size_(store_part_size(size)),
      shared_(std::make_shared<Shared>(store_parts_in_flight(part_size_))) {}

StoreWriter::~StoreWriter() {
  // Without an upload id there is nothing to abort, and after finish() or abort() has set
  // finished_ the upload needs no second clean-up.
  if (upload_id_ && !finished_)
    rt::spawn(c_->io, drop_upload(c_->store, key_, *upload_id_, std::move(tasks_))).detach();
}

asio::awaitable<s3::StoreStatus> StoreWriter::start() {
  s3::WriteOptions w;
  // The tag travels with the object, and published_by() later compares it to recognise this
  // writer's work.
  w.writer = tag_;
  auto id = co_await c_->store->multipart_start(key_, w);
  if (!id) co_return unexpected(id.error());
  upload_id_ = *id;
  buf_.reserve(static_cast<std::size_t>(part_size_));
  co_return s3::StoreStatus{};
}

asio::awaitable<s3::StoreStatus> StoreWriter::send_part() {
  // The wait comes before the buffer is handed over, so a slow store holds the caller here. The
  // error check follows the wait, because a part may fail meanwhile.
  auto permit = co_await shared_->slots.acquire();
  {
    std::lock_guard lk(shared_->m);
    if (shared_->error) co_return unexpected(*shared_->error);
  }
  std::string bytes = std::move(buf_);
  // A moved-from string has an unspecified value, so the next part starts from a fresh one.
  buf_ = std::string();
  buf_.reserve(static_cast<std::size_t>(part_size_));
  tasks_.push_back(rt::spawn(c_->io, upload_part(shared_, c_->store, key_, *upload_id_, next_number_++, std::move(bytes),
                                                 std::move(permit))));
  co_return s3::StoreStatus{};
}

asio::awaitable<s3::StoreStatus> StoreWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // With 5 MiB parts and 4 MiB buffered, a write of 3 MiB fills the part with 1 MiB, sends it
    // and leaves 2 MiB buffered.
    std::size_t room = static_cast<std::size_t>(part_size_ - buf_.size());
    std::size_t n = std::min(room, bytes.size());
    buf_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buf_.size() == part_size_)
      if (auto st = co_await send_part(); !st) co_return st;
  }
  co_return s3::StoreStatus{};
}

asio::awaitable<s3::StoreStatus> StoreWriter::finish() {
  // S3 needs at least one part, so an empty object sends one empty part.
  if (!buf_.empty() || next_number_ == 1)
    if (auto st = co_await send_part(); !st) co_return st;
  // Only after the joins is the list of finished parts complete and the error final.
  for (auto& t : tasks_) co_await t.join();
  std::vector<s3::CompletedPart> parts;
  {
    std::lock_guard lk(shared_->m);
    if (shared_->error) co_return unexpected(*shared_->error);
    parts = shared_->done;
  }
  // S3 accepts the part list only in ascending order of part number.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  auto st = co_await c_->store->multipart_complete(key_, *upload_id_, std::move(parts));
  // A failed completion is aborted too: after one that did apply unseen, the
  // abort finds no upload and changes nothing.
  finished_ = st.has_value();
  co_return st;
}

asio::awaitable<void> StoreWriter::abort() {
  if (!upload_id_ || finished_) co_return;
  // Set before the wait, so that a writer destroyed during the abort does not start a second one
  // with the tasks already moved away.
  finished_ = true;
  co_await drop_upload(c_->store, key_, *upload_id_, std::move(tasks_));
}

Reservation::~Reservation() {
  if (armed_) rt::spawn(c_->io, refund_later(c_, sub_, month_, size_, received)).detach();
}

asio::awaitable<void> Reservation::refund() {
  if (!armed_) co_return;
  // Disarmed before the wait: if this coroutine is dropped halfway, the destructor must not refund
  // a second time.
  armed_ = false;
  co_await refund_ingress(*c_, sub_, month_, size_, received);
}

CommitGate::CommitGate(CloudConfig& c, std::string key) : c_(c), key_(std::move(key)) {
  std::lock_guard lk(c_.commits_m);
  auto& g = c_.commits[key_];
  if (!g) g = std::make_shared<CloudConfig::KeyGate>();
  // Waiting uploads count as users too, so the key's entry stays in the table while one of them
  // needs it.
  ++g->users;
  gate_ = g;
}

CommitGate::~CommitGate() {
  // The turn goes back before the entry can be erased. Otherwise a newcomer could create a new
  // gate for the key while this turn was still held.
  turn_.reset();
  std::lock_guard lk(c_.commits_m);
  if (--gate_->users == 0) c_.commits.erase(key_);
}

asio::awaitable<s3::StoreResult<std::optional<std::uint64_t>>> CommitGate::open() {
  turn_ = co_await gate_->gate.acquire();
  auto meta = co_await c_.store->head(key_);
  if (meta) co_return std::optional<std::uint64_t>(meta->size);
  // An empty optional means the key is free, which is a success; other failures go to the caller
  // as errors.
  if (meta.error().not_found) co_return std::optional<std::uint64_t>();
  co_return unexpected(meta.error());
}

asio::awaitable<Published> published_by(CloudConfig& c, const std::string& key, const std::string& tag,
                                        std::uint64_t size) {
  auto m = co_await c.store->head(key);
  if (!m) co_return m.error().not_found ? Published::No : Published::Unknown;
  // An object without a tag could be anyone's, so the answer stays open instead of No.
  if (!m->writer) co_return Published::Unknown;
  co_return *m->writer == tag && m->size == size ? Published::Ours : Published::No;
}

}  // namespace zorva::server::cloud
