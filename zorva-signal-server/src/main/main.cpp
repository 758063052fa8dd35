#include <zorva/server/server.hpp>

int main(int argc, char** argv) { return zorva::server::server_main(argc, argv); }
