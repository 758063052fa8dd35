// The host firewall on this system: the state as the installed firewall tool
// reports it, and the answers for the per-program rule.
#include <zorva/core/firewall.hpp>

#include <zorva/core/texts.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

// Finds out whether a host firewall filters inbound traffic by running the installed tools in a
// fixed order and parsing what they print, and builds the shell commands that would open given
// ports. Each tool runs as a child process under a deadline, and small text parsers turn its
// output into a yes, a no or, for the front-ends, no answer, in which case the next tool is asked.
// The nft parser also names the input chain, which the command builder takes as an argument. The
// per-program rule functions change nothing on the system: adding and removing both end in a
// failure text.
extern char** environ;

namespace zorva::core {
namespace fs = std::filesystem;

namespace {

// Splits on whitespace and strips trailing semicolons and commas, so "policy drop;" gives "policy"
// and "drop" and the parsers can compare whole words. A word made only of such marks vanishes.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) {
    while (!w.empty() && (w.back() == ';' || w.back() == ',')) w.pop_back();
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct ToolRun {
  // Stays -1 for a tool that ended by a signal, so a test for 0 rejects it too.
  int exit_code = -1;
  std::string out;
};

// Runs `tool` (found in the probe's folders) with `args`, the C locale and no
// input; its standard output is kept, its errors dropped. Nothing when the
// tool is missing, cannot start, or outlives the time limit (it is killed).
std::optional<ToolRun> run_tool(const FirewallProbe& probe, std::string_view tool,
                                const std::vector<std::string>& args) {
  fs::path exe;
  // The order of the folders decides: the first regular, executable file wins, and a file that
  // lacks execute permission is passed over.
  for (const auto& dir : probe.tool_dirs) {
    std::error_code ec;
    fs::path p = dir / tool;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) {
      exe = p;
      break;
    }
  }
  if (exe.empty()) return std::nullopt;

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy that dup2 puts on
  // descriptor 1 stays open there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers aim into the strings of argv_s, so that vector must be complete before this loop
  // and outlive the spawn. The same holds for env_s and envp.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Tool outputs are read in their untranslated form.
  std::vector<std::string> env_s;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The inherited locale settings are left out so that the LC_ALL=C added below is the only one
    // the tool sees. The parsers match English text exactly.
    if (kv.starts_with("LC_") || kv.starts_with("LANG=") || kv.starts_with("LANGUAGE=")) continue;
    env_s.emplace_back(kv);
  }
  env_s.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's own write end has to be closed as well, or the read below would never see the end
  // of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  ToolRun run;
  bool timed_out = false;
  // One deadline covers all the reading, so a tool that trickles output cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + probe.tool_timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Under one millisecond rounds down to 0 and counts as expired. This also keeps a negative
    // value from poll, which would wait without limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      break;
    }
    if (n < 0) break;
    // Reading goes on after the size cap, with the bytes discarded, so the tool does not block on
    // a full pipe. The size is tested before the append, so the kept text can pass 1 MiB by up to
    // 4095 bytes.
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Outputs of interest are small; a runaway tool is cut off.
    if (run.out.size() < (1u << 20)) run.out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Partial output of a killed tool is not returned, since a cut-off ruleset could read as one
  // without filtering.
  if (timed_out) return std::nullopt;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

// Nothing means that neither status line was found, for example after an error message, and is
// distinct from "inactive".
std::optional<bool> ufw_status_on(std::string_view output) {
  std::istringstream in{std::string(output)};
  for (std::string line; std::getline(in, line);) {
    std::string_view t = trimmed(line);
    if (t == "Status: active") return true;
    if (t == "Status: inactive") return false;
  }
  return std::nullopt;
}

// The whole trimmed output must match; a search for "running" would also hit "not running".
std::optional<bool> firewalld_state_on(std::string_view output) {
  std::string_view t = trimmed(output);
  if (t == "running") return true;
  if (t == "not running") return false;
  return std::nullopt;
}

namespace {

// One chain of a ruleset: where it is, whether it is hooked to input and
// whether it drops or rejects (a drop policy or such a rule).
struct NftChain {
  std::string family, table, name;
  bool input_hook = false, filtering = false;
};

// Follows brace depth line by line. "chain input {" inside a table is met at depth 1, so
// chain_depth is 2; a rule with "{ 22, 80 }" goes to 3 and back to 2, and the chain ends only when
// its own brace brings the depth to 1. The words are examined before the braces of the same line
// are counted.
std::vector<NftChain> nft_chains(std::string_view output) {
  std::vector<NftChain> out;
  std::istringstream in{std::string(output)};
  std::string family, table;
  bool in_chain = false;
  int depth = 0, chain_depth = 0;
  for (std::string line; std::getline(in, line);) {
    auto words = words_of(line);
    if (depth == 0 && words.size() >= 3 && words[0] == "table") {
      family = words[1];
      table = words[2];
    } else if (!words.empty() && words[0] == "chain" && !in_chain) {
      in_chain = true;
      chain_depth = depth + 1;
      out.push_back({family, table, words.size() > 1 ? words[1] : std::string()});
    } else if (in_chain) {
      for (std::size_t k = 0; k + 1 < words.size(); ++k)
        if (words[k] == "hook" && words[k + 1] == "input") out.back().input_hook = true;
      for (const auto& w : words)
        if (w == "drop" || w == "reject") out.back().filtering = true;
    }
    for (char c : line) {
      if (c == '{') ++depth;
      if (c == '}') {
        --depth;
        if (in_chain && depth < chain_depth) in_chain = false;
      }
    }
  }
  return out;
}

// A name as nft prints it unquoted, which a shell line carries as it is.
bool plain_nft_name(std::string_view s) {
  // An empty name would leave a gap in the three-word chain text, so it is refused.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' && c != '/') return false;
  return true;
}

}  // namespace

// Both marks must be on the same chain: an accepting input chain beside a dropping forward chain
// gives false.
bool nft_ruleset_filters_input(std::string_view output) {
  // Inside a chain hooked to input, a drop policy or a rule that drops or
  // rejects means inbound traffic is filtered.
  for (const auto& c : nft_chains(output))
    if (c.input_hook && c.filtering) return true;
  return false;
}

std::string nft_input_chain(std::string_view output) {
  const auto chains = nft_chains(output);
  const NftChain* pick = nullptr;
  // The first input chain is held as a fallback, and the first filtering one replaces it and ends
  // the search.
  for (const auto& c : chains)
    if (c.input_hook && (c.filtering || !pick)) {
      pick = &c;
      if (c.filtering) break;
    }
  if (!pick || !plain_nft_name(pick->family) || !plain_nft_name(pick->table) || !plain_nft_name(pick->name)) return {};
  return pick->family + " " + pick->table + " " + pick->name;
}

// Reads rule listings such as "-A INPUT -p tcp --dport 22 -j REJECT", where the target is the word
// after "-j". One such rule is enough, even if it covers a single port.
bool iptables_filters_input(std::string_view output) {
  std::istringstream in{std::string(output)};
  for (std::string line; std::getline(in, line);) {
    auto w = words_of(line);
    if (w.size() >= 3 && w[0] == "-P" && w[1] == "INPUT" && w[2] == "DROP") return true;
    if (w.size() >= 2 && w[0] == "-A" && w[1] == "INPUT")
      for (std::size_t k = 2; k + 1 < w.size(); ++k)
        if (w[k] == "-j" && (w[k + 1] == "DROP" || w[k + 1] == "REJECT")) return true;
  }
  return false;
}

std::optional<HostFirewallState> host_firewall_state(const FirewallProbe& probe) {
  // The front-ends first: they say plainly whether they are on.
  if (auto r = run_tool(probe, "ufw", {"status"}))
    if (auto on = ufw_status_on(r->out)) return HostFirewallState{"ufw", *on};
  if (auto r = run_tool(probe, "firewall-cmd", {"--state"}))
    if (auto on = firewalld_state_on(r->out)) return HostFirewallState{"firewalld", *on};
  // Exit code 0 is required here and for iptables, because empty output from a failed run would
  // otherwise read as no filtering.
  if (auto r = run_tool(probe, "nft", {"list", "ruleset"}); r && r->exit_code == 0)
    return HostFirewallState{"nft", nft_ruleset_filters_input(r->out), nft_input_chain(r->out)};
  if (auto r = run_tool(probe, "iptables", {"-S", "INPUT"}); r && r->exit_code == 0)
    return HostFirewallState{"iptables", iptables_filters_input(r->out)};
  return std::nullopt;
}

std::vector<std::string> allow_port_commands(std::string_view tool, const std::vector<InboundPort>& ports,
                                             std::string_view nft_chain) {
  std::vector<std::string> out;
  // Without this return, firewalld would get a lone reload command.
  if (ports.empty()) return out;
  // The fallback serves an empty chain name, which nft_input_chain returns when it finds no input
  // chain or one with an unusual name.
  const std::string chain(nft_chain.empty() ? std::string_view("inet filter input") : nft_chain);
  for (const auto& p : ports) {
    const std::string port = std::to_string(p.port);
    if (tool == "ufw") out.push_back("sudo ufw allow " + port + "/" + p.protocol);
    else if (tool == "firewalld") out.push_back("sudo firewall-cmd --permanent --add-port=" + port + "/" + p.protocol);
    else if (tool == "nft") out.push_back("sudo nft insert rule " + chain + " " + p.protocol + " dport " + port + " accept");
    else if (tool == "iptables") out.push_back("sudo iptables -I INPUT -p " + p.protocol + " --dport " + port + " -j ACCEPT");
  }
  // The permanent option changes only the stored configuration, so one reload after all the ports
  // brings them into effect.
  if (tool == "firewalld") out.push_back("sudo firewall-cmd --reload");
  return out;
}

std::optional<std::string> current_program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

// An undetermined state counts as not enabled; callers that must tell the two apart need
// host_firewall_state.
bool firewall_enabled(const FirewallProbe& probe) {
  auto state = host_firewall_state(probe);
  return state && state->enabled;
}

bool allow_rule_present() { return false; }

// Both paths fail; the path lookup only selects which text the caller gets.
Status add_allow_rule() {
  if (!current_program_path()) return fail(std::string(texts::kNoProgramPath));
  return fail(std::string(texts::kAddRuleUnsupported));
}

Status remove_allow_rule() {
  if (!current_program_path()) return fail(std::string(texts::kNoProgramPath));
  return fail(std::string(texts::kRemoveRuleUnsupported));
}

}  // namespace zorva::core
