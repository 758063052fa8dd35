#include <zorva/cli/json_events.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zorva::cli {

namespace {
std::atomic<bool> g_json{false};
std::mutex g_stdout_lock;
}  // namespace

void set_json_mode(bool on) { g_json.store(on, std::memory_order_release); }
bool json_mode() { return g_json.load(std::memory_order_acquire); }

std::string event_line(const json::Value& event) { return json::to_compact(event); }

void emit_json_event(const json::Value& event) {
  if (!json_mode()) return;
  std::string line = event_line(event);
  line.push_back('\n');
  std::lock_guard lock(g_stdout_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json::Value error_event(std::string_view kind, std::string_view message, bool transient) {
  json::Value v = json::Value::object();
  v["event"] = "error";
  v["kind"] = std::string(kind);
  v["message"] = std::string(message);
  v["transient"] = transient;
  return v;
}

}  // namespace zorva::cli
