/*
 * Turns an options value into DownloadOptions, from an object by key or from an array by position.
 * Both public overloads run the same template, one for plain and one for ordered JSON. The first
 * flag that is neither boolean nor null ends the read with its message. A null value as a whole
 * gives an empty optional, not a DownloadOptions with nothing set.
 */
#include "records/download_options.h"

#include <array>
#include <string>

#include "records/json_values.h"

namespace vorlen {
namespace {

// The order is also that of the array form and must match the cases of field(): index 1 is the
// audio flag in both.
constexpr std::array<const char*, 4> kKeys = {"includeVideos", "includeAudios", "includePdfs",
                                              "includeArtwork"};

// Any index above 2 lands on include_artwork, so a further key needs its own case here.
std::optional<bool>& field(DownloadOptions& o, std::size_t i) {
  switch (i) {
    case 0:
      return o.include_videos;
    case 1:
      return o.include_audios;
    case 2:
      return o.include_pdfs;
    default:
      return o.include_artwork;
  }
}

// true/false set the flag, null leaves it not given.
template <class Json>
tl::expected<std::optional<bool>, std::string> read_flag(const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_boolean()) return std::optional<bool>{v.template get<bool>()};
  // describe_found takes plain JSON, so an ordered value is converted, on this error path only.
  return tl::unexpected(
      json_values::invalid_type(json_values::describe_found(nlohmann::json(v)), "a boolean"));
}

template <class Json>
tl::expected<std::optional<DownloadOptions>, std::string> read_options(const Json& value) {
  if (value.is_null()) return std::optional<DownloadOptions>{};
  DownloadOptions options;
  if (value.is_object()) {
    // A parsed object holds each key once, so no field can repeat here; the
    // page's messages come from JSON.stringify, which never repeats a key.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        // A key that matches none of the four is passed over without an error.
        if (it.key() != kKeys[i]) continue;
        auto flag = read_flag(it.value());
        if (!flag) return tl::unexpected(flag.error());
        field(options, i) = *flag;
      }
    }
    return options;
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    // Flags are read before the length is judged: [1] reports the integer's wrong type, [true] the
    // invalid length 1.
    for (std::size_t i = 0; i < n && i < kKeys.size(); ++i) {
      auto flag = read_flag(value[i]);
      if (!flag) return tl::unexpected(flag.error());
      field(options, i) = *flag;
    }
    if (n < kKeys.size())
      return tl::unexpected("invalid length " + std::to_string(n) +
                            ", expected struct DownloadOptions with 4 elements");
    if (n > kKeys.size())
      return tl::unexpected("invalid length " + std::to_string(n) +
                            ", expected fewer elements in array");
    return options;
  }
  return tl::unexpected(json_values::invalid_type(
      json_values::describe_found(nlohmann::json(value)), "struct DownloadOptions"));
}

}  // namespace

tl::expected<std::optional<DownloadOptions>, std::string> read_download_options(
    const nlohmann::json& value) {
  return read_options(value);
}

tl::expected<std::optional<DownloadOptions>, std::string> read_download_options(
    const nlohmann::ordered_json& value) {
  return read_options(value);
}

}  // namespace vorlen
