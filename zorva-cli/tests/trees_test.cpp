// The s3, cloud (with portal and brand) and tag trees: records of accepted
// command lines and the reports of refused ones.
#include "cli_test_util.hpp"

namespace zorva::cli {
namespace {

using testing::argv_of;
using testing::as;
using testing::parse_exit;
using testing::parse_ok;

// Closes the expected text of each refusal here. It starts with two newlines, so the text before
// it ends without one. Adjacent literals join first, and adding this std::string then makes the
// whole a std::string.
const std::string kMore = "\n\nFor more information, try '--help'.\n";

// Unwraps two levels of a parsed line: the top command as S3, then its subcommand as T. The record
// comes back by value, so it outlives the temporary parse result.
template <typename T>
T s3_of(std::initializer_list<std::string> words) {
  return as<T>(as<S3>(parse_ok(argv_of(words)).command).command);
}
// Keeps only the subcommand record. Options stored on Cloud itself (signal, quic, http_mode) are
// lost here, so tests of those unwrap Cloud directly.
template <typename T>
T cloud_of(std::initializer_list<std::string> words) {
  return as<T>(as<Cloud>(parse_ok(argv_of(words)).command).command);
}
// Goes one level deeper by letting cloud_of reach the Portal record and then unwrapping that
// record's own command.
template <typename T>
T portal_of(std::initializer_list<std::string> words) {
  return as<T>(cloud_of<cloud::Portal>(words).command);
}
// Drops signal and signal_given, which sit on Tag. For contacts, offers and pins the returned
// record holds a further optional command that the caller must check or unwrap.
template <typename T>
T tag_of(std::initializer_list<std::string> words) {
  return as<T>(as<Tag>(parse_ok(argv_of(words)).command).command);
}

// Turns addresses into text for comparison and keeps their order, so a test using it also checks
// the order in which repeated --interface options were stored.
std::vector<std::string> ips(const std::vector<IpAddress>& v) {
  std::vector<std::string> out;
  for (const IpAddress& a : v) out.push_back(a.to_string());
  return out;
}

// Compares the whole report, newlines and usage line included, so any change of wording in the
// parser shows up here. Both checks are EXPECT, so a wrong exit code doesn't hide a wrong text.
void expect_refused(std::initializer_list<std::string> words, const std::string& text) {
  ParseExit e = parse_exit(argv_of(words));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.text, text);
}

TEST(S3Tree, Records) {
  EXPECT_TRUE(std::holds_alternative<s3::Providers>(as<S3>(parse_ok(argv_of({"s3", "providers"})).command).command));
  EXPECT_TRUE(std::holds_alternative<s3::Ls>(as<S3>(parse_ok(argv_of({"s3", "ls"})).command).command));
  // An explicit empty --secret is accepted and reads the same as the options left out, which are
  // also empty strings in this record.
  auto add = s3_of<s3::Add>({"s3", "add", "--name", "b", "--provider", "acme", "--path-style", "--checksum", "--secret", ""});
  EXPECT_EQ(add.name, "b");
  EXPECT_EQ(add.provider, "acme");
  // The joined string is empty only if all six fields are empty, so one check covers them all.
  EXPECT_EQ(add.bucket + add.endpoint + add.region + add.access_key + add.secret + add.prefix, "");
  EXPECT_TRUE(add.path_style && add.checksum && !add.allow_http);
  EXPECT_EQ(s3_of<s3::Rm>({"s3", "rm", "x"}).name, "x");
  // Without --mb the record carries 32; the next check shows that a leading plus sign is accepted.
  EXPECT_EQ(s3_of<s3::Autotune>({"s3", "autotune", "x"}).mb, 32u);
  EXPECT_EQ(s3_of<s3::Autotune>({"s3", "autotune", "x", "--mb", "+5"}).mb, 5u);
  // Zero passes the parser for both counts, so code that uses this record can receive 0. The
  // options may also come before the name.
  auto st = s3_of<s3::Speedtest>({"s3", "speedtest", "--mb", "0", "--parallel", "0", "x"});
  EXPECT_EQ(st.name, "x");
  EXPECT_EQ(st.mb, 0u);
  EXPECT_EQ(st.parallel, 0u);
  auto st2 = s3_of<s3::Speedtest>({"s3", "speedtest", "x"});
  EXPECT_EQ(st2.mb, 16u);
  EXPECT_EQ(st2.parallel, 8u);
  // The trailing slash is kept as typed.
  EXPECT_EQ(s3_of<s3::Delete>({"s3", "delete", "backup", "logs/"}).key, "logs/");
  auto mv = s3_of<s3::Mv>({"s3", "mv", "b", "a.txt", "b.txt"});
  EXPECT_EQ(mv.from + "|" + mv.to, "a.txt|b.txt");
  // An explicit empty path is a valid positional here, unlike the empty <LOCAL> of cloud up, which
  // is refused.
  EXPECT_EQ(s3_of<s3::Mkdir>({"s3", "mkdir", "backup", ""}).path, "");
  // A prefix left out becomes an empty string, not an empty optional.
  EXPECT_EQ(s3_of<s3::List>({"s3", "list", "backup"}).prefix, "");
  auto up = s3_of<s3::Up>({"s3", "up", "--parallel", "16", "backup", "./report.pdf", "reports/2024/"});
  EXPECT_EQ(up.local, "./report.pdf");
  EXPECT_EQ(up.dest, "reports/2024/");
  EXPECT_EQ(up.parallel, 16u);
  // Positionals fill in order around the options: backup, ./a.bin, then photos/. "+08" is read as
  // decimal, giving 8, so a leading zero doesn't mean octal.
  auto up2 = s3_of<s3::Up>({"s3", "up", "backup", "./a.bin", "--interface", "192.168.1.20", "photos/", "--parallel", "+08"});
  EXPECT_EQ(ips(up2.interface), std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(up2.dest, "photos/");
  EXPECT_EQ(up2.parallel, 8u);
  // Repeated --interface options add up in the order given, and the IPv4-mapped address keeps its
  // IPv6 form. The --parallel value is 2^64 - 1, the largest that fits; the refusals test tries
  // the next number up.
  auto down = s3_of<s3::Down>({"s3", "down", "backup", "reports/2024.csv", "--interface", "fe80::1", "--interface",
                               "::ffff:10.0.0.5", "--parallel", "18446744073709551615"});
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(ips(down.interface), (std::vector<std::string>{"fe80::1", "::ffff:10.0.0.5"}));
  EXPECT_EQ(down.parallel, UINT64_MAX);
}

TEST(S3Tree, Refusals) {
  // Missing positionals are reported together, one per line, in the order of the usage line.
  expect_refused({"s3", "down"},
                 "error: the following required arguments were not provided:\n  <NAME>\n  <KEY>\n\n"
                 "Usage: zorva s3 down <NAME> <KEY> [OUT]" + kMore);
  // Once the name is given only <KEY> is listed as missing, but the usage line still shows both.
  expect_refused({"s3", "down", "backup"},
                 "error: the following required arguments were not provided:\n  <KEY>\n\n"
                 "Usage: zorva s3 down <NAME> <KEY> [OUT]" + kMore);
  // For missing options, the usage line shows the required option already given as well as the
  // absent one.
  expect_refused({"s3", "add", "--name", "b"},
                 "error: the following required arguments were not provided:\n  --provider <PROVIDER>\n\n"
                 "Usage: zorva s3 add --name <NAME> --provider <PROVIDER>" + kMore);
  expect_refused({"s3", "mv", "b", "a", "b", "c"}, "error: unexpected argument 'c' found\n\n"
                                                  "Usage: zorva s3 mv [OPTIONS] <NAME> <FROM> <TO>" + kMore);
  // The prefix of s3 list is a positional, so an option of that name is unknown. The tip shows how
  // to pass the word as a plain value.
  expect_refused({"s3", "list", "backup", "--prefix", "x"},
                 "error: unexpected argument '--prefix' found\n\n"
                 "  tip: to pass '--prefix' as a value, use '-- --prefix'\n\n"
                 "Usage: zorva s3 list <NAME> [PREFIX]" + kMore);
  // The value isn't split at commas. The whole text is tried as one address, so several addresses
  // need several --interface options.
  expect_refused({"s3", "up", "b", "a", "--interface", "192.168.1.20,10.0.0.5"},
                 "error: invalid value '192.168.1.20,10.0.0.5' for '--interface <IP>': invalid IP address syntax" + kMore);
  // A single-value option given twice is an error; neither the first nor the last value wins.
  // --interface differs because it collects a list.
  expect_refused({"s3", "up", "b", "a", "--parallel", "4", "--parallel", "8"},
                 "error: the argument '--parallel <PARALLEL>' cannot be used multiple times\n\n"
                 "Usage: zorva s3 up [OPTIONS] <NAME> <LOCAL> [DEST]" + kMore);
  expect_refused({"s3", "autotune", "x", "--parallel", "1"},
                 "error: unexpected argument '--parallel' found\n\n"
                 "  tip: to pass '--parallel' as a value, use '-- --parallel'\n\n"
                 "Usage: zorva s3 autotune <NAME>" + kMore);
  // A flag takes no value, not even "true"; being present is what sets it.
  expect_refused({"s3", "add", "--name", "b", "--provider", "p", "--allow-http=true"},
                 "error: unexpected value 'true' for '--allow-http' found; no more were expected\n\n"
                 "Usage: zorva s3 add --name <NAME> --provider <PROVIDER> --allow-http" + kMore);
  // The --interface= form ties each text to the option, so the empty string arrives as a value and
  // gets the address error. The list covers brackets, a zone suffix, a leading zero, a port, a
  // device name, too few parts and a leading space.
  for (const char* bad : {"[::1]", "fe80::1%3", "01.2.3.4", "10.0.0.5:443", "eth0", "1.2.3", " 1.2.3.4", ""}) {
    ParseExit e = parse_exit(argv_of({"s3", "up", "b", "a", std::string("--interface=") + bad}));
    EXPECT_EQ(e.text, std::string("error: invalid value '") + bad +
                          "' for '--interface <IP>': invalid IP address syntax" + kMore);
  }
  // The = form also lets "-1" reach the number parser as a value. Spaces aren't trimmed, and the
  // last value is 2^64, one more than the largest accepted count.
  for (auto [value, reason] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "cannot parse integer from empty string"},
           {"-1", "invalid digit found in string"},
           {"1.5", "invalid digit found in string"},
           {" 8", "invalid digit found in string"},
           {"18446744073709551616", "number too large to fit in target type"}}) {
    ParseExit e = parse_exit(argv_of({"s3", "up", "b", "a", std::string("--parallel=") + value}));
    EXPECT_EQ(e.text, std::string("error: invalid value '") + value + "' for '--parallel <PARALLEL>': " + reason + kMore);
  }
}

TEST(CloudTree, NodeOptions) {
  // With no options given, signal has a default address, while http_mode stays unset, so later
  // code can tell that no mode was chosen.
  Cloud c = as<Cloud>(parse_ok(argv_of({"cloud", "status"})).command);
  EXPECT_EQ(c.signal, "ws://127.0.0.1:8080/ws");
  EXPECT_FALSE(c.quic);
  EXPECT_FALSE(c.http_mode.has_value());
  // --quic and --http-mode may follow the subcommand and its arguments, yet they are still stored
  // on Cloud.
  Cloud q = as<Cloud>(parse_ok(argv_of({"cloud", "--signal", "wss://s/ws", "up", "a", "b", "--quic", "--http-mode",
                                        "h2-adaptive"}))
                          .command);
  EXPECT_EQ(q.signal, "wss://s/ws");
  EXPECT_TRUE(q.quic);
  EXPECT_EQ(q.http_mode, "h2-adaptive");
  // The parser keeps http_mode as plain text and accepts an unknown word, so a successful parse
  // doesn't mean that the mode is valid. These options also work two subcommands down.
  Cloud p = as<Cloud>(parse_ok(argv_of({"cloud", "--quic", "portal", "packages", "--http-mode", "bogus"})).command);
  EXPECT_TRUE(p.quic);
  EXPECT_EQ(p.http_mode, "bogus");
  // Unlike --quic, --signal must come before the cloud subcommand. No '--' tip appears here, and
  // the usage line has no positional that could take the word.
  expect_refused({"cloud", "status", "--signal", "x"},
                 "error: unexpected argument '--signal' found\n\nUsage: zorva cloud status [OPTIONS]" + kMore);
  // An option alone doesn't replace the subcommand. The expected list follows a fixed order, so
  // adding or reordering cloud subcommands changes this text.
  expect_refused({"cloud", "--quic"},
                 "error: 'zorva cloud' requires a subcommand but one was not provided\n"
                 "  [subcommands: status, ls, up, down, rm, mkdir, mv, cp, share, shares, edit-share, unshare, portal, "
                 "brand, speedtest, help]\n\nUsage: zorva cloud [OPTIONS] <COMMAND>" + kMore);
  // The unknown word is reported by itself; the words after it aren't mentioned.
  expect_refused({"cloud", "port", "enable", "t"},
                 "error: unrecognized subcommand 'port'\n\n  tip: a similar subcommand exists: 'portal'\n\n"
                 "Usage: zorva cloud [OPTIONS] <COMMAND>" + kMore);
}

TEST(CloudTree, FileCommands) {
  EXPECT_EQ(cloud_of<cloud::Ls>({"cloud", "ls"}).path, "");
  auto up = cloud_of<cloud::Up>({"cloud", "up", "--force", "./a", "docs"});
  EXPECT_EQ(up.local + "|" + up.dest, "./a|docs");
  EXPECT_TRUE(up.force);
  // These three are tested for presence: the destination is unset and neither flag is on. An
  // option holding an empty string would still count as present.
  auto down = cloud_of<cloud::Down>({"cloud", "down", "p"});
  EXPECT_FALSE(down.to || down.dir || down.zip);
  auto zip = cloud_of<cloud::Down>({"cloud", "down", "p", "--zip", "--to", "/tmp/x"});
  EXPECT_TRUE(zip.zip && !zip.dir);
  EXPECT_EQ(zip.to, "/tmp/x");
  // An empty path is accepted together with --dir.
  EXPECT_TRUE(cloud_of<cloud::Down>({"cloud", "down", "", "--dir"}).dir);
  EXPECT_TRUE(cloud_of<cloud::Rm>({"cloud", "rm", "p", "--dir"}).dir);
  EXPECT_EQ(cloud_of<cloud::Mkdir>({"cloud", "mkdir", ""}).path, "");
  auto cp = cloud_of<cloud::Cp>({"cloud", "cp", "a", "b", "--dir", "--overwrite"});
  EXPECT_TRUE(cp.dir && cp.overwrite);
  // Zero is kept as a given value, distinct from an option left out, which would leave the
  // optional empty.
  auto share = cloud_of<cloud::Share>({"cloud", "share", "p", "--expires-hours", "0", "--max-downloads", "0"});
  EXPECT_EQ(share.expires_hours, std::optional<std::uint64_t>(0));
  EXPECT_EQ(share.max_downloads, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(share.password || share.name || share.message || share.dir);
  auto es = cloud_of<cloud::EditShare>({"cloud", "edit-share", "t", "--clear-password", "--clear-name",
                                        "--clear-message", "--expires-secs", "0"});
  EXPECT_TRUE(es.clear_password && es.clear_name && es.clear_message);
  EXPECT_EQ(es.expires_secs, std::optional<std::uint64_t>(0));
  // This passes only if the optional holds an empty string, since an unset optional never equals
  // "". An empty password thus stays distinct both from no option and from --clear-password.
  EXPECT_EQ(cloud_of<cloud::EditShare>({"cloud", "edit-share", "t", "--password", ""}).password, "");
  // The defaults belong to each tree: parallel is 4 here but 8 for the s3 speedtest, while mb is
  // 16 in both.
  auto sp = cloud_of<cloud::Speedtest>({"cloud", "speedtest"});
  EXPECT_EQ(sp.mb, 16u);
  EXPECT_EQ(sp.parallel, 4u);
  EXPECT_FALSE(sp.forget);
  // An empty name counts as given, whereas the logo that was left out stays unset.
  auto set = as<brand::Set>(cloud_of<cloud::Brand>({"cloud", "brand", "set", "--name", ""}).command);
  EXPECT_EQ(set.name, "");
  EXPECT_FALSE(set.logo.has_value());
  EXPECT_TRUE(std::holds_alternative<brand::Show>(cloud_of<cloud::Brand>({"cloud", "brand", "show"}).command));

  // The message names the option typed first and then its rival, and the usage line shows the
  // first one. The next case swaps the two to pin this down.
  expect_refused({"cloud", "down", "p", "--zip", "--dir"},
                 "error: the argument '--zip' cannot be used with '--dir'\n\nUsage: zorva cloud down --zip <PATH>" + kMore);
  expect_refused({"cloud", "down", "p", "--dir", "--zip"},
                 "error: the argument '--dir' cannot be used with '--zip'\n\nUsage: zorva cloud down --dir <PATH>" + kMore);
  // An empty <LOCAL> is treated as no value at all. This report has no usage line, and neither
  // does the one for an empty --to.
  expect_refused({"cloud", "up", ""}, "error: a value is required for '<LOCAL>' but none was supplied" + kMore);
  expect_refused({"cloud", "down", "p", "--to", ""},
                 "error: a value is required for '--to <TO>' but none was supplied" + kMore);
  expect_refused({"cloud", "up", "a", "b", "c"},
                 "error: unexpected argument 'c' found\n\nUsage: zorva cloud up [OPTIONS] <LOCAL> [DEST]" + kMore);
  // An option that takes a value appears with its placeholder in both the conflict message and the
  // usage line, while a flag appears bare.
  expect_refused({"cloud", "edit-share", "t", "--name", "n", "--clear-name"},
                 "error: the argument '--name <NAME>' cannot be used with '--clear-name'\n\n"
                 "Usage: zorva cloud edit-share --name <NAME> <TOKEN>" + kMore);
  expect_refused({"cloud", "share", "p", "--expires-hours", "1.5"},
                 "error: invalid value '1.5' for '--expires-hours <EXPIRES_HOURS>': invalid digit found in string" + kMore);
  expect_refused({"cloud", "brand", "show", "--name", "x"},
                 "error: unexpected argument '--name' found\n\nUsage: zorva cloud brand show [OPTIONS]" + kMore);
}

TEST(CloudTree, Portals) {
  // Sizes use binary units: 10G is 10 * 1024 * 1024 * 1024 = 10737418240 bytes. The notify list
  // stays one string, with its comma and space, so splitting it isn't the parser's work.
  auto cr = portal_of<portal::Create>({"cloud", "portal", "create", "", "--max-package", "10G", "--notify", "a@x, b@y"});
  EXPECT_EQ(cr.name, "");
  EXPECT_EQ(cr.max_package, std::optional<std::uint64_t>(10737418240ull));
  EXPECT_EQ(cr.notify, "a@x, b@y");
  EXPECT_FALSE(cr.dest || cr.message || cr.password || cr.max_daily || cr.expires_days || cr.optional_email);
  // Zeros for the limits are stored as given values, so an edit can tell "set to 0" from "not
  // mentioned".
  auto ed = portal_of<portal::Edit>({"cloud", "portal", "edit", "t", "--clear-message", "--clear-password",
                                     "--require-email", "--max-package", "0", "--max-daily", "0", "--expires-days", "0"});
  EXPECT_TRUE(ed.clear_message && ed.clear_password && ed.require_email && !ed.optional_email);
  EXPECT_EQ(ed.max_package, std::optional<std::uint64_t>(0));
  EXPECT_EQ(ed.expires_days, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(portal_of<portal::List>({"cloud", "portal", "list"}).all);
  // After "--" a word starting with a dash is taken as a positional, which lets such a token
  // through.
  EXPECT_EQ(portal_of<portal::Delete>({"cloud", "portal", "delete", "--", "-abc"}).token, "-abc");
  EXPECT_EQ(portal_of<portal::Delete>({"cloud", "portal", "delete", ""}).token, "");
  EXPECT_TRUE(portal_of<portal::DeletePackage>({"cloud", "portal", "delete-package", "--keep-files", "id"}).keep_files);
  auto pk = portal_of<portal::Packages>({"cloud", "portal", "packages"});
  EXPECT_FALSE(pk.token || pk.since);
  // The = form is what lets a negative number through; the same number as a separate word is
  // refused in the next test.
  EXPECT_EQ(portal_of<portal::Packages>({"cloud", "portal", "packages", "--since=-5"}).since,
            std::optional<std::int64_t>(-5));
  // The lowest 64-bit signed value is accepted; one less is refused as too small.
  EXPECT_EQ(portal_of<portal::Packages>({"cloud", "portal", "packages", "--since=-9223372036854775808"}).since,
            std::optional<std::int64_t>(INT64_MIN));
  EXPECT_EQ(portal_of<portal::Packages>({"cloud", "portal", "packages", "--since", "+5"}).since,
            std::optional<std::int64_t>(5));
}

TEST(CloudTree, PortalRefusals) {
  // As a separate word "-5" is read as an option, so the error concerns an unexpected argument and
  // not a missing or invalid value for --since.
  expect_refused({"cloud", "portal", "packages", "--since", "-5"},
                 "error: unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '-- -5'\n\n"
                 "Usage: zorva cloud portal packages [OPTIONS] [TOKEN]" + kMore);
  expect_refused({"cloud", "portal", "packages", "--since", "1", "--since", "2"},
                 "error: the argument '--since <SINCE>' cannot be used multiple times\n\n"
                 "Usage: zorva cloud portal packages [OPTIONS] [TOKEN]" + kMore);
  // A token with --since is taken: that portal's listing ignores the cursor.
  const auto both = portal_of<portal::Packages>({"cloud", "portal", "packages", "--since", "5", "tok"});
  EXPECT_EQ(both.token, std::optional<std::string>("tok"));
  EXPECT_EQ(both.since, std::optional<std::int64_t>(5));
  expect_refused({"cloud", "portal", "packages", "--since=-9223372036854775809"},
                 "error: invalid value '-9223372036854775809' for '--since <SINCE>': number too small to fit in target "
                 "type" + kMore);
  // The flag must be written without a value, and the usage line shows it next to the <ID> it goes
  // with.
  expect_refused({"cloud", "portal", "delete-package", "--keep-files=yes", "ID"},
                 "error: unexpected value 'yes' for '--keep-files' found; no more were expected\n\n"
                 "Usage: zorva cloud portal delete-package --keep-files <ID>" + kMore);
  expect_refused({"cloud", "portal", "enable"},
                 "error: the following required arguments were not provided:\n  <TOKEN>\n\n"
                 "Usage: zorva cloud portal enable <TOKEN>" + kMore);
  // Here --require-email belongs to portal edit and not to create. Since a similar name exists,
  // that suggestion takes the place of the '--' tip, and the suggested flag appears in the usage
  // line.
  expect_refused({"cloud", "portal", "create", "n", "--require-email"},
                 "error: unexpected argument '--require-email' found\n\n"
                 "  tip: a similar argument exists: '--require-verify'\n\n"
                 "Usage: zorva cloud portal create --require-verify <NAME>" + kMore);
  expect_refused({"cloud", "portal", "edit", "t", "--optional-email", "--require-email"},
                 "error: the argument '--optional-email' cannot be used with '--require-email'\n\n"
                 "Usage: zorva cloud portal edit --optional-email <TOKEN>" + kMore);
  // The outer quotes show the value as typed, spaces included, while the reason quotes it trimmed.
  // Sizes are therefore trimmed before reading, unlike the plain counts, where " 8" is refused.
  expect_refused({"cloud", "portal", "create", "n", "--max-daily", " 10X "},
                 "error: invalid value ' 10X ' for '--max-daily <SIZE>': '10X': give a number with K, M, G or T "
                 "(binary units), e.g. 10G or 500M" + kMore);
  // 16777216T is 2^24 * 2^40 = 2^64, one more than a 64-bit unsigned value can hold, so it must be
  // refused and not wrap to 0.
  expect_refused({"cloud", "portal", "create", "n", "--max-daily", "16777216T"},
                 "error: invalid value '16777216T' for '--max-daily <SIZE>': '16777216T': too large" + kMore);
}

TEST(TagTree, Records) {
  // In this tree --signal may follow the subcommand, which cloud doesn't allow.
  Tag t = as<Tag>(parse_ok(argv_of({"tag", "me", "--signal", "wss://t/ws"})).command);
  EXPECT_EQ(t.signal, "wss://t/ws");
  EXPECT_TRUE(t.signal_given);
  EXPECT_TRUE(std::holds_alternative<tag::Me>(t.command));
  // signal_given records whether the option was typed. The address alone can't show this, because
  // the default also fills signal.
  const Tag bare = as<Tag>(parse_ok(argv_of({"tag", "enable"})).command);
  EXPECT_EQ(bare.signal, "ws://127.0.0.1:8080/ws");
  EXPECT_FALSE(bare.signal_given);
  EXPECT_FALSE(tag_of<tag::Suggest>({"tag", "suggest"}).base.has_value());
  EXPECT_EQ(tag_of<tag::Suggest>({"tag", "suggest", "ann"}).base, "ann");
  EXPECT_EQ(tag_of<tag::Check>({"tag", "check", "ann"}).name, "ann");
  // These three groups accept a line with no further subcommand and leave command empty, so code
  // must check it before use.
  EXPECT_FALSE(tag_of<tag::Contacts>({"tag", "contacts"}).command.has_value());
  EXPECT_FALSE(tag_of<tag::Offers>({"tag", "offers"}).command.has_value());
  EXPECT_FALSE(tag_of<tag::Pins>({"tag", "pins"}).command.has_value());
  auto rm = tag_of<tag::Contacts>({"tag", "contacts", "rm", "bob"});
  // ASSERT stops the test here if command is empty, because the next line dereferences it.
  ASSERT_TRUE(rm.command.has_value());
  EXPECT_EQ(as<tag::contacts::Rm>(*rm.command).tag, "bob");
  // The id is found between options, so the positional needn't come first or last.
  auto acc = tag_of<tag::Offers>({"tag", "offers", "accept", "--out", "/tmp", "o1", "--cipher", "chacha20", "--wait", "30"});
  const auto a = as<tag::offers::Accept>(*acc.command);
  EXPECT_EQ(a.id, "o1");
  EXPECT_EQ(a.out, "/tmp");
  EXPECT_EQ(a.conn_args.cipher, CipherArg::Chacha20);
  EXPECT_EQ(a.conn_args.wait, std::optional<std::uint64_t>(30));
  // Without options, out and wait stay unset, while transport and bandwidth get the concrete
  // defaults Auto and 0.0.
  auto noout = as<tag::offers::Accept>(*tag_of<tag::Offers>({"tag", "offers", "accept", "o1"}).command);
  EXPECT_FALSE(noout.out || noout.conn_args.wait);
  EXPECT_EQ(noout.conn_args.transport, TransportArg::Auto);
  EXPECT_EQ(noout.conn_args.bandwidth, 0.0);
  // The file list takes all three words up to the first option. Each --interface takes just one
  // word, and the "@" and the trailing slash are stored as typed.
  auto send = tag_of<tag::Send>({"tag", "send", "@ann", "a.bin", "photos/", "c", "--interface", "192.0.2.10",
                                 "--interface", "2001:db8::5", "--multiconnect"});
  EXPECT_EQ(send.to, "@ann");
  EXPECT_EQ(send.file, (std::vector<std::string>{"a.bin", "photos/", "c"}));
  EXPECT_EQ(ips(send.conn_args.interface), (std::vector<std::string>{"192.0.2.10", "2001:db8::5"}));
  EXPECT_TRUE(send.conn_args.multiconnect);
  // The message words stay separate list items; joining them is left to the code that uses the
  // record.
  EXPECT_EQ(tag_of<tag::Msg>({"tag", "msg", "@ann", "hello", "world"}).text, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(tag_of<tag::Log>({"tag", "log", "@ann"}).limit, 50);
  EXPECT_EQ(tag_of<tag::Log>({"tag", "log", "@ann", "--limit", "500"}).limit, 500);
  auto listen = tag_of<tag::Listen>({"tag", "listen", "--out", "/d", "--auto-accept-contacts"});
  EXPECT_EQ(listen.out, "/d");
  EXPECT_TRUE(listen.auto_accept_contacts);
  EXPECT_FALSE(tag_of<tag::Listen>({"tag", "listen", "--out", "/d"}).auto_accept_contacts);
  // Given once before and once after the subcommand, --signal isn't treated as a duplicate: the
  // later, inner value "b" wins.
  EXPECT_EQ(as<Tag>(parse_ok(argv_of({"tag", "--signal", "a", "send", "@x", "f", "--signal", "b"})).command).signal, "b");
}

TEST(TagTree, Refusals) {
  expect_refused({"tag", "listen"},
                 "error: the following required arguments were not provided:\n  --out <OUT>\n\n"
                 "Usage: zorva tag listen --out <OUT>" + kMore);
  // The list needs at least one file, so a recipient alone isn't enough.
  expect_refused({"tag", "send", "@ann"},
                 "error: the following required arguments were not provided:\n  <FILE>...\n\n"
                 "Usage: zorva tag send <TO> <FILE>..." + kMore);
  expect_refused({"tag", "msg", "@ann"},
                 "error: the following required arguments were not provided:\n  <TEXT>...\n\n"
                 "Usage: zorva tag msg <TO> <TEXT>..." + kMore);
  // Message text doesn't swallow words that start with a dash, even after the first text word;
  // such words need "--" before them.
  expect_refused({"tag", "msg", "@ann", "hi", "-x"},
                 "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'\n\n"
                 "Usage: zorva tag msg [OPTIONS] <TO> <TEXT>..." + kMore);
  expect_refused({"tag", "log", "@ann", "--limit", "many"},
                 "error: invalid value 'many' for '--limit <LIMIT>': invalid digit found in string" + kMore);
  expect_refused({"tag", "pins", "forget"},
                 "error: the following required arguments were not provided:\n  <TAG>\n\n"
                 "Usage: zorva tag pins forget <TAG>" + kMore);
  // Although the subcommand is optional, as the brackets in the usage line show, an unknown word
  // is still refused and doesn't fall back to the bare form.
  expect_refused({"tag", "contacts", "remove", "bob"},
                 "error: unrecognized subcommand 'remove'\n\n  tip: a similar subcommand exists: 'rm'\n\nUsage: zorva tag contacts [OPTIONS] [COMMAND]" + kMore);
  expect_refused({"tag", "send", "@a", "f", "--wait", "1", "--wait", "2"},
                 "error: the argument '--wait <SECS>' cannot be used multiple times\n\n"
                 "Usage: zorva tag send [OPTIONS] <TO> <FILE>..." + kMore);
  // The usage line has no [OPTIONS] here but does in the duplicate --wait case above. The
  // comparison is exact, so the two forms mustn't be made alike.
  expect_refused({"tag", "send", "@a", "f", "--lan"},
                 "error: unexpected argument '--lan' found\n\n  tip: to pass '--lan' as a value, use '-- --lan'\n\n"
                 "Usage: zorva tag send <TO> <FILE>..." + kMore);
}

}  // namespace
}  // namespace zorva::cli
