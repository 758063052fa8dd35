// The diagnostics ledger as the settings page sees it: the buffered rows and
// the stored ledger files counted, and clearing both.
#include <exception>

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/route_choice.hpp>

#include "main/local_access.hpp"
#include "system/system_api.hpp"

namespace zorva::webd {

namespace {

// An absent value becomes JSON null rather than 0, so the page can tell "no value" from a real
// zero.
nlohmann::json optional_u64(const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

Reply diagnostics_summary(DaemonState, Request&) {
  // The status is read on the blocking pool, so the runtime thread is free while the ledger is
  // counted.
  const auto s = co_await rt::run_blocking([] { return agent::ledger_status(); });
  Response r = Response::json(200, {{"enabled", agent::diagnostics_enabled()},
                                    {"segments", s.files},
                                    {"rows", s.rows},
                                    {"bytes", s.bytes},
                                    {"oldest", optional_u64(s.oldest)},
                                    {"newest", optional_u64(s.newest)},
                                    {"buffered", s.buffered},
                                    {"persisted", s.stored}});
  // The counts change with each clear and each new row, so a cached reply would show stale
  // figures.
  r.header("cache-control", "no-store");
  co_return r;
}

Reply diagnostics_clear(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // A placeholder, because the result is declared outside the try block; both the normal path and
  // the catch overwrite it.
  Result<std::uint64_t> cleared = fail("");
  try {
    cleared = co_await rt::run_blocking([] { return agent::clear_ledger(); });
  } catch (const std::exception& e) {
    // An exception takes the same road as a failed result, so either one ends as a 500 carrying
    // its text.
    cleared = fail(e.what());
  }
  if (!cleared) co_return Response::text(500, cleared.error().text);
  co_return Response::json(200, {{"ok", true}, {"removed", *cleared}});
}

}  // namespace zorva::webd
