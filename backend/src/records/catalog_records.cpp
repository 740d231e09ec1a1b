/*
 * Binds CatalogResponse to the shared record reader and writer: reply text in, JSON value for the
 * page out.
 */
#include "records/catalog_records.h"

#include "records/record_tables.h"

namespace vorlen {

tl::expected<CatalogResponse, std::string> parse_catalog_response(std::string_view body) {
  return records::read_text<CatalogResponse>(body);
}

nlohmann::json catalog_response_to_value(const CatalogResponse& catalog) {
  return records::to_value(catalog);
}

}  // namespace vorlen
