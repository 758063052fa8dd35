// The command-line program `zorva`.
#include <zorva/cli/dispatch.hpp>

int main(int argc, char** argv) { return zorva::cli::program_entry(argc, argv); }
