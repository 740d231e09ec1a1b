/*
 * Binds the sign-in records to the shared record readers and writer: the saved file's text can
 * fail with a message, while the service's replies are read leniently.
 */
#include "records/auth_records.h"

#include "records/record_tables.h"

namespace vorlen {

tl::expected<AuthData, std::string> parse_auth_data(std::string_view text) {
  return records::read_text<AuthData>(text);
}

ServiceLogin read_service_login(const nlohmann::json& reply) {
  return records::read_loose<ServiceLogin>(reply);
}

StudioLookup read_studio_lookup(const nlohmann::json& reply) {
  return records::read_loose<StudioLookup>(reply);
}

std::string write_auth_data(const AuthData& data) {
  return records::dump_pretty(records::to_ordered(data));
}

}  // namespace vorlen
