/*
 * Reads a batch queue, a JSON array of jobs that each hold a room code and a list of files.
 * load_batch_queue reads the file, passes its text to parse_batch_queue for the structure, and
 * then checks the content, so that a bad job is reported before the caller has any job to run.
 */
#include <zorva/cli/batch_queue.hpp>
#include <zorva/core/error_kind.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <zorva/cli/room_code.hpp>
#include <zorva/core/json.hpp>

namespace zorva::cli {

Result<std::vector<BatchJob>> parse_batch_queue(std::string_view text) {
  return json::read_text<std::vector<BatchJob>>(text, [](json::Reader& r) {
    std::vector<BatchJob> jobs;
    r.read_seq([&](json::Reader& r) {
      std::optional<std::string> code;
      std::optional<std::vector<std::string>> files;
      auto form = r.read_struct("BatchJob", {"code", "files"}, [&](std::size_t f, json::Reader& r) {
        // f is the position in the name list above: 0 is "code", 1 is "files".
        if (f == 0) {
          code = r.read_string();
        } else {
          std::vector<std::string> list;
          r.read_seq([&](json::Reader& r) { list.push_back(r.read_string()); });
          files = std::move(list);
        }
      });
      // Checked after the whole object is read, because the two fields may come in either order.
      if (!code) r.missing_field(form, "BatchJob", 2, "code");
      if (!files) r.missing_field(form, "BatchJob", 2, "files");
      jobs.push_back({std::move(*code), std::move(*files)});
    });
    return jobs;
  });
}

Result<std::vector<BatchJob>> load_batch_queue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail_local("read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return core::fail_local("read " + path + ": " + std::strerror(errno));
  auto jobs = parse_batch_queue(s.str());
  if (!jobs) return core::fail_usage("parse " + path + ": " + jobs.error().text);
  if (jobs->empty()) return core::fail_usage("batch queue is empty");
  for (std::size_t i = 0; i < jobs->size(); ++i) {
    const BatchJob& job = (*jobs)[i];
    // The first bad job ends the check. Jobs are numbered from 1 in messages, so index 0 is "job
    // 1".
    if (auto ok = check_room_code(job.code); !ok)
      return unexpected(ok.error().with_context("job " + std::to_string(i + 1)));
    if (job.files.empty()) return core::fail_usage("job " + std::to_string(i + 1) + ": no files");
  }
  return jobs;
}

}  // namespace zorva::cli
