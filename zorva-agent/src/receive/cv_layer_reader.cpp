/*
 * Reads the frame that carries a file's chunk hashes and hands them out only once they combine to
 * the manifest's root hash. Both read_cv_layer overloads take one frame, from the raw stream or
 * from the control inbox, and pass it to the same check. A wrong frame kind, a malformed body or a
 * root mismatch is told to the sender before the error is returned; a failed read or the peer's
 * own ProtoError is only returned.
 */
#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/core/integrity.hpp>

namespace zorva::agent {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool layer_matches(const std::vector<core::Hash>& cvs, const signal::FileManifest& m) {
  const auto n = static_cast<std::int64_t>(cvs.size());
  if (n != m.chunk_count || n < 2 || n > 4'194'304) return false;
  // A power of two shares no bit with itself minus one: 1536 & 1535 leaves 1024, so 1536 is
  // refused.
  if (m.chunk_size < 1024 || (m.chunk_size & (m.chunk_size - 1)) != 0) return false;
  auto root = core::root_from_cvs(cvs);
  return root && core::hash_equal(*root, m.root_hash);
}

rt::Awaitable<Result<std::shared_ptr<const std::vector<core::Hash>>>> check_cv_layer(
    ControlChannel& control, Result<transport::Frame> fr, const signal::FileManifest& manifest) {
  if (!fr) co_return fail("read cv layer: " + fr.error().text);
  const auto& body = fr->body;
  if (fr->kind == static_cast<std::uint8_t>(transport::FrameKind::ProtoError))
    co_return fail_peer_said(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (fr->kind != static_cast<std::uint8_t>(transport::FrameKind::CvLayer)) {
    co_await control.send_error("bad_frame", "expected cv layer");
    co_return fail("expected CvLayer frame after a cv_layer Hello");
  }
  std::optional<std::string> malformed;
  std::uint64_t n = 0;
  if (body.size() < 8) {
    malformed = "cv layer: short header";
  } else {
    // The count is the big-endian word in bytes 4 to 7. As n has 64 bits, 32 * n cannot wrap, and
    // the exact length match ties the allocation below to bytes really received: 3 hashes need a
    // body of 104.
    n = be32(body.data() + 4);
    if (body.size() != 8 + 32 * n) malformed = "cv layer: body length mismatch";
  }
  if (malformed) {
    co_await control.send_error("bad_manifest", "malformed cv layer");
    co_return fail(*malformed);
  }
  std::vector<core::Hash> cvs(n);
  for (std::uint64_t i = 0; i < n; ++i) std::copy_n(body.data() + 8 + 32 * i, 32, cvs[i].begin());
  if (!layer_matches(cvs, manifest)) {
    co_await control.send_error("bad_manifest", "cv layer does not match manifest root");
    co_return fail("cv layer failed root authentication");
  }
  co_return std::make_shared<const std::vector<core::Hash>>(std::move(cvs));
}

}  // namespace

rt::Awaitable<Result<std::shared_ptr<const std::vector<core::Hash>>>> read_cv_layer(
    ControlChannel& control, transport::PeerRecv& recv, const signal::FileManifest& manifest) {
  auto fr = co_await transport::read_frame(recv);
  co_return co_await check_cv_layer(control, std::move(fr), manifest);
}

rt::Awaitable<Result<std::shared_ptr<const std::vector<core::Hash>>>> read_cv_layer(
    ControlChannel& control, ControlInbox& inbox, const signal::FileManifest& manifest) {
  auto fr = co_await inbox.next();
  co_return co_await check_cv_layer(control, std::move(fr), manifest);
}

}  // namespace zorva::agent
