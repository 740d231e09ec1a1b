// Every record reader on arbitrary text: no crash, no undefined behaviour, and
// whatever a reader accepts, its writer writes back into text that reads again
// to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/auth_records.h"
#include "records/catalog_records.h"
#include "records/download_options.h"
#include "records/download_records.h"
#include "records/record_tables.h"

namespace {

// A broken promise stops the fuzzer with the input that broke it.
void check(bool ok, const char* /*promise*/) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace vorlen;
  switch (selector) {
    case 0: {
      auto auth = parse_auth_data(text);
      if (!auth) break;
      auto again = parse_auth_data(write_auth_data(*auth));
      check(again.has_value(), "a written sign-in file reads again");
      check(*again == *auth, "a sign-in file survives writing and reading");
      break;
    }
    case 1: {
      auto state = parse_download_state(text);
      if (!state) break;
      auto again = parse_download_state(write_download_state(*state));
      check(again.has_value(), "a written state file reads again");
      check(*again == *state, "a state survives writing and reading");
      break;
    }
    case 2: {
      auto item = records::read_text<DownloadItem>(text);
      if (!item) break;
      auto again = records::read_text<DownloadItem>(records::to_ordered(*item).dump());
      check(again.has_value(), "a written item reads again");
      check(*again == *item, "an item survives writing and reading");
      break;
    }
    case 3: {
      auto catalog = parse_catalog_response(text);
      if (!catalog) break;
      // Relaying a catalog to the page must never throw, whatever its strings hold.
      (void)catalog_response_to_value(*catalog).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
      break;
    }
    case 4: {
      // Command arguments: what the reader takes from the text it takes
      // from the parsed value too, and reads the same.
      using Options = std::optional<DownloadOptions>;
      auto value = nlohmann::ordered_json::parse(text, nullptr, false);
      if (value.is_discarded()) break;
      auto from_value = records::read_value<Options>(value);
      auto from_text = records::read_text<Options>(text);
      if (!from_text) break;
      check(from_value.has_value(), "text the reader accepts reads as a parsed value");
      check(*from_value == *from_text, "a value reads as its text does");
      break;
    }
  }
  return 0;
}
