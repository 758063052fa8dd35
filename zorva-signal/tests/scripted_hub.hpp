// A scripted WebSocket hub on loopback for the client tests: every accepted
// connection runs the test's script on a thread of its own with a blocking
// peer API. Listens on [::] (dual stack), so IPv4, IPv6 and IPv4-mapped
// addresses all reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva::signal::testing {

using namespace std::chrono_literals;

struct HubRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class HubPeer {
 public:
  virtual ~HubPeer() = default;
  // The next data message; nothing when the client closed, the read timed
  // out or failed (closed_by_client() tells which).
  virtual std::optional<std::string> read(bool* binary = nullptr) = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void close() = 0;
  // Pings received so far.
  virtual int pings() const = 0;
  // After a failed read: whether the client closed the connection (close
  // frame or end of stream) rather than going silent.
  virtual bool closed_by_client() const = 0;
  const HubRequest& request() const { return req_; }

 protected:
  HubRequest req_;
};

struct HubOptions {
  int refuse_status = 0;       // answer the upgrade with this HTTP status
  bool never_answer = false;   // read the upgrade request and stay silent
  std::string cert_file, key_file;  // serve wss with these (PEM)
  // A read or a write of the hub that takes longer ends the connection.
  std::chrono::milliseconds read_timeout = 8000ms;
};

class ScriptedHub {
 public:
  using Script = std::function<void(HubPeer&)>;
  explicit ScriptedHub(Script script, HubOptions opts = {});
  ~ScriptedHub();
  std::uint16_t port() const { return port_; }
  // Upgrade requests seen so far, in order.
  std::vector<HubRequest> requests() const;
  // Waits until `n` connections have finished their scripts.
  bool wait_finished(std::size_t n, std::chrono::milliseconds timeout = 15s);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A self-signed certificate for 127.0.0.1 and localhost, in `dir`.
struct TestCert {
  std::string cert_file, key_file;
};
TestCert make_test_cert(const std::string& dir);

}  // namespace zorva::signal::testing
