// The pure rules of the cloud storage engine as tables: settings, plans and
// limits, replies and gates, paths and keys, part geometry and the store's
// part size, names of downloads.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <boost/asio/io_context.hpp>

#include <zorva/test/support.hpp>

#include "cloud/cloud.hpp"
#include "cloud/engine.hpp"
#include "cloud/user_roots.hpp"
#include "store/pg.hpp"

namespace zorva::server::cloud {
namespace {

using test::EnvVar;
using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1048576, GiB = 1073741824ull;

// A body that is not JSON makes parse throw, so the test using it fails instead of comparing
// against an empty value.
nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body); }

// The S3 endpoint is set for the whole test along with the local folder, so the rows also run with
// both stores configured. The check at the end that the folder exists shows which of the two was
// taken.
TEST(CloudConfig, SettingsFromTheEnvironment) {
  test::TempDir dir;
  EnvVar d("ZORVA_CLOUD_DIR", (dir / "store").string());
  EnvVar e("ZORVA_CLOUD_S3_ENDPOINT", "http://127.0.0.1:1");
  // A row sets one variable and judges the whole resulting config, so it can also look at derived
  // values such as the limits of a plan. A null value means the variable is unset.
  struct Case {
    const char* var;
    const char* value;
    std::function<void(const CloudConfig&)> check;
  };
  // For sizes and times, zero, a negative number or trailing letters give the default, while a
  // leading plus is read: "10G" yields 5 GiB but "+77" yields 77. The in-flight limits differ,
  // since a "0" there is kept as 0 and only text that is no number, such as "x", falls back to 16.
  std::vector<Case> cases = {
      {"ZORVA_CLOUD_PUBLIC_URL", "https://files.example.org/storage///",
       [](const CloudConfig& c) { EXPECT_EQ(c.public_url, "https://files.example.org/storage"); }},
      {"ZORVA_CLOUD_PUBLIC_URL", nullptr,
       [](const CloudConfig& c) { EXPECT_EQ(c.public_url, "http://127.0.0.1:8080/storage"); }},
      {"ZORVA_CLOUD_PART_GEOMETRY", "  FIXED ", [](const CloudConfig& c) { EXPECT_TRUE(c.part_geometry_fixed); }},
      {"ZORVA_CLOUD_PART_GEOMETRY", "fixed!", [](const CloudConfig& c) { EXPECT_FALSE(c.part_geometry_fixed); }},
      {"ZORVA_CLOUD_COPY_MAX_BYTES", "0", [](const CloudConfig& c) { EXPECT_EQ(c.copy_max_bytes, 5 * GiB); }},
      {"ZORVA_CLOUD_COPY_MAX_BYTES", "-5", [](const CloudConfig& c) { EXPECT_EQ(c.copy_max_bytes, 5 * GiB); }},
      {"ZORVA_CLOUD_COPY_MAX_BYTES", "10G", [](const CloudConfig& c) { EXPECT_EQ(c.copy_max_bytes, 5 * GiB); }},
      {"ZORVA_CLOUD_COPY_MAX_BYTES", "+77", [](const CloudConfig& c) { EXPECT_EQ(c.copy_max_bytes, 77u); }},
      {"ZORVA_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "0", [](const CloudConfig& c) { EXPECT_EQ(c.package_upload_ttl_secs, 3600); }},
      {"ZORVA_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "-9", [](const CloudConfig& c) { EXPECT_EQ(c.package_upload_ttl_secs, 3600); }},
      {"ZORVA_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "+60", [](const CloudConfig& c) { EXPECT_EQ(c.package_upload_ttl_secs, 60); }},
      {"ZORVA_CLOUD_PART_STALL_SECS", nullptr, [](const CloudConfig& c) { EXPECT_EQ(c.part_stall, 60s); }},
      {"ZORVA_CLOUD_PART_STALL_SECS", "0", [](const CloudConfig& c) { EXPECT_EQ(c.part_stall, 60s); }},
      {"ZORVA_CLOUD_PART_STALL_SECS", "+5", [](const CloudConfig& c) { EXPECT_EQ(c.part_stall, 5s); }},
      {"ZORVA_CLOUD_INFLIGHT_PARTS_GLOBAL", "0", [](const CloudConfig& c) { EXPECT_EQ(c.inflight.global_limit, 0u); }},
      {"ZORVA_CLOUD_INFLIGHT_PARTS_USER", "x", [](const CloudConfig& c) { EXPECT_EQ(c.inflight.user_limit, 16u); }},
      {"ZORVA_CLOUD_INFLIGHT_PARTS_PORTAL", "+2", [](const CloudConfig& c) { EXPECT_EQ(c.inflight.portal_limit, 2u); }},
      {"ZORVA_CLOUD_LIMITS", "{\"basic\": [0, 0, 0]}",
       [](const CloudConfig& c) {
         // Zeros in the limits are taken as given and do not mean "use the default". A plan that
         // the setting does not name keeps its built-in limits.
         EXPECT_EQ(plan_limits(c, Plan::Basic), (CloudLimits{0, 0, 0}));
         EXPECT_EQ(plan_limits(c, Plan::Premium), builtin_limits(Plan::Premium));
       }},
      {"ZORVA_CLOUD_LIMITS", "{\"basic\": {\"storageBytes\": 1, \"ingressBytes\": 2}}",
       [](const CloudConfig& c) {
         // One plan without its egressBytes discards the whole setting, not just the missing
         // field, so the storageBytes of 1 has no effect either.
         EXPECT_TRUE(c.limits.empty());
         EXPECT_EQ(plan_limits(c, Plan::Basic), builtin_limits(Plan::Basic));
       }},
  };
  // A pool that is never used: it connects only on demand.
  boost::asio::io_context io;
  // The config needs a pool that is not null, and no row gets as far as a query. The call with
  // nullptr after the loop shows the other case.
  auto pool = pg::Pool::create("postgres://nobody@127.0.0.1:1/none", io.get_executor());
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.var) + "=" + (cs.value ? cs.value : "(unset)"));
    EnvVar v(cs.var, cs.value);
    auto cfg = cloud_config_from_env(pool, {}, "127.0.0.1:8080");
    // This has to be an ASSERT, because the next line dereferences the config.
    ASSERT_TRUE(cfg);
    cs.check(*cfg);
  }
  // The local folder wins over S3; without a database cloud storage is off.
  EXPECT_FALSE(cloud_config_from_env(nullptr, {}, "127.0.0.1:8080"));
  // The test names this folder but does not create it, so it exists because building a config made
  // it.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "store"));
}

// Covers the way from a plan name to its numbers: parse_plan picks the plan, parse_limits reads
// overrides, and effective_limits chooses between plan limits and the free-send limits by looking
// at the path.
TEST(CloudConfig, PlansAndLimits) {
  // Case and outer blanks do not matter. An empty or unknown name becomes Free, so a misspelt plan
  // grants the least and raises no error.
  EXPECT_EQ(parse_plan("  Premium "), Plan::Premium);
  EXPECT_EQ(parse_plan(" MAX "), Plan::Max);
  EXPECT_EQ(parse_plan(""), Plan::Free);
  EXPECT_EQ(parse_plan("gold"), Plan::Free);
  // The three numbers are storage, ingress and egress bytes, in that order. Basic is 100 GiB, 500
  // GiB and 500 GiB; Max is 5 TiB, 10 TiB and 10 TiB.
  EXPECT_EQ(builtin_limits(Plan::Free), (CloudLimits{1, 1, 10 * GiB}));
  EXPECT_EQ(builtin_limits(Plan::Basic), (CloudLimits{107374182400ull, 536870912000ull, 536870912000ull}));
  EXPECT_EQ(builtin_limits(Plan::Max), (CloudLimits{5497558138880ull, 10995116277760ull, 10995116277760ull}));
  // A plan may be written as an object or as an array of three. An unknown field like "x" is
  // ignored, and when a plan occurs twice the later entry counts, here 4, 5, 6 for "max".
  auto l = parse_limits(" {\"free-send\": {\"storageBytes\": 5, \"ingressBytes\": 6, \"egressBytes\": 7, \"x\": 1},"
                        " \"max\": [1, 2, 3], \"max\": [4, 5, 6]} ");
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(l->at("free-send"), (CloudLimits{5, 6, 7}));
  EXPECT_EQ(l->at("max"), (CloudLimits{4, 5, 6}));
  // Unlike a repeated plan, a repeated field within a plan is an error, even with the same value.
  // Column 44 is the closing quote of the second "storageBytes".
  EXPECT_EQ(parse_limits("{\"basic\": {\"storageBytes\": 1, \"storageBytes\": 1}}").error().text,
            "duplicate field `storageBytes` at line 1 column 44");
  EXPECT_FALSE(parse_limits("{} x"));

  CloudConfig c;
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The free-send limits need all of this at once: the Free plan, ".send/", an id of 32 lowercase
  // hex digits, a slash and a file name after it.
  EXPECT_EQ(effective_limits(c, Plan::Free, ".send/" + id + "/a.bin"), builtin_free_send_limits());
  // Near misses that must fall back to the plan's own limits: no slash after the id, no file name,
  // an id in capitals, and a folder other than ".send".
  for (std::string p : std::vector<std::string>{".send/" + id, ".send/" + id + "/", ".send/0123456789ABCDEF0123456789ABCDEF/a", "docs/a"})
    EXPECT_EQ(effective_limits(c, Plan::Free, p), builtin_limits(Plan::Free)) << p;
  // On a paid plan a send counts against that plan, although the path has the free-send form.
  EXPECT_EQ(effective_limits(c, Plan::Basic, ".send/" + id + "/a.bin"), builtin_limits(Plan::Basic));
}

// Errors reach a client as fixed JSON bodies, so the tests compare whole strings. They also settle
// what must stay out of a reply: backend details, and the recipient's usage when a stranger
// uploads through a portal.
TEST(CloudReplies, ErrorsGatesAndBusy) {
  // The arguments are the kind, the bytes used and the limit, in that order. A monthly limit
  // answers 429 and names its kind; the storage quota answers 507 and has no kind.
  auto r = cloud_error_response(CloudError::monthly("egress", 5, 10));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"monthly egress limit exceeded","kind":"egress","limit":10,"used":5})");
  r = cloud_error_response(CloudError::quota(7, 9));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":"storage quota exceeded","limit":9,"used":7})");
  // The text of a backend error is for the server's side. The client gets a general sentence, so
  // "secret detail" must not show up in the body.
  r = cloud_error_response(CloudError::backend("pg: secret detail"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"storage backend error"})");
  // The database out of reach (a download, a listing, a share's page while
  // PostgreSQL is down): busy, with a hint when to try again.
  r = cloud_error_response(CloudError::backend("pg pool: connection refused"));
  // This error is a backend error like the one before, and it is the text beginning "pg pool:"
  // that turns the 500 into a 503. A change to that wording in the pool would bring back the plain
  // 500.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"busy\":true,\"error\":\"the storage database is unavailable for the moment \xe2\x80\x94 try again in a few "
            "seconds\",\"retryAfterMs\":5000}");
  // The header counts seconds and the body milliseconds, so 5 and 5000 state the same wait and
  // have to change together.
  ASSERT_TRUE(r.find_header("retry-after"));
  EXPECT_EQ(*r.find_header("retry-after"), "5");
  EXPECT_TRUE(r.find_header("x-zorva-busy"));
  EXPECT_EQ(cloud_error_response(CloudError::bad_request("declared size is out of range")).body,
            R"({"error":"declared size is out of range"})");

  // The same functions serve a signed-in user and someone uploading through another person's
  // portal. The portal actor carries the owner, the package and the portal's token.
  UploadActor user = UserActor{"u1"}, portal = PortalActor{"owner", "pkg1", "ptok"};
  struct RecipientCase {
    const UploadActor* actor;
    CloudError error;
    int status;
    const char* body;
  };
  // For a portal the figures of quota and monthly errors are the recipient's, so the body hides
  // them while the status stays 507 or 429. A bad request concerns the uploader's own input and
  // passes through unchanged. A user sees their own figures.
  std::vector<RecipientCase> rc = {
      {&portal, CloudError::quota(1, 2), 507, R"({"error":"the recipient cannot accept more files right now"})"},
      {&portal, CloudError::monthly("ingress", 1, 2), 429,
       R"({"error":"the recipient cannot accept more files right now"})"},
      {&portal, CloudError::bad_request("size must be > 0"), 400, R"({"error":"size must be > 0"})"},
      {&user, CloudError::quota(1, 2), 507, R"({"error":"storage quota exceeded","limit":2,"used":1})"},
  };
  for (auto& c : rc) {
    auto resp = recipient_error_response(*c.actor, c.error);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
  // The short text reads used/limit, in the same order as the arguments of the constructors.
  EXPECT_EQ(cloud_error_text(CloudError::quota(3, 4)), "quota 3/4");
  EXPECT_EQ(cloud_error_text(CloudError::monthly("ingress", 3, 4)), "ingress 3/4");

  const std::string send = ".send/0123456789abcdef0123456789abcdef/f";
  struct GateCase {
    const UploadActor* actor;
    Plan plan;
    std::string path;
    int status;  // 0: proceeds
    const char* text;
  };
  // A user on the Free plan may send files but not store them. A portal whose recipient is on the
  // Free plan is refused even on a send path, and with the neutral sentence, so the uploader does
  // not learn the recipient's plan.
  std::vector<GateCase> gates = {
      {&user, Plan::Free, send, 0, ""},
      {&user, Plan::Free, "docs/a", 403,
       "zorvaCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud"},
      {&portal, Plan::Free, send, 403, "the recipient cannot accept more files right now"},
      {&portal, Plan::Basic, "docs/a", 0, ""},
      {&user, Plan::Premium, "docs/a", 0, ""},
  };
  for (const auto& g : gates) {
    // No refusal means the upload proceeds; the table writes that as status 0.
    auto refusal = free_plan_gate(*g.actor, g.plan, g.path);
    EXPECT_EQ(refusal ? refusal->status : 0, g.status) << g.path;
    if (refusal) EXPECT_EQ(body_of(*refusal)["error"], g.text);
  }
  // The limit is 500 MiB, 500 * 1048576 = 524288000 bytes, and it is inclusive: exactly that size
  // passes and one byte more gives 413. With false as the first argument the larger size passes
  // too.
  auto big = check_send_file_size(true, send, 524288001);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(body_of(*big)["error"], "this file is larger than your plan allows per file (500 MB)");
  EXPECT_FALSE(check_send_file_size(true, send, 524288000));
  EXPECT_FALSE(check_send_file_size(false, send, 524288001));

  struct BusyCase {
    BusyScope scope;
    int status;
    const char* text;
  };
  // Limits tied to one account or one portal answer 429, as that client has too many parts open.
  // The limit of the whole server answers 503.
  for (const auto& b : std::vector<BusyCase>{
           {BusyScope::AccountLimit, 429, "too many parts in flight for this account; retry shortly"},
           {BusyScope::PortalLimit, 429, "too many parts in flight for this portal; retry shortly"},
           {BusyScope::ServerLimit, 503, "server is busy staging parts; retry shortly"}}) {
    auto resp = busy_reply(b.scope);
    EXPECT_EQ(resp.status, b.status);
    // The body can say 500 ms, but Retry-After takes whole seconds, so the header is rounded up to
    // 1 and not down to 0.
    EXPECT_EQ(resp.body, std::string(R"({"busy":true,"error":")") + b.text + R"(","retryAfterMs":500})");
    ASSERT_TRUE(resp.find_header("x-zorva-busy"));
    EXPECT_EQ(*resp.find_header("x-zorva-busy"), "1");
    EXPECT_EQ(*resp.find_header("retry-after"), "1");
  }
  // Portal uploads are counted by the portal's token and not by its owner, so a busy portal does
  // not use up the owner's own slots. The prefix keeps the two kinds of key apart.
  EXPECT_EQ(inflight_key(portal), "portal:ptok");
  EXPECT_EQ(inflight_key(user), "u1");
}

// 1024 bytes in components of at most 255.
std::string path1024() {
  // Five folders of 200 letters and a slash make 1005 bytes, and 19 more reach 1024.
  std::string p;
  for (int i = 0; i < 5; ++i) p += std::string(200, 'a') + "/";
  return p + std::string(19, 'b');
}

TEST(CloudPaths, CleanPathTable) {
  // Guards the helper itself: were it off by a byte, the row for the longest allowed path would
  // test something else.
  ASSERT_EQ(path1024().size(), 1024u);
  struct Case {
    std::string in;
    bool allow_empty;
    std::string out;  // "!" + error text on refusal
  };
  // Reserved names count only as the first component and only in lowercase, so "docs/.uploads" and
  // ".SEND/x" pass. Lengths are in bytes, 255 for a component and 1024 in total, and the total is
  // checked first: 1025 letters report "path too long" and not the component. Blanks around an
  // inner slash are kept.
  std::vector<Case> cases = {
      {"  /docs/a.txt/ ", false, "docs/a.txt"},
      {"docs//a.txt", false, "!invalid path component"},
      {"docs/./a.txt", false, "!invalid path component"},
      {"docs/../a.txt", false, "!invalid path component"},
      {".send", false, "!'.send' is a reserved name"},
      {".send/x", false, "!'.send' is a reserved name"},
      {".branding/x", false, "!'.branding' is a reserved name"},
      {".uploads", false, "!'.uploads' is a reserved name"},
      {".SEND/x", false, ".SEND/x"},
      {"docs/.uploads", false, "docs/.uploads"},
      {"a\\b", false, "!invalid character in path"},
      {"a/b\tc", false, "!invalid character in path"},
      {"a/b\xC2\x85c", false, "!invalid character in path"},
      // The Bidi_Control characters: "\u202Egnp.exe" would show as "exe.png".
      {"\xE2\x80\xAEgnp.exe", false, "!invalid character in path"},
      {"docs/a\xD8\x9C" "b", false, "!invalid character in path"},
      {"a\xE2\x80\x8E" "b", false, "!invalid character in path"},
      {"a\xE2\x80\x8F" "b", false, "!invalid character in path"},
      {"a\xE2\x80\xAA" "b", false, "!invalid character in path"},
      {"a\xE2\x81\xA6" "b/c", false, "!invalid character in path"},
      {"a\xE2\x81\xA9" "b", false, "!invalid character in path"},
      // Their neighbours stay: a zero-width joiner, an Arabic letter, U+2070.
      {"a\xE2\x80\x8D" "b", false, "a\xE2\x80\x8D" "b"},
      {"\xD8\xA8\xE2\x81\xB0", false, "\xD8\xA8\xE2\x81\xB0"},
      {std::string(255, 'x'), false, std::string(255, 'x')},
      {std::string(256, 'x'), false, "!path component too long: 256 bytes (max 255 per folder or file name)"},
      {path1024(), false, path1024()},
      {std::string(1025, 'a'), false, "!path too long"},
      {"/", true, ""},
      {"/", false, "!empty path"},
      {"  caf\xC3\xA9 / x ", false, "caf\xC3\xA9 / x"},
      // Blanks and slashes go from both ends until neither is left there.
      {"/ a", false, "a"},
      {" / a / ", false, "a"},
      {"/\xE2\x80\x83/a/\t/", false, "a"},
      {" / ", true, ""},
  };
  for (const auto& c : cases) {
    auto r = clean_path(c.in, c.allow_empty);
    // The "!" marks an expected refusal and is cut off before the texts are compared.
    if (c.out.size() && c.out[0] == '!') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, c.out.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.out);
      // A cleaned path cleans to itself.
      auto again = clean_path(*r, c.allow_empty);
      // Cleaning twice must not change the key, or a path that was stored clean could not be found
      // again when it passes through here a second time.
      ASSERT_TRUE(again) << *r;
      EXPECT_EQ(*again, *r);
    }
  }
}

// Which folders of the former naming the start settles, in which order,
// and where each goes.
TEST(CloudLayout, FoldersOfTheFormerNaming) {
  // Only names of an "x" and an even number of lowercase hex digits are candidates. "alice", "xAB"
  // with capitals, "x6" with one digit and "auth0|x" are left out.
  const std::vector<std::string> names = {"alice", "x617c62", "x2e", "xAB", "x6", "x78363137633632", "x6131",
                                          "xff", "x", "auth0|x", "x61757468307c35663163"};
  const auto roots = former_roots(names);
  std::vector<std::string> order;
  // The "-" stands for a folder with no encoded subject to consider, which is different from one
  // that decodes to a short text such as ".".
  for (const auto& r : roots) order.push_back(r.name + "=" + r.encoded.value_or("-"));
  // Longest first: "x78363137633632" moves out before "x617c62" moves in.
  // "x6131" decodes to "a1", which was plain: only the plain subject used
  // it; "xff" decodes to no UTF-8 text; "x" to the empty subject.
  EXPECT_EQ(order, (std::vector<std::string>{"x61757468307c35663163=auth0|5f1c", "x78363137633632=-",
                                             "x617c62=a|b", "x6131=-", "x2e=.", "xff=-", "x=-"}));

  // The flags say whether usage is on record for the plain subject, here "x617c62", and for the
  // encoded one, "a|b". Both used to map to users/x617c62.
  struct Fate {
    bool plain_stored;
    bool encoded_stored;
    RootFate shared;  // a folder two accounts may have used
  };
  // A folder neither usage counts cannot be given to either account.
  for (const auto& f : std::vector<Fate>{{false, false, RootFate::HoldApart},
                                         {true, false, RootFate::Move},
                                         {false, true, RootFate::Stay},
                                         {true, true, RootFate::HoldApart}}) {
    // If only the plain subject has stored something, the folder moves to that subject's new name.
    // If only the encoded one has, it stays, since the name is still right for "a|b". With both,
    // neither may be given the other's files.
    EXPECT_EQ(root_fate(FormerRoot{"x617c62", "a|b"}, f.plain_stored, f.encoded_stored), f.shared)
        << f.plain_stored << f.encoded_stored;
    // Without an encoded subject there is no second owner, so the folder moves whatever the counts
    // say.
    EXPECT_EQ(root_fate(FormerRoot{"x6131", std::nullopt}, f.plain_stored, f.encoded_stored), RootFate::Move);
  }

  // A record of two steps with next at 1: the first step, with 3 objects, is behind and the second
  // is the one to go on with.
  LayoutRecord rec{{{"users/x617c62", "users/x78363137633632", false, 3}, {"users/x2e", "layout/held/x2e", true, 0}},
                   1, false};
  // The exact text matters because the record is read back by a later start. The version was not
  // set here and is written as 3.
  EXPECT_EQ(layout_json(rec).dump(),
            R"({"done":false,"next":1,"steps":[{"from":"users/x617c62","held":false,"objects":3,)"
            R"("to":"users/x78363137633632"},{"from":"users/x2e","held":true,"objects":0,"to":"layout/held/x2e"}],)"
            R"("version":3})");
  // Reading must not depend on the layout of the text, hence the indented dump in place of the
  // compact one.
  auto back = parse_layout(layout_json(rec).dump(2));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->next, 1u);
  EXPECT_EQ(back->version, 3u);
  ASSERT_EQ(back->steps.size(), 2u);
  EXPECT_EQ(back->steps[1].to, "layout/held/x2e");
  EXPECT_TRUE(back->steps[1].held);
  // A record of the first settling reads as version 2.
  auto first = parse_layout(R"({"done":true,"next":0,"steps":[],"version":2})");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->version, 2u);
  EXPECT_TRUE(first->done);
}

// Every number of the layout record is a whole number that fits: one out of
// range, negative or fractional makes the record unreadable (never a cast of
// a number that does not fit).
TEST(CloudLayout, TheRecordRefusesNumbersOutOfRange) {
  // The numbers are passed as text, so that values no integer type holds, such as 1e400 or
  // 18446744073709551616, can be placed in the JSON. An empty version leaves the field out.
  auto record = [](const std::string& next, const std::string& objects, const std::string& version) {
    return R"({"done":false,"next":)" + next + R"(,"steps":[{"from":"users/x2e","held":true,"objects":)" + objects +
           R"(,"to":"layout/held/x2e"}])" + (version.empty() ? std::string() : R"(,"version":)" + version) + "}";
  };
  struct Case {
    std::string text;
    bool readable;
  };
  // The record has one step, so next may be 0 or 1, where 1 means past the last step, and 2 is
  // refused. An object count may go up to 18446744073709551615, the largest 64-bit value. The
  // version is 2, 3 or absent; "3.0" is refused although it equals 3.
  const std::vector<Case> cases = {
      {record("0", "0", "3"), true},
      {record("1", "18446744073709551615", "2"), true},
      {record("1", "1", ""), true},  // written before the version was read
      {record("-1", "1", "3"), false},
      {record("1.5", "1", "3"), false},
      {record("1e300", "1", "3"), false},
      {record("1e400", "1", "3"), false},
      {record("18446744073709551616", "1", "3"), false},
      {record("2", "1", "3"), false},  // past the steps
      {record("\"1\"", "1", "3"), false},
      {record("0", "-1", "3"), false},
      {record("0", "2.5", "3"), false},
      {record("0", "1e30", "3"), false},
      {record("0", "18446744073709551616", "3"), false},
      {record("0", "-9223372036854775809", "3"), false},
      {record("0", "1", "4"), false},
      {record("0", "1", "1"), false},
      {record("0", "1", "3.0"), false},
      {record("0", "1", "-3"), false},
      {R"({"done":true,"next":0,"steps":{}})", false},
      {R"({"done":true,"next":0,"steps":[1]})", false},
      {"", false},
      {"[]", false},
      {R"({"done":true})", false},
      {R"({"done":false,"next":3,"steps":[]})", false},
  };
  for (const auto& c : cases) {
    auto r = parse_layout(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.readable) << c.text;
    if (!r) EXPECT_EQ(r.error().text, "unreadable layout record") << c.text;
  }
}

// Folders whose name passes 255 bytes go to their account's present folder,
// and an erasure reaches the folder held apart from the two accounts that
// could meet in an account's former folder.
TEST(CloudLayout, LongNamesAndHeldFolders) {
  // In hex, 200 bars take 1 + 400 = 401 bytes, well past the 255 that a folder name may have,
  // while the subject itself is short enough.
  const std::string plain300(300, 'p'), bars200(200, '|');
  std::string hex_bars200 = "x";
  for (int i = 0; i < 200; ++i) hex_bars200 += "7c";
  std::string hex_plain200 = "x";  // the hex form of a plain subject
  for (int i = 0; i < 200; ++i) hex_plain200 += "61";
  // The mix includes names that must be left alone: short ones, one of exactly 255 bytes, and 256
  // tildes, which are neither a plain subject nor a hex form and so belong to no account.
  const std::vector<std::string> names = {"alice", std::string(255, 'q'), plain300, hex_bars200, hex_plain200,
                                          "x617c62", std::string(256, '~')};
  // The second argument lists names to skip, here the hex form that could also be a plain subject.
  const auto steps = long_root_steps(names, {hex_plain200});
  std::vector<std::string> got;
  for (const auto& st : steps) got.push_back(st.from + " -> " + st.to + (st.held ? " held" : ""));
  // The 401-byte name comes before the 300-byte one although it stands later in the input. Each
  // target is the bounded name that user_root gives today for the decoded or plain subject.
  EXPECT_EQ(got, (std::vector<std::string>{"users/" + hex_bars200 + " -> " + user_root(bars200),
                                           "users/" + plain300 + " -> " + user_root(plain300)}));
  // Without the skip, a hex form of a plain subject is that plain subject's
  // name: a folder only it can have used.
  const auto all = long_root_steps({hex_plain200}, {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].to, user_root(hex_plain200));

  struct Held {
    std::string sub;
    std::optional<std::string> folder;
  };
  // Both accounts that could have shared a folder lead to the same held folder, so erasing either
  // one reaches it: "x617c62" and "a|b" both give layout/held/x617c62. "alice" and "xAB" could not
  // have met anyone and give nothing.
  for (const auto& h : std::vector<Held>{{"x617c62", "layout/held/x617c62"},
                                         {"a|b", "layout/held/x617c62"},
                                         {"x2e", "layout/held/x2e"},
                                         {".", "layout/held/x2e"},
                                         {"alice", std::nullopt},
                                         {"xAB", std::nullopt},
                                         {"", "layout/held/x"}})
    EXPECT_EQ(held_folder(h.sub), h.folder) << h.sub;
}

TEST(CloudPaths, KeysNamesAndMoves) {
  // A subject of plain characters is its own folder name; others become "x" and the lowercase hex
  // of their bytes, so "a|b" is 61 7c 62. The empty subject leaves the bare "x".
  EXPECT_EQ(user_root("a1b2-c3"), "users/a1b2-c3");
  EXPECT_EQ(user_root("a|b"), "users/x617c62");
  EXPECT_EQ(user_root(""), "users/x");
  // No subject names the folder of every account or the store's root; other
  // dotted subjects keep their plain prefix.
  EXPECT_EQ(user_root("."), "users/x2e");
  EXPECT_EQ(user_root(".."), "users/x2e2e");
  EXPECT_EQ(user_root("..."), "users/...");
  EXPECT_EQ(user_root(".a"), "users/.a");
  // An empty path means the account's folder itself, with no slash at the end.
  EXPECT_EQ(user_object_path("u1", "a/b"), "users/u1/a/b");
  EXPECT_EQ(user_object_path("u1", ""), "users/u1");
  // Parts lie below ".uploads" in the account's folder. clean_path refuses that name as a first
  // component, so a client's file cannot land among them.
  EXPECT_EQ(part_object_path("u1", "abc", 7), "users/u1/.uploads/abc/7");

  // A plain subject that reads like a hex form has a hex form of its own,
  // so that no two subjects share a folder; other plain subjects keep theirs.
  struct Root {
    std::string sub;
    std::string root;
    std::string former;
  };
  // "x617c62" reads as the hex form of "a|b", so it is encoded once more: 78 36 31 37 63 36 32.
  // "x" alone would be the empty subject and becomes x78. "xAB", "x6" and "x6g" cannot be hex
  // forms, by their capitals, odd length and the "g", and keep their names.
  const std::vector<Root> roots = {
      {"x617c62", "users/x78363137633632", "users/x617c62"},
      {"a|b", "users/x617c62", "users/x617c62"},
      {"x2e", "users/x783265", "users/x2e"},
      {".", "users/x2e", "users/x2e"},
      {"x", "users/x78", "users/x"},
      {"", "users/x", "users/x"},
      {"x78363137633632", "users/x783738333633313337363333363332", "users/x78363137633632"},
      {"xAB", "users/xAB", "users/xAB"},
      {"x6", "users/x6", "users/x6"},
      {"x6g", "users/x6g", "users/x6g"},
      {"y61", "users/y61", "users/y61"},
      {"auth0|5f1c", "users/x61757468307c35663163", "users/x61757468307c35663163"},
      {"1234567890", "users/1234567890", "users/1234567890"},
  };
  // The set is shared by this table and the one with long names, so a collision between a short
  // and a long subject would be found too.
  std::set<std::string> seen;
  for (const auto& r : roots) {
    EXPECT_EQ(user_root(r.sub), r.root) << r.sub;
    EXPECT_EQ(former_user_root(r.sub), r.former) << r.sub;
    EXPECT_TRUE(seen.insert(user_root(r.sub)).second) << "shared folder: " << user_root(r.sub);
  }
  // A folder name of either form past 255 bytes is bounded: "x", the hex
  // of the first 64 bytes, "~" (in neither form) and the SHA-256 of the
  // whole subject (sha256sum).
  auto hex_of = [](const std::string& bytes) {
    // A hex encoder of the test's own, so that the expected names do not come from the code under
    // test. The bytes must be unsigned: a signed 0xc3 would be negative and index before the
    // digits.
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  };
  std::string e_acute300;
  for (int i = 0; i < 300; ++i) e_acute300 += "\xc3\xa9";
  // The limit applies to the finished folder name: 127 bars give 1 + 254 = 255 bytes and stay in
  // hex, 128 would give 257 and are bounded. Then the name has 1 + 128 + 1 + 64 = 194 bytes. The
  // rows with 128 and 129 bars share their first 64 bytes, so the hash alone tells them apart.
  const std::vector<std::pair<std::string, std::string>> long_roots = {
      {std::string(255, 'p'), "users/" + std::string(255, 'p')},
      {std::string(256, 'p'),
       "users/x" + hex_of(std::string(64, 'p')) +
           "~4e4693b284c3f26ec98cc529f68d3f29d03f344cc82d460149c857e92a7d600e"},
      {std::string(127, '|'), "users/x" + hex_of(std::string(127, '|'))},
      {std::string(128, '|'),
       "users/x" + hex_of(std::string(64, '|')) + "~b878347a0778ac3ab5e8bef2d4ba710dab85ab77d758dae553fc49864d230c6d"},
      {std::string(129, '|'),
       "users/x" + hex_of(std::string(64, '|')) + "~24bd107be6071edd6b5821f5715d46994cfdcaf54949145a164ad5565ac0f5b7"},
      {e_acute300,
       "users/x" + hex_of(e_acute300.substr(0, 64)) + "~7250b66610f8b7dbd6f5e5426d2143bcba6d826cedb4bea8a358695da78db023"},
  };
  for (const auto& [sub, root] : long_roots) {
    EXPECT_EQ(user_root(sub), root) << sub.size();
    // The 6 is the length of "users/", which is not part of the folder name.
    EXPECT_LE(root.size() - 6, 255u);
    EXPECT_TRUE(seen.insert(root).second) << "shared folder: " << root;
  }
  // The former naming had no bound, so here the name keeps all 257 bytes.
  EXPECT_EQ(former_user_root(std::string(128, '|')), "users/x" + hex_of(std::string(128, '|')));
  // An empty result and no result differ: "x" is the form of the empty subject, while an odd digit
  // count or a capital makes the name no hex form at all.
  EXPECT_EQ(subject_of_hex_form("x617c62"), "a|b");
  EXPECT_EQ(subject_of_hex_form("x"), "");
  EXPECT_EQ(subject_of_hex_form("x6"), std::nullopt);
  EXPECT_EQ(subject_of_hex_form("x6A"), std::nullopt);

  // Store texts go into log events without the account's folder name.
  const std::string logged = log_safe_text("head: s3 HEAD users/x617c62/docs/a.txt: 403; local users/alice");
  EXPECT_EQ(logged.find("x617c62"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("alice"), std::string::npos) << logged;
  // The name is replaced by "#" and eight hex digits, and the rest of the text stays readable for
  // whoever searches the log. The digits themselves are left open.
  const std::regex form(R"(head: s3 HEAD users/#[0-9a-f]{8}/docs/a\.txt: 403; local users/#[0-9a-f]{8})");
  EXPECT_TRUE(std::regex_match(logged, form)) << logged;

  struct Clip {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Runs of blanks shrink to one space and characters such as ":" or a tab become "_". The maximum
  // is in bytes and does not split a character: three two-byte letters cut at 5 leave two, 4
  // bytes. A blank left at the cut goes as well, so "ab cd" at 3 is "ab". If nothing useful
  // remains, the fallback is used.
  for (const auto& c : std::vector<Clip>{
           {"  Ann  Lee: report?  ", 32, "Ann Lee_ report_"},
           {"...", 32, "package"},
           {"   ", 32, "package"},
           {"a\tb\nc", 32, "a_b_c"},
           {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9"},
           {"ab cd", 3, "ab"},
           {"x\xE3\x80\x80y", 32, "x y"},
           {"Ann \xE2\x80\xAEgnp.exe", 32, "Ann _gnp.exe"},
       })
    EXPECT_EQ(clip_text(c.in, c.max, "package"), c.out) << c.in;

  // Three cases of an edit: a field not sent keeps the stored text, a blank one clears it, and
  // another one replaces it after trimming.
  std::optional<std::string> stored = "Old";
  EXPECT_EQ(patch_text(stored, std::nullopt), "Old");
  EXPECT_EQ(patch_text(stored, "   "), std::nullopt);
  EXPECT_EQ(patch_text(stored, " New "), "New");

  // The answer is the refusal's text, or nothing if the move may go on. The comparison goes by
  // whole components, so "docs2" is not inside "docs" although it begins with it.
  EXPECT_EQ(check_move_target("a", "a/b"), "cannot move a folder into itself");
  EXPECT_EQ(check_move_target("a", "a"), "source and destination are the same");
  EXPECT_EQ(check_move_target("a/b", "a"), std::nullopt);
  EXPECT_EQ(check_move_target("docs", "docs2"), std::nullopt);

  // Repeated because the values are random: a token that lost a leading zero would be short in
  // only some of the draws.
  for (int i = 0; i < 50; ++i) {
    auto t = random_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  // The two times are one second apart and fall on either side of the new year in UTC, so a local
  // time zone would give a wrong month for one of them. A time before 1970 is held at the first
  // month.
  EXPECT_EQ(month_key(1798761599), "2026-12");  // 2026-12-31T23:59:59Z
  EXPECT_EQ(month_key(1798761600), "2027-01");
  EXPECT_EQ(month_key(-5), "1970-01");
}

TEST(CloudGeometry, ClientPartsAndStoreParts) {
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> max;
    bool fixed;
    std::uint64_t part_size, part_count;
  };
  // Parts are 4, 8 or 16 MiB by file size, and the count rounds up: 100 MiB in parts of 16 is
  // 6.25, so 7. A client's maximum lowers the size but not below 4 MiB, so 0 and 1 both give 4
  // MiB, and it does not raise it above 16. With fixed geometry the maximum is ignored.
  for (const auto& c : std::vector<Case>{
           {20 * MiB, {}, false, 4 * MiB, 5},
           {40 * MiB, {}, false, 8 * MiB, 5},
           {100 * MiB, {}, false, 16 * MiB, 7},
           {GiB, {}, false, 16 * MiB, 64},
           {10, {}, false, 4 * MiB, 1},
           {16 * MiB, {}, false, 4 * MiB, 4},
           {GiB, 5 * MiB, false, 5 * MiB, 205},
           {GiB, 1, false, 4 * MiB, 256},
           {GiB, 0, false, 4 * MiB, 256},
           {GiB, GiB, false, 16 * MiB, 64},
           {10, {}, true, 16 * MiB, 1},
           {GiB, 5 * MiB, true, 16 * MiB, 64},
       }) {
    auto g = part_geometry(c.size, c.max, c.fixed);
    EXPECT_EQ(g.part_size, c.part_size) << c.size;
    EXPECT_EQ(g.part_count, c.part_count) << c.size;
  }
  // The store's own parts grow with the object so that 10,000 of them
  // always hold it (fixed 5 MiB parts end at 48.8 GiB).
  struct Store {
    std::uint64_t size, part;
    std::size_t in_flight;
  };
  // The part is the size divided by 10,000, rounded up to whole MiB, and at least 5 MiB: 100 GiB
  // is 102400 MiB, so 10.24 becomes 11. The parts in flight stay within 40 MiB together, 8 of 5 or
  // 3 of 11, but one part goes out even when it is larger, as with 525 MiB.
  for (const auto& c : std::vector<Store>{
           {8388609, 5 * MiB, 8},
           {50 * GiB, 6 * MiB, 6},
           {48 * GiB + 800 * MiB, 5 * MiB, 8},
           {10000 * 5 * MiB + 1, 6 * MiB, 6},
           {100 * GiB, 11 * MiB, 3},
           {5497558138880ull, 525 * MiB, 1},
       }) {
    EXPECT_EQ(store_part_size(c.size), c.part) << c.size;
    // Recounts the parts from the table's own numbers, rounded up, so that a wrong expected size
    // in a row would show here.
    EXPECT_LE((c.size + c.part - 1) / c.part, 10000u) << c.size;
    EXPECT_EQ(store_parts_in_flight(c.part), c.in_flight) << c.size;
  }
}

TEST(CloudDownload, AttachmentNames) {
  // The name is given twice: a plain ASCII one for old clients and the exact one percent-encoded
  // in UTF-8. In the first, a blank or a quote becomes "_", as a quote would end the quoted value
  // early, and a two-byte letter becomes a single "_".
  EXPECT_EQ(content_disposition("report 2024.pdf"),
            "attachment; filename=\"report_2024.pdf\"; filename*=UTF-8''report%202024.pdf");
  EXPECT_EQ(content_disposition("\xC3\xA9"), "attachment; filename=\"_\"; filename*=UTF-8''%C3%A9");
  EXPECT_EQ(content_disposition("a\"b"), "attachment; filename=\"a_b\"; filename*=UTF-8''a%22b");
}

}  // namespace
}  // namespace zorva::server::cloud
