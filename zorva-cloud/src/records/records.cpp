/*
 * Turns cloud reply bodies and already parsed JSON values into typed records, and writes
 * CloudLimits back out as JSON. The public read_ functions that return a Result hand their input
 * and a record reader to json::read_text or json::read_from_value. A record reader gives
 * read_record its field names, a mask of required fields and a callback that stores one member at
 * a time. The callback's index is the position in the name list, so the list, the mask and the
 * branches must change together. Nested records and lists run the same kind of reader on the inner
 * Reader.
 */
#include <zorva/cloud/records.hpp>

#include "records/read_record.hpp"

#include <functional>
#include <initializer_list>
#include <span>

namespace zorva::cloud {

namespace {

using json::Reader;

using detail::read_record;

using detail::opt_i64;
using detail::opt_text;
using detail::opt_u64;
using detail::read_list;

CloudLimits read_limits(Reader& r) {
  CloudLimits l;
  // Bit i of the mask belongs to the i-th name, counted from the right, so 0b111 demands all three
  // limits. A record without egressBytes ends in missing_field instead of leaving that limit at
  // its default.
  read_record(r, "CloudLimits", {"storageBytes", "ingressBytes", "egressBytes"}, 0b111, [&](std::size_t i, Reader& v) {
    if (i == 0) l.storage_bytes = v.read_u64();
    if (i == 1) l.ingress_bytes = v.read_u64();
    if (i == 2) l.egress_bytes = v.read_u64();
  });
  return l;
}

Usage read_usage(Reader& r) {
  Usage u;
  read_record(r, "Usage", {"bytes", "objects"}, 0b11, [&](std::size_t i, Reader& v) {
    if (i == 0) u.bytes = v.read_u64();
    if (i == 1) u.objects = v.read_u64();
  });
  return u;
}

Traffic read_traffic(Reader& r) {
  Traffic t;
  read_record(r, "Traffic", {"month", "ingress", "egress"}, 0b111, [&](std::size_t i, Reader& v) {
    if (i == 0) t.month = v.read_string();
    if (i == 1) t.ingress = v.read_u64();
    if (i == 2) t.egress = v.read_u64();
  });
  return t;
}

Entry read_entry(Reader& r) {
  Entry e;
  // 0b0101 sets bits 0 and 2, so name and isDir must be present while size and modified may be
  // left out. An absent size keeps the value Entry starts with. modified goes through opt_i64, so
  // an explicit null also means none.
  read_record(r, "Entry", {"name", "size", "isDir", "modified"}, 0b0101, [&](std::size_t i, Reader& v) {
    if (i == 0) e.name = v.read_string();
    if (i == 1) e.size = v.read_u64();
    if (i == 2) e.is_dir = v.read_bool();
    if (i == 3) e.modified = opt_i64(v);
  });
  return e;
}

ShareInfo read_share(Reader& r) {
  ShareInfo s;
  // The mask sets bits 0 to 4 and 7 to 9. The four clear bits, 5, 6, 10 and 11, are expiresAt,
  // maxDownloads, name and message, and these are the same four read through the opt_ helpers. A
  // field moved in this list shifts both its mask bit and its case number.
  read_record(r, "ShareInfo",
              {"token", "url", "path", "isDir", "hasPassword", "expiresAt", "maxDownloads", "downloads", "createdAt",
               "revoked", "name", "message"},
              0b0011'1001'1111, [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: s.token = v.read_string(); break;
                  case 1: s.url = v.read_string(); break;
                  case 2: s.path = v.read_string(); break;
                  case 3: s.is_dir = v.read_bool(); break;
                  case 4: s.has_password = v.read_bool(); break;
                  case 5: s.expires_at = opt_i64(v); break;
                  case 6: s.max_downloads = opt_i64(v); break;
                  case 7: s.downloads = v.read_i64(); break;
                  case 8: s.created_at = v.read_i64(); break;
                  case 9: s.revoked = v.read_bool(); break;
                  case 10: s.name = opt_text(v); break;
                  case 11: s.message = opt_text(v); break;
                  default: break;
                }
              });
  return s;
}

Branding read_branding_record(Reader& r) {
  Branding b;
  // No bit is set, so an empty object is a valid Branding and each member left out keeps its
  // default. The first three fields are still read by plain typed reads; the last three also take
  // null as none.
  read_record(r, "Branding", {"allowed", "name", "hasLogo", "logoMime", "logoBytes", "updatedAt"}, 0,
              [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: b.allowed = v.read_bool(); break;
                  case 1: b.name = v.read_string(); break;
                  case 2: b.has_logo = v.read_bool(); break;
                  case 3: b.logo_mime = opt_text(v); break;
                  case 4: b.logo_bytes = opt_u64(v); break;
                  case 5: b.updated_at = opt_i64(v); break;
                  default: break;
                }
              });
  return b;
}

ShareCreated read_share_created_record(Reader& r) {
  ShareCreated s;
  read_record(r, "ShareCreated", {"token", "url"}, 0b11, [&](std::size_t i, Reader& v) {
    if (i == 0) s.token = v.read_string();
    if (i == 1) s.url = v.read_string();
  });
  return s;
}

// read_list takes a plain function pointer from Reader to element, which a member function such as
// read_u32 is not, so this wraps it.
std::uint32_t read_part_number(Reader& r) { return r.read_u32(); }

UploadPlan read_plan_record(Reader& r) {
  UploadPlan p;
  // Bit 3 is clear: a plan without have is accepted and p.have stays as UploadPlan sets it up. The
  // other three fields are required.
  read_record(r, "UploadPlan", {"uploadId", "partSize", "partCount", "have"}, 0b0111, [&](std::size_t i, Reader& v) {
    if (i == 0) p.upload_id = v.read_string();
    if (i == 1) p.part_size = v.read_u64();
    if (i == 2) p.part_count = v.read_u32();
    if (i == 3) p.have = read_list<std::uint32_t>(v, read_part_number);
  });
  return p;
}

CopyMoveResult read_copy_move_record(Reader& r) {
  CopyMoveResult c;
  // With a mask of 0 neither total is required, so a reply may carry count, bytes, both or
  // neither.
  read_record(r, "CopyMoveResult", {"count", "bytes"}, 0, [&](std::size_t i, Reader& v) {
    if (i == 0) c.count = v.read_u64();
    if (i == 1) c.bytes = v.read_u64();
  });
  return c;
}

}  // namespace

CloudStatus read_cloud_status_record(Reader& r) {
  CloudStatus s;
  // All four parts are required, and each nested reader applies its own mask in turn. A usage
  // object without objects therefore fails the whole status, even when plan and limits were fine.
  read_record(r, "CloudStatus", {"plan", "limits", "usage", "traffic"}, 0b1111, [&](std::size_t i, Reader& v) {
    if (i == 0) s.plan = v.read_string();
    if (i == 1) s.limits = read_limits(v);
    if (i == 2) s.usage = read_usage(v);
    if (i == 3) s.traffic = read_traffic(v);
  });
  return s;
}

std::vector<Entry> read_listing_record(Reader& r) {
  std::vector<Entry> entries;
  // The list holds one name, so the callback's index can only be 0 and is ignored. entries itself
  // is required: an empty object fails, while an empty list gives an empty vector.
  read_record(r, "ListReply", {"entries"}, 0b1,
              [&](std::size_t, Reader& v) { entries = read_list<Entry>(v, read_entry); });
  return entries;
}

// Takes two shapes, chosen by the next character: a string such as "complete", or an object with
// one null member such as {"complete": null}. Both of these give Complete, and an unknown name
// gives Other in either shape. Any other kind of value fails.
PackageStatus read_package_status(Reader& r) {
  // The enum's own variants are read exactly; any other string is "other".
  if (r.peek() == '"') {
    const std::string s = r.read_string();
    if (s == "uploading") return PackageStatus::Uploading;
    if (s == "complete") return PackageStatus::Complete;
    if (s == "abandoned") return PackageStatus::Abandoned;
    return PackageStatus::Other;
  }
  if (r.peek() == '{') {
    PackageStatus out = PackageStatus::Other;
    int members = 0;
    r.read_map([&](std::string key, Reader& v) {
      // Counting comes before the test, so a second member fails here before its value is read.
      if (++members > 1) v.fail("invalid length 2, expected one member");
      // The member's value must be null, so {"complete": 1} is refused even though the name is
      // known.
      if (!v.read_null()) v.fail_peek("invalid type: expected unit variant");
      if (key == "uploading") out = PackageStatus::Uploading;
      else if (key == "complete") out = PackageStatus::Complete;
      else if (key == "abandoned") out = PackageStatus::Abandoned;
    });
    // Two or more members have already failed inside the callback, so what this catches is the
    // empty object, hence the length 0 in the message.
    if (members != 1) r.fail("invalid length 0, expected one member");
    return out;
  }
  // Nothing is returned after this call, so the function relies on fail_peek not returning.
  r.fail_peek("invalid type: expected enum PackageStatus");
}

Result<CloudStatus> read_cloud_status(std::string_view body) {
  return json::read_text<CloudStatus>(body, read_cloud_status_record);
}
Result<std::vector<Entry>> read_listing(std::string_view body) {
  return json::read_text<std::vector<Entry>>(body, read_listing_record);
}
Result<std::vector<ShareInfo>> read_shares(std::string_view body) {
  return json::read_text<std::vector<ShareInfo>>(body, [](Reader& r) {
    std::vector<ShareInfo> shares;
    read_record(r, "SharesReply", {"shares"}, 0b1,
                [&](std::size_t, Reader& v) { shares = read_list<ShareInfo>(v, read_share); });
    return shares;
  });
}
Result<Branding> read_branding(std::string_view body) { return json::read_text<Branding>(body, read_branding_record); }
// Shares the record reader with the text overload, so both accept the same fields and defaults.
Result<Branding> read_branding(const json::Value& value) {
  return json::read_from_value<Branding>(value, read_branding_record);
}
Result<ShareCreated> read_share_created(const json::Value& value) {
  return json::read_from_value<ShareCreated>(value, read_share_created_record);
}
Result<UploadPlan> read_upload_plan(std::string_view body) {
  return json::read_text<UploadPlan>(body, read_plan_record);
}
Result<CopyMoveResult> read_copy_move_result(const json::Value& value) {
  return json::read_from_value<CopyMoveResult>(value, read_copy_move_record);
}

// Uses the same three key names as read_limits, so the output can be read back by it. A key
// renamed here must be renamed there too, because that reader requires all three.
std::string cloud_limits_to_json(const CloudLimits& l) {
  json::Writer w;
  w.begin_object();
  w.key("storageBytes").u64(l.storage_bytes);
  w.key("ingressBytes").u64(l.ingress_bytes);
  w.key("egressBytes").u64(l.egress_bytes);
  w.end_object();
  return w.take();
}

}  // namespace zorva::cloud
