/*
 * Runs a file or folder dialog as a child process and describes each picked path by its last name
 * part, kind and size. run_native_picker gets the command line from picker_command, runs it, and
 * passes the output to picked_entries. Lines that do not lead to an existing file or folder are
 * dropped without an error.
 */
#include <zorva/core/native_picker.hpp>

#include <zorva/core/child_process.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/utf8.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace zorva::core {

namespace {

constexpr int kZenityCancelled = 1;

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The loop has no step of its own: next_code_point has to move `i` forward.
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

}  // namespace

std::vector<std::string> picker_command(bool folders, const char* picker_cmd) {
  if (picker_cmd != nullptr && *picker_cmd != '\0') return {picker_cmd, folders ? "folders" : "files"};
  if (folders)
    return {"zenity", "--file-selection", "--directory", "--title=" + std::string(texts::kPickFolderTitle)};
  return {"zenity", "--file-selection", "--multiple", "--separator=\n",
          "--title=" + std::string(texts::kPickFilesTitle)};
}

std::vector<PickedEntry> picked_entries(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<PickedEntry> out;
  // `rest` and `line` are views into `text`, so `text` must live as long as the loop.
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    // A CR before the LF goes with the trimming below.
    line = trim_unicode_whitespace(line);
    if (line.empty()) continue;
    struct stat st {};
    const std::string path(line);
    // stat follows symbolic links, so a link to a folder is listed as a folder.
    if (::stat(path.c_str(), &st) != 0) continue;
    PickedEntry e;
    e.path = path;
    auto sep = e.path.find_last_of("/\\");
    e.name = sep == std::string::npos ? e.path : e.path.substr(sep + 1);
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<PickedEntry>> run_native_picker(bool folders) {
  const char* seam = std::getenv("ZORVA_PICKER_CMD");
  auto argv = picker_command(folders, seam);
  // The same test as in picker_command, so the program lookup and the cancel code below apply
  // exactly when zenity is what runs.
  const bool zenity = seam == nullptr || *seam == '\0';
  if (zenity && !find_program("zenity")) return fail(std::string(texts::kPickerMissing));
  auto run = run_capture(argv);
  if (!run) return unexpected(std::move(run).error());
  if (zenity && run->exit_code == kZenityCancelled) return std::vector<PickedEntry>{};
  return picked_entries(run->out);
}

}  // namespace zorva::core
