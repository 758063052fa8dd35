/*
 * Checks two parsers against tables of input: the one that turns program arguments into files to
 * open, a code to receive or nothing, and the one that turns script text into a list of commands
 * or an error. Both are called with plain strings, and file existence comes from a callback, so no
 * file named here has to be on disk.
 */
#include "launch/launch.hpp"
#include "platform/script.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorva::gui {
namespace {

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 26 characters

TEST(LaunchTest, ArgumentsAndReceiveLinks) {
  const std::set<std::string> existing = {"a.txt", "b"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  struct Case {
    std::vector<std::string> args;
    LaunchRequest want;
  };
  // A valid link wins over files on either side of it, and options and missing files are dropped.
  // The scheme matches in either case, extra slashes and whatever follows the code after a slash
  // are ignored, but a code of the wrong length or with a stray character gives nothing.
  const Case cases[] = {
      {{"a.txt", "-x", "missing.txt", "b"}, LaunchFiles{{"a.txt", "b"}}},
      {{"a.txt", "zorva://r/" + kCode}, LaunchReceive{kCode}},
      {{"zorva://" + kCode, "a.txt"}, LaunchReceive{kCode}},
      {{"ZORVA://receive/" + kCode + "/x?y=1"}, LaunchReceive{kCode}},
      {{"zorva:///r//" + kCode + "/"}, LaunchReceive{kCode}},
      {{"zorva://send/" + kCode}, LaunchNone{}},
      {{"zorva://recv/" + kCode}, LaunchNone{}},
      {{"zorva://" + kCode.substr(1)}, LaunchNone{}},     // 25 characters
      {{"zorva://" + kCode + "+"}, LaunchNone{}},
      {{"zorva://" + kCode + "."}, LaunchNone{}},
      {{"zorva://"}, LaunchNone{}},                        // 8 bytes: a path, and missing
      {{}, LaunchNone{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_launch_request(c.args, exists), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
  // A looser test than the parse above: one character after the scheme is enough, even though it
  // is no valid code.
  EXPECT_FALSE(is_receive_link("zorva://"));
  EXPECT_TRUE(is_receive_link("Zorva://x"));
}

TEST(ScriptTest, CommandsAndErrors) {
  // The comment and the blank line yield no command, so nine lines give seven commands.
  auto p = parse_script("# comment\n\nframes 3\nkey ctrl+2\nkey escape\nkey comma\nshot /tmp/a.png\nclick 10 20.5\nclose\n");
  ASSERT_FALSE(p.error);
  ASSERT_EQ(p.commands.size(), 7u);
  EXPECT_EQ(p.commands[0].count, 3);
  EXPECT_TRUE(p.commands[1].ctrl);
  EXPECT_EQ(p.commands[1].key, '2');
  // Named keys become key codes: 256 is GLFW's Escape, while comma and 2 use their character
  // codes.
  EXPECT_EQ(p.commands[2].key, 256);
  EXPECT_EQ(p.commands[3].key, ',');
  EXPECT_EQ(p.commands[4].path, "/tmp/a.png");
  EXPECT_FLOAT_EQ(p.commands[5].y, 20.5f);
  EXPECT_EQ(p.commands[6].op, ScriptCommand::Op::Close);
  struct TextCase {
    const char* line;
    ScriptCommand::Op op;
    const char* text;
    int count;
  };
  // Whatever text a command takes lands in `path`, even when it is no path, and `count` stays 1
  // unless a number is given. Spaces before the text are skipped and those inside it kept, so
  // "type  zg code 1" gives "zg code 1".
  const TextCase texts[] = {{"type  zg code 1", ScriptCommand::Op::Type, "zg code 1", 1},
                            {"press Codes match \u2014 continue", ScriptCommand::Op::Press, "Codes match \u2014 continue", 1},
                            {"wait 5000 Security code:", ScriptCommand::Op::Wait, "Security code:", 5000},
                            {"drop /tmp/a b.txt", ScriptCommand::Op::Drop, "/tmp/a b.txt", 1},
                            {"idle 250", ScriptCommand::Op::Idle, "", 250},
                            {"idle 9000 /tmp/go", ScriptCommand::Op::Idle, "/tmp/go", 9000},
                            {"buttons /tmp/b.txt", ScriptCommand::Op::Buttons, "/tmp/b.txt", 1},
                            {"cuts /tmp/c.txt", ScriptCommand::Op::Cuts, "/tmp/c.txt", 1},
                            {"places /tmp/p.txt", ScriptCommand::Op::Places, "/tmp/p.txt", 1},
                            {"firewall adding", ScriptCommand::Op::Firewall, "adding", 1},
                            {"watch /tmp/w.txt", ScriptCommand::Op::Watch, "/tmp/w.txt", 1}};
  for (const auto& c : texts) {
    auto t = parse_script(c.line);
    ASSERT_FALSE(t.error) << c.line;
    ASSERT_EQ(t.commands.size(), 1u);
    EXPECT_EQ(t.commands[0].op, c.op);
    EXPECT_EQ(t.commands[0].path, c.text);
    EXPECT_EQ(t.commands[0].count, c.count);
  }
  // Zero or non-numeric counts, missing arguments and unknown words are errors, and so is an extra
  // word after commands such as cuts or watch, although drop takes a path with a space.
  for (const char* bad : {"frames 0\n", "key ctrl+f12\n", "shot\n", "jump 1\n", "click 1\n", "type\n", "press\n",
                          "wait 100\n", "wait 0 x\n", "wait soon x\n", "drop\n", "idle\n",
                          "idle 5 a b\n", "buttons\n", "cuts\n", "cuts a b\n", "firewall\n", "firewall off\n", "firewall added now\n",
                          "watch\n", "watch a b\n"}) {
    auto b = parse_script(std::string("frames 1\n") + bad);
    ASSERT_TRUE(b.error) << bad;
    EXPECT_EQ(b.error->substr(0, 14), "script line 2:");
  }
}

}  // namespace
}  // namespace zorva::gui
