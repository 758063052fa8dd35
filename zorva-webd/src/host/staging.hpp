// The folder where files dropped onto the page are staged before they are
// hosted: "webd-drop" in the configuration root (the daemon's own state,
// private to this user), or "zorva-webd-drop" in XDG_RUNTIME_DIR when there
// is no configuration root. Never a fixed name in the shared temporary
// folder, where another local user could make it first.
//
// The functions block (file system); the daemon runs them on its blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include <zorva/core/result.hpp>

namespace zorva::webd {

// The staging root's path; nothing is created. Errors: the configuration
// root's, when XDG_RUNTIME_DIR is not set either.
Result<std::filesystem::path> staging_root();

// Makes the staging root when it is missing (mode 0700) and checks it: a
// directory, not a link, owned by this user; group and other access is
// taken away. Then makes a new upload folder `name` (0700) inside it and
// returns its path. Errors: the system's text of the failing step, or "<path>
// is not a directory of this user".
Result<std::filesystem::path> make_upload_folder(const std::filesystem::path& root, const std::string& name);

// Removes the staging root and everything below it (a link in its place
// goes, not what it names). "Not there" is no error.
Status clear_staging_root(const std::filesystem::path& root);

}  // namespace zorva::webd
