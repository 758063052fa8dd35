// The pure parts of the transfers: part sizes, the journal's format, the
// multipart answers, the check of range replies, presigned URLs, the probe's
// payload and recommendation.
#include <gtest/gtest.h>

#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

#include "transfer/plan.hpp"

namespace zorva::s3 {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(TransferPlan, PartSizesGrowToStayWithinTenThousandParts) {
  struct Case {
    std::uint64_t size, base, part;
  } cases[] = {
      {16 * kMiB + 1, kPartSize, kPartSize},
      {kPartSize * 10000, kPartSize, kPartSize},  // 156.25 GiB: exactly 10,000 parts
      {kPartSize * 10000 + 1, kPartSize, 17 * kMiB},
      {5ull << 40, kPartSize, 525 * kMiB},  // 5 TiB, the largest S3 object
      {kStorePartSize * 10000, kStorePartSize, kStorePartSize},
      {kStorePartSize * 10000 + 1, kStorePartSize, 6 * kMiB},
  };
  for (const auto& c : cases) {
    std::uint64_t p = part_size_for(c.size, c.base);
    EXPECT_EQ(p, c.part) << c.size;
    EXPECT_LE(cut_spans(c.size, p).size(), kMaxParts) << c.size;
  }
  auto spans = cut_spans(16 * kMiB + 1, kPartSize);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].start, 16 * kMiB);
  EXPECT_EQ(spans[1].length, 1u);
  EXPECT_EQ(spans[1].last(), 16 * kMiB);
  EXPECT_TRUE(cut_spans(0, kPartSize).empty());
}

// What a partial misses after a failure, from the record of its ranges:
// the rest of each range that is not whole, one span per range, in order;
// a count past a range's length holds it whole, a range without a count
// holds nothing, a count for no range is passed over.
TEST(TransferPlan, APartialMissesTheRestOfEachRange) {
  const std::vector<ByteSpan> ranges = {{0, 16 * kMiB}, {16 * kMiB, 16 * kMiB}, {32 * kMiB, 1000}};
  struct Case {
    std::vector<std::uint64_t> held;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;  // (start, length)
  } cases[] = {
      {{0, 0, 0}, {{0, 16 * kMiB}, {16 * kMiB, 16 * kMiB}, {32 * kMiB, 1000}}},
      {{16 * kMiB, 16 * kMiB, 1000}, {}},
      // Each range kept what it brought: a range whole, two cut part-way.
      {{5, 16 * kMiB, 999}, {{5, 16 * kMiB - 5}, {32 * kMiB + 999, 1}}},
      {{16 * kMiB - 1, 1}, {{16 * kMiB - 1, 1}, {16 * kMiB + 1, 16 * kMiB - 1}, {32 * kMiB, 1000}}},
      {{~0ull, 17 * kMiB, 1001, 7}, {}},
      {{}, {{0, 16 * kMiB}, {16 * kMiB, 16 * kMiB}, {32 * kMiB, 1000}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& m : missing_after(ranges, c.held)) got.emplace_back(m.start, m.length);
    EXPECT_EQ(got, c.missing) << ::testing::PrintToString(c.held);
  }
  EXPECT_TRUE(missing_after({}, {1, 2}).empty());
}

TEST(TransferPlan, JournalFormat) {
  MpJournal j{1, "http://h:9", "b", "k/\"x\"", "up-1", 40 * kMiB, kPartSize, 1700000000123456789ull};
  const std::string text = encode_journal(j);
  EXPECT_EQ(text,
            "{\"v\":1,\"endpoint\":\"http://h:9\",\"bucket\":\"b\",\"key\":\"k/\\\"x\\\"\",\"upload_id\":\"up-1\","
            "\"size\":41943040,\"part_size\":16777216,\"mtime_ns\":1700000000123456789}");
  auto back = decode_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->upload_id, "up-1");
  EXPECT_EQ(back->key, "k/\"x\"");
  EXPECT_EQ(back->mtime_ns, j.mtime_ns);
  EXPECT_TRUE(journal_matches(*back, 40 * kMiB, j.mtime_ns));
  EXPECT_FALSE(journal_matches(*back, 40 * kMiB, j.mtime_ns + 1));
  EXPECT_FALSE(journal_matches(*back, 40 * kMiB + 1, j.mtime_ns));

  // Any order, extra members, white space around; the array form.
  auto other = decode_journal(
      " {\"mtime_ns\":0,\"part_size\":16777216,\"size\":5,\"upload_id\":\"u\",\"key\":\"k\",\"bucket\":\"\","
      "\"endpoint\":\"\",\"v\":2,\"newer\":[1]} ");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->v, 2u);
  auto array = decode_journal("[1,\"e\",\"b\",\"k\",\"u\",5,16777216,0]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->endpoint, "e");

  for (const char* bad : {
           "", "[]", "[1,\"e\",\"b\",\"k\",\"u\",5,16777216]",
           "{\"v\":1,\"endpoint\":\"\",\"bucket\":\"\",\"key\":\"k\",\"upload_id\":\"u\",\"size\":-5,\"part_size\":1,"
           "\"mtime_ns\":0}",
           "{\"v\":1,\"endpoint\":\"\",\"bucket\":\"\",\"key\":\"k\",\"upload_id\":\"u\",\"size\":5.5,\"part_size\":1,"
           "\"mtime_ns\":0}",
           "{\"v\":1,\"endpoint\":\"\",\"bucket\":\"\",\"key\":\"k\",\"upload_id\":\"u\",\"size\":5,\"part_size\":1}",
           "{\"v\":1,\"v\":1,\"endpoint\":\"\",\"bucket\":\"\",\"key\":\"k\",\"upload_id\":\"u\",\"size\":5,"
           "\"part_size\":1,\"mtime_ns\":0}",
           "{\"v\":1,\"endpoint\":\"\",\"bucket\":\"\",\"key\":\"k\",\"upload_id\":\"u\",\"size\":5,\"part_size\":1,"
           "\"mtime_ns\":0} x",
       })
    EXPECT_FALSE(decode_journal(bad)) << bad;

  // A journal of a grown part size matches only with that size.
  MpJournal big{1, "", "", "k", "u", kPartSize * 10000 + 1, kPartSize, 0};
  EXPECT_FALSE(journal_matches(big, big.size, 0));
  big.part_size = 17 * kMiB;
  EXPECT_TRUE(journal_matches(big, big.size, 0));

  EXPECT_EQ(journal_file_name("p1", "a/b"), journal_file_name("p1", "a/b"));
  EXPECT_NE(journal_file_name("p1", "a/b"), journal_file_name("p2", "a/b"));
  EXPECT_EQ(journal_file_name("p1", "a/b").size(), 64u + 5u);
}

TEST(TransferPlan, MultipartAnswers) {
  EXPECT_EQ(xml_element_text("<a><UploadId>x&amp;y</UploadId></a>", "UploadId"), "x&amp;y");
  EXPECT_FALSE(xml_element_text("<UploadId>x", "UploadId"));
  auto listed = parse_list_parts(
      "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>1000</NextPartNumberMarker>"
      "<Part><PartNumber>2</PartNumber><ETag>&quot;b&quot;</ETag></Part>"
      "<Part><PartNumber>+1</PartNumber><ETag>\"a\"</ETag></Part>"
      "<Part><PartNumber>x</PartNumber><ETag>c</ETag></Part>"
      "<Part><PartNumber>3</PartNumber></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>newer</ETag></Part></ListPartsResult>");
  EXPECT_EQ(listed.parts, (std::map<std::uint64_t, std::string>{{1, "\"a\""}, {2, "newer"}}));
  EXPECT_EQ(listed.next_marker, "1000");
  EXPECT_FALSE(parse_list_parts("<IsTruncated>True</IsTruncated><NextPartNumberMarker>9</NextPartNumberMarker>")
                   .next_marker);
  EXPECT_FALSE(parse_list_parts("<IsTruncated>true</IsTruncated>").next_marker);
  EXPECT_EQ(completion_document({{1, "\"a\""}, {2, ""}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part><Part><PartNumber>2"
            "</PartNumber><ETag></ETag></Part></CompleteMultipartUpload>");
  std::string ok = "\"abc\"", bad = "\"a\x01\"";
  EXPECT_EQ(visible_header(&ok), ok);
  EXPECT_EQ(visible_header(&bad), "");
  EXPECT_EQ(visible_header(nullptr), "");
}

TEST(TransferPlan, RangeRepliesMustBeExactlyTheRange) {
  const ByteSpan second{16 * kMiB, 16 * kMiB};  // bytes 16777216-33554431
  const ByteSpan whole{0, 100};
  const std::uint64_t total = 40 * kMiB;
  std::string good = "bytes 16777216-33554431/41943040";
  std::string other = "bytes 0-16777215/41943040";
  std::string grown = "bytes 16777216-33554431/41943041";
  std::string star = "bytes */41943040";
  struct Case {
    long status;
    const std::string* range;
    std::optional<std::uint64_t> body;
    ByteSpan span;
    std::uint64_t total;
    std::string error;  // empty: accepted
  } cases[] = {
      {206, &good, 16 * kMiB, second, total, ""},
      {206, &good, std::nullopt, second, total, ""},
      {200, nullptr, total, second, total,
       "get range 16777216-33554431: 200 OK (the server sent the whole object instead of the range; nothing was "
       "written)"},
      {200, nullptr, 100, whole, 100, ""},  // the range is the whole object
      {200, nullptr, 101, whole, 100,
       "get range 0-99: 200 OK (the server sent the whole object instead of the range; nothing was written)"},
      {206, &other, 16 * kMiB, second, total, "get range 16777216-33554431: the server answered for bytes 0-16777215"},
      {206, &grown, 16 * kMiB, second, total,
       "get range 16777216-33554431: the object changed size from 41943040 to 41943041 bytes"},
      {206, &star, 16 * kMiB, second, total, "get range 16777216-33554431: unreadable Content-Range 'bytes */41943040'"},
      {206, nullptr, 16 * kMiB, second, total, "get range 16777216-33554431: unreadable Content-Range none"},
      {206, &good, 1000, second, total, "get range 16777216-33554431: the server sent 1000 bytes for a range of 16777216"},
      {416, nullptr, std::nullopt, second, total, "get range 16777216-33554431: 416 Range Not Satisfiable"},
  };
  for (const auto& c : cases) {
    Status st = check_range_reply(c.status, c.range, c.body, c.span, c.total);
    EXPECT_EQ(st ? std::string() : st.error().text, c.error) << c.status;
  }
}

TEST(TransferPlan, PresignedUrls) {
  // The example of Amazon's "Authenticating Requests: Using Query
  // Parameters" (AWS Signature Version 4).
  Profile p;
  p.endpoint = "https://s3.amazonaws.com";
  p.bucket = "examplebucket";
  p.access_key = " AKIAIOSFODNN7EXAMPLE ";
  p.region = "us-east-1";
  auto url = presign_get_url(p, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "test.txt", 86400, 1369353600);
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&"
            "X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  auto low = presign_get_url(p, "s", "a b/c", 0, 1369353600);
  ASSERT_TRUE(low);
  EXPECT_NE(low->find("/a%20b/c?"), std::string::npos) << *low;
  EXPECT_NE(low->find("X-Amz-Expires=1&"), std::string::npos) << *low;
  auto high = presign_get_url(p, "s", "k", 1u << 30, 1369353600);
  ASSERT_TRUE(high);
  EXPECT_NE(high->find("X-Amz-Expires=604800&"), std::string::npos) << *high;
  p.access_key = "  ";
  auto none = presign_get_url(p, "s", "k", 60, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, texts::kPresignNeedsKey);
  EXPECT_EQ(none.error().text, "presign needs an access key");
}

TEST(TransferPlan, ProbePayloadAndRecommendation) {
  EXPECT_EQ(probe_payload(8), std::string("\x42\xe9\x3f\x60\xd5\x16\x96\x47", 8));
  EXPECT_EQ(probe_payload(0), "");
  auto rec = [](std::vector<double> r) {
    std::vector<ProbeSample> s;
    std::uint64_t p = 1;
    for (double v : r) {
      s.push_back({p, v});
      p *= 2;
    }
    return recommend_parallelism(s);
  };
  EXPECT_EQ(rec({40, 70, 75, 76}), 2u);
  EXPECT_EQ(rec({40, 60, 80, 100}), 8u);
  EXPECT_EQ(rec({100, 180, 195, 200}), 2u);
  EXPECT_EQ(rec({0, 0, 0, 0}), 1u);
  EXPECT_EQ(rec({5, 5, 5, 5}), 1u);
  EXPECT_EQ(rec({}), 8u);
}

}  // namespace
}  // namespace zorva::s3
