#pragma once
// The engine's books of the running side: which job is live, and which
// items its runs hold. Never saved. They are guarded by the download lock,
// not a lock of their own (download/engine.h, Engine::books), so that a
// state save copies the queue and the running items as of one moment, and
// a cancel or a reset clears the queue and ends the job in one hold.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/download_records.h"

namespace vorlen::download {

// A job's number (Books::generation); each run carries its job's.
using JobGeneration = std::uint64_t;

// One item a run holds (see Books::running).
struct RunningItem {
  DownloadItem item;
  std::string target;  // "{path}/{filename}"
  JobGeneration generation = 0;
};

struct Books {
  // The live job; a new one begins with every end_job (a cancel, a reset,
  // a studio switch).
  JobGeneration generation = 0;
  // The items of runs as the scheduler handed them out, by start order,
  // whatever their job: their targets are busy, and a save lists the live
  // job's ones at the head of the queue.
  std::map<std::uint64_t, RunningItem> running;
  std::uint64_t next_ticket = 0;
  // Files of the items a cancel dropped: the part files of those that
  // waited, and the targets and part files of those that ran (one may still
  // finish). Deleting the downloaded files deletes them too; the next start
  // or reset forgets them.
  std::vector<std::string> dropped_files;
};

}  // namespace vorlen::download
