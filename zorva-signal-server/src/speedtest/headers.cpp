/*
 * Turns text into values: a JSON text into a header struct, and a PROXY line into an IP address.
 * The two JSON parsers share the optional readers and differ in their field tables, whose order
 * gives both the index passed to the callback and the place in the array form. Nothing is kept
 * between calls.
 */
#include "speedtest/headers.hpp"

#include <zorva/core/json.hpp>

namespace zorva::server::speedtest {

namespace {

std::optional<std::string> read_optional_string(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

}  // namespace

std::optional<std::uint64_t> read_optional_u64(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_u64();
}

Result<TcpHeader> parse_tcp_header(std::string_view text) {
  return json::read_text<TcpHeader>(text, [](json::Reader& r) {
    TcpHeader h;
    auto form = r.read_struct("TcpHeader", {"op", "secs"}, [&](std::size_t i, json::Reader& f) {
      if (i == 0) h.op = read_optional_string(f);
      else h.secs = read_optional_u64(f);
    });
    // The array form is positional: both elements are required.
    if (form.array && form.elements < 2) r.missing_field(form, "TcpHeader", 2, form.elements == 0 ? "op" : "secs");
    return h;
  });
}

Result<StreamHeader> parse_stream_header(std::string_view text) {
  return json::read_text<StreamHeader>(text, [](json::Reader& r) {
    StreamHeader h;
    static constexpr std::string_view kFields[] = {"op", "secs", "token", "path", "size"};
    auto form = r.read_struct("StreamHeader", kFields, [&](std::size_t i, json::Reader& f) {
      switch (i) {
        case 0: h.op = read_optional_string(f); break;
        case 1: h.secs = read_optional_u64(f); break;
        case 2: h.token = read_optional_string(f); break;
        case 3: h.path = read_optional_string(f); break;
        default: h.size = read_optional_u64(f); break;
      }
    });
    // Names the first missing element: an array of three gives kFields[3], "path". Testing for
    // fewer than five also keeps the index inside the table.
    if (form.array && form.elements < 5) r.missing_field(form, "StreamHeader", 5, kFields[form.elements]);
    return h;
  });
}

std::optional<IpAddr> proxy_v1_source(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "PROXY", the protocol field (not examined), then the source.
  for (int skip = 0; skip < 2; ++skip) {
    auto sp = line.find(' ');
    // A line with fewer than two spaces has no third field, so "PROXY UNKNOWN" ends here on the
    // second pass.
    if (sp == std::string_view::npos) return std::nullopt;
    line.remove_prefix(sp + 1);
  }
  // Without a further space find gives npos, and substr then takes the rest of the line.
  auto ip = IpAddr::parse(line.substr(0, line.find(' ')));
  if (!ip) return std::nullopt;
  return ip->canonical();
}

}  // namespace zorva::server::speedtest
