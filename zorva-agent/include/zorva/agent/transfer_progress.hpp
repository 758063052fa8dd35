// The one record through which the tasks of a transfer and the program that
// started it share its state: counters, the current file, notices, public
// addresses, speed-test flags and the bandwidth limit.
//
// Shared by std::shared_ptr; every operation may be called from any thread.
// Text fields, the notice list and the bandwidth bucket each have their own
// short lock (never two held at once, never held across a wait); counters and
// flags are atomics.
#pragma once

#include <zorva/agent/notice.hpp>
#include <zorva/core/rt.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

// Largest receiver write rate stored (2^40 bytes per second).
inline constexpr std::int64_t kMaxReceiverWriteBps = 1'099'511'627'776;

// A token bucket measured in bytes: the bandwidth limit that the sending
// tasks of a transfer wait on, charged with the bytes each is about to write.
// It starts empty, and time in which nobody waits (before the first chunk,
// between files, while a link is dialled again) leaves no more than
// `kBandwidthSlack` of the limit's time in it, so the limit holds from a
// transfer's first second and from the first second after a pause or a lost
// link, instead of twice the limit while a full bucket empties. A host
// serving several receivers at once gives their records one bucket
// (TransferProgress::share_bandwidth), so that the limit holds for its whole
// upload, not for each receiver.
//
// The bucket is shared fairly between its requesters' groups (a group is
// one transfer record: a receiver of a host, or a send with all its lanes),
// and within a group in the order the requests came: each request gets a
// place in line from the bytes its group was granted before it (start-time
// fair queueing), so that a group whose requests are many (more lanes) gets
// no more than one whose requests are few, and one that comes back is
// served at once beside the others instead of behind all they asked for. A
// sender asks for at most `piece()` bytes at a time and writes them before
// it asks again: every group and every lane moves at once, and a large
// request is served as its pieces come, never blocking small ones nor
// starved by them. A request takes only what is there beyond the needs of
// all before it in line (a newcomer the slack covers; one whose time came
// while one before it had not asked again yet, whose bytes stay for it).
// While anyone waits the bucket holds at most the largest need in line and
// the slack: the one served next always gets its time, and a sender that
// stood still (stopped, a slow disk) goes on at the limit instead of with
// every waiter's bytes at once.
// Every operation may be called from any thread (one short lock).
inline constexpr std::chrono::milliseconds kBandwidthSlack{100};
// The limit's time of the largest piece a request is granted at once (at
// least kBandwidthMinPiece bytes).
inline constexpr std::chrono::milliseconds kBandwidthPieceTime{20};
inline constexpr std::uint64_t kBandwidthMinPiece = 16'384;

// A request's place in a bucket's line: none before its first ask and after
// its grant or its give-up.
struct BandwidthTicket {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

class BandwidthBucket {
 public:
  // Bytes per second; 0 = unlimited, which lets every waiting request go. A
  // first limit starts with an empty bucket; a new rate keeps what the
  // bucket holds and what the line earned at the old rate until `now`, and
  // applies from `now` on (waiters are woken to ask again). The form without
  // `now` reads the steady clock.
  void set_limit(std::uint64_t bytes_per_second);
  void set_limit(std::uint64_t bytes_per_second, rt::TimePoint now);
  // How many of `n` bytes a sender asks for at once: all of them while
  // unlimited, else at most a piece of the limit's time.
  std::uint64_t piece(std::uint64_t n) const;
  // Whether a limit is set.
  bool limited() const;
  // The pure step of throttle for a request of `n` bytes of `group`: takes
  // the tokens and returns zero, or returns how long to wait before asking
  // again (the time until its turn at the current rate). `ticket` is the
  // request's place in line: empty on its first ask, set while it waits,
  // cleared when it is granted. Asking again with the same ticket keeps the
  // place.
  rt::Duration try_take(std::uint64_t n, rt::TimePoint now, BandwidthTicket& ticket, std::uint64_t group = 0);
  // A request that goes away without its grant leaves the line (`ticket` is
  // cleared): those behind it move up, and what it gathered stays only as
  // far as they need it (the slack's worth when nobody is left).
  void give_up(BandwidthTicket& ticket, rt::TimePoint now);
  // Waits until the bucket grants `n` bytes of `group` (at once when
  // unlimited). A cancelled wait gives its place up.
  rt::Awaitable<void> throttle(std::uint64_t n, std::uint64_t group = 0);

 private:
  struct Waiter {
    std::uint64_t id;
    double need;
    std::uint64_t group;
    double start;  // its place: the group's bytes granted or asked before it
  };
  void refill(rt::TimePoint now);
  double slack_bytes() const;
  double largest_need() const;
  // A request that started at `start` was granted, or the line emptied.
  void served(double start);
  void wake();
  mutable std::mutex m_;
  double rate_ = 0;
  double tokens_ = 0;
  std::optional<rt::TimePoint> last_;  // none while unlimited
  std::deque<Waiter> line_;            // requests that wait, by their places
  // The place of the request granted last (the line's virtual time), and
  // where each group's next request starts (groups past it are dropped).
  double served_ = 0;
  std::map<std::uint64_t, double> group_end_;
  std::uint64_t next_id_ = 1;
  // Grows when a wait may end sooner than the bucket last said (a new rate,
  // a request before it gone): the waiters ask again.
  rt::Watch<std::uint64_t> moved_;
};

class TransferProgress {
 public:
  using Counter = std::atomic<std::uint64_t>;

  TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // The current file as offered: its relative path, else its name. Setting
  // it forgets the name it arrives under.
  std::string file_name() const;
  void set_file_name(std::string name);
  // Receiving side: the name the current file arrives under (its last
  // component) once the receiver chose it, when that is not the name
  // offered (agent::saved_as_name); empty otherwise.
  struct CurrentFile {
    std::string name;
    std::string saved_as;
  };
  CurrentFile current_file() const;
  void set_file_saved_as(std::string name);
  std::optional<std::string> public_ip() const;
  void set_public_ip(std::optional<std::string> ip);
  std::optional<std::string> peer_public_ip() const;
  void set_peer_public_ip(std::optional<std::string> ip);

  // Appends each notice whose text is not already listed (byte comparison),
  // in order; a text alone is a plain notice.
  void add_notices(const std::vector<std::string>& texts);
  void add_notice_records(const std::vector<Notice>& notices);
  // The whole list, leaving it empty: the texts, or the notices themselves
  // (for a page that says them in its own language).
  std::vector<std::string> take_notices();
  std::vector<Notice> take_notice_records();

  // Bytes per second; 0 = unlimited (of the shared bucket, when the record
  // shares one; see BandwidthBucket::set_limit).
  void set_bandwidth_limit(std::uint64_t bytes_per_second);
  // Waits until the bucket grants `n` bytes to this record's group (at once
  // when unlimited).
  rt::Awaitable<void> throttle(std::uint64_t n);
  // How many of `n` bytes a sender asks for at once (BandwidthBucket::piece).
  std::uint64_t bandwidth_piece(std::uint64_t n) const;
  bool bandwidth_limited() const;
  // The pure step of throttle (see BandwidthBucket::try_take).
  rt::Duration try_take(std::uint64_t n, rt::TimePoint now, BandwidthTicket& ticket);
  // The bucket this record's senders wait on: its own, or the one it was
  // given to share with other records (null: its own is kept).
  std::shared_ptr<BandwidthBucket> bandwidth_bucket() const;
  void share_bandwidth(std::shared_ptr<BandwidthBucket> bucket);

  // Clears the attempt's counters, the file name, speed_test_active and the
  // stage counters; keeps notices, addresses, speed_test_bps,
  // finished_transfers, the bucket, receiver_write_bps, moved_bytes,
  // arrived_bytes, ended_files and the last-file record.
  void reset_progress();
  // The attempt's link is gone: until the next attempt's reset_progress,
  // readers see no transfer running (no totals, no file name); what moved
  // stays counted.
  void link_down();

  // Stores the receiver's reported write rate clamped to 0..2^40.
  void set_receiver_write_bps(std::int64_t bps);

  // Adds a chunk (or bytes) completed in this attempt.
  void add_done(std::uint64_t chunks, std::int64_t bytes);

  Counter total_chunks{0};
  Counter done_chunks{0};
  Counter total_bytes{0};
  Counter done_bytes{0};
  Counter speed_test_bps{0};
  // The last file received to the end: its size, its receive time in its
  // last attempt (in milliseconds and in microseconds, the waits of that
  // attempt left out: any time of kStallAfter or more without a byte), and
  // the bytes of it that came over the link in that attempt (what was held
  // already not counted); kept across attempts.
  Counter last_file_bytes{0};
  Counter last_file_ms{0};
  Counter last_file_us{0};
  Counter last_file_moved{0};
  Counter finished_transfers{0};
  Counter read_ns{0};
  Counter read_bytes{0};
  Counter sender_cpu_ns{0};
  Counter hash_ns{0};
  Counter compress_ns{0};
  Counter compress_bytes{0};
  Counter net_ns{0};
  Counter net_bytes{0};
  Counter verify_ns{0};
  Counter write_ns{0};
  Counter recv_bytes{0};
  Counter receiver_write_bps{0};
  Counter resumed_bytes{0};
  Counter moved_bytes{0};
  // Receiving side: bytes read off the data streams as they arrive (a chunk
  // counts as moved only once it is whole): whether bytes still come while
  // a chunk is on its way over a slow path. Kept across attempts.
  Counter arrived_bytes{0};
  // Receiving side: the files whose receive ended (whole, or paused), kept
  // across attempts: the counts of the next file are its own, whatever its
  // size (agent::ArrivingBytes), while a file taken up again over a new link
  // is still the same one.
  Counter ended_files{0};
  std::atomic<bool> speed_test_active{false};
  std::atomic<bool> speed_test_requested{false};
  std::atomic<bool> speed_test_cancel{false};
  // Sending side: the receiver accepts speed-test invitations (a host-
  // started test is possible).
  std::atomic<bool> peer_speed_test{false};
  // Receiving side: the host's catalog offers speed tests ("st-invite"), so
  // this side may ask for one.
  std::atomic<bool> host_offers_speed_test{false};
  // Receiving side: the host takes one selection and ends the transfer
  // after it (its catalog offers no "st-invite"), so every file wanted must
  // be asked for at once.
  std::atomic<bool> peer_one_selection{false};
  // Receiving side: such a host has this link's one selection: a file asked
  // for now cannot reach it in this transfer (a new link's catalog, which
  // asks anew for the files still wanted, clears it).
  std::atomic<bool> peer_selection_taken{false};

 private:
  mutable std::mutex notices_m_;
  std::vector<Notice> notices_;
  mutable std::mutex ip_m_;
  std::optional<std::string> public_ip_;
  mutable std::mutex peer_ip_m_;
  std::optional<std::string> peer_public_ip_;
  mutable std::mutex name_m_;
  std::string file_name_;
  // This record's group in a shared bucket: its requests share a fair part.
  const std::uint64_t bandwidth_group_;
  std::string file_saved_as_;
  mutable std::mutex bucket_m_;  // guards the handle; the bucket has its own lock
  std::shared_ptr<BandwidthBucket> bucket_ = std::make_shared<BandwidthBucket>();
};

}  // namespace zorva::agent
