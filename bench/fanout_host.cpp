// The host of bench/fanout_limit_bench.sh: one file offered on one code to
// every receiver that joins it, several at once, through the engine's
// one-to-many lobby (the one the desktop application and zorvad host with),
// under an upload limit. The security code of each receiver is taken as
// confirmed (the receivers run with --yes). Runs until it is ended.
//
//   fanout_host --signal URL --code CODE --mbps N [--transport https|quic|auto] FILE
#include <zorva/agent/fanout_lobby.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace za = zorva::agent;
namespace zt = zorva::transport;

int main(int argc, char** argv) {
  std::string signal, code, file, transport = "https";
  double mbps = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--signal" && i + 1 < argc) signal = argv[++i];
    else if (a == "--code" && i + 1 < argc) code = argv[++i];
    else if (a == "--mbps" && i + 1 < argc) mbps = std::strtod(argv[++i], nullptr);
    else if (a == "--transport" && i + 1 < argc) transport = argv[++i];
    else if (file.empty() && !a.empty() && a[0] != '-') file = a;
    else {
      std::fprintf(stderr, "usage: fanout_host --signal URL --code CODE --mbps N [--transport https|quic|auto] FILE\n");
      return 2;
    }
  }
  if (signal.empty() || code.empty() || file.empty()) {
    std::fprintf(stderr, "fanout_host: --signal, --code and a file are needed\n");
    return 2;
  }
  zorva::rt::Runtime rt;
  auto hosted = za::HostedFiles::create();
  auto built = hosted->build_catalog(file);
  if (!built) {
    std::fprintf(stderr, "fanout_host: %s\n", built.error().text.c_str());
    return 1;
  }
  for (const auto& why : za::hash_pending_files(built->to_hash, hosted)) std::fprintf(stderr, "fanout_host: %s\n", why.c_str());
  auto id = zt::self_signed_cert();
  if (!id) {
    std::fprintf(stderr, "fanout_host: %s\n", id.error().text.c_str());
    return 1;
  }
  za::FanoutLobbyArgs l;
  l.opts.wait_timeout = std::chrono::seconds(600);
  l.opts.transport = transport == "quic"    ? za::TransportMode::Quic
                     : transport == "auto" ? za::TransportMode::Auto
                                           : za::TransportMode::Https;
  l.code = code;
  l.signal_url = signal;
  l.identity = std::make_shared<const zt::TlsIdentity>(std::move(*id));
  l.bandwidth_limit = static_cast<std::uint64_t>(std::max(mbps, 0.0) * 125'000.0);
  l.hosted = hosted;
  l.confirm_sas = [](za::SasConfirmRequest, std::shared_ptr<zt::PeerConn>) -> zorva::rt::Awaitable<bool> {
    co_return true;
  };
  l.on_report = [](za::FanoutReceiverReport r) {
    std::fprintf(stderr, "fanout_host: receiver %s connected%s\n", za::fanout_room_tag(r.room).c_str(),
                 r.relayed ? " (relayed)" : "");
  };
  std::printf("fanout_host: hosting %s on %s\n", file.c_str(), code.c_str());
  std::fflush(stdout);
  const std::string end = rt.block_on(za::run_fanout_lobby(std::move(l))).text;
  std::fprintf(stderr, "fanout_host: %s\n", end.c_str());
  return 1;
}
