// The Storages page's layout decisions, apart from the drawing: which fields
// the integration editor shows for a provider, the crumbs of the browsed
// prefix and the sort labels' clicks. Pure.
#pragma once

#include <zorva/s3/profiles.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::gui {

// The editor's rows for a provider (none: a provider id this build does not
// know, edited as a generic S3-compatible one).
struct EditorLayout {
  bool endpoint = false;           // every provider but Google Drive
  bool endpoint_required = false;  // unknown providers and those that need one
  bool region = false;
  bool google_account = false;     // the sign-in row in place of the bucket
  bool folder_example = false;     // the bucket row's hint is a folder path (mounted storage)
  bool credentials = false;        // the key rows and the options
  bool access_key = false;         // the first key row (GCS has only the JSON key)
  bool azure_names = false;        // "Account name" / "Account key"
  bool json_secret = false;        // the GCS key, pasted whole into a multi-line field
  bool checksum = false;           // the upload integrity box (S3 providers)
};
EditorLayout editor_layout(const s3::Provider* provider);

// One folder of the browsed prefix: its name and the prefix that opens it
// ("a/b/" for b of "a/b/c/"). Empty segments ("a//b") are passed over.
struct PrefixCrumb {
  std::string name;
  std::string path;
};
std::vector<PrefixCrumb> prefix_crumbs(std::string_view prefix);

// A click on the sort label `clicked` (0 name, 1 size): the sorted key
// flips its direction; another key sorts by itself, names A to Z and sizes
// largest first.
void storage_sort_click(std::uint8_t clicked, std::uint8_t& key, bool& ascending);

}  // namespace zorva::gui
