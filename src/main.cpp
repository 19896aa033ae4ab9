#include "src/lib.h"

int main(int argc, char** argv) { return tarnwick::program_main(argc, argv); }
