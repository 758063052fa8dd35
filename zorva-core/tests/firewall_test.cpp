/*
 * Checks how the state of a firewall is read and how rules are written, mostly by feeding literal
 * text to functions that return text or a verdict. Program paths go through normalize_program_path
 * first, and the same normalised string then serves the stored-rule and netsh checks. The host
 * part parses what ufw, firewalld, nft and iptables print, then runs the whole probe against shell
 * scripts placed in a temporary directory. Those scripts pile up within one test, so the order of
 * its steps decides which tool answers. Expected commands and messages are compared exactly, so a
 * change of wording or quoting fails here.
 */
#include <zorva/core/firewall.hpp>

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorva::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two spellings of one path must come out equal: outer white space and quotes go, slashes turn
// into backslashes, and letters are lowered beyond ASCII too. The quotes need not pair up: two in
// front and one behind are all removed. Input of white space alone gives an empty string.
TEST(FirewallRules, ProgramPathsCompareNormalised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \"C:/Program Files/Zorva/ZORVA.EXE\"  ", "c:\\program files\\zorva\\zorva.exe"},
      {"c:\\program files\\zorva\\zorva.exe", "c:\\program files\\zorva\\zorva.exe"},
      {"C:\\\xc3\x84PFEL\\\xc3\x89.exe", "c:\\\xc3\xa4pfel\\\xc3\xa9.exe"},          // Ä É
      {"D:\\\xd0\x94\xd0\x9e\xd0\x9a", "d:\\\xd0\xb4\xd0\xbe\xd0\xba"},              // ДОК
      {"\"\"/usr/bin/zorvad\"", "\\usr\\bin\\zorvad"},
      {"\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_program_path(c.in), c.out) << c.in;
}

TEST(FirewallRules, StoredRulesCountOnlyForThisProgramsInboundAllowRule) {
  // The program is normalised by the caller, once. The path inside each rule is expanded and
  // normalised during the comparison, which is why C:/PROGRAM FILES in quotes still matches below.
  const std::string program = normalize_program_path("C:\\Program Files\\zorva\\zorva.exe");
  // Replaces the first %ProgramFiles% with a fixed folder, so the result does not depend on the
  // machine's environment. The 14 is the length of that variable with both percent signs.
  auto expand = [](std::string_view s) {
    std::string out(s);
    auto at = out.find("%ProgramFiles%");
    if (at != std::string::npos) out.replace(at, 14, "C:\\Program Files");
    return out;
  };
  // Holds the variable unexpanded, so the rows that expect true with it alone pass only if the
  // expander is really applied.
  const std::string app = "App=%ProgramFiles%\\zorva\\zorva.exe";
  // Most rows differ from an accepted rule in one field. Values of Action, Active and Dir ignore
  // case (ALLOW, true, in), but the name does not: Zorva is refused where zorva is accepted.
  // EmbedCtxt=zorva makes up for a different Name, and a rule without App never counts, since it
  // is not tied to this program.
  struct Case {
    std::string rule;
    bool allows;
  } cases[] = {
      {"v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=17|" + app + "|Name=zorva|", true},
      {"Action=Allow|Active=TRUE|Dir=Out|" + app + "|Name=zorva", false},
      {"Action=Allow|Active=FALSE|Dir=In|" + app + "|Name=zorva", false},
      {"Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=other", false},
      {"Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=other|EmbedCtxt=zorva", true},
      {"Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=Zorva", false},
      {"Action=Block|Active=TRUE|Dir=In|" + app + "|Name=zorva", false},
      {"Action=Allow|Active=TRUE|Dir=In|Name=zorva", false},
      // The last occurrence counts for Action, Active, Dir and App; any Name matches.
      {"Action=Block|Action=ALLOW|Active=true|Dir=in|App=C:\\x.exe|" + app + "|Name=zorva|Name=x", true},
      {"Action=Allow|Active=TRUE|Active=FALSE|Dir=In|" + app + "|Name=zorva", false},
      {"Action=Allow|Active=TRUE|Dir=In|App=\"C:/PROGRAM FILES/zorva/zorva.exe\"|Name=zorva", true},
      {"Action=Allow|Active=TRUE|Dir=In|App=C:\\Program Files\\zorva\\zorva2.exe|Name=zorva", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_allows_program(c.rule, program, expand), c.allows) << c.rule;
}

// The netsh checks take a list of texts, one for each possible decoding of the same output, and
// one matching text is enough.
TEST(FirewallRules, NetshOutputs) {
  EXPECT_TRUE(netsh_state_on({"Domain Profile Settings:\r\n-------\r\nState                                 ON\r\n"}));
  // The first text says nothing useful and the second decides. Case and the width of the gap after
  // "State" do not matter.
  EXPECT_TRUE(netsh_state_on({"garbled", "state on"}));
  EXPECT_FALSE(netsh_state_on({"State                                 OFF\r\n", ""}));
  // With no text at all the state counts as off.
  EXPECT_FALSE(netsh_state_on({}));

  const std::string program = normalize_program_path("C:\\Program Files\\zorva\\zorva.exe");
  EXPECT_TRUE(netsh_rule_lists_program(
      {"Rule Name:   zorva\r\nProgram:                              C:\\Program Files\\zorva\\zorva.exe\r\n"}, program));
  // The label may touch the path, and case is ignored because the line's path is normalised like
  // the program.
  EXPECT_TRUE(netsh_rule_lists_program({"Program:C:\\PROGRAM FILES\\zorva\\zorva.exe"}, program));
  // A line holding only the path counts as well, so the match does not hang on the label's
  // wording.
  EXPECT_TRUE(netsh_rule_lists_program({"  c:\\program files\\zorva\\zorva.exe  "}, program));
  // The whole value must equal the program. Here the program's path is only the tail of a longer
  // one, which a plain substring search would accept.
  EXPECT_FALSE(netsh_rule_lists_program({"Program: D:\\C:\\program files\\zorva\\zorva.exe"}, program));
  EXPECT_FALSE(netsh_rule_lists_program({"No rules match the specified criteria."}, program));

  EXPECT_EQ(decode_console_output("State ON\r\n"), std::vector<std::string>{"State ON\r\n"});
  // A lone E9 byte is not valid UTF-8, so the text is read as a single-byte encoding and comes
  // back as UTF-8: E9 74 E9 becomes C3 A9 74 C3 A9.
  EXPECT_EQ(decode_console_output("\xe9t\xe9"), std::vector<std::string>{"\xc3\xa9t\xc3\xa9"});
  // A replacement character that is really in the output is valid UTF-8 and stays as it is; it
  // must not be taken for a sign of failed decoding.
  EXPECT_EQ(decode_console_output("\xef\xbf\xbd"), std::vector<std::string>{"\xef\xbf\xbd"});
}

// Only a value that names a drive or a network share is used. Both "Windows" and "\Windows" would
// depend on the current folder or drive, so they give way to the default, as a missing value does.
TEST(FirewallRules, SystemRoot) {
  EXPECT_EQ(system_root(std::nullopt), "C:\\Windows");
  EXPECT_EQ(system_root("Windows"), "C:\\Windows");
  EXPECT_EQ(system_root("\\Windows"), "C:\\Windows");
  EXPECT_EQ(system_root("D:\\Win"), "D:\\Win");
  EXPECT_EQ(system_root("\\\\server\\share\\Windows"), "\\\\server\\share\\Windows");
}

TEST(FirewallRules, PowerShellScripts) {
  // Quotes inside are doubled, as PowerShell wants within single quotes; the enclosing quotes are
  // left to the caller.
  EXPECT_EQ(powershell_quote("C:\\it's 'here'"), "C:\\it''s ''here''");
  // Shared start of both scripts: $mine gathers the rules named zorva whose expanded program
  // equals $exe, so another program's rule of the same name is left alone. SilentlyContinue is
  // needed because under 'Stop' a lookup that finds no rule would end the script.
  const std::string prefix =
      "$ErrorActionPreference='Stop';$exe='C:\\it''s\\zorva.exe';$mine=@(Get-NetFirewallRule -DisplayName "
      "'zorva' -ErrorAction SilentlyContinue | Where-Object { $prog=($_ | "
      "Get-NetFirewallApplicationFilter).Program; $prog -and "
      "([Environment]::ExpandEnvironmentVariables($prog) -eq $exe) });";
  EXPECT_EQ(remove_rule_script("C:\\it's\\zorva.exe"),
            prefix + "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule }");
  // Old rules are removed before new ones are made, so adding twice does not pile up duplicates.
  // Two directions times two protocols make four rules.
  EXPECT_EQ(add_rule_script("C:\\it's\\zorva.exe"),
            prefix +
                "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule };foreach($d in 'Inbound','Outbound')"
                "{foreach($p in 'UDP','TCP'){New-NetFirewallRule -DisplayName 'zorva' -Group 'zorva' "
                "-Direction $d -Program $exe -Protocol $p -Action Allow -Profile Any | Out-Null}}");
  // UTF-16LE then base64: "dir" is 64 00 69 00 72 00; "é" is E9 00; U+1F600 a surrogate pair.
  EXPECT_EQ(encode_powershell_command("dir"), "ZABpAHIA");
  EXPECT_EQ(encode_powershell_command("\xc3\xa9"), "6QA=");
  // The pair D83D DE00 is stored low byte first as 3D D8 00 DE, four bytes, hence the two padding
  // signs.
  EXPECT_EQ(encode_powershell_command("\xf0\x9f\x98\x80"), "PdgA3g==");
  // The inner script travels as base64, which has no quotes or spaces, so only the path needs
  // quoting. The catch turns a failed start, such as a declined elevation prompt, into exit code
  // 1.
  EXPECT_EQ(elevated_powershell_command("C:\\Win's\\powershell.exe", "dir"),
            "try { Start-Process 'C:\\Win''s\\powershell.exe' -Verb RunAs -Wait -WindowStyle Hidden "
            "-ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','ZABpAHIA' } catch { exit 1 }");
}

TEST(FirewallRules, WaitingForTheRuleState) {
  std::vector<std::chrono::milliseconds> pauses;
  // Records each pause instead of sleeping, so the test takes no real time and can check the
  // lengths.
  auto sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  int calls = 0;
  // The state is reached at the third check, so there are two pauses between checks, each 50 ms
  // longer than the last.
  EXPECT_TRUE(wait_firewall_state(true, [&] { return ++calls >= 3; }, sleep));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 150ms}));

  pauses.clear();
  calls = 0;
  // The check reports true each time while false is wanted, so all attempts are used up: pauses of
  // 100, 150 and so on to 550 ms, 3.25 s in total.
  EXPECT_FALSE(wait_firewall_state(false, [&] { return ++calls > 0; }, sleep));
  EXPECT_EQ(calls, 10);
  // Must stop the test on failure, as front and back of an empty vector are undefined.
  ASSERT_EQ(pauses.size(), 10u);
  EXPECT_EQ(pauses.front(), 100ms);
  EXPECT_EQ(pauses.back(), 550ms);

  pauses.clear();
  // A state that already holds is seen at the first check, without a pause.
  EXPECT_TRUE(wait_firewall_state(false, [] { return false; }, sleep));
  EXPECT_TRUE(pauses.empty());
}

// Each status parser has three answers: on, off, or nothing when the text is not one it knows. The
// last one lets the probe go on to another tool instead of taking an error message for "off".
TEST(HostFirewall, ToolOutputs) {
  EXPECT_EQ(ufw_status_on("Status: active\n\nTo   Action  From\n--   ------  ----\n22   ALLOW   Anywhere\n"), true);
  EXPECT_EQ(ufw_status_on("Status: inactive\n"), false);
  EXPECT_EQ(ufw_status_on("ERROR: You need to be root to run this script\n"), std::nullopt);
  EXPECT_EQ(firewalld_state_on("running\n"), true);
  EXPECT_EQ(firewalld_state_on("not running\n"), false);
  EXPECT_EQ(firewalld_state_on("FirewallD is not running\n"), std::nullopt);

  // Filters input by its policy alone: whatever no rule accepts is dropped.
  const char* dropping =
      "table inet filter {\n"
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tct state established,related accept\n"
      "\t\ttcp dport 22 accept\n"
      "\t}\n"
      "\tchain forward {\n"
      "\t\ttype filter hook forward priority filter; policy accept;\n"
      "\t}\n"
      "}\n";
  // The reject sits in the output chain, so it must not count as filtering input.
  const char* outbound_only =
      "table inet filter {\n"
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter; policy accept;\n"
      "\t}\n"
      "\tchain output {\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tip daddr 192.0.2.1 reject\n"
      "\t}\n"
      "}\n";
  // The policy accepts, but a reject rule inside the input chain is enough to count as filtering.
  const char* rejecting_rule =
      "table ip t {\n\tchain c {\n\t\ttype filter hook input priority 0; policy accept;\n"
      "\t\tudp dport 9 counter packets 0 bytes 0 reject with icmp port-unreachable\n\t}\n}\n";
  EXPECT_TRUE(nft_ruleset_filters_input(dropping));
  EXPECT_FALSE(nft_ruleset_filters_input(outbound_only));
  EXPECT_TRUE(nft_ruleset_filters_input(rejecting_rule));
  EXPECT_FALSE(nft_ruleset_filters_input(""));
  // The chain a rule goes into: the one that filters input, where it is.
  const char* two_tables =
      "table ip nat {\n\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n\t}\n}\n"
      "table inet firewalld {\n\tchain mangle_PRE {\n\t\ttype filter hook prerouting priority mangle;\n\t}\n"
      "\tchain filter_INPUT {\n\t\ttype filter hook input priority filter + 10; policy accept;\n"
      "\t\treject with icmpx admin-prohibited\n\t}\n}\n";
  // A quoted name gives no chain. The answer is family, table and chain joined by spaces, and a
  // name with a space in it would break that form.
  const char* quoted = "table inet \"my table\" {\n\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n}\n";
  EXPECT_EQ(nft_input_chain(dropping), "inet filter input");
  EXPECT_EQ(nft_input_chain(rejecting_rule), "ip t c");
  // The nat and prerouting chains come first and are passed over, because the hook decides and not
  // the position or the chain's name.
  EXPECT_EQ(nft_input_chain(two_tables), "inet firewalld filter_INPUT");
  EXPECT_EQ(nft_input_chain(outbound_only), "inet filter input");  // hooked to input, though it drops nothing
  EXPECT_EQ(nft_input_chain(quoted), "");
  EXPECT_EQ(nft_input_chain(""), "");

  EXPECT_TRUE(iptables_filters_input("-P INPUT DROP\n"));
  EXPECT_TRUE(iptables_filters_input("-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 23 -j REJECT\n"));
  // Accepting loopback under an accepting policy blocks nothing, so this is not filtering.
  EXPECT_FALSE(iptables_filters_input("-P INPUT ACCEPT\n-A INPUT -i lo -j ACCEPT\n"));
}

// Stands in for the host's firewall tools with small shell scripts, so that results do not depend
// on what is installed or on root rights.
class HostFirewallTools : public ::testing::Test {
 protected:
  // Calling it again with the same name replaces the script, which is how the test changes a
  // tool's behaviour midway.
  void tool(const std::string& name, const std::string& script) {
    fs::path p = dir_.path() / name;
    test::write_file(p, "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // Looks for tools in the temporary directory alone. The limit of 2 s applies to scripts that
  // should answer at once; the hanging case lowers it.
  FirewallProbe probe() const {
    FirewallProbe p;
    p.tool_dirs = {dir_.path()};
    p.tool_timeout = 2s;
    return p;
  }
  test::TempDir dir_;
};

// The steps show nft asked before iptables, firewalld before iptables, and ufw before firewalld.
// Each step relies on the scripts left by the earlier ones.
TEST_F(HostFirewallTools, TheFirstToolThatAnswersDecides) {
  // With no tool there is no state, and firewall_enabled turns that into false.
  EXPECT_EQ(host_firewall_state(probe()), std::nullopt);
  EXPECT_FALSE(firewall_enabled(probe()));

  // Answers only to the expected arguments and otherwise fails, so the command line is tested too.
  tool("iptables", "[ \"$1 $2\" = \"-S INPUT\" ] && printf -- '-P INPUT DROP\\n'");
  auto s = host_firewall_state(probe());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tool, "iptables");
  EXPECT_TRUE(s->enabled);

  // nftables: the chain that filters input is named with the state.
  tool("nft", "[ \"$1 $2\" = \"list ruleset\" ] && printf 'table ip t {\\n\\tchain c {\\n\\t\\ttype filter hook "
              "input priority 0; policy drop;\\n\\t}\\n}\\n'");
  s = host_firewall_state(probe());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tool, "nft");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->nft_chain, "ip t c");

  // A tool that fails (not root) or says something else gives way to the next.
  tool("nft", "echo 'Operation not permitted' >&2; exit 1");
  tool("ufw", "echo 'ERROR: You need to be root to run this script'; exit 1");
  // Both nft and ufw fail here, so the iptables script from the first step answers again.
  EXPECT_EQ(host_firewall_state(probe())->tool, "iptables");

  // The tool reads in the C locale.
  tool("firewall-cmd", "[ \"$LC_ALL\" = C ] && [ -z \"$LANG\" ] && echo 'not running'");
  s = host_firewall_state(probe());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tool, "firewalld");
  // "Not running" is a real answer and ends the search, although the iptables script would still
  // report a dropping policy.
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(firewall_enabled(probe()));

  tool("ufw", "[ \"$1\" = status ] && echo 'Status: active'");
  s = host_firewall_state(probe());
  EXPECT_EQ(s->tool, "ufw");
  EXPECT_TRUE(firewall_enabled(probe()));

  // A tool that hangs is ended at the time limit and skipped.
  tool("ufw", "exec sleep 30");
  // The exec in the script makes sleep take over the shell's process, so ending that one process
  // ends the wait. The shorter limit keeps the test quick.
  auto p = probe();
  p.tool_timeout = 300ms;
  EXPECT_EQ(host_firewall_state(p)->tool, "firewalld");
}

// On a system without rules per program, the query says no and both changes fail with a message
// telling the user what applies instead. The path check is tied to the name of the test binary.
TEST(HostFirewall, NoPerProgramRulesHere) {
  ASSERT_TRUE(current_program_path().has_value());
  EXPECT_TRUE(current_program_path()->ends_with("/zorva_core_tests"));
  EXPECT_FALSE(allow_rule_present());
  EXPECT_EQ(add_allow_rule().error().text,
            "adding a firewall rule for zorva is not supported on this system — allow zorva's UDP and TCP "
            "ports in your firewall (ufw, firewalld or nftables) instead");
  EXPECT_EQ(remove_allow_rule().error().text,
            "removing a firewall rule for zorva is not supported on this system — zorva adds none here");
}

}  // namespace
}  // namespace zorva::core

namespace zorva::core {
namespace {

// The commands that open this program's ports, for the tool that is on.
TEST(HostFirewall, AllowCommandsNameEachPortForTheToolThatIsOn) {
  // One port for each protocol, so a command that mixes up port and protocol or changes their
  // order fails. For firewalld a single reload follows the last port, because --permanent alone
  // does not touch the running rules. A tool without known commands, such as pf, gives an empty
  // list.
  const std::vector<InboundPort> ports = {{48999, "udp"}, {7443, "tcp"}};
  const struct {
    const char* tool;
    std::vector<std::string> want;
  } cases[] = {
      {"ufw", {"sudo ufw allow 48999/udp", "sudo ufw allow 7443/tcp"}},
      {"firewalld",
       {"sudo firewall-cmd --permanent --add-port=48999/udp", "sudo firewall-cmd --permanent --add-port=7443/tcp",
        "sudo firewall-cmd --reload"}},
      {"nft",
       {"sudo nft insert rule inet filter input udp dport 48999 accept",
        "sudo nft insert rule inet filter input tcp dport 7443 accept"}},
      {"iptables",
       {"sudo iptables -I INPUT -p udp --dport 48999 -j ACCEPT", "sudo iptables -I INPUT -p tcp --dport 7443 -j ACCEPT"}},
      {"pf", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_port_commands(c.tool, ports), c.want) << c.tool;
  // A chain passed in replaces the default "inet filter input", so the chain found by the probe
  // can be used directly.
  EXPECT_EQ(allow_port_commands("nft", {{48999, "udp"}}, "ip t c"),
            std::vector<std::string>{"sudo nft insert rule ip t c udp dport 48999 accept"});
  EXPECT_TRUE(allow_port_commands("ufw", {}).empty());
  // Without ports there must not be a lone reload command either.
  EXPECT_TRUE(allow_port_commands("firewalld", {}).empty());
}

}  // namespace
}  // namespace zorva::core
