#include "records/download_records.h"

#include "records/record_tables.h"

namespace vorlen {

DownloadState default_download_state() { return DownloadState{}; }

std::string write_download_state(const DownloadState& state) {
  return records::dump_pretty(records::to_ordered(state));
}

tl::expected<DownloadState, std::string> parse_download_state(std::string_view text) {
  return records::read_text<DownloadState>(text);
}

}  // namespace vorlen
