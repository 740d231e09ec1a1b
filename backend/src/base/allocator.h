#pragma once
// The C library's allocator, tuned for a program whose threads take turns
// with large, short-lived buffers: a catalog reply of tens of megabytes, a
// state file being written. Left alone, freeing such a buffer raises the
// allocator's thresholds for good, after which every thread's arena keeps up
// to twice that size once freed, and a job of many files leaves hundreds of
// megabytes behind.

namespace vorlen {

// Fixes the thresholds: buffers of 1 MiB and more are mapped and unmapped
// whole, and an arena hands back free memory above 1 MiB at its end. Called
// once, at the start of the program.
void fix_allocator_thresholds();

// Hands the free memory of every arena back to the system, e.g. when a job
// has ended.
void release_free_memory();

}  // namespace vorlen
