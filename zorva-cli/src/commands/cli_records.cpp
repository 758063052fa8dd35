// Filling the records from the parser's matches, field by field in
// declaration order. Every default comes from the table; a value missing
// here means the table and the records disagree.
#include <zorva/cli/command_line.hpp>
#include <zorva/cli/texts.hpp>

namespace zorva::cli {

namespace {

// Turns the parser's matches into a typed Cli. parse_cli runs the parser over argv,
// cli_from_matches reads the root options, and top_command picks the record by command name,
// handing nested verbs on to s3_command, cloud_command, tag_command and their like. Values are
// looked up by the ids that the command table declares, on the matches node of the command that
// owns them, so an id or name changes in both places or not at all. The helpers report trouble by
// throwing Failed; cli_from_matches catches it and returns the UsageError, which parse_cli turns
// into an exit.
struct Failed {
  UsageError error;
};

// For ids that the table marks req() or gives a def(), where a value must exist by the time the
// records are filled. Options a user may leave out go through take_text instead, so that "not
// given" stays apart from any typed value.
std::string req_text(Matches& m, const char* id) {
  auto v = take_text(m, id);
  if (!v) throw Failed{missing_required(id)};
  return std::move(*v);
}
// An absent list becomes an empty one, so a caller cannot tell the two apart. That suits
// repeatable options such as the web_seed of send, which are normally left out.
std::vector<std::string> texts_of(Matches& m, const char* id) { return take_texts(m, id).value_or(std::vector<std::string>{}); }
// A switch that yields no value throws instead of reading as false, so a flag the user left off
// has to arrive here as a stored false.
bool sw(Matches& m, const char* id) {
  auto v = take_switch(m, id);
  if (!v) throw Failed{missing_required(id)};
  return *v;
}
// Serves the U64 and Usize forms of the table alike: mb, streams and parallel all come through
// here. Numbers that may be omitted, the Size limits among them, use take_u64 and stay optional.
std::uint64_t req_u64(Matches& m, const char* id) {
  auto v = take_u64(m, id);
  if (!v) throw Failed{missing_required(id)};
  return *v;
}
// Without any --interface the list is empty, which is a request in itself: for egress-check and
// speed-check the help defines it as all reachable IPv4s.
std::vector<IpAddress> ips(Matches& m, const char* id) {
  return take_ip_addresses(m, id).value_or(std::vector<IpAddress>{});
}
double req_f64(Matches& m, const char* id) {
  auto v = take_f64(m, id);
  if (!v) throw Failed{missing_required(id)};
  return *v;
}

// Maps a choice word to its enum value by exact, case-sensitive comparison. E is named at each
// call because it cannot be deduced from the nested braces of the word list.
template <typename E>
E req_enum(Matches& m, const char* id, std::initializer_list<std::pair<const char*, E>> words) {
  std::string t = req_text(m, id);
  for (const auto& [w, e] : words) {
    if (t == w) return e;
  }
  // Reached when the table accepts a word that this list lacks. Were a fourth codec added to
  // kCompress alone, the parser would let it through and the run would end here, with the same
  // error as a missing value.
  throw Failed{missing_required(id)};
}

// The words repeat kTransport of the command table, as the three functions below repeat kCompress,
// kCompressLevel and kCipher. Extend each pair together.
TransportArg transport(Matches& m) {
  return req_enum<TransportArg>(m, "transport",
                                {{"auto", TransportArg::Auto}, {"quic", TransportArg::Quic}, {"https", TransportArg::Https}});
}
CompressArg compress(Matches& m) {
  return req_enum<CompressArg>(m, "compress", {{"off", CompressArg::Off}, {"zstd", CompressArg::Zstd}, {"lz4", CompressArg::Lz4}});
}
CompressLevelArg compress_level(Matches& m) {
  return req_enum<CompressLevelArg>(
      m, "compress_level",
      {{"fast", CompressLevelArg::Fast}, {"default", CompressLevelArg::Default}, {"max", CompressLevelArg::Max}});
}
CipherArg cipher(Matches& m) {
  return req_enum<CipherArg>(m, "cipher",
                             {{"auto", CipherArg::Auto},
                              {"aes128", CipherArg::Aes128},
                              {"aes256", CipherArg::Aes256},
                              {"chacha20", CipherArg::Chacha20}});
}

// Runs for the tag transfers and, through conn_args, for send, recv and batch. An id read here
// therefore has to be declared in both add_tag_conn_args and add_conn_args; a required one missing
// from either makes the commands built on it fail.
TagConnArgs tag_conn_args(Matches& m) {
  TagConnArgs c;
  c.relay = sw(m, "relay");
  c.no_relay_fallback = sw(m, "no_relay_fallback");
  c.force_turn = sw(m, "force_turn");
  c.transport = transport(m);
  c.multiconnect = sw(m, "multiconnect");
  c.interface = ips(m, "interface");
  c.bandwidth = req_f64(m, "bandwidth");
  c.compress = compress(m);
  c.compress_level = compress_level(m);
  c.cipher = cipher(m);
  // Left unset when --wait is not typed, because 0 already means waiting without end: no option,
  // --wait 0 and --wait 90 are three different requests.
  c.wait = take_u64(m, "wait");
  return c;
}

ConnArgs conn_args(Matches& m) {
  ConnArgs c;
  c.signal = req_text(m, "signal");
  // The signal option has a table default, so its text alone cannot show whether the user chose
  // the server; this flag carries that separately.
  c.signal_given = m.present("signal");
  c.lan = sw(m, "lan");
  // Assigns the TagConnArgs part of c alone, so the signal, signal_given and lan set above
  // survive. A field moved from ConnArgs into that base would be overwritten here.
  static_cast<TagConnArgs&>(c) = tag_conn_args(m);
  return c;
}

PathArgs path_args(Matches& m) {
  PathArgs p;
  // The code stays optional because send may generate one and recv may ask for it at the prompt. A
  // missing code is therefore not a usage error at this stage.
  p.code = take_text(m, "code");
  p.conn_args = conn_args(m);
  return p;
}

// The nested subcommand of `m`: its name and matches, or the record's error.
std::pair<std::string, Matches*> sub_of(Matches& m) {
  if (!m.subcommand) throw Failed{missing_subcommand()};
  // The name is copied, but the pointer still belongs to m. The parent matches must stay alive,
  // and keep their subcommand, while the caller reads from it.
  return {m.subcommand_name, m.subcommand.get()};
}

// Closes each dispatcher below. Being [[noreturn]], it lets them end without a return value after
// the last known name.
[[noreturn]] void unknown(const std::string& name) { throw Failed{invalid_subcommand(name)}; }

// Compares against the names given in s3_cmd. A verb added to the table without a branch here
// parses and then ends in unknown(name).
S3Command s3_command(Matches& parent) {
  auto [name, mp] = sub_of(parent);
  Matches& m = *mp;
  if (name == "providers") return s3::Providers{};
  if (name == "add") {
    s3::Add a;
    a.name = req_text(m, "name");
    a.provider = req_text(m, "provider");
    a.bucket = req_text(m, "bucket");
    // The fields from bucket to prefix may be left out by the user, yet req_text and sw suit them:
    // each text option among them has a table default.
    a.endpoint = req_text(m, "endpoint");
    a.region = req_text(m, "region");
    a.access_key = req_text(m, "access_key");
    a.secret = req_text(m, "secret");
    a.path_style = sw(m, "path_style");
    a.allow_http = sw(m, "allow_http");
    a.checksum = sw(m, "checksum");
    a.prefix = req_text(m, "prefix");
    return a;
  }
  if (name == "ls") return s3::Ls{};
  if (name == "rm") return s3::Rm{req_text(m, "name")};
  if (name == "test") return s3::Test{req_text(m, "name")};
  if (name == "create-bucket") return s3::CreateBucket{req_text(m, "name")};
  if (name == "autotune") {
    s3::Autotune a;
    a.name = req_text(m, "name");
    a.mb = req_u64(m, "mb");
    return a;
  }
  if (name == "speedtest") {
    s3::Speedtest s;
    s.name = req_text(m, "name");
    s.mb = req_u64(m, "mb");
    s.parallel = req_u64(m, "parallel");
    return s;
  }
  if (name == "delete") {
    s3::Delete d;
    d.name = req_text(m, "name");
    d.key = req_text(m, "key");
    return d;
  }
  if (name == "mv") {
    s3::Mv v;
    v.name = req_text(m, "name");
    v.from = req_text(m, "from");
    v.to = req_text(m, "to");
    return v;
  }
  if (name == "mkdir") {
    s3::Mkdir k;
    k.name = req_text(m, "name");
    k.path = req_text(m, "path");
    return k;
  }
  if (name == "list") {
    s3::List l;
    l.name = req_text(m, "name");
    l.prefix = req_text(m, "prefix");
    return l;
  }
  if (name == "up") {
    s3::Up u;
    u.name = req_text(m, "name");
    u.local = req_text(m, "local");
    u.dest = req_text(m, "dest");
    u.parallel = req_u64(m, "parallel");
    u.interface = ips(m, "interface");
    return u;
  }
  if (name == "down") {
    s3::Down d;
    d.name = req_text(m, "name");
    d.key = req_text(m, "key");
    d.out = req_text(m, "out");
    d.parallel = req_u64(m, "parallel");
    d.interface = ips(m, "interface");
    return d;
  }
  unknown(name);
}

PortalCommand portal_command(Matches& parent) {
  auto [name, mp] = sub_of(parent);
  Matches& m = *mp;
  if (name == "create") {
    portal::Create c;
    c.name = req_text(m, "name");
    c.dest = take_text(m, "dest");
    c.message = take_text(m, "message");
    c.optional_email = sw(m, "optional_email");
    c.password = take_text(m, "password");
    c.max_package = take_u64(m, "max_package");
    c.max_daily = take_u64(m, "max_daily");
    c.notify = take_text(m, "notify");
    c.expires_days = take_u64(m, "expires_days");
    return c;
  }
  if (name == "list") return portal::List{sw(m, "all")};
  // The optional fields keep "leave as it is" apart from a new value. An omitted --max-daily stays
  // unset, while --max-daily 0 arrives as a set 0, which the help defines as going back to the
  // default.
  if (name == "edit") {
    portal::Edit e;
    e.token = req_text(m, "token");
    e.name = take_text(m, "name");
    e.dest = take_text(m, "dest");
    e.message = take_text(m, "message");
    e.clear_message = sw(m, "clear_message");
    // Two switches carry three requests: both false leaves the e-mail rule unchanged, and one or
    // the other sets it. The table declares them as conflicting, so both true is not a meaningful
    // record.
    e.require_email = sw(m, "require_email");
    e.optional_email = sw(m, "optional_email");
    e.password = take_text(m, "password");
    e.clear_password = sw(m, "clear_password");
    e.max_package = take_u64(m, "max_package");
    e.max_daily = take_u64(m, "max_daily");
    e.notify = take_text(m, "notify");
    e.expires_days = take_u64(m, "expires_days");
    return e;
  }
  if (name == "enable") return portal::Enable{req_text(m, "token")};
  if (name == "disable") return portal::Disable{req_text(m, "token")};
  if (name == "delete") return portal::Delete{req_text(m, "token")};
  if (name == "duplicate") return portal::Duplicate{req_text(m, "token")};
  if (name == "delete-package") {
    portal::DeletePackage d;
    d.id = req_text(m, "id");
    d.keep_files = sw(m, "keep_files");
    return d;
  }
  if (name == "packages") {
    portal::Packages p;
    p.token = take_text(m, "token");
    p.since = take_i64(m, "since");
    return p;
  }
  unknown(name);
}

BrandCommand brand_command(Matches& parent) {
  auto [name, mp] = sub_of(parent);
  Matches& m = *mp;
  if (name == "show") return brand::Show{};
  if (name == "set") {
    brand::Set s;
    s.name = take_text(m, "name");
    s.logo = take_text(m, "logo");
    return s;
  }
  if (name == "clear-logo") return brand::ClearLogo{};
  unknown(name);
}

CloudCommand cloud_command(Matches& parent) {
  auto [name, mp] = sub_of(parent);
  Matches& m = *mp;
  if (name == "status") return cloud::Status{};
  if (name == "ls") return cloud::Ls{req_text(m, "path")};
  if (name == "up") {
    cloud::Up u;
    u.local = req_text(m, "local");
    u.dest = req_text(m, "dest");
    u.force = sw(m, "force");
    return u;
  }
  if (name == "down") {
    cloud::Down d;
    d.path = req_text(m, "path");
    d.to = take_text(m, "to");
    d.dir = sw(m, "dir");
    d.zip = sw(m, "zip");
    return d;
  }
  if (name == "rm") {
    cloud::Rm r;
    r.path = req_text(m, "path");
    r.dir = sw(m, "dir");
    return r;
  }
  if (name == "mkdir") return cloud::Mkdir{req_text(m, "path")};
  // Both verbs come from the same move_like builder in the table and so share their ids. The
  // values are read once, and the name then decides the record type.
  if (name == "mv" || name == "cp") {
    std::string from = req_text(m, "from");
    std::string to = req_text(m, "to");
    bool dir = sw(m, "dir");
    bool overwrite = sw(m, "overwrite");
    if (name == "mv") return cloud::Mv{from, to, dir, overwrite};
    return cloud::Cp{from, to, dir, overwrite};
  }
  if (name == "share") {
    cloud::Share s;
    s.path = req_text(m, "path");
    s.dir = sw(m, "dir");
    s.password = take_text(m, "password");
    s.expires_hours = take_u64(m, "expires_hours");
    s.max_downloads = take_u64(m, "max_downloads");
    s.name = take_text(m, "name");
    s.message = take_text(m, "message");
    return s;
  }
  if (name == "shares") return cloud::Shares{};
  if (name == "edit-share") {
    cloud::EditShare e;
    e.token = req_text(m, "token");
    // Counted in seconds, whereas share counts hours: --expires-secs 7200 here is the span of
    // --expires-hours 2 there. The record keeps the number as typed.
    e.expires_secs = take_u64(m, "expires_secs");
    e.max_downloads = take_u64(m, "max_downloads");
    e.password = take_text(m, "password");
    e.clear_password = sw(m, "clear_password");
    e.name = take_text(m, "name");
    e.clear_name = sw(m, "clear_name");
    e.message = take_text(m, "message");
    e.clear_message = sw(m, "clear_message");
    return e;
  }
  if (name == "unshare") return cloud::Unshare{req_text(m, "token")};
  // Goes one node deeper: for `zorva cloud portal create X`, m is the portal node and
  // portal_command finds create as its subcommand.
  if (name == "portal") return cloud::Portal{portal_command(m)};
  if (name == "brand") return cloud::Brand{brand_command(m)};
  if (name == "speedtest") {
    cloud::Speedtest s;
    s.mb = req_u64(m, "mb");
    s.parallel = req_u64(m, "parallel");
    s.forget = sw(m, "forget");
    return s;
  }
  unknown(name);
}

TagCommand tag_command(Matches& parent) {
  auto [name, mp] = sub_of(parent);
  Matches& m = *mp;
  if (name == "me") return tag::Me{};
  if (name == "suggest") {
    auto base = take_text(m, "base");
    // The option wins over the bare word. The table declares them as conflicting, so the second
    // lookup matters when --base was not given.
    return tag::Suggest{base ? std::move(base) : take_text(m, "base_word")};
  }
  if (name == "check") return tag::Check{req_text(m, "name")};
  if (name == "claim") return tag::Claim{req_text(m, "name")};
  if (name == "enable") return tag::Enable{};
  if (name == "disable") return tag::Disable{};
  if (name == "contacts") {
    tag::Contacts c;
    // The contacts node does not require a subcommand, so a null pointer is normal here and leaves
    // c.command unset, the plain listing. offers and pins below follow the same pattern.
    if (m.subcommand) {
      const std::string& n = m.subcommand_name;
      Matches& s = *m.subcommand;
      if (n == "add") c.command = tag::contacts::Add{req_text(s, "tag")};
      else if (n == "accept") c.command = tag::contacts::Accept{req_text(s, "tag")};
      else if (n == "decline") c.command = tag::contacts::Decline{req_text(s, "tag")};
      else if (n == "rm") c.command = tag::contacts::Rm{req_text(s, "tag")};
    }
    return c;
  }
  if (name == "offers") {
    tag::Offers o;
    if (m.subcommand) {
      const std::string& n = m.subcommand_name;
      Matches& s = *m.subcommand;
      if (n == "accept") {
        tag::offers::Accept a;
        a.id = req_text(s, "id");
        a.out = take_text(s, "out");
        // Read from s, the accept node, because the table adds the connection options there and
        // not to offers itself.
        a.conn_args = tag_conn_args(s);
        o.command = std::move(a);
      } else if (n == "decline") {
        o.command = tag::offers::Decline{req_text(s, "id")};
      } else if (n == "cancel") {
        o.command = tag::offers::Cancel{req_text(s, "id")};
      }
    }
    return o;
  }
  if (name == "send") {
    tag::Send s;
    s.to = req_text(m, "to");
    s.file = texts_of(m, "file");
    s.conn_args = tag_conn_args(m);
    return s;
  }
  if (name == "msg") {
    tag::Msg g;
    g.to = req_text(m, "to");
    g.text = texts_of(m, "text");
    return g;
  }
  if (name == "log") {
    tag::Log l;
    l.peer = req_text(m, "peer");
    // Does by hand what req_u64 does for unsigned values, as limit is declared I64. The table
    // default of 50 means a value is expected.
    auto limit = take_i64(m, "limit");
    if (!limit) throw Failed{missing_required("limit")};
    l.limit = *limit;
    return l;
  }
  if (name == "pins") {
    tag::Pins p;
    if (m.subcommand && m.subcommand_name == "forget") p.command = tag::pins::Forget{req_text(*m.subcommand, "tag")};
    return p;
  }
  if (name == "listen") {
    tag::Listen l;
    l.out = req_text(m, "out");
    l.auto_accept_contacts = sw(m, "auto_accept_contacts");
    l.conn_args = tag_conn_args(m);
    return l;
  }
  unknown(name);
}

Command top_command(Matches& root) {
  auto [name, mp] = sub_of(root);
  Matches& m = *mp;
  if (name == "send") {
    Send s;
    s.file = texts_of(m, "file");
    s.mirror_s3 = take_text(m, "mirror_s3");
    s.web_seed = texts_of(m, "web_seed");
    s.path_args = path_args(m);
    return s;
  }
  if (name == "batch") {
    Batch b;
    b.queue = req_text(m, "queue");
    b.conn_args = conn_args(m);
    return b;
  }
  if (name == "code") return Code{sw(m, "words")};
  if (name == "interfaces") return Interfaces{};
  if (name == "egress-check") {
    EgressCheck e;
    e.interface = ips(m, "interface");
    e.host = req_text(m, "host");
    return e;
  }
  if (name == "speed-check") {
    SpeedCheck s;
    s.interface = ips(m, "interface");
    s.host = req_text(m, "host");
    s.path = req_text(m, "path");
    s.mb = req_u64(m, "mb");
    return s;
  }
  if (name == "speedtest") {
    Speedtest s;
    s.server = req_text(m, "server");
    s.transport = req_text(m, "transport");
    s.streams = req_u64(m, "streams");
    s.secs = req_u64(m, "secs");
    s.multiconnect = sw(m, "multiconnect");
    s.interface = ips(m, "interface");
    return s;
  }
  if (name == "benchmark") {
    auto [sub, hm] = sub_of(m);
    // unknown throws, so everything after this line may take hm to be the hardware node.
    if (sub != "hardware") unknown(sub);
    benchmark::Hardware h;
    h.mb = req_u64(*hm, "mb");
    h.path = take_text(*hm, "path");
    h.loopback = sw(*hm, "loopback");
    return Benchmark{h};
  }
  if (name == "recv") {
    Recv r;
    r.out = take_text(m, "out");
    r.all = sw(m, "all");
    // --files 0,2,3 becomes {0, 2, 3}, and no --files an empty list. The empty list means no
    // selection by index, not a selection of nothing.
    r.files = take_u64s(m, "files").value_or(std::vector<std::uint64_t>{});
    r.pick = sw(m, "pick");
    r.web_seed = take_text(m, "web_seed");
    r.path_args = path_args(m);
    return r;
  }
  if (name == "s3") return S3{s3_command(m)};
  if (name == "cloud") {
    Cloud c;
    // The verb's own values come from the nested node, while signal, quic and http_mode are
    // declared on cloud and are read from m.
    c.command = cloud_command(m);
    c.signal = req_text(m, "signal");
    c.signal_given = m.present("signal");
    c.quic = sw(m, "quic");
    c.http_mode = take_text(m, "http_mode");
    return c;
  }
  if (name == "tag") {
    Tag t;
    t.command = tag_command(m);
    t.signal_given = m.present("signal");
    t.signal = req_text(m, "signal");
    return t;
  }
  if (name == "login") {
    Login l;
    l.google = sw(m, "google");
    l.device = sw(m, "device");
    l.setup_2fa = sw(m, "setup_2fa");
    return l;
  }
  if (name == "logout") return Logout{};
  if (name == "whoami") return Whoami{};
  if (name == "profile-reset") return ProfileReset{sw(m, "confirm")};
  if (name == "diagnostics") {
    auto [sub, dm] = sub_of(m);
    if (sub == "status") return Diagnostics{diagnostics::Status{}};
    if (sub == "clear") return Diagnostics{diagnostics::Clear{sw(*dm, "confirm")}};
    unknown(sub);
  }
  if (name == "config") {
    auto [sub, cm] = sub_of(m);
    if (sub == "get") return Config{config::Get{req_text(*cm, "key")}};
    if (sub == "set") {
      config::Set s;
      s.key = req_text(*cm, "key");
      s.value = req_text(*cm, "value");
      return Config{s};
    }
    if (sub == "unset") return Config{config::Unset{req_text(*cm, "key")}};
    if (sub == "list") return Config{config::List{sw(*cm, "all")}};
    if (sub == "path") return Config{config::Path{}};
    unknown(sub);
  }
  unknown(name);
}

}  // namespace

// Reads by taking values out of m, so treat m as used up afterwards, also when an error is
// returned: the fields before the failing one are already gone.
std::variant<Cli, UsageError> cli_from_matches(Matches& m) {
  try {
    Cli cli;
    cli.command = top_command(m);
    cli.no_usage_stats = sw(m, "no_usage_stats");
    cli.no_connection_diagnostics = sw(m, "no_connection_diagnostics");
    cli.assume_yes = sw(m, "assume_yes");
    // Without the option the field keeps the record's initial value, which leaves room for the
    // posture saved in the settings. An explicit "standard" is stored as a choice.
    if (auto p = take_text(m, "security_profile")) {
      cli.security_profile = *p == "simple"     ? SecurityProfile::Simple
                             : *p == "paranoid" ? SecurityProfile::Paranoid
                                                : SecurityProfile::Standard;
    }
    cli.require_verify = sw(m, "require_verify");
    cli.json = sw(m, "json");
    return cli;
  } catch (Failed& f) {
    return f.error;
  }
}

// Has two ways to fail with one result type: the parser's own ParseExit is passed on as it is, and
// a UsageError from filling the records is formatted into one.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& argv) {
  ParseResult r = parse_args(cli_command(), argv);
  if (auto* exit = std::get_if<ParseExit>(&r)) return std::move(*exit);
  Matches& m = std::get<Matches>(r);
  // Copied before the records are filled, as the error text below still needs it after
  // cli_from_matches has worked through m.
  const std::string bin = m.bin_name;
  auto filled = cli_from_matches(m);
  if (auto* e = std::get_if<UsageError>(&filled)) return ParseExit{format_usage_error(*e, cli_command(), bin), 2, false};
  return std::move(std::get<Cli>(filled));
}

const char* command_name(const Command& c) {
  // Indexed by the variant's alternative number, so the order must be that of the alternatives in
  // Command. Inserting a command in the middle of one list alone shifts the name of each later
  // command.
  static const char* const kNames[] = {"send",   "batch", "code",  "interfaces", "egress-check", "speed-check",
                                       "speedtest", "benchmark", "recv", "s3", "cloud", "tag", "login", "logout",
                                       "whoami", "profile-reset", "diagnostics", "config"};
  return kNames[c.index()];
}

}  // namespace zorva::cli
