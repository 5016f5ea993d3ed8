// arguments.h on POSIX systems.
#include "arguments.h"

int main(int argc, char** argv) { return PakMain(argc, argv); }
