// The peer protocol's control records (catalog, select, hello, manifests,
// resume states, ...): the first byte picks the record, the rest is its frame
// body. Whatever reads writes back to a body that reads to the same record,
// and bounded values stay within their bounds.
#include <zorva/signal/peer_messages.hpp>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::signal;

namespace {

// What a writer puts in by itself: a hello always names the protocol
// version this build speaks.
template <class T>
void as_written(T&) {}
void as_written(Hello& h) { h.version = 1; }

template <class T, class Parse, class Write>
void round_trip(std::string_view body, Parse parse, Write write) {
  Result<T> first = parse(body);
  if (!first) return;
  as_written(*first);
  const std::string written = write(*first);
  Result<T> second = parse(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(write(*second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: round_trip<Catalog>(body, parse_catalog, catalog_to_json); break;
    case 1: round_trip<Select>(body, parse_select, select_to_json); break;
    case 2: round_trip<Done>(body, parse_done, done_to_json); break;
    case 3: round_trip<Ack>(body, parse_ack, ack_to_json); break;
    case 4: round_trip<Hello>(body, parse_hello, hello_to_json); break;
    case 5: round_trip<ResumeState>(body, parse_resume_state, resume_state_to_json); break;
    case 6: round_trip<FecNack>(body, parse_fec_nack, fec_nack_to_json); break;
    case 7: round_trip<FileManifest>(body, parse_file_manifest, file_manifest_to_json); break;
    case 8:
      if (auto e = parse_proto_error(body)) {
        auto back = parse_proto_error(proto_error_to_json(e->code, e->message));
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *e);
      }
      if (auto s = parse_speed_test(body)) {
        auto back = parse_speed_test(speed_test_to_json(s->size, s->streams));
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *s);
      }
      break;
    case 9:
      if (auto r = parse_resume_state(body); r && r->have_bitmap) {
        // A bitmap that passes the sender's check is exactly as long as the
        // count needs and holds no bit beyond it.
        const auto& bm = *r->have_bitmap;
        for (std::int64_t count : {std::int64_t{1}, std::int64_t{7}, std::int64_t{64}, std::int64_t{4096}}) {
          if (!check_resume_bitmap(bm, count)) continue;
          FUZZ_CHECK(bm.empty() || bm.size() == static_cast<std::size_t>((count + 7) / 8));
          for (std::int64_t i = count; i < static_cast<std::int64_t>(bm.size()) * 8; ++i)
            FUZZ_CHECK(!bitmap_get(bm, i));
        }
      }
      (void)parse_pub_ip(body);
      break;
  }
  return 0;
}
