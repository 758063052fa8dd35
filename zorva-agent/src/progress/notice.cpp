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
  return {};
}

Notice left_out_notice(std::string name, LeftOutReason reason) {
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

}  // namespace zorva::agent
