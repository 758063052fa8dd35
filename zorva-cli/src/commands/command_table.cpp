// The one table of the command line of `zorva`: every command node with its
// options, value forms, defaults and help texts, in help order.
#include <zorva/cli/command_line.hpp>
#include <zorva/cli/texts.hpp>

namespace zorva::cli {

namespace {

using F = ValueForm;

// Builds the tree of command specs that parse_cli gives to the parser. Small builders make one
// node or one family of nodes, shared helpers add the connection options, build() joins everything
// under the root and finalises it, and cli_command keeps the single instance. Ids and command
// names are the keys by which the records are filled: an option with def() or req() may be read as
// required there, and one with neither must be read as optional. The word lists here are repeated
// there beside their enum values.
const std::vector<std::string> kTransport{"auto", "quic", "https"};
// A new codec word needs its pair in compress() of the records too, otherwise it is accepted on
// the command line and then refused while the record is filled.
const std::vector<std::string> kCompress{"off", "zstd", "lz4"};
const std::vector<std::string> kCompressLevel{"fast", "default", "max"};
// These words select what is offered in the TLS handshake, not whether there is encryption; no
// word in the list turns it off.
const std::vector<std::string> kCipher{"auto", "aes128", "aes256", "chacha20"};

// The thirteen connection options of send, recv and batch.
void add_conn_args(CommandSpec& c) {
  // signal and lan are the two options here that add_tag_conn_args lacks: a tag command takes its
  // server from the tag node, and it has no LAN mode. The default makes signal readable as a
  // required value.
  c.arg(option("signal", F::Text, "Signaling server WebSocket URL").def(texts::kDefaultSignal));
  c.arg(flag("lan",
             "OFFLINE LAN mode: find the peer on the local network (no signaling server, no internet) via a "
             "multicast beacon, then connect directly — mutual cert pinning, and the usual security code (SAS) is "
             "compared as in every transfer. BOTH peers must pass `--lan` and the SAME `--code`; the code never "
             "leaves the LAN (only a keyed tag does). Needs a multicast-capable LAN (blocked on some corporate "
             "networks)"));
  c.arg(flag("relay", "Force the last-resort relay path (QUIC tunneled via the signaling server)"));
  c.arg(flag("no_relay_fallback", "Disable the automatic ICE->relay fallback when hole-punching fails"));
  c.arg(flag("force_turn",
             "Force the TURN relay: ICE gathers ONLY relay candidates, so the transfer goes through the TURN server "
             "even if a direct path exists (needs a TURN server — auto from the signaling server, or "
             "ZORVA_TURN_URL)"));
  // The default has to be one of the listed words, since the records map it through the same list
  // as a typed word.
  c.arg(choice("transport", kTransport,
               "Transport: auto (default — UDP then HTTPS), quic (force UDP), or https (force TCP). A forced choice "
               "must match on BOTH peers")
            .def("auto"));
  c.arg(flag("multiconnect",
             "Bond multiple local interfaces — link aggregation over a LAN, Wi-Fi and a tethered mobile link. Needs "
             "an explicit `--transport` (`https` bonds parallel TCP; `quic` adds per-interface subflows on a direct "
             "pairing) and a receiver reachable from each interface (LAN / port-forward / public IP)"));
  c.arg(option("interface", F::Ip,
               "Local interface source IP to bond (repeatable). With `--multiconnect` and no `--interface`, all "
               "reachable local IPv4s are auto-selected. Run `zorva interfaces` to list the available addresses",
               true)
            .value("IP"));
  // Given in megabits per second and read as a floating-point number, so fractions such as 2.5 are
  // possible. For 50 the sum is 50,000,000 bits / 8 = 6,250,000 bytes a second, the 6.25 MB/s of
  // the help. The default is written as text, like a typed value.
  c.arg(option("bandwidth", F::F64,
               "Cap the SEND rate to this many megabits/sec across ALL links (0 = unlimited). E.g. `--bandwidth 50` "
               "paces uploads to ~6.25 MB/s. Sender-side only")
            .value("MBPS")
            .def("0"));
  c.arg(choice("compress", kCompress,
               "Opt-in per-chunk WIRE compression (sender-side; negotiated — the receiver always decodes). `off` "
               "(default), `zstd`, or `lz4`. Adaptive: an incompressible chunk still goes raw, so it never expands "
               "data")
            .def("off"));
  // Has a default of its own although it matters only with --compress, so the record holds a level
  // even when the codec is off.
  c.arg(choice("compress_level", kCompressLevel,
               "Compression level when `--compress` is set: `fast`, `default`, or `max`")
            .def("default"));
  c.arg(choice("cipher", kCipher,
               "TLS 1.3 cipher to offer (transfers are ALWAYS TLS-encrypted; this only selects the AEAD): `auto` "
               "(default — negotiate best, always interoperable), `aes128`, `aes256`, or `chacha20`. Forcing the "
               "SAME cipher on both peers is fine; forcing two DIFFERENT ones can fail to connect")
            .def("auto"));
  // Carries no def() on purpose of meaning: an unset value selects the engine's own short wait,
  // whereas 0 selects an endless one. Any default here would make the first case impossible to
  // express.
  c.arg(option("wait", F::U64,
               "How long to hold the signaling room waiting for the other peer to join, in seconds (0 = wait "
               "indefinitely). Unset leaves the engine's one-shot default of 20-30 s, which is far shorter than the "
               "person on the other end usually needs — an unattended run that starts before its peer should set "
               "this explicitly (the GUI waits 600 s)")
            .value("SECS"));
}

// --code, then the connection options (send, recv).
void add_path_args(CommandSpec& c) {
  // Not marked req(), although recv cannot work without a code: the same option serves send, which
  // makes up a code when none is given, and both can get it from outside the command line.
  // Requiring it here would push users to put the code where other local users can see it.
  c.arg(option("code", F::Text,
               "Shared room code (>= 26 chars for public signaling). Optional for `send`: omit it and a fresh "
               "12-word code is generated and printed for you to share. `recv` always needs the sender's code. On "
               "the command line the code is visible to every other local user (`ps`, /proc/<pid>/cmdline) and "
               "lands in your shell history — for unattended runs pass it in $ZORVA_CODE instead, or omit the flag "
               "and type (or pipe) it at the prompt"));
  add_conn_args(c);
}

// The eleven connection options of transfers to a tag.
void add_tag_conn_args(CommandSpec& c) {
  // The ids must stay those of add_conn_args, because tag_conn_args fills the shared part of the
  // record for both groups. Only the help texts are free to differ, and they are shorter here.
  c.arg(flag("relay", "Force the last-resort relay path (QUIC tunneled via the signaling server)"));
  c.arg(flag("no_relay_fallback", "Disable the automatic ICE->relay fallback when hole-punching fails"));
  c.arg(flag("force_turn", "Force the TURN relay (ICE gathers only relay candidates)"));
  c.arg(choice("transport", kTransport, "Transport: auto (default), quic (force UDP), or https (force TCP)").def("auto"));
  c.arg(flag("multiconnect", "Bond multiple local interfaces (needs an explicit `--transport`)"));
  c.arg(option("interface", F::Ip, "Local interface source IP to bond (repeatable). See `zorva interfaces`", true)
            .value("IP"));
  c.arg(option("bandwidth", F::F64, "Cap the SEND rate in megabits/sec across all links (0 = unlimited)")
            .value("MBPS")
            .def("0"));
  c.arg(choice("compress", kCompress, "Opt-in per-chunk wire compression: `off` (default), `zstd`, or `lz4`").def("off"));
  c.arg(choice("compress_level", kCompressLevel,
               "Compression level when `--compress` is set: `fast`, `default`, or `max`")
            .def("default"));
  c.arg(choice("cipher", kCipher, "TLS 1.3 cipher to offer: `auto` (default), `aes128`, `aes256`, `chacha20`").def("auto"));
  // The 600 s in the help is not a table default. The record stays unset when the option is
  // omitted, so this text has to be kept in step with whatever value is applied later.
  c.arg(option("wait", F::U64,
               "How long to hold the room waiting for the peer, in seconds (0 = forever). Default 600 s: the other "
               "side has just answered a prompt and their client still has to dial in")
            .value("SECS"));
}

// A node that needs a subcommand and shows its help when given nothing.
CommandSpec parent(std::string name, std::string about) {
  // Used for nodes that only group verbs, the root included. contacts, offers and pins under tag
  // are built with command() instead, because they do something useful without a verb.
  CommandSpec c = command(std::move(name), std::move(about));
  c.subcommand_required = true;
  c.help_when_bare = true;
  return c;
}

// Makes the commonest shape, a command whose first argument is one required text. Arguments added
// by the caller come after it, so in `zorva s3 mv NAME FROM TO` the name is declared here and the
// other two by s3_cmd.
CommandSpec with_positional(std::string name, std::string about, std::string id, std::string help = {}) {
  CommandSpec c = command(std::move(name), std::move(about));
  c.arg(positional(std::move(id), F::Text, std::move(help)).req());
  return c;
}

CommandSpec send_cmd() {
  CommandSpec c = command("send", "Offer one or more files to a peer that runs `zorva recv` with the same code");
  // many() lets the positional take several paths and req() asks for at least one: `zorva send
  // a.bin photos/` offers two. Since it takes a list, it is the only positional of the command and
  // everything else is an option.
  c.arg(positional("file", F::Text,
                   "Path(s) of the file(s) OR folder(s) to offer. A folder is sent recursively; the receiver rebuilds "
                   "the tree under its output directory")
            .value("FILE")
            .req()
            .many());
  c.arg(option("mirror_s3", F::Text,
               "Mirror each offered file to this saved S3 integration first, then advertise presigned URLs as "
               "web-seeds: receivers pull the DATA from S3's egress instead of your uplink (great for one-to-many). "
               "Integrity is unchanged — every chunk is verified against zorva's own per-chunk hashes. Example: "
               "--mirror-s3 \"My Bucket\"")
            .value("PROFILE"));
  // The NAME=URL shape is told to the user through the value name, but the form is plain Text, so
  // the record receives each entry as one unsplit string. recv has an option with the same id that
  // takes a single bare URL.
  c.arg(option("web_seed", F::Text,
               "Advertise an explicit web-seed URL for a file, as NAME=URL (repeatable): receivers may pull that "
               "file's data from the mirror. Example: --web-seed clip.mov=https://cdn.example.com/media/clip.mov",
               true)
            .value("NAME=URL"));
  add_path_args(c);
  return c;
}

// Uses add_conn_args and not add_path_args because a batch has no code of its own: each job in the
// queue file names one, while the connection options are shared by all the jobs.
CommandSpec batch_cmd() {
  CommandSpec c = command(
      "batch",
      "Send several jobs SERIALLY from a JSON queue file (unattended bulk sends). Each job is `{\"code\": \"...\", "
      "\"files\": [\"file\" | \"folder/\", ...]}`; the connection flags below are shared by every job. The queue "
      "stops on the first failure. Example queue.json: [{\"code\":\"<26+chars>\",\"files\":[\"a.bin\",\"photos/\"]}, "
      "{\"code\":\"<26+chars>\",\"files\":[\"b.bin\"]}]");
  c.arg(positional("queue", F::Text, "Path to the JSON queue file").value("QUEUE").req());
  add_conn_args(c);
  return c;
}


// Returns the nodes in the order in which build() should add them, right after code. They are
// plain top-level commands without a common parent, hence the list.
std::vector<CommandSpec> link_cmds() {
  std::vector<CommandSpec> out;
  out.push_back(command("interfaces",
                        "List local network interfaces (pick `--interface` source IPs to bond with `--multiconnect`)"));
  CommandSpec e = command(
      "egress-check",
      "Diagnose multiconnect egress: connect out each interface to a public IP-echo and print the public IP seen. "
      "Different IPs across interfaces prove the links egress different networks (so bonding will aggregate). Same "
      "IP = same uplink (no gain) or egress steering didn't take");
  // Omitting the option is valid and means testing all reachable IPv4 addresses, so it must not
  // become required.
  e.arg(option("interface", F::Ip, "Interface source IP to test (repeatable). Empty = all reachable IPv4s", true).value("IP"));
  e.arg(option("host", F::Text, "IP-echo host (plain HTTP on port 80)").def(texts::kDefaultEgressHost));
  out.push_back(std::move(e));
  CommandSpec s = command(
      "speed-check",
      "Measure per-interface download throughput (run concurrently) by pulling a capped amount from a public host "
      "over each bound interface. Demonstrates whether the links give independent, additive bandwidth. Uses real "
      "data on metered links — keep --mb small");
  s.arg(option("interface", F::Ip, "Interface source IP to test (repeatable). Empty = all reachable IPv4s", true).value("IP"));
  s.arg(option("host", F::Text, "Download host (plain HTTP, port 80)").def(texts::kDefaultSpeedHost));
  s.arg(option("path", F::Text, "Path to GET on that host").def(texts::kDefaultSpeedPath));
  // The cap counts per interface and the pulls run together: with the default of 6 and three
  // interfaces, a run may move 18 MB. Raising it multiplies in the same way, which matters on
  // metered links.
  s.arg(option("mb", F::U64, "Megabytes to pull PER interface (cap). Keep small on metered links").def("6"));
  out.push_back(std::move(s));
  return out;
}

// transport is plain Text here, unlike the choice used by the transfer commands, and the ranges
// for streams and secs stand in the help alone. The record passes these values on as they were
// typed.
CommandSpec speedtest_cmd() {
  CommandSpec c = command(
      "speedtest",
      "Measure real zorva-transport throughput to a zorva SERVER (what the GUI's Speedtest tab runs): parallel "
      "streams for a fixed time each way, over QUIC or HTTPS (parallel TCP), optionally bonded across interfaces. "
      "Anonymous — no sign-in needed. Moves real data on metered links: ~seconds × line rate. Prints a text "
      "report (no JSON output, also with --json)");
  c.arg(option("server", F::Text, "Server base URL").def(texts::kDefaultServer));
  // The same id as the transfer option, but the record keeps it as a string, not as a
  // TransportArg; auto is not among the words offered for a measurement.
  c.arg(option("transport", F::Text, "Transport to test: quic | https").def("quic"));
  c.arg(option("streams", F::Usize,
               "Parallel streams (1-16), HTTPS only: QUIC always runs ONE stream per link — extra streams on one "
               "QUIC connection share its congestion controller and add nothing")
            .def("8"));
  c.arg(option("secs", F::U64, "Seconds per direction (1-20)").def("10"));
  c.arg(flag("multiconnect", "Bond one connection per interface (multiconnect-style)"));
  c.arg(option("interface", F::Ip, "Interface source IP to bond (repeatable; implies --multiconnect)", true).value("IP"));
  return c;
}

// A parent with a single verb, so the user types `zorva benchmark hardware`. The records unpack
// that verb by name, and a second one needs a branch there.
CommandSpec benchmark_cmd() {
  CommandSpec c = parent("benchmark",
                         "Local hardware benchmark — the NON-network transfer ceilings of this machine (disk, "
                         "hashing). Compare with `zorva speedtest`: a transfer moves at the pace of the slowest stage, "
                         "network or not");
  CommandSpec h = command(
      "hardware",
      "Measure this machine's non-network transfer ceilings: sequential disk write + read (UNBUFFERED — the page "
      "cache is bypassed, so the numbers are the disk's, not RAM's) and the BLAKE3 manifest/verify pass. Writes one "
      "temp file of --mb MiB and deletes it — real SSD wear, don't run in a loop");
  // The clamp named in the help is not part of the spec; the record holds the number as typed. The
  // default of 1024 MiB is one GiB per stage and lies inside the range of 64 to 65536.
  h.arg(option("mb", F::U64, "MiB per stage (clamped 64-65536). Larger = steadier numbers, more wear").def("1024"));
  h.arg(option("path", F::Text,
               "Directory whose disk to test. Default: your Downloads folder — the disk where received files actually "
               "land"));
  // A switch of its own because the figure it adds is not a transfer ceiling and would mislead
  // next to the disk and hashing results.
  h.arg(flag("loopback",
             "ALSO run the loopback-QUIC diagnostic. This measures the OS loopback UDP stack, not a transfer ceiling — "
             "on Windows it reads far below what the same machine does through a real NIC"));
  c.sub(std::move(h));
  return c;
}

// Offers three ways to choose files: all, files and pick. None is required, and none is declared
// as conflicting with another; without a selection the help promises every offered file.
CommandSpec recv_cmd() {
  CommandSpec c = command("recv", "Receive files from a peer that runs `zorva send` with the same code");
  c.arg(option("out", F::Text, "Directory to save into (default: your Downloads folder)"));
  c.arg(flag("all", "Receive every offered file (the default when no selection is given)"));
  // Combines repetition with a comma delimiter, so `--files 0,2,3` gives three numbers. They count
  // from 0, so 0 is the first file of the catalog and not a way to say "none".
  c.arg(option("files", F::U64, "Receive only these 0-based catalog indices, e.g. --files 0,2,3", true).delim(','));
  c.arg(flag("pick", "Print the catalog and interactively prompt for a selection"));
  // Declared without the repeat argument, so it holds one URL, in line with the single-file limit
  // in the help. The sender's option of the same name takes a list of NAME=URL entries instead.
  c.arg(option("web_seed", F::Text,
               "Also pull the file's data from an HTTP(S) mirror (an S3 object, an nginx URL) instead of the sender's "
               "uplink. Every chunk is still verified against the sender's authenticated per-chunk hashes, so an "
               "untrusted mirror cannot corrupt the file. Single-file transfers only. Example: --web-seed "
               "https://my-bucket.s3.example.com/clip.mov")
            .value("URL"));
  add_path_args(c);
  return c;
}

CommandSpec s3_cmd() {
  CommandSpec c = parent("s3",
                         "Cloud object-storage integrations (Amazon S3, MinIO, other S3-compatible). Save named "
                         "connections, then upload/download files to/from a local disk. Prints text lines (no JSON "
                         "output, also with --json)");
  c.sub(command("providers", "List the providers you can create an integration for"));
  CommandSpec add = command("add",
                            "Save a new integration. The secret access key is read from --secret, then "
                            "$ZORVA_S3_SECRET, then an interactive prompt, and stored in the OS keychain");
  // name and provider are the two things every integration needs. The texts after them depend on
  // the provider, so they carry defaults rather than req() and a missing one is not refused by the
  // parser.
  add.arg(option("name", F::Text, "").req());
  add.arg(option("provider", F::Text, "Provider id (see `zorva s3 providers`), e.g. amazon-s3, minio, other-s3").req());
  // Cannot be required, since an OAuth provider has no bucket to name. The default lets the record
  // read it like any other text.
  add.arg(option("bucket", F::Text,
                 "Bucket / container / folder path. Not used by OAuth providers (google-drive), which sign in through "
                 "the browser instead")
              .def(""));
  add.arg(option("endpoint", F::Text, "").def(""));
  add.arg(option("region", F::Text, "").def(""));
  add.arg(option("access_key", F::Text, "").def(""));
  // Typing the secret here is only the first of three sources; the environment variable and the
  // prompt follow. Marking the option as required would close off the two that keep it out of the
  // shell history.
  add.arg(option("secret", F::Text, "").def(""));
  add.arg(flag("path_style", "Path-style addressing (MinIO and most self-hosted gateways)"));
  add.arg(flag("allow_http", "Allow a plain http:// endpoint (self-hosted MinIO without TLS)"));
  add.arg(flag("checksum", "Verify integrity with an S3 SHA-256 checksum on upload (S3 backend only)"));
  add.arg(option("prefix", F::Text, "Optional key prefix (\"folder\") the integration opens at").def(""));
  c.sub(std::move(add));
  c.sub(command("ls", "List saved integrations"));
  c.sub(with_positional("rm", "Remove an integration (by name or id)", "name"));
  c.sub(with_positional("test", "Check an integration's endpoint + credentials", "name"));
  c.sub(with_positional("create-bucket", "Create the integration's bucket (if it doesn't exist yet)", "name"));
  // The traffic estimate follows from the probe size: with the default of 32 MiB, one upload and
  // four downloads move 5 × 32 = 160 MiB. A larger --mb grows the total five times as fast.
  CommandSpec at = with_positional(
      "autotune",
      "Probe the connection and recommend a good --parallel value (measures download throughput at 1/2/4/8 "
      "concurrent ranges on a temp object). Runs only when you invoke it; uses ~5× the probe size in traffic (1 up + "
      "4 down)",
      "name");
  at.arg(option("mb", F::U64, "Probe object size in MiB").def("32"));
  c.sub(std::move(at));
  CommandSpec st = with_positional("speedtest",
                                   "Measure round-trip throughput to the bucket (uploads then downloads a temp object "
                                   "of --mb MiB, deletes it, prints up/down speeds)",
                                   "name");
  // Counted each way, so the default of 16 moves 32 MiB in all, one upload and one download of the
  // same object.
  st.arg(option("mb", F::U64, "Megabytes to transfer each way").def("16"));
  st.arg(option("parallel", F::Usize, "Parallel connections (multipart parts / ranged GETs)").def("8"));
  c.sub(std::move(st));
  CommandSpec del = with_positional("delete", "Delete an object, or a whole prefix if KEY ends with \"/\"", "name");
  // The trailing slash is what separates one object from many: `a/b` names a single object and
  // `a/b/` everything under that prefix. There is no separate flag to guard the wider form.
  del.arg(positional("key", F::Text, "").req());
  c.sub(std::move(del));
  CommandSpec mv = with_positional("mv", "Move/rename an object (server-side copy + delete)", "name");
  // Declaration order is argument order, so from has to be added before to. Swapping the two lines
  // would reverse the move for anybody typing the command as documented.
  mv.arg(positional("from", F::Text, "").req());
  mv.arg(positional("to", F::Text, "").req());
  c.sub(std::move(mv));
  CommandSpec mk = with_positional("mkdir", "Create a \"folder\" (a zero-byte marker so the prefix shows up)", "name");
  mk.arg(positional("path", F::Text, "").req());
  c.sub(std::move(mk));
  CommandSpec ls = with_positional("list", "List objects one level under a prefix", "name");
  // The default makes `zorva s3 list NAME` complete without a prefix. A positional with a default
  // has to come after the required one that with_positional adds.
  ls.arg(positional("prefix", F::Text, "").def(""));
  c.sub(std::move(ls));
  CommandSpec up = with_positional("up", "Upload a local file into the bucket (optionally under a key prefix)", "name");
  up.arg(positional("local", F::Text, "Local file to upload").req());
  up.arg(positional("dest", F::Text, "Destination folder (key prefix) within the integration. Default: root").def(""));
  up.arg(option("parallel", F::Usize, "Parallel connections (concurrent multipart parts)").def("8"));
  // Takes effect together with --parallel: each source address needs parts of its own to carry, so
  // one part at a time leaves nothing to spread across the links.
  up.arg(option("interface", F::Ip,
                "Bond multiple source interfaces (repeatable IP) — \"multiconnect\" to S3: parts go out different "
                "NICs, then CompleteMultipartUpload combines them",
                true)
             .value("IP"));
  c.sub(std::move(up));
  CommandSpec down = with_positional("down", "Download an object to a local path", "name");
  down.arg(positional("key", F::Text, "Object key within the bucket").req());
  // Optional for the user, but the record reads it with req_text, so removing the default would
  // turn every download without a destination into a usage error.
  down.arg(positional("out", F::Text, "Local destination (file or directory). Default: current directory").def(""));
  down.arg(option("parallel", F::Usize, "Parallel connections (concurrent ranged GETs)").def("8"));
  down.arg(option("interface", F::Ip,
                  "Bond multiple source interfaces (repeatable IP) — \"multiconnect\" to S3: ranged GETs go out "
                  "different NICs and are reassembled locally",
                  true)
               .value("IP"));
  c.sub(std::move(down));
  return c;
}

// Built apart from cloud_cmd but attached under it, so the verbs read `zorva cloud portal ...`.
// The records mirror this with portal_command, called from cloud_command.
CommandSpec portal_cmd() {
  CommandSpec c = parent("portal",
                         "Request-files portals: a public page where anyone can upload a package INTO one of your "
                         "folders, metered against your plan (Basic and up)");
  CommandSpec cr = command("create", "Create a portal and print its public link (+ its token, which the other verbs take)");
  cr.arg(positional("name", F::Text, "Portal name, shown on the page (1–100 characters)").req());
  cr.arg(option("dest", F::Text,
                "Cloud folder the packages land in (default: `Requests/<name>`; created now if missing)")
             .value("PATH"));
  cr.arg(option("message", F::Text, "Text shown to senders on the page (max 1000 characters)"));
  // Named for the exception, because an e-mail address is asked for by default. edit has both
  // directions as flags, since there the current state may be either.
  cr.arg(flag("optional_email",
              "Let senders skip the e-mail field (default: required — but never verified, so treat it as \"what they "
              "typed\")"));
  cr.arg(option("password", F::Text, "Senders must enter this password before they can upload"));
  // The Size form takes a suffix in binary units, so 10G is 10 × 1024³ = 10,737,418,240 bytes. The
  // record receives a plain count of bytes through take_u64.
  cr.arg(option("max_package", F::Size,
                "Largest package one sender may deliver, e.g. `10G`, `500M`, `1.5T` (binary units; default 10 GiB)")
             .value("SIZE"));
  cr.arg(option("max_daily", F::Size, "Bytes accepted per rolling day across all senders (default 20 GiB)").value("SIZE"));
  cr.arg(option("notify", F::Text,
                "Recipients to tell about new packages: a comma-separated e-mail list (stored for server-sent mail; "
                "the GUI's \"Send upload request\" uses it today)")
             .value("EMAILS"));
  cr.arg(option("expires_days", F::U64, "Close the portal after this many days (default: never)"));
  c.sub(std::move(cr));
  CommandSpec ls = command("list", "List your portals, newest first (deleted ones only with --all)");
  ls.arg(flag("all", "Include revoked (deleted) portals"));
  c.sub(std::move(ls));
  // None of these options may get a default. An omitted one must arrive unset so that the setting
  // stays as it is; a default would look like a typed value and overwrite the portal's setting on
  // each edit.
  CommandSpec ed = command("edit", "Change a portal (by its token). Flags you omit stay as they are");
  ed.arg(positional("token", F::Text, "").req());
  ed.arg(option("name", F::Text, "New name (1–100 characters)"));
  ed.arg(option("dest", F::Text,
                "New destination folder (created if missing; packages already received stay where they are)")
             .value("PATH"));
  // The flag and the option both change the same text, so giving the two at once would be
  // ambiguous. conflicts_with names the other argument by id, which has to follow any renaming of
  // it.
  ed.arg(option("message", F::Text,
                "New text for senders (max 1000 characters). An empty value removes it (same as --clear-message)")
             .conflicts_with("clear_message"));
  ed.arg(flag("clear_message", "Remove the text"));
  // A pair instead of one switch, because edit needs three outcomes: require the address, make it
  // optional, or leave the rule alone when neither flag is given.
  ed.arg(flag("require_email", "Senders must give an e-mail address").conflicts_with("optional_email"));
  ed.arg(flag("optional_email", "Senders may skip the e-mail field"));
  ed.arg(option("password", F::Text, "Set/change the password. An empty value removes it (same as --clear-password)")
             .conflicts_with("clear_password"));
  ed.arg(flag("clear_password", "Remove the password"));
  // 0 is a real value here and means going back to the default, which is why the limit is not
  // refused for being zero. Leaving the option out is a different request and keeps the present
  // limit.
  ed.arg(option("max_package", F::Size,
                "Largest package one sender may deliver (`10G`, `500M`…). 0 = back to the default (10 GiB)")
             .value("SIZE"));
  ed.arg(option("max_daily", F::Size, "Bytes accepted per rolling day. 0 = back to the default (20 GiB)").value("SIZE"));
  ed.arg(option("notify", F::Text, "New recipients list (comma-separated e-mails; an empty value clears it)").value("EMAILS"));
  ed.arg(option("expires_days", F::U64, "New expiry, days from now. 0 = never"));
  c.sub(std::move(ed));
  c.sub(with_positional("enable", "Open a portal to senders again", "token"));
  // The reversible way to close a portal, undone by enable with the same token. delete, declared
  // next, ends the link for good.
  c.sub(with_positional("disable",
                        "Close a portal to senders: the link answers \"closed\" until you enable it; nothing is "
                        "deleted. Works on every plan",
                        "token"));
  c.sub(with_positional("delete",
                        "Delete (revoke) a portal: its link stops working for good. Packages already received stay in "
                        "your cloud",
                        "token"));
  c.sub(with_positional("duplicate", "A new portal with the same settings, named \"<name> (copy)\"; prints its link",
                        "token"));
  // Takes a package id, while the verbs around it take a portal token. The id is printed by
  // `portal packages`, so the two are not interchangeable.
  CommandSpec dp = with_positional("delete-package",
                                   "Forget one received package: its folder in your cloud and the record of it. The "
                                   "GUI and the web UI offer the same on a package's ••• menu",
                                   "id", "Package id (the first column of `portal packages`)");
  dp.arg(flag("keep_files",
              "Keep the files — drop only the record (for a package whose folder you already moved or deleted "
              "yourself)"));
  c.sub(std::move(dp));
  CommandSpec pk = command("packages",
                           "Packages senders delivered (or started), newest first: one portal's by token, or every "
                           "portal's");
  // Optional, and its absence widens the answer to all portals. since matters only in that wide
  // form, as the help says it is ignored once a token is given.
  pk.arg(positional("token", F::Text, "Portal token (default: all portals)"));
  // A signed form, since a Unix time is a signed count of seconds; the record takes it with
  // take_i64. Passing back the `now` of the last answer continues from there without a gap.
  pk.arg(option("since", F::I64,
                "All portals: only packages created or completed after this Unix time — the answer ends with the "
                "`now` to pass next time (ignored with a token)"));
  c.sub(std::move(pk));
  return c;
}

CommandSpec brand_cmd() {
  CommandSpec c = parent("brand", "Your brand name and logo on share and request pages (Premium / Max)");
  c.sub(command("show", "Show the brand name, the logo, and whether your plan may change them"));
  // Both options may be left out and neither has a default, so the record can tell an untouched
  // name from one that is to be cleared.
  CommandSpec set = command("set",
                            "Set the brand name and/or upload a logo. Each is one of the day's 10 changes. `--name "
                            "\"\"` clears the name");
  set.arg(option("name", F::Text, "Brand name (max 60 characters; empty = clear)"));
  // The Path form still ends up as text in the record. The size and pixel limits stand in the help
  // and are not expressed in the spec, so the file itself is not examined while parsing.
  set.arg(option("logo", F::Path,
                 "Logo file: PNG, JPEG or WebP, at most 512 KiB and 1024×1024 px (the GUI's crop/resize is yours to do "
                 "beforehand here)")
              .value("FILE"));
  c.sub(std::move(set));
  c.sub(command("clear-logo", "Remove the logo (the name stays)"));
  return c;
}

CommandSpec cloud_cmd() {
  CommandSpec c = parent("cloud",
                         "zorva Cloud — your account's hosted storage (plan quotas, share links). Sign in first (`zorva "
                         "login`); no other setup needed");
  c.sub(command("status", "Plan, quota, and this month's traffic"));
  CommandSpec ls = command("ls", "List a cloud folder (\"\" = the root)");
  // With a default, `zorva cloud ls` is valid without a path and lists the root folder.
  ls.arg(positional("path", F::Text, "").def(""));
  c.sub(std::move(ls));
  CommandSpec up = command("up", "Upload a local file (or folder, recursively) into a cloud folder");
  up.arg(positional("local", F::Path, "Local file or folder").req());
  up.arg(positional("dest", F::Text, "Destination cloud folder (\"\" = the root)").def(""));
  // Protects existing files by default: without the switch, a name that is already taken is
  // refused and reported rather than replaced.
  up.arg(flag("force", "Overwrite an existing file of the same name (default: refuse and report it)"));
  c.sub(std::move(up));
  CommandSpec down =
      command("down", "Download a cloud file (or folder, recursively or as one .zip) to a local directory");
  down.arg(positional("path", F::Text, "Cloud path of the file or folder").req());
  down.arg(option("to", F::Path, "Local destination directory (default: the download folder)"));
  down.arg(flag("dir", "Treat `path` as a folder and download it recursively, file by file"));
  // zip and dir both treat the path as a folder but deliver it differently, one archive against
  // separate files, so they exclude each other. With neither, the path names a single file.
  down.arg(flag("zip",
                "Treat `path` as a folder and download it as ONE `<name>.zip` built server-side (the whole folder's "
                "bytes count as one download; up to 20 000 files / 200 GiB per archive, else download file by file)")
               .conflicts_with("dir"));
  c.sub(std::move(down));
  CommandSpec rm = command("rm", "Delete a cloud file (or folder, recursively with --dir)");
  rm.arg(positional("path", F::Text, "").req());
  rm.arg(flag("dir", ""));
  c.sub(std::move(rm));
  c.sub(with_positional("mkdir", "Create an (empty) cloud folder", "path"));
  // Keeps mv and cp alike in ids and order, which the records rely on when they read both through
  // one branch. An argument added here reaches both commands and has to be read there for both.
  auto move_like = [](const char* name, const char* about, const char* from_help, const char* dir_help) {
    CommandSpec m = command(name, about);
    m.arg(positional("from", F::Text, from_help).req());
    m.arg(positional("to", F::Text, "Full destination path").req());
    m.arg(flag("dir", dir_help));
    m.arg(flag("overwrite",
               "Replace an existing file — or, with --dir, MERGE into an existing folder (same-named files replaced, "
               "other files kept)"));
    return m;
  };
  // `to` is the complete new path: moving `a/x.txt` into folder b takes `b/x.txt`, not `b`. The
  // help insists on it because shell users expect the folder form.
  c.sub(move_like("mv",
                  "Move or rename a cloud file (or a whole folder with --dir). `to` is the FULL destination path, not "
                  "a folder to drop into. Refuses an existing destination unless --overwrite; share links and "
                  "portals pointing under `from` follow the move",
                  "Cloud path of the file or folder to move", "`from` is a folder: move everything under it"));
  c.sub(move_like("cp",
                  "Copy a cloud file (or a whole folder with --dir) server-side. The copy counts against your storage "
                  "quota; share links never follow a copy. Same --overwrite rules as `mv`",
                  "Cloud path of the file or folder to copy", "`from` is a folder: copy everything under it"));
  // The limits have no defaults, so a link made without options stays open: no password, no expiry
  // and no download cap are set by the command line.
  CommandSpec sh = command("share", "Create a share link for a file or folder (email it or send it any way you like)");
  sh.arg(positional("path", F::Text, "").req());
  sh.arg(flag("dir", "The path is a folder"));
  sh.arg(option("password", F::Text, "Require this password to download"));
  sh.arg(option("expires_hours", F::U64, "Expire after this many hours"));
  sh.arg(option("max_downloads", F::U64, "Stop working after this many downloads"));
  sh.arg(option("name", F::Text,
                "Package name — the headline of the share page (max 100 characters; default: the file or folder "
                "name)"));
  sh.arg(option("message", F::Text, "A note to the recipient, shown under the headline (max 255 characters)"));
  c.sub(std::move(sh));
  c.sub(command("shares", "List your share links"));
  // Follows the rule of portal edit: omitted means unchanged, and clearing is asked for explicitly
  // by 0, by an empty value or by a clear flag. A default on any option here would break that.
  CommandSpec es = command("edit-share",
                           "Edit a share link's expiry, download cap, password, package name or message (by its "
                           "token). Flags you omit stay as they are");
  es.arg(positional("token", F::Text, "").req());
  es.arg(option("expires_secs", F::U64, "New expiry, seconds from now. 0 = clear (the link never expires)"));
  // The cap is compared with the downloads already served and does not start afresh: with 5
  // served, a new cap of 5 ends the link at once, and 8 leaves three more.
  es.arg(option("max_downloads", F::U64,
                "New download cap. 0 = clear (unlimited). A cap at or below the downloads already served exhausts the "
                "link immediately"));
  es.arg(option("password", F::Text, "Set/change the password. An empty value removes it (same as --clear-password)")
             .conflicts_with("clear_password"));
  es.arg(flag("clear_password", "Remove the password"));
  es.arg(option("name", F::Text,
                "New package name (max 100 characters). An empty value clears it (same as --clear-name): the headline "
                "is the file/folder name again")
             .conflicts_with("clear_name"));
  es.arg(flag("clear_name", "Clear the package name"));
  es.arg(option("message", F::Text,
                "New note to the recipient (max 255 characters). An empty value removes it (same as --clear-message)")
             .conflicts_with("clear_message"));
  es.arg(flag("clear_message", "Remove the note"));
  c.sub(std::move(es));
  c.sub(with_positional("unshare", "Revoke a share link by its token", "token"));
  c.sub(portal_cmd());
  c.sub(brand_cmd());
  CommandSpec sp = command(
      "speedtest",
      "Diagnose throughput: one stream vs several in parallel, each way. Tells you whether uploads are limited by "
      "your ISP uplink (parallel ≈ single) or by a single TCP stream (parallel ≫ single, so parallel multipart would "
      "help). Uses temp objects under `.zorva-speedtest/`, deleted afterwards");
  sp.arg(option("mb", F::U64, "Size of each test object, in MiB").def("16"));
  sp.arg(option("parallel", F::Usize, "How many streams to run in parallel for the parallel legs").def("4"));
  // Turns the command from measuring into erasing the stored result. mb and parallel still carry
  // their defaults in the record, so the flag has to be looked at before them.
  sp.arg(flag("forget",
              "Forget the stored measurement for this server instead of measuring: uploads go back to the "
              "--quic-driven lane and the default fan-out until the next speedtest"));
  c.sub(std::move(sp));
  // Belongs to the cloud node and is not marked global, unlike quic and http_mode below and the
  // signal of tag. Its place is before the verb: `zorva cloud --signal URL ls`.
  c.arg(option("signal", F::Text, "Signaling server URL (the storage API lives on the same host)").def(texts::kDefaultSignal));
  c.arg(flag("quic",
             "Prefer the QUIC upload path (better on lossy/high-RTT links); falls back to HTTPS if the server has no "
             "QUIC endpoint or UDP is blocked")
            .global_());
  // No default on the spec although the help names http1: an omitted option has to stay unset so
  // that the saved setting and then ZORVA_CLOUD_HTTP get their turn.
  c.arg(option("http_mode", F::Text,
               "How the HTTPS lane is built: http1 (the default — one TCP connection per part; measured ~4.6× faster "
               "than HTTP/2 on a single upload stream), auto (the HTTP client's own defaults, i.e. HTTP/2 here) or "
               "h2-adaptive (HTTP/2 with an adaptive flow-control window). Omitted = the saved `cloud_http_mode` "
               "setting, else ZORVA_CLOUD_HTTP, else http1. Compare them with `zorva cloud speedtest`")
            .value("MODE")
            .global_());
  return c;
}

CommandSpec tag_cmd() {
  CommandSpec c = parent("tag",
                         "zorvatag — your `@name`, trusted contacts, chat, and sending files to a person instead of to "
                         "a code. Sign in first (`zorva login`)");
  c.sub(command("me",
                "Your @tag, whether people can find it, and whether your identity key is registered with the "
                "directory"));
  // The name seed may come as --base or as a bare word, under two ids because they are two
  // arguments. They conflict with each other, and the records store whichever was given in the
  // same field.
  CommandSpec sg = command("suggest", "Free @tag candidates (only names nobody has taken come back)");
  sg.arg(option("base", F::Text, "Seed the suggestions with this base name (default: your email's local part)"));
  // The base as a bare word, as earlier versions took it.
  sg.arg(positional("base_word", F::Text, "The same as --base").value("BASE").conflicts_with("base"));
  c.sub(std::move(sg));
  c.sub(with_positional("check", "Is a @tag still free?", "name"));
  c.sub(with_positional("claim",
                        "Claim a @tag and register this account's identity key with the directory. The key itself (an "
                        "Ed25519 seed in your OS keychain) never leaves this machine — only its public half is "
                        "published",
                        "name"));
  c.sub(command("enable", "Make your @tag discoverable again (others may resolve it and offer files)"));
  c.sub(command("disable",
                "Hide your @tag: it resolves to \"not found\" for everybody and inbound offers are refused. The tag "
                "stays yours"));
  // Built with command(), not parent(), so `zorva tag contacts` alone is valid and lists. The
  // records depend on that and treat a missing subcommand as the listing.
  CommandSpec contacts = command("contacts", "Your trusted contacts, and the requests waiting in both directions");
  contacts.sub(with_positional("add", "Ask a @tag to become a contact", "tag"));
  contacts.sub(with_positional("accept", "Accept a contact request somebody sent you", "tag"));
  contacts.sub(with_positional("decline", "Decline a contact request", "tag"));
  contacts.sub(with_positional(
      "rm", "Remove a contact (either direction). Their pinned key is kept — drop it with `zorva tag pins forget`",
      "tag"));
  c.sub(std::move(contacts));
  CommandSpec offers = command("offers", "Pending file offers, both directions");
  CommandSpec acc = with_positional("accept", "Accept an incoming offer and receive it now", "id",
                                    "Offer id (from `zorva tag offers`)");
  // Left optional because the Downloads folder stands in for it. listen below requires its own
  // --out, as it may save files with nobody at the keyboard.
  acc.arg(option("out", F::Text, "Directory to save into (default: your Downloads folder)"));
  // The connection options go on accept and not on offers: it is the one verb of the three that
  // starts a transfer.
  add_tag_conn_args(acc);
  offers.sub(std::move(acc));
  offers.sub(with_positional("decline", "Decline an incoming offer", "id"));
  offers.sub(with_positional("cancel", "Cancel one of your own outgoing offers", "id"));
  c.sub(std::move(offers));
  CommandSpec send = with_positional("send",
                                     "Send files to a person by @name — no code to exchange. They get an "
                                     "accept/decline prompt; nothing moves until they accept, and then the transfer "
                                     "is the ordinary end-to-end encrypted one",
                                     "to", "Recipient's @tag");
  // Comes after the recipient and takes the remaining words, so the first argument is always the
  // person and at least one path must follow it.
  send.arg(positional("file", F::Text, "Path(s) of the file(s) or folder(s) to offer").req().many());
  add_tag_conn_args(send);
  c.sub(std::move(send));
  CommandSpec msg = with_positional("msg", "Send one chat message to a trusted contact", "to", "Recipient's @tag");
  // An unquoted message works because the words are collected: `zorva tag msg NAME see you soon`
  // gives a list of three, to be joined with spaces. Several spaces in a row survive only inside
  // quotes.
  msg.arg(positional("text", F::Text, "The message (remaining words are joined with spaces)").req().many());
  c.sub(std::move(msg));
  CommandSpec log = with_positional("log", "Print the conversation with a contact, oldest message first", "peer",
                                    "The contact's @tag");
  log.arg(option("limit", F::I64, "How many of the most recent messages to fetch (1-200)").def("50"));
  c.sub(std::move(log));
  // Works without a verb too, and then shows the recorded keys. forget is the only verb, and the
  // records test for it by name.
  CommandSpec pins = command("pins",
                             "The TOFU pin store: which identity key you have recorded for each @tag (SSH "
                             "`known_hosts`, but for people). Public keys only");
  pins.sub(with_positional("forget",
                           "Forget the identity key pinned for a @tag: the next transfer with them stops for the code "
                           "check again and pins whatever they present. Only run this when you know why their key "
                           "changed",
                           "tag"));
  c.sub(std::move(pins));
  CommandSpec listen = command(
      "listen",
      "Headless receiver: subscribe to the offer inbox and stay up. Prints one line per event; with "
      "--auto-accept-contacts it also accepts offers from trusted contacts and saves them into --out. The security "
      "gate is unchanged: a first transfer with someone still stops for the code check, so an unattended listener "
      "only completes transfers with @names whose identity key you have already verified");
  listen.arg(option("out", F::Text, "Directory to save received files into").req());
  // Off by default, so a plain listener reports offers without taking them. Accepting
  // automatically does not skip the code check for a key that has not been verified yet.
  listen.arg(flag("auto_accept_contacts",
                  "Accept offers from TRUSTED contacts automatically (strangers are only listed — accept them by hand "
                  "with `zorva tag offers accept <id>`)"));
  add_tag_conn_args(listen);
  c.sub(std::move(listen));
  // Marked global so that it can also follow the verb, as in `zorva tag me --signal URL`. It
  // serves all the tag verbs, which is why the tag connection options do not declare it again.
  c.arg(option("signal", F::Text, "Signaling server URL (the zorvatag directory lives on the same host)")
            .def(texts::kDefaultSignal)
            .global_());
  return c;
}

// These stand at the top level like the link commands, so they are returned as a list and build()
// adds them one by one, in this order.
std::vector<CommandSpec> account_cmds() {
  std::vector<CommandSpec> out;
  CommandSpec login = command("login",
                              "Sign in to zorva (opens your system browser). Needed to use the public signaling "
                              "server. Tokens are stored in your OS keychain");
  login.arg(flag("google", "Jump straight to Google sign-in"));
  login.arg(flag("device", "Headless: print a URL + code to authorize on another device (no browser)"));
  // Excludes device because the set-up page needs a browser on this machine, which the device flow
  // exists to avoid. It may still be combined with google.
  login.arg(flag("setup_2fa",
                 "Set up two-factor authentication (authenticator app / TOTP) for your account: signs you in if "
                 "needed, then opens the setup page in the browser. Needs a browser, so it can't be combined with "
                 "--device")
                .conflicts_with("device"));
  out.push_back(std::move(login));
  out.push_back(command("logout", "Sign out — clear the saved tokens from your OS keychain"));
  out.push_back(command("whoami", "Show who you're signed in as"));
  CommandSpec reset = command(
      "profile-reset",
      "Start this account's local profile over when it can no longer be decrypted (the key service lost your key, or "
      "this machine's device_salt is gone). Destroys the local settings, Storages list and tag pins — it does NOT "
      "touch anything stored on the server");
  // A separate id keeps this apart from the global assume_yes, which answers another question
  // altogether. Reading that one here would let a script that skips the code check also wipe a
  // profile.
  reset.arg(flag("confirm",
                 "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is verified\" for "
                 "transfers; habitually passing it must never destroy a profile)"));
  out.push_back(std::move(reset));
  return out;
}

CommandSpec diagnostics_cmd() {
  CommandSpec c = parent("diagnostics",
                         "Local transfer diagnostics — the encrypted, on-device record of how each connection and "
                         "transfer went (`zorva config set diagnostics_enabled false` turns it off). Nothing it holds "
                         "is ever sent anywhere");
  c.sub(command("status", "Show whether recording is on and what is stored on this device"));
  // Like profile-reset it destroys local data, so it has its own confirm switch; status next to it
  // changes nothing and takes no options.
  CommandSpec clear = command("clear", "Delete every stored diagnostics record on this device");
  clear.arg(flag("confirm",
                 "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is verified\" for "
                 "transfers; habitually passing it must never destroy local data)"));
  c.sub(std::move(clear));
  return c;
}

CommandSpec config_cmd() {
  // Kept in a string because it is used twice, as the short description and as the opening of the
  // longer one. parent() is given a copy, so about is still whole for the second use.
  const std::string about =
      "Read and change the settings profile shared by the GUI, the web UI and this CLI (download folder, transport, "
      "security posture, units, …)";
  CommandSpec c = parent("config", about);
  // Holds the warning about other programs saving the same file. A set that seems to have had no
  // effect is often explained by it, so keep it where the full help shows it.
  c.long_about = about +
                 ".\n\nEvery change rewrites the WHOLE file and the last writer wins: a GUI or zorvad running right "
                 "now will overwrite what you set here on its next settings save, so close them first. Run `zorva "
                 "config list --all` for the keys.";
  c.sub(with_positional("get", "Print one setting's value. Exits non-zero when it has never been set", "key"));
  CommandSpec set =
      with_positional("set", "Set one setting. Booleans take true/false, lists take comma-separated values", "key");
  // Plain Text, since the type depends on the key: `true` may be a boolean for one setting and a
  // word for another. The spec cannot check it.
  set.arg(positional("value", F::Text, "").req());
  c.sub(std::move(set));
  c.sub(with_positional("unset", "Remove one setting, so the app falls back to its built-in default", "key"));
  CommandSpec list = command("list", "Print the settings that have a value, as `key=value`");
  list.arg(flag("all", "Also list the keys that are not set (the full set of valid keys)"));
  c.sub(std::move(list));
  c.sub(command("path", "Print the path of the settings file"));
  return c;
}

// Assembles the whole tree in the order in which help lists the commands. The order is free as far
// as the records go, because they look commands up by name.
CommandSpec build() {
  CommandSpec root = parent(texts::kProgram, texts::kAbout);
  root.version = texts::kVersion;
  root.sub(send_cmd());
  root.sub(batch_cmd());
  CommandSpec code = command("code", "Print a fresh high-entropy room code (share it with the other peer)");
  code.arg(flag("words", "Generate a human-readable 12-word code instead of random base32"));
  root.sub(std::move(code));
  // The list is a temporary that lives until the loop ends, so its nodes can be moved out rather
  // than copied. The account commands are added the same way.
  for (CommandSpec& c : link_cmds()) root.sub(std::move(c));
  root.sub(speedtest_cmd());
  root.sub(benchmark_cmd());
  root.sub(recv_cmd());
  root.sub(s3_cmd());
  root.sub(cloud_cmd());
  root.sub(tag_cmd());
  for (CommandSpec& c : account_cmds()) root.sub(std::move(c));
  root.sub(diagnostics_cmd());
  root.sub(config_cmd());

  // From here on come the options of the root itself. They are marked global so that they may also
  // follow a command, as in `zorva send a.bin --json`, and cli_from_matches reads them from the
  // root matches.
  root.arg(flag("no_usage_stats",
                "Opt out of anonymous end-of-transfer usage stats (protocol used + bytes moved) sent to the signaling "
                "server. On by default; no file names or contents are sent")
               .global_());
  // Narrower than the switch above: it drops the connection details and keeps the basic usage
  // stats, while opting out of the stats drops both.
  root.arg(flag("no_connection_diagnostics",
                "Opt out of the finer connection diagnostics that ride with the usage stats: which connection paths "
                "were tried and how long each took (path names, milliseconds, error class). Never addresses, "
                "interface names, file names or codes. On by default; implied off by --no-usage-stats")
               .global_());
  ArgSpec yes = flag("assume_yes",
                     "Auto-confirm the out-of-band security code (SAS) without prompting. Use ONLY for "
                     "scripts/headless runs where you cannot compare codes interactively — it disables the "
                     "man-in-the-middle check, so the transfer proceeds even against a relay that is tampering with "
                     "it. Interactive runs should leave this off and answer the prompt");
  // The id stays assume_yes, under which the records read it, while the user types --yes. The
  // alias --assume-sas-verified says outright what is being confirmed.
  yes.long_name = "yes";
  root.arg(yes.short_('y').alias("assume-sas-verified").global_());
  // Has no default, so that an omitted option can fall back to the posture saved in the settings.
  // With def("standard") each run without the option would override a saved `paranoid`.
  root.arg(choice("security_profile", {"simple", "standard", "paranoid"},
                  "Security posture for this run: `simple` (the code is printed but never stops the transfer), "
                  "`standard` (stops only when the other side asks for verification), or `paranoid` (always stops for "
                  "the check, asks the other side to stop too, and stays off relays). Omitted: the posture chosen in "
                  "the GUI / web UI, or `standard` when nothing was ever chosen")
               .global_());
  // Independent of the profile rather than a fourth word in it, since it adds the check to any of
  // the three: `simple` together with this flag still stops for the code.
  root.arg(flag("require_verify",
                "Always stop for the out-of-band code check, and ask the peer to stop too. Strictly ADDITIVE on top of "
                "`--security-profile`: it can only add the check, never remove one the profile or the peer demands. "
                "The same switch in the GUI / web UI (\"always verify\") is honoured by this run even without the "
                "flag — they share one settings file")
               .global_());
  // Affects the form of the output and not what a command does. A command whose usual lines are
  // kept still ends a failure with an error object, so a script can watch for that in any case.
  root.arg(flag("json",
                "Machine-readable output: stdout carries one JSON object per line (NDJSON) — `connected`, "
                "`progress`, `file`, `done`, `error` — instead of the human lines. Commands with JSON output: send, "
                "recv, batch, tag, cloud, diagnostics, and benchmark (its report as one object); the others (s3, "
                "speedtest, interfaces, code, login, whoami, config, …) print their usual lines, and a failure of "
                "any command still ends with one `error` object. The security code (SAS) and the live meter stay on stderr, so a pipeline never "
                "consumes the one value a person has to compare by eye")
               .global_());
  // Has to come last: a command or option added to root after this call would not be covered by
  // it.
  finalise(root);
  return root;
}

}  // namespace

const CommandSpec& cli_command() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference; the language makes that first call thread-safe. build() reads the word lists at the
  // top of the file, so a static initialiser in another source file should not call this, as those
  // lists might not exist yet.
  static const CommandSpec root = build();
  return root;
}

}  // namespace zorva::cli
