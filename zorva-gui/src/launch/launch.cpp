#include "launch/launch.hpp"

#include <filesystem>

namespace zorva::gui {

bool is_receive_link(std::string_view arg) {
  if (arg.size() < 9) return false;
  // Byte 8 must not be a UTF-8 continuation byte.
  if ((static_cast<unsigned char>(arg[8]) & 0xC0) == 0x80) return false;
  static constexpr std::string_view scheme = "zorva://";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

LaunchRequest receive_link_request(std::string_view link) {
  std::string_view rest = link.substr(8);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string_view> pieces;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view code;
  if (pieces.empty()) return LaunchNone{};
  if (pieces.size() == 1) {
    code = pieces[0];
  } else {
    const auto first = pieces[0];
    if (first != "r" && first != "R" && first != "receive" && first != "Receive") return LaunchNone{};
    code = pieces[1];
  }
  if (code.size() < 26 || code.size() > 256) return LaunchNone{};
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return LaunchNone{};
  }
  return LaunchReceive{std::string(code)};
}

LaunchRequest parse_launch_request(const std::vector<std::string>& args,
                                   const std::function<bool(const std::string&)>& path_exists) {
  std::vector<std::string> paths;
  for (const auto& arg : args) {
    if (arg.starts_with("-")) continue;
    if (is_receive_link(arg)) return receive_link_request(arg);
    if (path_exists(arg)) paths.push_back(arg);
  }
  if (paths.empty()) return LaunchNone{};
  return LaunchFiles{std::move(paths)};
}

LaunchRequest parse_launch_request(const std::vector<std::string>& args) {
  return parse_launch_request(args, [](const std::string& p) {
    std::error_code ec;
    return !p.empty() && std::filesystem::exists(std::filesystem::path(p), ec);
  });
}

}  // namespace zorva::gui
