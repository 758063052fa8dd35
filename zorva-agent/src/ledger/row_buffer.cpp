// The process-wide row buffer, the recording switch, the hardware ceilings
// and the recording of connect and transfer rows.
#include <zorva/agent/transfer_progress.hpp>

#include "ledger/ledger_internal.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>

namespace zorva::agent {
namespace ledger {

RowBuffer& row_buffer() {
  static RowBuffer b;
  return b;
}

std::uint64_t unix_secs_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace ledger

namespace {

struct HwSlot {
  std::mutex mu;
  std::optional<HwCeilings> hw;
};
HwSlot& hw_slot() {
  static HwSlot s;
  return s;
}

// Flushes started and not yet finished, for a caller that wants to wait.
struct FlushCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
FlushCount& flush_count() {
  static FlushCount f;
  return f;
}

void start_background_flush() {
  auto& fc = flush_count();
  {
    std::lock_guard lk(fc.mu);
    ++fc.running;
  }
  auto run = [] {
    try {
      flush_ledger();
    } catch (...) {
      // A flush never fails its caller; rows it took are lost only here.
    }
    auto& fc = flush_count();
    std::lock_guard lk(fc.mu);
    --fc.running;
    fc.cv.notify_all();
  };
  boost::asio::post(rt::blocking_pool(), run);
}

}  // namespace

void set_diagnostics_enabled(bool on) {
  auto& b = ledger::row_buffer();
  std::lock_guard lock(b.mu);
  b.enabled.store(on);
  if (!on) b.rows.clear();
}

bool diagnostics_enabled() { return ledger::row_buffer().enabled.load(); }

void push_ledger_row(Row row) {
  auto& b = ledger::row_buffer();
  std::lock_guard lock(b.mu);
  while (b.rows.size() > kDiagnosticsCap - 1) b.rows.pop_front();
  b.rows.push_back(std::move(row));
}

void record_connect_row(ConnectRow row) {
  if (!diagnostics_enabled()) return;
  push_ledger_row(Row(std::move(row)));
}

std::vector<ConnectRow> diagnostics_rows() {
  std::vector<ConnectRow> out;
  for (const auto& r : buffered_rows())
    if (const auto* c = r.connect()) out.push_back(*c);
  return out;
}

std::vector<Row> buffered_rows() {
  auto& b = ledger::row_buffer();
  std::lock_guard lock(b.mu);
  return {b.rows.begin(), b.rows.end()};
}

std::size_t buffered_row_count() {
  auto& b = ledger::row_buffer();
  std::lock_guard lock(b.mu);
  return b.rows.size();
}

void discard_buffered_rows() {
  auto& b = ledger::row_buffer();
  std::lock_guard lock(b.mu);
  b.rows.clear();
}

void set_hw_ceilings(std::optional<HwCeilings> hw) {
  auto& s = hw_slot();
  std::lock_guard lock(s.mu);
  s.hw = std::move(hw);
}

void record_transfer_row(const PeerLink& link, const TransferProgress& progress, TransferSummary summary) {
  if (!diagnostics_enabled()) return;
  const StageCounters stages = StageCounters::of(progress);
  TransferRow row;
  {
    // The ceilings lock is held while the fingerprint runs (its salt lock
    // nests inside), never together with the row-buffer lock. The network is
    // the one the link was made on: listing the interfaces again would cost
    // the transfer's last moments a netlink dump and an ioctl per address.
    auto& s = hw_slot();
    std::lock_guard lock(s.mu);
    row = make_transfer_row(link, stages, summary, ledger::unix_secs_now(), s.hw,
                            link.network.empty() ? network_fingerprint() : link.network);
  }
  push_ledger_row(Row(std::move(row)));
  start_background_flush();
}

bool wait_ledger_flushes(std::chrono::milliseconds limit) {
  auto& fc = flush_count();
  std::unique_lock lk(fc.mu);
  return fc.cv.wait_for(lk, limit, [&] { return fc.running == 0; });
}

}  // namespace zorva::agent
