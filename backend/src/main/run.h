#pragma once

namespace vorlen {

// Starts the program and returns only when it ends (its exit status).
int run(int argc, char** argv);

}  // namespace vorlen
