/*
 * Turns a name conflict into readable text or a message key, and derives the reported name and
 * path of a file whose saved name differs from the offered one.
 */
#include <zorva/agent/saved_file.hpp>

namespace zorva::agent {

std::string name_in_the_way_text(const NameInTheWay& why) {
  if (why.kind == NameInTheWay::Kind::SideName) return why.name + " is not this receiver's";
  return why.name + " already exists";
}

std::string_view name_in_the_way_key(const NameInTheWay& why) {
  return why.kind == NameInTheWay::Kind::SideName ? "client.side_name_not_ours" : "client.name_exists";
}

std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string saved_as_name(const SavedFile& f) {
  const std::string_view saved = last_component(f.path);
  // Empty means the file kept its offered name.
  if (saved.empty() || saved == last_component(f.offered)) return {};
  return std::string(saved);
}

// "docs/a.txt" saved as "a-1.txt" gives "docs/a-1.txt": the offered folder stays and only the last
// part changes.
std::string saved_rel_path(const SavedFile& f) {
  const std::string name = saved_as_name(f);
  if (name.empty()) return f.offered;
  const auto cut = f.offered.rfind('/');
  return cut == std::string::npos ? name : f.offered.substr(0, cut + 1) + name;
}

}  // namespace zorva::agent
