/*
 * Applies the heap settings first, then hands the arguments to `zorvad_main`.
 */
#include <zorva/core/rt/heap_settings.hpp>
#include <zorva/webd/daemon.hpp>

int main(int argc, char** argv) {
  zorva::rt::apply_heap_settings();
  zorva::webd::zorvad_main(argc, argv);
}
