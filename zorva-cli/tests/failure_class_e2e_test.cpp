// The class of a failure the programs make themselves (a missing file, an
// integration, object or setting that is not there, a download folder that
// cannot be made, an identity provider's reply), as a script reads it from
// real `zorva --json` runs: the error event's "kind" and "transient" and the
// exit code are the same whatever the name inside the failure's text holds,
// the words of a transport failure or of a version mismatch included. Each
// command meets the servers it needs: a hub, s3rver, a signed-in account on
// a hub with PostgreSQL and the test identity provider.
#include "cloud_signal.hpp"

#include <zorva/test/services.hpp>

#include <functional>

namespace zorva::cli::testing {
namespace {

const char* const kNames[] = {"plain",      "quic-notes", "relay-timeout", "version_mismatch",
                              "signal eof", "peer gone",  "hash mismatch"};

// `text` with every "@N" made `name`.
std::string named(std::string text, const std::string& name) {
  for (auto at = text.find("@N"); at != std::string::npos; at = text.find("@N", at + name.size()))
    text.replace(at, 2, name);
  return text;
}

// A run of "zorva <args>" for a name (as `spelled`: in some places a name
// is written another way).
using Runner = std::function<ProgramRun(const std::vector<std::string>& args, const std::string& name)>;
using Spelling = std::function<std::string(const std::string&)>;
std::string as_is(const std::string& name) { return name; }

// Runs `argv` (after "zorva --json"; "@N" in its words) once for each name,
// spelled by `spelled`: each run ends with exit 1 after the error event of
// class `kind`, not transient, whose message is `said` with the name in it.
void expect_one_class(const Runner& run, const std::vector<std::string>& argv, const std::string& said,
                      const char* kind, const Spelling& spelled = as_is) {
  for (const std::string plain : kNames) {
    const std::string name = spelled(plain);
    std::vector<std::string> args{"--json"};
    for (const auto& a : argv) args.push_back(named(a, name));
    const ProgramRun r = run(args, name);
    SCOPED_TRACE(name);
    expect_clean(r.err);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string message = named(said, name);
    EXPECT_NE(r.err.find("zorva: error: " + message), std::string::npos) << r.err;
    const auto ev = error_event(r.out);
    ASSERT_TRUE(ev) << r.out << r.err;
    EXPECT_EQ((*ev)["message"].get<std::string>().rfind(message, 0), 0u) << r.out;
    EXPECT_EQ((*ev)["kind"], kind) << r.out;
    EXPECT_EQ((*ev)["transient"], false) << r.out;
  }
}

// A configuration root of its own, secrets in its 0600 file store.
std::map<std::string, std::string> own_root(const TempDir& root) {
  return {{"ZORVA_CONFIG_ROOT", root.path().string()},
          {"HOME", root.path().string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus"}};
}

Runner runner(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::vector<std::string>& args, const std::string&) {
    return run_program(args, env);
  };
}

// For each name, a regular file `dir`/<name>.txt: a folder below it cannot
// be made.
void plant_files(const fs::path& dir) {
  for (const std::string name : kNames) zorva::test::write_file(dir / (name + ".txt"), "in the way");
}

TEST(FailureClassE2e, SendOfAFileThatIsNotThere) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir root, work;
  const std::string missing = (work.path() / "MISSING").string();
  expect_one_class(runner(own_root(root)),
                   {"send", "--signal", hub.url(), "--code", "failure-class-0123456789-abcdef", "--yes",
                    "--no-usage-stats", missing + "/@N.bin"},
                   missing + "/@N.bin: No such file or directory", "Io");
}

TEST(FailureClassE2e, S3ListOfAnIntegrationThatIsNotThere) {
  TempDir root;
  expect_one_class(runner(own_root(root)), {"s3", "list", "@N"}, "no integration named '@N' (see `zorva s3 ls`)",
                   "Unknown");
}

TEST(FailureClassE2e, S3DownOfAnObjectThatIsNotThere) {
  zorva::test::S3rver s3({"zx-kinds"});
  TempDir root, out;
  const auto env = own_root(root);
  const ProgramRun added =
      run_program({"s3", "add", "--name", "s", "--provider", "minio", "--bucket", "zx-kinds", "--endpoint",
                   s3.endpoint(), "--access-key", zorva::test::S3rver::kAccessKey, "--allow-http", "--path-style",
                   "--secret", zorva::test::S3rver::kSecretKey},
                  env);
  ASSERT_EQ(added.status, 0) << added.err;
  expect_one_class(runner(env), {"s3", "down", "s", "missing-@N.bin", out.path().string()},
                   "s3 HEAD missing-@N.bin: 404", "Unknown");

  // The object is there; nothing can be made in the folder it goes to.
  zorva::test::write_file(out.path() / "there.bin", "there");
  ASSERT_EQ(run_program({"s3", "up", "s", (out.path() / "there.bin").string()}, env).status, 0);
  std::vector<std::unique_ptr<UnwritableFolder>> folders;
  for (const std::string name : kNames) {
    folders.push_back(std::make_unique<UnwritableFolder>(out.path() / name));
    if (!folders.back()->ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  const std::string into = (out.path() / "@N").string();
  expect_one_class(runner(env), {"s3", "down", "s", "there.bin", into}, "create " + into + "/there.bin: ",
                   "Io");
  // The same failure for the objects of a prefix: the folder's failure keeps
  // the class of its objects'.
  ASSERT_EQ(run_program({"s3", "up", "s", (out.path() / "there.bin").string(), "pfx"}, env).status, 0);
  expect_one_class(runner(env), {"s3", "down", "s", "pfx/", into},
                   "could not download 1 of 1 object(s) (none was saved): 'pfx/there.bin': create " + into +
                       "/there.bin: ",
                   "Io");
}

TEST(FailureClassE2e, ConfigGetOfASettingThatIsNotThere) {
  TempDir root;
  // The text lists every setting, cloud_quic among them.
  expect_one_class(runner(own_root(root)), {"config", "get", "no@N"}, "unknown setting 'no@N'. Valid keys:\n",
                   "Unknown");
}

// A signed-in account on a hub with its tag directory and cloud storage.
class SignedInFailureClassE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.set_env("ZORVA_TAG_URL", server_.tag_url());
    root_.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus");
    const Ended in = root_.device_login("u-ann");
    ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  }
  Runner signed_in() const {
    return [this](const std::vector<std::string>& args, const std::string&) { return root_.run(args); };
  }
  OidcProvider idp_{cloud_provider_options()};
  CloudSignal server_{idp_};
  SignedInRoot root_{idp_};
  TempDir work_;
  const std::string missing_ = (work_.path() / "MISSING").string();
};

TEST_F(SignedInFailureClassE2e, CloudUpOfAFileThatIsNotThere) {
  expect_one_class(signed_in(), {"cloud", "--signal", server_.signal(), "up", missing_ + "/@N.bin"},
                   "open " + missing_ + "/@N.bin: ", "Io");
}

TEST_F(SignedInFailureClassE2e, CloudDownIntoAFolderThatCannotBeMade) {
  zorva::test::write_file(work_.path() / "there.bin", "there");
  ASSERT_EQ(root_.run({"cloud", "--signal", server_.signal(), "up", (work_.path() / "there.bin").string(), ""}).status,
            0);
  plant_files(work_.path());
  const std::string under = (work_.path() / "@N.txt" / "sub").string();
  expect_one_class(signed_in(), {"cloud", "--signal", server_.signal(), "down", "there.bin", "--to", under},
                   "create " + under, "Io");
}

// The identity provider answers that no realm of that name is there: the
// class of its reply's status, whatever the issuer's path reads.
TEST_F(SignedInFailureClassE2e, LoginAtAnIssuerThatIsNotThere) {
  const std::string issuer = idp_.issuer() + "/realms/";
  const Runner at_issuer = [&](const std::vector<std::string>& args, const std::string& name) {
    auto env = root_.env();
    env["ZORVA_OIDC_ISSUER"] = issuer + name;
    return run_program(args, env);
  };
  const auto in_a_url = [](const std::string& name) {
    std::string out;
    for (char c : name) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  };
  expect_one_class(at_issuer, {"login", "--device"},
                   "OIDC discovery (" + issuer + "@N/.well-known/openid-configuration): HTTP 404 Not Found", "Unknown",
                   in_a_url);
}

TEST_F(SignedInFailureClassE2e, TagSendOfAFileThatIsNotThere) {
  expect_one_class(signed_in(), {"tag", "--signal", server_.signal(), "send", "@contact", missing_ + "/@N.txt"},
                   missing_ + "/@N.txt: No such file or directory", "Io");
}

}  // namespace
}  // namespace zorva::cli::testing
