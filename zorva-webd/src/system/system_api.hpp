// The system endpoints of zorvad: the server speed test, the hardware
// benchmark, the diagnostics ledger and the host firewall.
#pragma once

#include "main/handlers.hpp"
#include "system/system_jobs.hpp"

namespace zorva::webd {

Reply st_start(DaemonState st, Request& req);
Reply st_status(DaemonState st, Request& req);
Reply st_cancel(DaemonState st, Request& req);

// Makes a benchmark report the machine's hardware profile for the transfers
// that follow (the start-up's saved report, then each finished run): the
// ceilings their usage rows carry and, when the report has the ChaCha20
// figure, the cipher rates that the automatic cipher choice weighs (both
// 0 unless both are finite and above 0). Any thread.
void install_bench_report(const agent::BenchReport& report);

Reply bench_start(DaemonState st, Request& req);
Reply bench_status(DaemonState st, Request& req);
Reply bench_cancel(DaemonState st, Request& req);

Reply diagnostics_summary(DaemonState st, Request& req);
Reply diagnostics_clear(DaemonState st, Request& req);

Reply firewall_get(DaemonState st, Request& req);
Reply firewall_add(DaemonState st, Request& req);
Reply firewall_remove(DaemonState st, Request& req);

// The start-up check of the firewall record (on the blocking pool): the host
// firewall's state and the rule's presence, then `checked`.
rt::Awaitable<void> check_firewall_at_start(std::shared_ptr<FirewallState> firewall);

}  // namespace zorva::webd
