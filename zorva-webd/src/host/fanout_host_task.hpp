// The daemon's side of a hosted transfer that several receivers take with one
// code: the fan-out lobby in a loop, and every tick one "hostingFanout" event
// with a row per receiver of the current cycle.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zorva/agent/step_rate.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/tls_identity.hpp>

#include "events/ws_event.hpp"
#include "host/host_session_task.hpp"

namespace zorva::transport {
class PeerConn;
}

namespace zorva::webd {

// The receivers of one cycle, in report order; entries are only appended.
// Any thread; the lock is held for one list operation only.
class FanoutReceivers {
 public:
  // `link`: the receiver's peer link (none: it is never told as stopped).
  void add(std::string tag, std::string sas, std::shared_ptr<agent::TransferProgress> progress, bool relayed,
           std::shared_ptr<transport::PeerConn> link = nullptr);
  struct Tick {
    std::vector<ReceiverRow> rows;
    std::vector<agent::Notice> notices;  // every receiver's, in list order
  };
  // One sample of every receiver: while it has a batch, its rate over the
  // window of its byte count's steps (agent::StepRate over kPageRateMinSpan:
  // known within a second or two of its first bytes; NaN until then) and
  // `frac` done / total; between batches no rate and `frac` 0, or `frac` 1
  // and `done` once it took every file. One that has not taken every file
  // and whose link its receiver closed saying that it stopped
  // (agent::LinkEnd::ReceiverStopped) is `stopped`, with no rate and the
  // share it had reached, for as long as the cycle runs; one whose link
  // ended otherwise before (it went silent, agent::link_went_silent, or
  // closed saying nothing of a stop, or its session let it go) the same
  // way, not `connected`. A link is held until its end is known or its
  // session let it go (the list held it alone at two ticks in a row);
  // `connected` while it is held.
  Tick tick(rt::TimePoint now);

 private:
  struct Entry {
    std::string tag;
    std::string sas;
    agent::StepRate window{kPageRateMinSpan};
    std::shared_ptr<agent::TransferProgress> progress;
    std::optional<double> rate;
    bool relayed = false;
    std::shared_ptr<transport::PeerConn> link;  // until its end is known
    bool alone = false;                          // the list held the link alone at the last tick
    bool receiver_stopped = false;               // the end its receiver told
    bool gone = false;                           // the link ended (let go)
    double reached = 0;                          // the share of its last batch
  };
  std::mutex m_;
  std::vector<Entry> entries_;
};

struct FanoutTimings {
  std::chrono::milliseconds tick{300};
  std::chrono::milliseconds restart{1000};  // after the lobby ended
};

// Ends by itself only when a receiver's route is refused for good (the
// options have no path): its last event is then "error" with the refusal's
// key, and the result true. Else it stops when cancelled.
rt::Awaitable<bool> fanout_host_task(HostTaskArgs args, std::shared_ptr<const transport::TlsIdentity> identity,
                                     FanoutTimings timings = {});

}  // namespace zorva::webd
