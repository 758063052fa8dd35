/*
 * Derives the editor's flags from a provider's kind and needs, the crumbs from the slashes of a
 * prefix, and the next sort state from a click; the three functions share no state.
 */
#include "storage/storage_layout.hpp"

namespace zorva::gui {

EditorLayout editor_layout(const s3::Provider* provider) {
  using K = s3::ProviderKind;
  // Without a provider the kind becomes Other, so the kind tests below fail while the !provider
  // tests open endpoint, region and credentials.
  const K kind = provider ? provider->kind : K::Other;
  EditorLayout l;
  l.endpoint = kind != K::GoogleDrive;
  l.endpoint_required = !provider || provider->needs_endpoint;
  l.region = !provider || provider->needs_region;
  l.google_account = kind == K::GoogleDrive;
  l.folder_example = kind == K::LocalMount;
  l.credentials = !provider || kind == K::S3 || kind == K::AzureBlob || kind == K::Gcs;
  l.access_key = l.credentials && kind != K::Gcs;
  l.azure_names = kind == K::AzureBlob;
  l.json_secret = kind == K::Gcs;
  l.checksum = provider && kind == K::S3;
  return l;
}

std::vector<PrefixCrumb> prefix_crumbs(std::string_view prefix) {
  std::vector<PrefixCrumb> out;
  std::string path;
  // The <= lets a prefix that is empty or ends in a slash run one last round with an empty
  // segment, which adds nothing.
  for (std::size_t s = 0; s <= prefix.size();) {
    const auto e = prefix.find('/', s);
    const std::string_view seg = prefix.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
    if (!seg.empty()) {
      path.append(seg).push_back('/');
      out.push_back({std::string(seg), path});
    }
    if (e == std::string_view::npos) break;
    s = e + 1;
  }
  return out;
}

void storage_sort_click(std::uint8_t clicked, std::uint8_t& key, bool& ascending) {
  if (clicked == key) {
    ascending = !ascending;
  } else {
    key = clicked;
    ascending = clicked == 0;
  }
}

}  // namespace zorva::gui
