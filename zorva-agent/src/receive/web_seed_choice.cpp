/*
 * Chooses the web-seed URL for one file of a receive: the catalog's entry at that index wins, and
 * the process-wide command-line URL, kept under a shared mutex, stands in only when one file is
 * selected. Whichever is found must still pass the caller's check, else the result is empty.
 */
#include <zorva/agent/receive_session.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/utf8.hpp>

#include <cstdio>
#include <shared_mutex>

namespace zorva::agent {

namespace {

std::shared_mutex g_seed_m;
std::optional<std::string> g_cli_seed;

}  // namespace

void set_cli_web_seed(std::optional<std::string> url) {
  std::unique_lock lk(g_seed_m);
  // An empty string is stored as no URL, so cli_web_seed() never returns one.
  if (url && url->empty()) url.reset();
  g_cli_seed = std::move(url);
}

std::optional<std::string> cli_web_seed() {
  std::shared_lock lk(g_seed_m);
  return g_cli_seed;
}

rt::Awaitable<std::optional<std::string>> pick_web_seed(const signal::Catalog& catalog, std::size_t index,
                                                        std::size_t selected_count,
                                                        std::function<Status(const std::string&)> check) {
  std::optional<std::string> url;
  if (index < catalog.web_seeds.size()) {
    std::string t(core::trim_unicode_whitespace(catalog.web_seeds[index]));
    if (!t.empty()) url = std::move(t);
  }
  if (!url) {
    if (selected_count != 1) co_return std::nullopt;
    url = cli_web_seed();
    if (!url) co_return std::nullopt;
  }
  // Refused unless proven otherwise: a missing check, one that throws and one that fails all leave
  // this false.
  bool allowed = false;
  if (check) {
    try {
      auto run = [check, u = *url] { return check(u); };
      auto r = co_await rt::run_blocking(std::move(run));
      allowed = static_cast<bool>(r);
    } catch (...) {
      allowed = false;
    }
  }
  if (allowed) co_return url;
  core::console_write(stderr, ("[receiver] ignoring web-seed URL (blocked target): " + *url + "\n").c_str());
  co_return std::nullopt;
}

}  // namespace zorva::agent
