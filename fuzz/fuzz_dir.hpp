// A private scratch folder for the targets that read files: made once per
// process under $TMPDIR (scripts/fuzz.sh points it into the build tree) and
// removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zorva::fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorva-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    static struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{tmpl};
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace zorva::fuzz
