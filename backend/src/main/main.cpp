/*
 * Applies the allocator thresholds first, then lets run() supply the exit status.
 */
#include "base/allocator.h"
#include "main/run.h"

int main(int argc, char** argv) {
  vorlen::fix_allocator_thresholds();
  return vorlen::run(argc, argv);
}
