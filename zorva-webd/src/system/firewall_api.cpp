// The host firewall: its state as the start-up check found it, and the add
// and remove jobs. This system's firewall tools keep no per-program rules,
// so both jobs end with core's not-supported texts; the flow (one job at a
// time, the result line, the presence check polled after a change) is the
// one every platform follows.
#include <cstdio>
#include <thread>

#include <zorva/core/texts.hpp>
#include <zorva/webd/texts.hpp>

#include "main/local_access.hpp"
#include "system/system_api.hpp"

namespace zorva::webd {

namespace {

void firewall_job(std::shared_ptr<FirewallState> f, bool add) {
  Status outcome = add ? core::add_allow_rule() : core::remove_allow_rule();
  if (outcome) {
    // A change that was made is confirmed by reading the rules again.
    const bool seen = core::wait_firewall_state(add, [] { return core::allow_rule_present(); },
                                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    if (!seen) outcome = fail(std::string(add ? core::texts::kRuleNotAdded : core::texts::kRuleNotRemoved));
  }
  std::lock_guard lock(f->mu);
  f->busy = false;
  if (outcome) {
    f->rule_present = add;
    f->message = std::string(add ? texts::kFirewallAdded : texts::kFirewallRemoved);
  } else {
    f->message = std::string(add ? texts::kFirewallAddFailed : texts::kFirewallRemoveFailed) + outcome.error().text;
  }
}

// (The lambdas below capture by reference: g++ 12 may destroy by-value
// captures of a temporary in a co_await twice; the frame keeps them alive.)
rt::Awaitable<void> run_firewall_job(std::shared_ptr<FirewallState> f, bool add) {
  co_await rt::run_blocking([&f, add] { firewall_job(f, add); });
}

rt::Awaitable<Response> start_firewall_job(DaemonState st, Request& req, bool add) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  {
    std::lock_guard lock(st.firewall->mu);
    // Add and remove share the flag: one job at a time across both.
    if (st.firewall->busy) co_return Response::empty(200);
    st.firewall->busy = true;
    st.firewall->message.reset();
  }
  rt::spawn(co_await boost::asio::this_coro::executor, run_firewall_job(st.firewall, add)).detach();
  co_return Response::empty(200);
}

}  // namespace

Reply firewall_get(DaemonState st, Request&) { co_return Response::json(200, firewall_state_json(*st.firewall)); }
Reply firewall_add(DaemonState st, Request& req) { return start_firewall_job(std::move(st), req, true); }
Reply firewall_remove(DaemonState st, Request& req) { return start_firewall_job(std::move(st), req, false); }

rt::Awaitable<void> check_firewall_at_start(std::shared_ptr<FirewallState> firewall) {
  co_await rt::run_blocking([&firewall] {
    FirewallState* f = firewall.get();
    const bool enabled = core::firewall_enabled(f->probe);
    const bool present = core::allow_rule_present();
    std::lock_guard lock(f->mu);
    f->enabled = enabled;
    f->rule_present = present;
    f->checked = true;
    if (enabled && !present) {
      std::fwrite(texts::kFirewallNoRule.data(), 1, texts::kFirewallNoRule.size(), stderr);
      std::fflush(stderr);
    }
  });
}

}  // namespace zorva::webd
