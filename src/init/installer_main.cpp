// The installation image's init.
#include "init/start_up.h"

int main(int argc, char** argv) { return qv::runStartUp(argc, argv, qv::installerEnvironment()); }
