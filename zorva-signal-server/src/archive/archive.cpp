/*
 * Turns a cloud folder into a ZIP download whose length is known before the first byte is sent.
 * prepare_archive lists and checks the objects, takes a slot and charges the full length;
 * zip_response then splits that plan between a writer task and a response body. The two share a
 * bounded channel: the writer pushes chunks and waits when it is full, and the body pulls them and
 * counts what it passed on. Dropping the body ends the writer and corrects the charge. The slot
 * travels by move from the gate through the plan into the body, so it is held for the whole
 * download.
 */
#include "archive/archive.hpp"

#include <algorithm>
#include <limits>

#include <zorva/server/archive_texts.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/shares.hpp"

namespace zorva::server::archive {

namespace asio = boost::asio;
using cloud::CloudConfig;
using cloud::CloudError;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Saturates instead of wrapping. Two capped values are both between 0 and kI64Max, so their
// difference can't overflow.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, kI64Max)); }

// Counts the archives in progress in the whole process. ZipSlot objects keep a pointer to
// `active`, so the gate must outlive them, which the static in zip_gate provides.
struct ZipGate {
  std::uint64_t limit = 8;
  std::atomic<std::uint64_t> active{0};
};
ZipGate& zip_gate() {
  // The variable is read once, on first use; changing it later has no effect on a running process.
  static ZipGate g{zip_limit_from(env_trimmed("ZORVA_CLOUD_MAX_CONCURRENT_ZIPS")), {}};
  return g;
}

Response busy_archives() {
  // The body's 5000 ms and the header's 5 s state the same wait and must be changed together.
  return Response::json(503, nlohmann::json{{"busy", true}, {"error", texts::kBusy}, {"retryAfterMs", 5000}})
      .header("x-zorva-busy", "1")
      .header("retry-after", "5");
}

// Expects a whole first path segment: ".send" matches, ".sender" does not.
bool is_service_folder(std::string_view first) {
  return first == ".send" || first == ".uploads" || first == ".branding" || first == ".zorva-speedtest";
}

// The buffer between the ZIP layout and the channel: whole chunks of at
// most 256 KiB, sent when the next write would overflow and at the end.
class ChannelWriter {
 public:
  explicit ChannelWriter(std::shared_ptr<ArchiveChannel> ch) : ch_(std::move(ch)) { buf_.reserve(kChunkBytes); }
  // False when the client went away.
  asio::awaitable<bool> write(std::string_view bytes) {
    while (!bytes.empty()) {
      // Example: with 200000 bytes waiting, a write of 100000 would pass 262144, so the 200000 go
      // out first. A write of 600000 into an empty buffer sends two full chunks and leaves 75712
      // waiting.
      if (buf_.size() + bytes.size() > kChunkBytes && !buf_.empty())
        if (!co_await flush()) co_return false;
      const std::size_t n = std::min(kChunkBytes - buf_.size(), bytes.size());
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    co_return true;
  }
  asio::awaitable<bool> flush() {
    if (buf_.empty()) co_return true;
    // The swap hands the full buffer to the channel and leaves buf_ with fresh reserved space, so
    // filling the next chunk needs no regrowth.
    std::string chunk;
    chunk.reserve(kChunkBytes);
    std::swap(chunk, buf_);
    co_return co_await ch_->send(ArchiveChunk(std::move(chunk)));
  }

 private:
  std::shared_ptr<ArchiveChannel> ch_;
  std::string buf_;
};

// client_gone separates a reader that left, which is not logged, from a real failure, which is.
struct WriteFailure {
  bool client_gone = false;
  std::string text;
};

// For each entry the order is header, data, then trailer, and finish() comes once after the last.
// The bytes written must add up to archive_length for the same entries, since that figure is
// already in the response headers.
asio::awaitable<std::optional<WriteFailure>> write_entries(const std::vector<ArchiveEntry>& entries,
                                                           ChannelWriter& out, s3::ObjectStore& store) {
  const WriteFailure gone{true, texts::kClientGone};
  ZipStream zip;
  for (const auto& e : entries) {
    auto head = zip.begin_entry(e);
    if (!head) co_return WriteFailure{false, head.error().text};
    if (!co_await out.write(*head)) co_return gone;
    auto stream = co_await store.get_stream(e.key);
    if (!stream) co_return WriteFailure{false, stream.error().text};
    // The archive's length was announced from the listing, so an entry can
    // only be the listed bytes. An object that is longer now changed after
    // it was listed: its first bytes would make a short file that every
    // reader takes as complete, so the archive fails instead (the client
    // sees a download cut short). The stream's end is read too, which is
    // where the local store tells a file that changed while it was read.
    const WriteFailure changed{false, e.name + texts::kChangedMiddle + std::to_string(e.size) + texts::kChangedSuffix};
    std::uint64_t remaining = e.size;
    for (;;) {
      auto chunk = co_await (*stream)->next();
      if (!chunk) co_return WriteFailure{false, chunk.error().text};
      if (!*chunk) {
        // Reaching the end is right only when nothing remains. A listed size of 100 with 60 bytes
        // read leaves 40, and the message names 60 of 100.
        if (remaining == 0) break;
        co_return WriteFailure{false, e.name + texts::kShorterMiddle + std::to_string(e.size - remaining) +
                                          texts::kShorterOf + std::to_string(e.size) + texts::kShorterSuffix};
      }
      std::string_view data = **chunk;
      // Tested before the chunk is recorded or written. With 100 listed and two chunks of 60, the
      // second exceeds the remaining 40 and none of it is passed on.
      if (data.size() > remaining) co_return changed;
      // entry_data only informs the ZIP layout of the bytes; the write below is what sends them.
      // Both must see the same data, in the same order.
      zip.entry_data(data);
      remaining -= data.size();
      if (!co_await out.write(data)) co_return gone;
    }
    // Closes the object's reader before the next write, which may wait a long time on a slow
    // client.
    stream->reset();
    if (!co_await out.write(zip.end_entry())) co_return gone;
  }
  // The flush sends the last partial chunk. Without it up to 262144 bytes, including the end of
  // the ZIP structure, would stay in the buffer.
  if (!co_await out.write(zip.finish()) || !co_await out.flush()) co_return gone;
  co_return std::nullopt;
}

// The archive's bytes as the response body; dropping it (end, failure or a
// client gone) stops the writer, settles the egress to what was handed on
// and frees the slot.
class ZipBody final : public ResponseStream {
 public:
  ZipBody(std::shared_ptr<ArchiveChannel> ch, std::uint64_t total, std::string payer, std::string month,
          std::shared_ptr<CloudConfig> c, ZipSlot slot)
      : ch_(std::move(ch)),
        total_(total),
        payer_(std::move(payer)),
        month_(std::move(month)),
        c_(std::move(c)),
        slot_(std::move(slot)) {}
  // Separate from the constructor so that the body, which cancels the writer when dropped, exists
  // before the task is spawned.
  void start(rt::Task writer) { writer_ = std::move(writer); }
  ~ZipBody() override {
    // The writer is cancelled and the channel closed first, so nothing more is produced for a
    // reader that is gone.
    writer_.cancel();
    ch_->close();
    // The full length was charged up front. If 1000 bytes were charged and 400 handed on, delta is
    // -600; after a complete download it is 0 and no task starts. A destructor can't await, so the
    // correction runs detached, with its own copies of the payer and month.
    const std::int64_t delta = capped(sent_) - capped(total_);
    if (delta != 0 && c_->io) rt::spawn(c_->io, adjust_egress(c_, payer_, month_, delta)).detach();
  }
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    auto item = co_await ch_->recv();
    // An empty receive means the channel closed, which is the normal end. A failure arrives
    // earlier as an item holding an error, so the two can't be confused.
    if (!item) co_return std::optional<std::string>();
    if (!*item) co_return fail(item->error().text);
    // Counts bytes when they are handed on, not when the writer queues them, so chunks still in
    // the channel are credited back.
    sent_ += (*item)->size();
    co_return std::optional<std::string>(std::move(**item));
  }

 private:
  std::shared_ptr<ArchiveChannel> ch_;
  rt::Task writer_;
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
  std::string payer_, month_;
  std::shared_ptr<CloudConfig> c_;
  ZipSlot slot_;
};

}  // namespace

ZipSlot& ZipSlot::operator=(ZipSlot&& o) noexcept {
  // Without this test a self-move would release the slot and leave the holder without one while
  // its archive is still running.
  if (this != &o) {
    release();
    active_ = std::exchange(o.active_, nullptr);
  }
  return *this;
}

void ZipSlot::release() {
  // The pointer is cleared as the count is lowered, so a second release, or the destructor after
  // an explicit one, does nothing.
  if (active_) std::exchange(active_, nullptr)->fetch_sub(1);
}

std::optional<ZipSlot> take_zip_slot() {
  ZipGate& g = zip_gate();
  // A limit of 0 wraps to the largest value: no limit.
  if (g.active.fetch_add(1) > g.limit - 1) {
    g.active.fetch_sub(1);
    return std::nullopt;
  }
  return ZipSlot(&g.active);
}

std::uint64_t zip_limit_from(std::optional<std::string> text) {
  if (!text) return 8;
  auto n = parse_unsigned(*text);
  return n ? *n : 8;
}

asio::awaitable<Expected<ArchivePlan, Response>> prepare_archive(std::shared_ptr<CloudConfig> c, std::string owner_sub,
                                                                 std::string path,
                                                                 std::optional<cloud::Plan> payer_plan) {
  // The closing slash keeps a folder's siblings out: "docs/" does not match "docs2/a.txt". An
  // empty path leaves the user's root as the prefix.
  const std::string prefix = cloud::user_root(owner_sub) + "/" + (path.empty() ? std::string() : path + "/");
  auto listed = co_await c->store->list(prefix);
  if (!listed) co_return unexpected(cloud::cloud_error_response(CloudError::backend("list: " + listed.error().text)));
  ArchivePlan plan;
  for (auto& o : *listed) {
    // Also drops a key equal to the prefix, which would give an entry with no name.
    if (o.key.size() <= prefix.size() || o.key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = o.key.substr(prefix.size());
    // For a name without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is
    // compared.
    if (name.substr(name.rfind('/') + 1) == ".keep") continue;
    // Applied just when the whole space is archived; a service folder named in `path` is not
    // filtered here.
    if (path.empty() && is_service_folder(std::string_view(name).substr(0, name.find('/')))) continue;
    // Counted after the exclusions, so markers and service folders don't use up the limit. The
    // 20,000th file is accepted and the next one is refused.
    if (plan.entries.size() >= kMaxFiles)
      co_return unexpected(Response::json_error(
          413, texts::kTooManyFilesPrefix + std::to_string(kMaxFiles) + texts::kTooManyFilesSuffix));
    // The sum sticks at the largest value instead of wrapping, since a wrapped total could slip
    // under the limit tested next.
    plan.total_size = o.size > std::numeric_limits<std::uint64_t>::max() - plan.total_size
                          ? std::numeric_limits<std::uint64_t>::max()
                          : plan.total_size + o.size;
    if (plan.total_size > kMaxBytes)
      co_return unexpected(Response::json_error(
          413, texts::kTooLargePrefix + std::to_string(kMaxBytes >> 30) + texts::kTooLargeSuffix));
    plan.entries.push_back(ArchiveEntry{std::move(o.key), std::move(name), o.size, o.last_modified});
  }
  if (plan.entries.empty()) co_return unexpected(Response::json_error(404, cloud::texts::kNoSuchFolder));
  std::stable_sort(plan.entries.begin(), plan.entries.end(),
                   [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  // Computed from the sorted entries that the writer will receive. Changing names, sizes or their
  // number after this point would make the announced length wrong.
  plan.archive_size = archive_length(plan.entries);
  auto slot = take_zip_slot();
  if (!slot) co_return unexpected(busy_archives());
  // Once in the plan, the slot is given back by each early return below as the plan is destroyed.
  plan.slot = std::move(*slot);
  // Fixed once and carried along, so the check, the charge and the later correction hit the same
  // month even if the download runs past its end.
  plan.month = cloud::month_key(c->unix_now());
  auto allowed = co_await cloud::sync_plan_and_egress(*c, owner_sub, plan.month, plan.archive_size, payer_plan);
  if (!allowed) {
    CloudError e = std::move(allowed).error();
    // Without a payer plan the person downloading is not the account holder, so quota refusals are
    // reworded to speak of the recipient. Other errors keep their usual reply.
    if (!payer_plan && e.kind == CloudError::Kind::QuotaExceeded)
      co_return unexpected(Response::json_error(507, cloud::texts::kRecipientFull));
    if (!payer_plan && e.kind == CloudError::Kind::MonthlyLimit)
      co_return unexpected(Response::json_error(429, cloud::texts::kRecipientFull));
    co_return unexpected(cloud::cloud_error_response(std::move(e)));
  }
  // Charged before a byte is sent; from here on it is ZipBody that returns the unsent part.
  co_await cloud::add_egress(*c, owner_sub, plan.month, plan.archive_size);
  co_return plan;
}

asio::awaitable<void> adjust_egress(std::shared_ptr<CloudConfig> c, std::string sub, std::string month,
                                    std::int64_t delta) {
  // The parameters are values because the caller may be a body being destroyed. The task keeps the
  // configuration alive by itself.
  auto op = cloud::change_egress(*c, std::move(sub), std::move(month), delta);
  co_await std::move(op);
}

asio::awaitable<void> write_zip_archive(std::vector<ArchiveEntry> entries, std::shared_ptr<ArchiveChannel> out,
                                        std::shared_ptr<s3::ObjectStore> store) {
  // On failure the bytes still in this buffer are dropped, and the error is queued after the
  // chunks already sent.
  ChannelWriter writer(out);
  auto failure = co_await write_entries(entries, writer, *store);
  if (failure) {
    if (!failure->client_gone)
      log_event(Level::Warn, texts::kLogTarget,
                {{"event", texts::kEvZipFailed},
                 {"error", failure->text},
                 {"entries", static_cast<std::uint64_t>(entries.size())}});
    (void)co_await out->send(ArchiveChunk(fail(failure->text)));
  }
  out->close();
}

Response zip_response(std::string payer, std::shared_ptr<CloudConfig> c, ArchivePlan plan,
                      const std::string& display_name) {
  auto ch = std::make_shared<ArchiveChannel>(kChannelItems);
  // Read before the plan is taken apart by the moves below.
  const std::uint64_t total = plan.archive_size;
  // The body takes over the slot and the charged month. If the response is dropped before it is
  // read, sent_ is 0 and the full charge is returned.
  auto body = std::make_shared<ZipBody>(ch, total, std::move(payer), std::move(plan.month), c, std::move(plan.slot));
  body->start(rt::spawn(c->io, write_zip_archive(std::move(plan.entries), ch, c->store)));
  Response r;
  r.status = 200;
  r.header("content-type", "application/zip");
  r.header("content-disposition", cloud::content_disposition(display_name + ".zip"));
  r.header("x-zorva-total", std::to_string(total));
  // The shells stream only bodies of a declared length; the archive's is
  // exact, and a failed archive ends the response before it.
  r.header("content-length", std::to_string(total));
  r.stream = std::move(body);
  return cloud::with_public_headers(std::move(r), "no-store");
}

}  // namespace zorva::server::archive
