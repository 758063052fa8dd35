// The parsed command line of `zorva` as plain records: one variant per
// command, fields named after the argument ids. Filled by parse_cli
// (command_line.hpp); consumed by the command handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zorva/cli/parser.hpp>

namespace zorva::cli {

// Holds one command line as plain data, with no behaviour or checks of its own. A `Cli` pairs the
// run-wide switches with a `Command` variant, and the alternative held there says which command
// was typed. Command groups such as `S3` or `Cloud` hold a further variant, so a handler narrows
// the choice one level at a time. The namespaces let groups reuse short names such as `List`, `Rm`
// or `Add`. Inner records stand before the variants that list them, because `std::variant` needs
// complete types. An empty `std::optional` keeps "not given" apart from an empty text or a zero.
enum class TransportArg { Auto, Quic, Https };
enum class CompressArg { Off, Zstd, Lz4 };
// `Fast` is the zero value, so `CompressLevelArg{}` gives `Fast`; a field that should start at
// `Default` needs its own initializer, as `TagConnArgs::compress_level` has.
enum class CompressLevelArg { Fast, Default, Max };
enum class CipherArg { Auto, Aes128, Aes256, Chacha20 };
// `Simple` is the zero value, while `RunSwitches` starts from `Standard`; a value-initialised
// profile is therefore not the run's default.
enum class SecurityProfile { Simple, Standard, Paranoid };

// Connection options of every transfer; transfers to a tag take these alone
// (no signal, lan or code).
struct TagConnArgs {
  bool relay = false;
  bool no_relay_fallback = false;
  bool force_turn = false;
  TransportArg transport = TransportArg::Auto;
  bool multiconnect = false;
  // Local addresses, already parsed, not adapter names; empty when none was given.
  std::vector<IpAddress> interface;
  double bandwidth = 0;  // megabits per second; 0 = no cap
  CompressArg compress = CompressArg::Off;
  CompressLevelArg compress_level = CompressLevelArg::Default;
  CipherArg cipher = CipherArg::Auto;
  // An explicit 0 stays distinct from no value, which a plain number could not express.
  std::optional<std::uint64_t> wait;  // seconds; absent: the engine's own wait
};

// Connection options of send, recv and batch.
struct ConnArgs : TagConnArgs {
  std::string signal;
  // `--signal` was given; otherwise `signal` is the built-in default and the
  // account's server (settings, seal marker) comes first.
  bool signal_given = false;
  bool lan = false;
};

// The room code with the connection options (send, recv).
struct PathArgs {
  std::optional<std::string> code;
  ConnArgs conn_args;
};

// ---- s3 ----
namespace s3 {
struct Providers {};
// The texts are plain strings, so once the record is filled an option left out cannot be told from
// one given as empty text.
struct Add {
  std::string name, provider, bucket, endpoint, region, access_key, secret;
  bool path_style = false, allow_http = false, checksum = false;
  std::string prefix;
};
struct Ls {};
struct Rm { std::string name; };
struct Test { std::string name; };
struct CreateBucket { std::string name; };
struct Autotune { std::string name; std::uint64_t mb = 0; };
struct Speedtest { std::string name; std::uint64_t mb = 0; std::uint64_t parallel = 0; };
struct Delete { std::string name, key; };
struct Mv { std::string name, from, to; };
struct Mkdir { std::string name, path; };
struct List { std::string name, prefix; };
struct Up {
  std::string name, local, dest;
  std::uint64_t parallel = 0;
  std::vector<IpAddress> interface;
};
struct Down {
  std::string name, key, out;
  std::uint64_t parallel = 0;
  std::vector<IpAddress> interface;
};
}  // namespace s3
using S3Command = std::variant<s3::Providers, s3::Add, s3::Ls, s3::Rm, s3::Test, s3::CreateBucket, s3::Autotune,
                               s3::Speedtest, s3::Delete, s3::Mv, s3::Mkdir, s3::List, s3::Up, s3::Down>;

// ---- cloud portal / brand ----
namespace portal {
struct Create {
  std::string name;
  std::optional<std::string> dest, message;
  bool optional_email = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> max_package, max_daily;  // bytes
  std::optional<std::string> notify;
  std::optional<std::uint64_t> expires_days;
};
struct List { bool all = false; };
// Each optional field tells "not given" from a new value, and removing a message or password has a
// flag of its own because an empty optional already means "not given". The e-mail rule takes two
// flags for the same reason: with both false the edit says nothing about it, which the single flag
// of `Create` cannot express. The record does not stop opposite flags from being set together.
struct Edit {
  std::string token;
  std::optional<std::string> name, dest, message;
  bool clear_message = false, require_email = false, optional_email = false;
  std::optional<std::string> password;
  bool clear_password = false;
  std::optional<std::uint64_t> max_package, max_daily;
  std::optional<std::string> notify;
  std::optional<std::uint64_t> expires_days;
};
struct Enable { std::string token; };
struct Disable { std::string token; };
struct Delete { std::string token; };
struct Duplicate { std::string token; };
// Takes a package's `id`, whereas the neighbouring `Delete` takes a portal's `token`; both are
// strings, so the compiler will not catch a mix-up.
struct DeletePackage { std::string id; bool keep_files = false; };
struct Packages { std::optional<std::string> token; std::optional<std::int64_t> since; };
}  // namespace portal
using PortalCommand = std::variant<portal::Create, portal::List, portal::Edit, portal::Enable, portal::Disable,
                                   portal::Delete, portal::Duplicate, portal::DeletePackage, portal::Packages>;

namespace brand {
struct Show {};
struct Set { std::optional<std::string> name; std::optional<std::string> logo; };
struct ClearLogo {};
}  // namespace brand
using BrandCommand = std::variant<brand::Show, brand::Set, brand::ClearLogo>;

// ---- cloud ----
namespace cloud {
// Inside this namespace the name hides the `Status` that command functions return, so code placed
// here must qualify the result type. `diagnostics::Status` does the same.
struct Status {};
struct Ls { std::string path; };
struct Up { std::string local; std::string dest; bool force = false; };  // local: a local path
struct Down { std::string path; std::optional<std::string> to; bool dir = false, zip = false; };
struct Rm { std::string path; bool dir = false; };
struct Mkdir { std::string path; };
struct Mv { std::string from, to; bool dir = false, overwrite = false; };
struct Cp { std::string from, to; bool dir = false, overwrite = false; };
struct Share {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_hours, max_downloads;
  std::optional<std::string> name, message;
};
struct Shares {};
// The expiry is in seconds here but in hours in `Share`: one day is 86400 in `expires_secs` and 24
// in `expires_hours`. Values carried from one record to the other need converting.
struct EditShare {
  std::string token;
  std::optional<std::uint64_t> expires_secs, max_downloads;
  std::optional<std::string> password;
  bool clear_password = false;
  std::optional<std::string> name;
  bool clear_name = false;
  std::optional<std::string> message;
  bool clear_message = false;
};
struct Unshare { std::string token; };
struct Portal { PortalCommand command; };
struct Brand { BrandCommand command; };
struct Speedtest { std::uint64_t mb = 0; std::uint64_t parallel = 0; bool forget = false; };
}  // namespace cloud
using CloudCommand = std::variant<cloud::Status, cloud::Ls, cloud::Up, cloud::Down, cloud::Rm, cloud::Mkdir, cloud::Mv,
                                  cloud::Cp, cloud::Share, cloud::Shares, cloud::EditShare, cloud::Unshare,
                                  cloud::Portal, cloud::Brand, cloud::Speedtest>;

// ---- tag ----
namespace tag {
namespace contacts {
struct Add { std::string tag; };
struct Accept { std::string tag; };
struct Decline { std::string tag; };
struct Rm { std::string tag; };
}  // namespace contacts
using ContactsCommand = std::variant<contacts::Add, contacts::Accept, contacts::Decline, contacts::Rm>;
namespace offers {
struct Accept { std::string id; std::optional<std::string> out; TagConnArgs conn_args; };
struct Decline { std::string id; };
struct Cancel { std::string id; };
}  // namespace offers
using OffersCommand = std::variant<offers::Accept, offers::Decline, offers::Cancel>;
namespace pins {
// The only alternative of `PinsCommand`; the one-member variant lets pins be dispatched like the
// other groups.
struct Forget { std::string tag; };
}  // namespace pins
using PinsCommand = std::variant<pins::Forget>;

struct Me {};
struct Suggest { std::optional<std::string> base; };
struct Check { std::string name; };
struct Claim { std::string name; };
struct Enable {};
struct Disable {};
// The subcommand may be missing, so test the optional before visiting it. `Offers` and `Pins` work
// the same way, unlike `cloud::Portal`, whose command is always present.
struct Contacts { std::optional<ContactsCommand> command; };
struct Offers { std::optional<OffersCommand> command; };
struct Send { std::string to; std::vector<std::string> file; TagConnArgs conn_args; };
// The message arrives as a list of separate arguments, not as one string.
struct Msg { std::string to; std::vector<std::string> text; };
// The limit is signed, so the type itself admits zero and negative values; 50 stands until another
// value is stored.
struct Log { std::string peer; std::int64_t limit = 50; };
struct Pins { std::optional<PinsCommand> command; };
struct Listen { std::string out; bool auto_accept_contacts = false; TagConnArgs conn_args; };
}  // namespace tag
using TagCommand = std::variant<tag::Me, tag::Suggest, tag::Check, tag::Claim, tag::Enable, tag::Disable,
                                tag::Contacts, tag::Offers, tag::Send, tag::Msg, tag::Log, tag::Pins, tag::Listen>;

// ---- benchmark, diagnostics, config ----
namespace benchmark {
struct Hardware { std::uint64_t mb = 0; std::optional<std::string> path; bool loopback = false; };
}  // namespace benchmark
using BenchmarkCommand = std::variant<benchmark::Hardware>;

namespace diagnostics {
struct Status {};
// Without `confirm` the command has a warning to print, built by `diagnostics_clear_warning`.
struct Clear { bool confirm = false; };
}  // namespace diagnostics
using DiagnosticsCommand = std::variant<diagnostics::Status, diagnostics::Clear>;

namespace config {
struct Get { std::string key; };
// `value` is the raw text as typed. Its type depends on the key, so `setting_value_from_text`
// converts it once the key's row is known.
struct Set { std::string key, value; };
struct Unset { std::string key; };
struct List { bool all = false; };
struct Path {};
}  // namespace config
using ConfigCommand = std::variant<config::Get, config::Set, config::Unset, config::List, config::Path>;

// ---- top level ----
struct Send {
  // `Send` is the first alternative of `Command`, so a default-constructed `Cli` holds an empty
  // `Send` rather than no command.
  std::vector<std::string> file;
  std::optional<std::string> mirror_s3;
  std::vector<std::string> web_seed;  // NAME=URL entries, checked when the command runs
  PathArgs path_args;
};
struct Batch { std::string queue; ConnArgs conn_args; };
struct Code { bool words = false; };
struct Interfaces {};
struct EgressCheck { std::vector<IpAddress> interface; std::string host; };
struct SpeedCheck { std::vector<IpAddress> interface; std::string host, path; std::uint64_t mb = 0; };
struct Speedtest {
  // Plain text here, not the `TransportArg` that transfers use.
  std::string server, transport;
  std::uint64_t streams = 0, secs = 0;
  bool multiconnect = false;
  std::vector<IpAddress> interface;
};
struct Benchmark { BenchmarkCommand command; };
// `all`, `files` and `pick` are independent fields, and the record itself does not make them
// exclusive. As an example for `files`, {0, 2, 2} names the first catalog entry once and the third
// twice, so a reader that wants each file once has to remove repeats itself.
struct Recv {
  std::optional<std::string> out;
  bool all = false;
  std::vector<std::uint64_t> files;  // 0-based catalog indices, duplicates kept
  bool pick = false;
  std::optional<std::string> web_seed;
  PathArgs path_args;
};
struct S3 { S3Command command; };
struct Cloud {
  CloudCommand command;
  std::string signal;
  bool quic = false;
  std::optional<std::string> http_mode;
  bool signal_given = false;  // as ConnArgs::signal_given
};
struct Tag {
  TagCommand command;
  std::string signal;
  // `--signal` was given; otherwise `signal` is the built-in default and the
  // server of the settings comes first.
  bool signal_given = false;
};
struct Login { bool google = false, device = false, setup_2fa = false; };
struct Logout {};
struct Whoami {};
// `kStartOverHint` points users to this command with `--confirm` when a sealed profile can be
// opened no other way.
struct ProfileReset { bool confirm = false; };
struct Diagnostics { DiagnosticsCommand command; };
struct Config { ConfigCommand command; };

using Command = std::variant<Send, Batch, Code, Interfaces, EgressCheck, SpeedCheck, Speedtest, Benchmark, Recv, S3,
                             Cloud, Tag, Login, Logout, Whoami, ProfileReset, Diagnostics, Config>;

// `run_wide_switches` combines these fields with the saved settings. The two `no_` flags run
// opposite to `RunSwitches`, where `usage_stats` and `connection_diagnostics` are positive and
// start true; false here means only that the switch was not typed.
struct Cli {
  Command command;
  bool no_usage_stats = false;
  bool no_connection_diagnostics = false;
  bool assume_yes = false;
  std::optional<SecurityProfile> security_profile;  // absent: the saved posture
  bool require_verify = false;
  bool json = false;
};

}  // namespace zorva::cli
