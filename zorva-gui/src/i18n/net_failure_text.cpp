#include "i18n/net_failure_text.hpp"

#include <zorva/cloud/client.hpp>
#include <zorva/core/atomic_file.hpp>
#include <zorva/tag/client.hpp>

#include <cerrno>

namespace zorva::gui {

LocalText failure_with_detail(LocalText failure, LocalText detail) {
  return LocalText::of("neterr.with_detail", {{"failure", std::move(failure)}, {"detail", std::move(detail)}});
}

const LocalText& failure_head(const LocalText& text) {
  if (text.key() == "neterr.with_detail")
    if (const LocalText* failure = text.value("failure")) return *failure;
  return text;
}

LocalText local_failure_text(const LocalFault& fault) {
  using Step = LocalFault::Step;
  const char* step = fault.step == Step::Read    ? "localerr.read"
                     : fault.step == Step::Write ? "localerr.write"
                     : fault.step == Step::Save  ? "localerr.save"
                                                 : "localerr.create";
  const char* reason = nullptr;
  switch (fault.error) {
    case ENOTDIR: reason = "localerr.not_a_folder"; break;
    case EISDIR: reason = "localerr.is_a_folder"; break;
    case EACCES:
    case EPERM: reason = "localerr.denied"; break;
    case ENOSPC:
    case EDQUOT: reason = "localerr.disk_full"; break;
    case EROFS: reason = "localerr.read_only"; break;
    case EEXIST:
    case ENOTEMPTY: reason = "localerr.exists"; break;
    case ENOENT: reason = "localerr.missing"; break;
    case ELOOP: reason = "localerr.link"; break;
    case ENAMETOOLONG: reason = "localerr.name_too_long"; break;
    default: break;
  }
  LocalText why = reason ? LocalText::of(reason) : LocalText(core::system_error_text(fault.error));
  return LocalText::of(step, {{"path", LocalText(fault.path)}, {"reason", std::move(why)}});
}

LocalText net_failure_text(core::NetFailure kind, const std::string& server, std::string words) {
  const std::string_view key = core::net_failure_key(kind);
  if (key.empty()) return LocalText(std::move(words));
  return LocalText::of(key, {{"server", LocalText(server)}});
}

LocalText net_failure_text(const Error& error, const std::string& server) {
  if (error.local) return local_failure_text(*error.local);
  // A server's refusal: in the window's words, its own after them (they
  // may say more, such as which key it does not know).
  const std::string_view refusal = core::server_refusal_key(core::server_refusal_of_code(error.code));
  if (!refusal.empty())
    return failure_with_detail(LocalText::of(refusal, {{"server", LocalText(server)}}), LocalText(error.text));
  return net_failure_text(core::net_failure_of_code(error.code), server, error.text);
}

LocalText net_failure_text(const cloud::CloudClientError& error) {
  if (error.local) return local_failure_text(*error.local);
  return net_failure_text(error.net, error.server, cloud::cloud_limit_text(error));
}

LocalText net_failure_text(const tag::TagError& error) {
  return net_failure_text(error.net, error.server, tag::tag_error_message(error));
}

}  // namespace zorva::gui
