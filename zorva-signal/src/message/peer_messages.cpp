/*
 * Reads and writes the JSON bodies that peers exchange: catalogs, selections, hellos,
 * acknowledgements, resume bitmaps and repair requests. Each parser runs a callback over a strict
 * reader, notes which required keys it saw and reports the missing ones; each writer emits its
 * keys in a fixed order and drops optional ones that are empty. Hashes travel as hex and bitmaps
 * as base64. The web seed table is shared by the whole process and is read when a catalog is
 * built, so it has to be set before then.
 */
#include <zorva/core/base64.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/signal/texts.hpp>

#include <shared_mutex>

namespace zorva::signal {

namespace {

using json::Reader;
using json::Writer;

// Fails the whole message when an element is not a string; no partial list is returned.
std::vector<std::string> read_strings(Reader& r) {
  std::vector<std::string> out;
  r.read_seq([&](Reader& r) { out.push_back(r.read_string()); });
  return out;
}

core::Hash read_hash(Reader& r) {
  auto text = r.read_string();
  auto h = core::parse_hash_hex(text);
  // Relies on fail not returning, since the next line dereferences the result. The hash parser's
  // own error text becomes the reader's error.
  if (!h) r.fail(h.error().text);
  return *h;
}

FileManifest read_manifest(Reader& r) {
  FileManifest m;
  // The first five fields are required and share their positions with req below; pending,
  // hashEtaMs and relPath may be missing.
  bool have[5] = {};
  auto form = r.read_struct(
      "FileManifest",
      {"name", "size", "chunkSize", "chunkCount", "rootHash", "pending", "hashEtaMs", "relPath"},
      [&](std::size_t f, Reader& r) {
        switch (f) {
          case 0: m.name = r.read_string(); have[0] = true; break;
          case 1: m.size = r.read_i64(); have[1] = true; break;
          case 2: m.chunk_size = r.read_i64(); have[2] = true; break;
          case 3: m.chunk_count = r.read_i64(); have[3] = true; break;
          case 4: m.root_hash = read_hash(r); have[4] = true; break;
          case 5: m.pending = r.read_bool(); break;
          case 6: m.hash_eta_ms = r.read_i64(); break;
          case 7: m.rel_path = r.read_string(); break;
        }
      });
  // Must stay in the same order as the first five names and the have flags, or an error would name
  // the wrong field.
  static constexpr std::string_view req[] = {"name", "size", "chunkSize", "chunkCount", "rootHash"};
  for (int k = 0; k < 5; ++k)
    if (!have[k]) r.missing_field(form, "FileManifest", 8, req[k]);
  return m;
}

// Writes one complete object as the next value, so the caller has to be inside an array or have
// just written a key, unless this is the whole text.
void write_manifest(Writer& w, const FileManifest& m) {
  w.begin_object();
  w.key("name").string(m.name);
  w.key("size").i64(m.size);
  w.key("chunkSize").i64(m.chunk_size);
  w.key("chunkCount").i64(m.chunk_count);
  // Required by read_manifest, so the hash is written for pending files too.
  w.key("rootHash").string(core::hash_hex(m.root_hash));
  if (m.pending) w.key("pending").boolean(true);
  if (m.hash_eta_ms != 0) w.key("hashEtaMs").i64(m.hash_eta_ms);
  if (!m.rel_path.empty()) w.key("relPath").string(m.rel_path);
  w.end_object();
}

// Callers pass the writer straight from w.key(...), which makes this array the value of that key.
// They also do the check for empty lists; here an empty one would be written as [].
void write_strings(Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

template <class T>
Result<T> read_body(std::string_view body, const std::function<T(Reader&)>& fn) {
  return json::read_text<T>(body, fn);
}

}  // namespace

Result<FileManifest> parse_file_manifest(std::string_view body) {
  return read_body<FileManifest>(body, read_manifest);
}

Result<Catalog> parse_catalog(std::string_view body) {
  return read_body<Catalog>(body, [](Reader& r) {
    Catalog c;
    // Only the id and the file list are required. The list may be empty, but the key has to be
    // there.
    bool id = false, files = false;
    auto form = r.read_struct("Catalog", {"transferId", "files", "features", "emptyDirs", "webSeeds"},
                              [&](std::size_t f, Reader& r) {
                                switch (f) {
                                  case 0: c.transfer_id = r.read_string(); id = true; break;
                                  case 1:
                                    // Each entry goes through read_manifest, so one file without a
                                    // required field rejects the whole catalog.
                                    r.read_seq([&](Reader& r) { c.files.push_back(read_manifest(r)); });
                                    files = true;
                                    break;
                                  case 2: c.features = read_strings(r); break;
                                  case 3: c.empty_dirs = read_strings(r); break;
                                  case 4: c.web_seeds = read_strings(r); break;
                                }
                              });
    if (!id) r.missing_field(form, "Catalog", 5, "transferId");
    if (!files) r.missing_field(form, "Catalog", 5, "files");
    return c;
  });
}

std::string catalog_to_json(const Catalog& c) {
  Writer w;
  w.begin_object();
  w.key("transferId").string(c.transfer_id);
  w.key("files").begin_array();
  for (const auto& m : c.files) write_manifest(w, m);
  w.end_array();
  if (!c.features.empty()) write_strings(w.key("features"), c.features);
  if (!c.empty_dirs.empty()) write_strings(w.key("emptyDirs"), c.empty_dirs);
  if (!c.web_seeds.empty()) write_strings(w.key("webSeeds"), c.web_seeds);
  w.end_object();
  return w.take();
}

std::string serialize_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                              const std::vector<std::string>& empty_dirs) {
  // Works on a copy of the shared table, so a change made meanwhile does not affect this catalog.
  return serialize_catalog(transfer_id, files, empty_dirs, web_seed_table());
}

std::string serialize_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                              const std::vector<std::string>& empty_dirs,
                              const std::map<std::string, std::string>& table) {
  Catalog c;
  c.transfer_id = transfer_id;
  c.files = files;
  c.empty_dirs = empty_dirs;
  // Names the stored limits disable are filtered out at this point; if none remain,
  // catalog_to_json omits the key.
  c.features = without_disabled({"redial", "st-invite"});
  // With an empty table there is no webSeeds key at all, instead of a list of blanks.
  if (!table.empty()) {
    for (const auto& m : files) {
      auto it = table.find(web_seed_key(m.rel_path, m.name));
      // The list runs parallel to files, so a file without a seed still needs an entry. With seeds
      // for the second of two files only, the result is ["", "<seed>"]; skipping the blank would
      // give that seed to the first file.
      c.web_seeds.push_back(it == table.end() ? std::string() : it->second);
    }
  }
  return catalog_to_json(c);
}

Result<Select> parse_select(std::string_view body) {
  return read_body<Select>(body, [](Reader& r) {
    Select s;
    // No key is required, so {} parses with no indices and the defaults for the rest.
    r.read_struct("Select", {"indices", "all", "features"}, [&](std::size_t f, Reader& r) {
      switch (f) {
        case 0: r.read_seq([&](Reader& r) { s.indices.push_back(r.read_i64()); }); break;
        case 1: s.all = r.read_bool(); break;
        case 2: s.features = read_strings(r); break;
      }
    });
    return s;
  });
}

std::string select_to_json(const Select& s) {
  Writer w;
  w.begin_object();
  w.key("indices").begin_array();
  for (auto i : s.indices) {
    // The split keeps a negative index intact: cast to unsigned, -1 would be written as
    // 18446744073709551615.
    if (i >= 0)
      w.u64(static_cast<std::uint64_t>(i));
    else
      w.i64(i);
  }
  w.end_array();
  w.key("all").boolean(s.all);
  if (!s.features.empty()) write_strings(w.key("features"), s.features);
  w.end_object();
  return w.take();
}

Result<Done> parse_done(std::string_view body) {
  return read_body<Done>(body, [](Reader& r) {
    Done d;
    // ok and rootHash are required even when ok is false, so a failed transfer also has to carry a
    // well-formed hash.
    bool ok = false, root = false;
    auto form = r.read_struct("Done", {"ok", "rootHash", "message"}, [&](std::size_t f, Reader& r) {
      switch (f) {
        case 0: d.ok = r.read_bool(); ok = true; break;
        case 1: d.root_hash = read_hash(r); root = true; break;
        case 2: d.message = r.read_string(); break;
      }
    });
    if (!ok) r.missing_field(form, "Done", 3, "ok");
    if (!root) r.missing_field(form, "Done", 3, "rootHash");
    return d;
  });
}

std::string done_to_json(const Done& d) {
  Writer w;
  w.begin_object();
  w.key("ok").boolean(d.ok);
  w.key("rootHash").string(core::hash_hex(d.root_hash));
  if (!d.message.empty()) w.key("message").string(d.message);
  w.end_object();
  return w.take();
}

Result<Ack> parse_ack(std::string_view body) {
  return read_body<Ack>(body, [](Reader& r) {
    Ack a;
    bool idx = false, hw = false;
    auto form = r.read_struct("Ack", {"index", "highWater", "dwBps"}, [&](std::size_t f, Reader& r) {
      switch (f) {
        case 0: a.index = r.read_i64(); idx = true; break;
        case 1: a.high_water = r.read_i64(); hw = true; break;
        case 2:
          // A null and a missing dwBps both leave the field unset, which is different from a rate
          // of 0.
          if (!r.read_null()) a.dw_bps = r.read_i64();
          break;
      }
    });
    if (!idx) r.missing_field(form, "Ack", 3, "index");
    if (!hw) r.missing_field(form, "Ack", 3, "highWater");
    return a;
  });
}

std::string ack_to_json(const Ack& a) {
  Writer w;
  w.begin_object();
  w.key("index").i64(a.index);
  w.key("highWater").i64(a.high_water);
  // Tests whether a value is present, not whether it is nonzero: a rate of 0 is written.
  if (a.dw_bps) w.key("dwBps").i64(*a.dw_bps);
  w.end_object();
  return w.take();
}

Result<ProtoError> parse_proto_error(std::string_view body) {
  return read_body<ProtoError>(body, [](Reader& r) {
    ProtoError e;
    bool code = false, msg = false;
    auto form = r.read_struct("ProtoError", {"code", "message"}, [&](std::size_t f, Reader& r) {
      // The else branch takes everything but index 0, which works because just two names are
      // listed. A third field would need a case of its own.
      if (f == 0) {
        e.code = r.read_string();
        code = true;
      } else {
        e.message = r.read_string();
        msg = true;
      }
    });
    if (!code) r.missing_field(form, "ProtoError", 2, "code");
    if (!msg) r.missing_field(form, "ProtoError", 2, "message");
    return e;
  });
}

std::string proto_error_to_json(std::string_view code, std::string_view message) {
  Writer w;
  w.begin_object().key("code").string(code).key("message").string(message).end_object();
  return w.take();
}

Result<PeerInfo> parse_pub_ip(std::string_view body) {
  return read_body<PeerInfo>(body, [](Reader& r) {
    PeerInfo p;
    // The address is optional and is taken as plain text; its form is not checked here.
    r.read_struct("PeerInfo", {"pubIp"}, [&](std::size_t, Reader& r) { p.pub_ip = r.read_string(); });
    return p;
  });
}

std::string pub_ip_to_json(std::string_view address) {
  Writer w;
  w.begin_object().key("pubIp").string(address).end_object();
  return w.take();
}

Result<SpeedTest> parse_speed_test(std::string_view body) {
  return read_body<SpeedTest>(body, [](Reader& r) {
    SpeedTest s;
    // Both numbers are required, but their range is not checked here: zero and negative values
    // parse.
    bool size = false, streams = false;
    auto form = r.read_struct("SpeedTest", {"size", "streams"}, [&](std::size_t f, Reader& r) {
      if (f == 0) {
        s.size = r.read_i64();
        size = true;
      } else {
        s.streams = r.read_i64();
        streams = true;
      }
    });
    if (!size) r.missing_field(form, "SpeedTest", 2, "size");
    if (!streams) r.missing_field(form, "SpeedTest", 2, "streams");
    return s;
  });
}

std::string speed_test_to_json(std::int64_t size, std::int64_t streams) {
  Writer w;
  w.begin_object().key("size").i64(size).key("streams").i64(streams).end_object();
  return w.take();
}

Result<Hello> parse_hello(std::string_view body) {
  return read_body<Hello>(body, [](Reader& r) {
    Hello h;
    // The first four fields are required, in the order of req below; the remaining five are
    // optional and announce extras such as the codec.
    bool have[4] = {};
    auto form = r.read_struct(
        "Hello",
        {"version", "transferId", "manifest", "streams", "fileNonce", "codec", "cv", "cvLayer", "fec"},
        [&](std::size_t f, Reader& r) {
          switch (f) {
            case 0: h.version = r.read_u32(); have[0] = true; break;
            case 1: h.transfer_id = r.read_string(); have[1] = true; break;
            // The nested manifest has its own required fields, so a hello fails when one of those
            // is missing.
            case 2: h.manifest = read_manifest(r); have[2] = true; break;
            case 3: h.streams = r.read_i64(); have[3] = true; break;
            case 4: h.file_nonce = r.read_string(); break;
            case 5: h.codec = r.read_string(); break;
            case 6: h.cv = r.read_bool(); break;
            case 7: h.cv_layer = r.read_bool(); break;
            case 8: h.fec = r.read_bool(); break;
          }
        });
    static constexpr std::string_view req[] = {"version", "transferId", "manifest", "streams"};
    for (int k = 0; k < 4; ++k)
      if (!have[k]) r.missing_field(form, "Hello", 9, req[k]);
    return h;
  });
}

std::string hello_to_json(const Hello& h) {
  Writer w;
  w.begin_object();
  w.key("version").u64(1);
  w.key("transferId").string(h.transfer_id);
  // The key must be followed directly by write_manifest, which supplies its value.
  w.key("manifest");
  write_manifest(w, h.manifest);
  w.key("streams").i64(h.streams);
  if (!h.file_nonce.empty()) w.key("fileNonce").string(h.file_nonce);
  if (!h.codec.empty()) w.key("codec").string(h.codec);
  // False flags are not written; parse_hello leaves a missing flag at its default.
  if (h.cv) w.key("cv").boolean(true);
  if (h.cv_layer) w.key("cvLayer").boolean(true);
  if (h.fec) w.key("fec").boolean(true);
  w.end_object();
  return w.take();
}

std::string file_manifest_to_json(const FileManifest& m) {
  Writer w;
  write_manifest(w, m);
  return w.take();
}

Result<ResumeState> parse_resume_state(std::string_view body) {
  return read_body<ResumeState>(body, [](Reader& r) {
    ResumeState s;
    bool have = false;
    auto form = r.read_struct("ResumeState", {"haveBitmap"}, [&](std::size_t, Reader& r) {
      // Set before the null test, because the key must be there while its value may be null.
      // {"haveBitmap": null} is valid and leaves the bitmap unset; {} is an error.
      have = true;
      if (r.read_null()) return;
      auto text = r.read_string();
      auto bytes = core::base64_decode(text);
      // As in read_hash, fail must not return, because the decoded bytes are used right after.
      if (!bytes) r.fail(bytes.error().text);
      s.have_bitmap = std::move(*bytes);
    });
    if (!have) r.missing_field(form, "ResumeState", 1, "haveBitmap");
    return s;
  });
}

std::string resume_state_to_json(const ResumeState& s) {
  Writer w;
  w.begin_object().key("haveBitmap");
  // An unset bitmap is written as an explicit null, not left out, since parse_resume_state
  // requires the key.
  if (s.have_bitmap)
    w.string(core::base64_encode(std::span<const std::uint8_t>(*s.have_bitmap)));
  else
    w.null();
  w.end_object();
  return w.take();
}

Result<FecNack> parse_fec_nack(std::string_view body) {
  return read_body<FecNack>(body, [](Reader& r) {
    FecNack n;
    bool have = false;
    auto form = r.read_struct("FecNack", {"chunks"}, [&](std::size_t, Reader& r) {
      have = true;
      r.read_seq([&](Reader& r) {
        // A pair is a two-element tuple.
        std::size_t k = 0;
        // Declared inside the outer callback, so the counter and both numbers start fresh for each
        // pair.
        std::int64_t idx = 0;
        std::uint32_t count = 0;
        r.read_seq([&](Reader& r) {
          if (k == 0)
            idx = r.read_i64();
          else if (k == 1)
            count = r.read_u32();
          else
            r.fail("invalid length 3, expected a tuple of size 2");
          // Counts the elements read so far: [5, 2] gives idx 5 and count 2 and ends with k at 2,
          // while a third element fails before it gets here.
          ++k;
        }, "a tuple of size 2");
        // Catches pairs that are too short, which the inner callback cannot notice: [5] ends with
        // k at 1, [] with 0.
        if (k < 2) r.invalid_length(k, "a tuple of size 2");
        n.chunks.emplace_back(idx, count);
      });
    });
    if (!have) r.missing_field(form, "FecNack", 1, "chunks");
    return n;
  });
}

std::string fec_nack_to_json(const FecNack& n) {
  Writer w;
  w.begin_object().key("chunks").begin_array();
  // Each pair becomes a two-element array, the form parse_fec_nack expects: index 5 with count 2
  // is [5,2].
  for (auto [idx, count] : n.chunks) w.begin_array().i64(idx).u64(count).end_array();
  w.end_array().end_object();
  return w.take();
}

std::vector<std::string> receiver_capabilities() {
  // Filtered on each call, so limits stored later take effect the next time the list is asked for.
  return without_disabled({"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"});
}

std::vector<std::uint8_t> make_bitmap(std::int64_t chunk_count) {
  // One bit for each chunk, rounded up to whole bytes: 10 chunks need (10 + 7) / 8 = 2 bytes, 8
  // need 1, and 0 give an empty bitmap. The count must not be negative.
  return std::vector<std::uint8_t>(static_cast<std::size_t>((chunk_count + 7) / 8), 0);
}

void bitmap_set(std::vector<std::uint8_t>& bm, std::int64_t chunk) {
  // Chunk 0 is the highest bit of the first byte: chunk 9 lands in byte 1 as 0x80 >> 1 = 0x40.
  // There is no range check, so chunk must lie within the count the bitmap was made for.
  bm[static_cast<std::size_t>(chunk / 8)] |= static_cast<std::uint8_t>(0x80u >> (chunk % 8));
}

bool bitmap_get(const std::vector<std::uint8_t>& bm, std::int64_t chunk) {
  auto byte = static_cast<std::size_t>(chunk / 8);
  // The size test comes first, so a chunk past the end reads as not set, and an empty bitmap means
  // that no chunk is there.
  return byte < bm.size() && (bm[byte] & (0x80u >> (chunk % 8)));
}

Status check_resume_bitmap(const std::vector<std::uint8_t>& bm, std::int64_t chunk_count) {
  // An empty bitmap is accepted for every count and stands for nothing received yet.
  if (bm.empty()) return {};
  // The negative count is ruled out before the cast to an unsigned size. A non-empty bitmap for 0
  // chunks fails the size comparison.
  if (chunk_count < 0 || bm.size() != static_cast<std::size_t>((chunk_count + 7) / 8))
    return fail(std::string(texts::kMsgInvalidResumeBitmap));
  // Once the size matches, spare is 0 to 7, the unused low bits of the last byte. For 10 chunks in
  // 2 bytes it is 6 and the mask is 0x3F: a last byte of 0xC0 passes, 0xE0 claims a chunk that
  // does not exist and is refused.
  int spare = static_cast<int>(bm.size() * 8 - static_cast<std::size_t>(chunk_count));
  if (spare > 0 && (bm.back() & ((1u << spare) - 1))) return fail(std::string(texts::kMsgInvalidResumeBitmap));
  return {};
}

namespace {
// Guards g_seeds: the functions below lock it shared to copy the table and exclusively to change
// it.
std::shared_mutex g_seed_m;
std::map<std::string, std::string> g_seeds;
}  // namespace

// Whoever fills the table has to build its keys with this rule, because serialize_catalog looks
// files up by it: "docs/a.txt" for a file with that relative path, "a.txt" for one without.
std::string web_seed_key(std::string_view rel_path, std::string_view name) {
  // A relative path ends with the name; files offered on their own have none.
  return std::string(rel_path.empty() ? name : rel_path);
}

void set_web_seed_table(std::map<std::string, std::string> table) {
  std::unique_lock lk(g_seed_m);
  // Replaces the whole table; earlier entries are not merged in.
  g_seeds = std::move(table);
}

void clear_web_seed_table() {
  std::unique_lock lk(g_seed_m);
  g_seeds.clear();
}

std::map<std::string, std::string> web_seed_table() {
  std::shared_lock lk(g_seed_m);
  // Returns a copy made under the lock, so the caller can search it without holding the lock.
  return g_seeds;
}

}  // namespace zorva::signal
