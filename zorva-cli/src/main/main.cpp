// The command-line program `zorva`.
#include <zorva/cli/dispatch.hpp>
#include <zorva/core/rt/heap_settings.hpp>

int main(int argc, char** argv) {
  zorva::rt::apply_heap_settings();
  return zorva::cli::program_entry(argc, argv);
}
