#include "records/auth_records.h"

#include "records/record_tables.h"

namespace vorlen {

tl::expected<AuthData, std::string> parse_auth_data(std::string_view text) {
  return records::read_text<AuthData>(text);
}

std::string write_auth_data(const AuthData& data) {
  return records::dump_pretty(records::to_ordered(data));
}

}  // namespace vorlen
