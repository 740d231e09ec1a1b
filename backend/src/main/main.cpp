#include "main/run.h"

int main(int argc, char** argv) { return vorlen::run(argc, argv); }
