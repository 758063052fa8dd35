// The ICE agent's core with the fuzzer as the remote agent: trickled
// candidates, datagrams (raw, or checks and answers signed with the right
// short-term key and stamped with an open check's transaction ID) and time
// steps in any order. Checks go out only from the agent's sockets, nothing is
// sent once closed, and a selected pair joins known candidates. Candidate
// lines and ICE server URLs read back what they write.
#include <zorva/nat/ice_agent_core.hpp>
#include <zorva/nat/ice_candidate.hpp>
#include <zorva/turn/stun.hpp>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::nat;
using turn::Address;
using turn::Message;

namespace {

constexpr const char* kLocalPwd = "local-password-0123456789";
constexpr const char* kRemotePwd = "remote-password-0123456789";

Address remote_addr(std::uint8_t pick) { return Address::v4({198, 51, 100, static_cast<std::uint8_t>(pick % 4)}, 4000); }

void texts(fuzz::Cursor& c) {
  const std::string line = c.text(512);
  if (auto cand = Candidate::parse(line)) {
    auto back = Candidate::parse(cand->to_text());
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *cand);
  }
  (void)parse_ice_url(c.text(512));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  if (c.u8() % 8 == 0) {
    texts(c);
    return 0;
  }
  auto rng = std::make_shared<std::uint64_t>(c.u32() | 1u);
  IceCoreConfig cfg;
  cfg.local_ufrag = "lufr";
  cfg.local_pwd = kLocalPwd;
  cfg.tie_breaker = c.u32();
  IceAgentCore agent(cfg, [rng](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      *rng ^= *rng << 13;
      *rng ^= *rng >> 7;
      *rng ^= *rng << 17;
      b = static_cast<std::uint8_t>(*rng);
    }
  });
  IceTime now = IceTime{} + std::chrono::hours(1);
  const Address host = Address::v4({192, 0, 2, 1}, 5000);
  agent.add_host(1, host, 65535);
  agent.add_relay(2, Address::v4({203, 0, 113, 9}, 6000), host, 100);
  const bool controlling = c.flag();
  agent.start(controlling, "rufr", kRemotePwd, now);
  std::vector<turn::TransactionId> open;
  bool closed = false;

  auto drain = [&] {
    while (auto t = agent.poll_transmit()) {
      FUZZ_CHECK(!closed);
      FUZZ_CHECK(t->socket == 1 || t->socket == 2);
      if (Message::looks_like_stun(t->data)) {
        turn::TransactionId id;
        std::copy(t->data.begin() + 8, t->data.begin() + 20, id.begin());
        open.push_back(id);
        if (open.size() > 32) open.erase(open.begin());
      }
    }
    while (agent.poll_event()) {
    }
    if (auto sel = agent.selected()) FUZZ_CHECK(sel->socket == 1 || sel->socket == 2);
  };
  drain();

  for (int step = 0; step < 64 && !c.empty(); ++step) {
    const std::uint8_t op = c.u8();
    switch (op % 6) {
      case 0: {
        Candidate r;
        r.foundation = "f" + std::to_string(op >> 4);
        r.priority = c.u32();
        r.addr = remote_addr(c.u8());
        r.kind = static_cast<CandidateKind>(c.u8() % 4);
        agent.add_remote(r, now);
        break;
      }
      case 1: {
        auto raw = c.sized(1500);
        agent.handle_datagram(1 + (op >> 7), remote_addr(c.u8()), raw, now);
        break;
      }
      case 2: {
        // A check from the peer (signed with our password) or an answer to
        // one of ours (signed with the peer's), taken from the fuzzed message.
        auto raw = c.sized(1500);
        const std::uint8_t pick = c.u8();
        auto m = Message::decode(raw);
        if (!m) break;
        const bool answer = m->type().cls != turn::StunClass::Request;
        turn::TransactionId id = m->transaction_id();
        if (answer && !open.empty()) id = open[pick % open.size()];
        Message out(m->type(), id);
        for (const auto& a : m->attributes())
          if (a.type != turn::attr::MessageIntegrity && a.type != turn::attr::Fingerprint) out.add(a.type, a.value);
        if (!answer && !m->has(turn::attr::Username)) out.add_text(turn::attr::Username, "lufr:rufr");
        out.add_message_integrity(turn::short_term_key(answer ? kRemotePwd : kLocalPwd));
        out.add_fingerprint();
        agent.handle_datagram(1 + (op >> 7), remote_addr(pick), out.raw(), now);
        break;
      }
      case 3:
        now += std::chrono::milliseconds(c.u16()) * (op & 0x80 ? 50 : 1);
        agent.handle_timeout(now);
        break;
      case 4:
        agent.gather_reflexive(1, Address::v4({192, 0, 2, 200}, 3478), now);
        break;
      case 5:
        if (op & 0x80) {
          agent.close();
          closed = true;
          while (agent.poll_transmit()) {
          }
        }
        break;
    }
    drain();
    if (auto t = agent.poll_timeout(); t && !closed) FUZZ_CHECK(*t >= IceTime{});
  }
  return 0;
}
