#include <zorva/webd/daemon.hpp>

int main(int argc, char** argv) { zorva::webd::zorvad_main(argc, argv); }
