/*
 * Builds the notices for names left out of a transfer and maps notices to catalogue keys.
 * left_out_notice() stores the reason both as English text and as a value, so a caller can show
 * the text as it is or look up a key through notice_catalogue_key().
 */
#include <zorva/agent/notice.hpp>

namespace zorva::agent {

std::string_view left_out_reason_text(LeftOutReason reason) {
  switch (reason) {
    case LeftOutReason::UnusableName: return "name not usable on the receiver";
    case LeftOutReason::NotUtf8: return "name is not UTF-8";
    case LeftOutReason::Symlink: return "symlink";
    case LeftOutReason::PathTooLong: return "path too long";
    case LeftOutReason::NamedPipe: return "named pipe";
    case LeftOutReason::Socket: return "socket";
    case LeftOutReason::DeviceFile: return "device file";
    case LeftOutReason::TooLarge: return "larger than 16 TiB";
  }
  // Reached only for a value outside the enumerators above; the text is then empty.
  return {};
}

Notice left_out_notice(std::string name, LeftOutReason reason) {
  // The text has to be built before name is moved below. A name "a.sock" with reason Socket gives
  // "a.sock (socket)".
  Notice n(name + " (" + std::string(left_out_reason_text(reason)) + ")");
  n.kind = Notice::Kind::LeftOut;
  n.name = std::move(name);
  n.reason = reason;
  return n;
}

std::vector<std::string> notice_texts(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  out.reserve(notices.size());
  for (const auto& n : notices) out.push_back(n.text);
  return out;
}

// An empty key means there is no catalogue entry, as for Plain, whose text is all there is to
// show. The reason is looked at only for LeftOut.
std::string_view notice_catalogue_key(const Notice& n) {
  using K = Notice::Kind;
  using R = LeftOutReason;
  switch (n.kind) {
    case K::Plain: return {};
    case K::LeftOut:
      switch (n.reason) {
        case R::UnusableName: return "notices.left_out_unusable_name";
        case R::NotUtf8: return "notices.left_out_not_utf8";
        case R::Symlink: return "notices.left_out_symlink";
        case R::PathTooLong: return "notices.left_out_path_too_long";
        case R::NamedPipe: return "notices.left_out_named_pipe";
        case R::Socket: return "notices.left_out_socket";
        case R::DeviceFile: return "notices.left_out_device_file";
        case R::TooLarge: return "notices.left_out_too_large";
      }
      return {};
    case K::SourceChanged: return "notices.source_changed";
    case K::ContentChanged: return "notices.source_content_changed";
    case K::SourceGone: return "notices.source_gone";
  }
  return {};
}

}  // namespace zorva::agent
