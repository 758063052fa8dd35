// `zorva s3 …`: saved storage integrations (providers, add, ls, rm, test)
// and the object verbs (create-bucket, list, delete, mv, mkdir) over the
// storage client. Results go to standard output, prompts to standard error;
// the verbs never write JSON events. Each call blocks: the program runs it
// on its blocking pool and awaits storage calls on `runtime`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/cli/records.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>

namespace zorva::cli {

// The storage client (`s3` in this namespace names the parsed records).
namespace store = ::zorva::s3;

Status run_s3_command(rt::Runtime& runtime, const S3Command& cmd);

// The transfer verbs (`up`, `down`, `autotune`, `speedtest`).
Status run_s3_up(rt::Runtime& runtime, const s3::Up& u);
Status run_s3_down(rt::Runtime& runtime, const s3::Down& d);
Status run_s3_autotune(rt::Runtime& runtime, const s3::Autotune& a);
Status run_s3_speedtest(rt::Runtime& runtime, const s3::Speedtest& s);
// "Per-interface:" and one line per bonded address with its bytes and rate
// (standard error), after a bonded single-object transfer; nothing else.
void print_interface_summary(const store::StorageBackend& b);

// The mirror of `zorva send --mirror-s3 NAME`: every regular file of `files`
// is uploaded under the integration's prefix and gets a presigned GET URL
// (one day) in `seeds`, by file name. Folders are noted and skipped. Errors:
// "bad file name: <path>", "--mirror-s3: no regular files to mirror",
// "web-seed mirroring needs an S3 backend (presigned URLs)", the upload's
// and the presigning's texts.
Status mirror_to_s3(rt::Runtime& runtime, const std::string& name, const std::vector<std::string>& files,
                    std::map<std::string, std::string>& seeds);

// The integration whose name, else whose id, equals the query (first in file
// order). "no integration named '<query>' (see `zorva s3 ls`)".
Result<store::Profile> find_integration(const std::string& query);
// Finds, reads the secret ("could not read the saved secret: <error>") and
// connects.
Result<store::StorageBackend> open_integration(const std::string& name);

// The secret of `add`: --secret when not empty, else $ZORVA_S3_SECRET when
// set and not empty (both as given), else the prompt "Secret access key: "
// on standard error and one line of `read_line` (trimmed; nothing is "").
std::string read_secret_input(const std::string& flag, const std::function<std::optional<std::string>()>& read_line);
// One line of standard input, typed characters not echoed on a terminal.
std::optional<std::string> read_hidden_line();

// "512 B", "1.5 KB", ... "1024.0 PB" (powers of 1024).
std::string human_size(std::uint64_t bytes);

// The text of `providers`, `ls` and `list` (pure, for the tests).
std::string providers_text();
std::string integrations_text(const std::vector<store::Profile>& profiles);
struct ListedEntry {
  std::string name;
  std::uint64_t size = 0;
  bool folder = false;
};
// Folders first, then by lower-cased name (stable); "(empty)" for none.
std::string listing_text(std::vector<ListedEntry> entries);
// The entries of a one-level listing of `full` (the joined prefix): folders
// by their last segment, objects but the markers (the key `full` itself and
// names ".keep").
std::vector<ListedEntry> listing_entries(const store::Listing& listing, const std::string& full);

// The lines of the s3 verbs that hold a name: an integration, a bucket, an
// account, a local file or folder, an object key. Every name is escaped for
// the terminal (`escape_for_terminal`): a name may hold what a terminal
// would act on (a file named with an OSC sequence would set its title).
namespace s3_lines {
// Standard output of add, rm, test and create-bucket.
std::string saved_integration(std::string_view name, std::string_view id);  // "Saved integration '<name>' (<id>).\n"
std::string removed(std::string_view name);                                  // "Removed '<name>'.\n"
std::string reachable(std::string_view name);                                // "OK — '<name>' is reachable.\n"
std::string created_bucket(std::string_view bucket);                         // "Created bucket '<bucket>'.\n"
// Standard error of add.
std::string folder_saved_as(std::string_view typed, std::string_view whole);  // "Folder path <t> saved as <w>.\n"
std::string signed_in_as(std::string_view account);                           // "Signed in as <account>.\n"
// The meter's labels of up and down.
std::string uploading(std::string_view name);    // "Uploading <name>"
std::string downloading(std::string_view name);  // "Downloading <name>"
// The result lines of up and down.
std::string uploaded_folder(std::uint64_t count, std::string_view folder);  // "Uploaded <n> file(s) from <folder>/\n"
std::string uploaded(std::string_view local, std::string_view key);         // "Uploaded <local> -> <key>\n"
std::string saved_objects(std::uint64_t count, std::string_view key, std::string_view folder);
// "Saved <n> object(s) from <key> -> <folder>\n" (saved_objects) and
// "Saved <key> -> <file>\n":
std::string saved_object(std::string_view key, std::string_view file);
// "note: <taken> appeared in <folder> while it downloaded and was kept; saved
// as <saved>\n" for one file, "note: <n> files appeared at their names in
// <folder> while they downloaded and were kept; those were saved under
// numbered names (the first: <taken> as <saved>)\n" for several.
std::string kept_beside(const std::vector<core::SavedName>& numbered);
// The missing bucket's question (without " [y/N]: ") and the retry notice,
// "Created bucket '<bucket>'. Retrying upload…\n" (`folder`: "Retrying…").
std::string create_bucket_question(std::string_view name);
std::string bucket_made_retrying(std::string_view bucket, bool folder);
// The first lines of autotune and speedtest.
std::string autotuning(std::string_view name, std::uint64_t mb);  // "Autotuning '<name>' (<mb> MiB probe, ...)…\n"
std::string speedtesting(std::string_view name, std::uint64_t mb);  // "Speedtest '<name>': <mb> MiB up + down…\n"
// The mirror's notes.
std::string mirror_skips(std::string_view path);                       // "note: --mirror-s3 skips '<path>' (...)\n"
std::string mirroring(std::size_t files, std::string_view name);        // "mirroring <n> file(s) to S3 '<name>'…\n"
}  // namespace s3_lines

}  // namespace zorva::cli
