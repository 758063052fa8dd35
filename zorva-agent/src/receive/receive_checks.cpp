#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/names.hpp>
#include <zorva/agent/receive_checks.hpp>

#include <zorva/core/integrity.hpp>

namespace zorva::agent {

std::optional<std::string> validate_manifest(const signal::FileManifest& m) {
  const std::optional<std::string> bad = "bad_manifest";
  if (!is_safe_file_name(m.name)) return bad;
  if (m.size < 0 || static_cast<std::uint64_t>(m.size) > kMaxFileSize) return bad;
  if (m.chunk_size < kMinManifestChunkSize || m.chunk_size > kMaxManifestChunkSize) return bad;
  const std::int64_t expected = m.size == 0 ? 0 : (m.size + m.chunk_size - 1) / m.chunk_size;
  if (m.chunk_count < 0 || m.chunk_count > kMaxManifestChunkCount || m.chunk_count != expected) return bad;
  if (m.rel_path.empty()) return std::nullopt;
  auto parts = split_rel_path(m.rel_path);
  if (!parts || parts->empty() || parts->back() != m.name) return bad;
  return std::nullopt;
}

std::optional<std::string> validate_empty_dirs(const std::vector<std::string>& dirs) {
  if (dirs.size() > kMaxEmptyDirs) return "bad_catalog";
  for (const auto& d : dirs)
    if (!split_rel_path(d)) return "bad_catalog";
  return std::nullopt;
}

bool hello_matches_catalog(const signal::FileManifest& h, const signal::FileManifest& c) {
  if (validate_manifest(h)) return false;
  const bool same_file = h.name == c.name && h.rel_path == c.rel_path && h.size == c.size;
  if (c.pending) return same_file;
  const bool same_root = core::hash_equal(h.root_hash, c.root_hash);
  return same_file && same_root && h.chunk_size == c.chunk_size && h.chunk_count == c.chunk_count;
}

CatalogCheck check_catalog(const signal::Catalog& c) {
  if (c.files.size() > kMaxCatalogFiles) return CatalogCheck::BadFiles;
  for (const auto& f : c.files)
    if (validate_manifest(f)) return CatalogCheck::BadFiles;
  if (validate_empty_dirs(c.empty_dirs)) return CatalogCheck::BadEmptyDirs;
  return CatalogCheck::Ok;
}

}  // namespace zorva::agent
