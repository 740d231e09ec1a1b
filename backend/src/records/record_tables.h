/*
 * Binds JSON keys to record members at compile time, one template specialization per record type,
 * with no mutable state. While a record is read, the frame over its container picks a row by key
 * in the object form or by position in the array form, then hands the next value to that row's
 * read function. Rows not met are judged at the closing bracket: an object fails only on a
 * required row, an array on each row that is not defaulted. Row order is therefore part of the
 * format, since it sets array positions and decides which missing field is reported first.
 */
#pragma once
// The field tables of every record, in declaration order. Each row gives the
// JSON key, the presence and any alias; the kind follows from the member's
// type, the default from the record's default value. Nested records come
// before the records that hold them, and an enum's names before the records
// that hold it.

#include <array>

#include "records/auth_records.h"
#include "records/catalog_records.h"
#include "records/download_options.h"
#include "records/download_records.h"
#include "records/record_io.h"
#include "records/status_records.h"

namespace vorlen::records {

using P = Presence;

// ---- sign-in -------------------------------------------------------------

template <>
struct RecordTable<Tokens> {
  // The name is part of the error text, as in "invalid type: null, expected struct Tokens", so
  // changing it changes the messages callers see.
  static constexpr std::string_view name = "Tokens";
  // The array size is deduced from the rows, so adding one needs no count to be updated. With only
  // access_token given, the object form stops at "missing field `expires_at`", while a one-element
  // array stops earlier, at refresh_token, with "invalid length 1, expected struct Tokens with 4
  // elements", because optional does not fill a gap there.
  static constexpr std::array fields{
      field<&Tokens::access_token>("access_token", P::required),
      field<&Tokens::refresh_token>("refresh_token", P::optional),
      field<&Tokens::id_token>("id_token", P::optional),
      field<&Tokens::expires_at>("expires_at", P::required),
  };
};

// The studio member of a catalog reply, as a sign-in reads it: Loose members.
template <>
struct RecordTable<ServiceStudio> {
  static constexpr std::string_view name = "ServiceStudio";
  // Position 1 is `organization` here but `name` in CatalogStudio, so the same array would land in
  // different members of the two records. In the object form the order does not matter to
  // matching, and keys without a row are skipped.
  static constexpr std::array fields{
      field<&ServiceStudio::id>("id", P::optional),
      field<&ServiceStudio::organization>("organization", P::optional),
      field<&ServiceStudio::name>("name", P::optional),
      field<&ServiceStudio::url>("url", P::optional),
  };
};

// UserProfile, and ServiceUser (whose reading never fails, so never names it).
template <class Text>
struct RecordTable<Profile<Text>> {
  static constexpr std::string_view name = "UserProfile";
  // The rows are written against the template parameter, so a key added or renamed here changes
  // each instantiation of Profile at once.
  static constexpr std::array fields{
      field<&Profile<Text>::email>("email", P::optional),
      field<&Profile<Text>::name>("name", P::optional),
      field<&Profile<Text>::picture>("picture", P::optional),
  };
};

template <>
struct RecordTable<StudioInfo> {
  static constexpr std::string_view name = "StudioInfo";
  // Key and alias lead to the same row, so an object holding both `studioId` and `studio_id` fails
  // on whichever comes second. The message names the main key in either case: "duplicate field
  // `studioId`".
  static constexpr std::array fields{
      field<&StudioInfo::studio_id>("studioId", P::optional, "studio_id"),
      field<&StudioInfo::studio_name>("studioName", P::optional, "studio_name"),
      field<&StudioInfo::studio_url>("studioUrl", P::optional, "studio_url"),
  };
};

template <>
struct RecordTable<AuthData> {
  static constexpr std::string_view name = "AuthData";
  // An empty object is accepted, since no row is required, but an empty array is not: the first
  // three rows are defaulted, then `userProfile` is optional, which gives "invalid length 3,
  // expected struct AuthData with 6 elements". Five elements are enough, because only the
  // defaulted `adminUnlocked` is then left.
  static constexpr std::array fields{
      field<&AuthData::provider>("provider", P::defaulted),
      field<&AuthData::session_id>("sessionId", P::defaulted),
      field<&AuthData::tokens>("tokens", P::defaulted),
      field<&AuthData::user_profile>("userProfile", P::optional),
      field<&AuthData::studio_info>("studioInfo", P::optional),
      field<&AuthData::admin_unlocked>("adminUnlocked", P::defaulted),
  };
};

// ---- downloads -----------------------------------------------------------

template <>
struct EnumNames<ItemStatus> {
  // The size is stated rather than deduced, so a name left out would leave an empty entry at the
  // end instead of a shorter array. The last name, "failed", sits at index 5.
  static constexpr std::array<std::string_view, 6> names{
      "queued", "downloading", "paused", "retrying", "completed", "failed",
  };
};
// Ties the count to the enumerator `failed`: 6 names need its value to be 5. It compares counts
// only, so the order of the names has to be kept in step by hand, and an enumerator added after
// `failed` would not trip it.
static_assert(EnumNames<ItemStatus>::names.size() == std::size_t(ItemStatus::failed) + 1);

template <>
struct RecordTable<DownloadItem> {
  static constexpr std::string_view name = "DownloadItem";
  // Data without `catalog_id`, `key`, `url` or `download_folder` still reads, because those rows
  // are defaulted. Making a new row required would reject each object saved before that key
  // existed. In the array form 13 elements pass, as only `download_folder` is missing, but 12 fail
  // with "invalid length 12" at the optional `error`.
  static constexpr std::array fields{
      field<&DownloadItem::id>("id", P::required),
      field<&DownloadItem::catalog_id>("catalog_id", P::defaulted),
      field<&DownloadItem::batch_id>("batch_id", P::required),
      field<&DownloadItem::key>("key", P::defaulted),
      field<&DownloadItem::url>("url", P::defaulted),
      field<&DownloadItem::filename>("filename", P::required),
      field<&DownloadItem::path>("path", P::required),
      field<&DownloadItem::size>("size", P::required),
      field<&DownloadItem::downloaded>("downloaded", P::required),
      field<&DownloadItem::status>("status", P::required),
      field<&DownloadItem::retries>("retries", P::required),
      field<&DownloadItem::max_retries>("max_retries", P::required),
      field<&DownloadItem::error>("error", P::optional),
      field<&DownloadItem::download_folder>("download_folder", P::defaulted),
  };
};

template <>
struct RecordTable<DownloadState> {
  static constexpr std::string_view name = "DownloadState";
  // The only table here with a defaults function of its own; it returns what
  // default_download_state() builds, so a change to the starting state belongs there and not in
  // the rows.
  static DownloadState defaults() { return default_download_state(); }
  // With each row defaulted, both `{}` and `[]` are accepted as a state. The dropped `completed`
  // row still takes a place: it holds position 2 in the array form and keeps `failed` at position
  // 3, so removing it would shift the rows after it.
  static constexpr std::array fields{
      field<&DownloadState::queue>("queue", P::defaulted),
      field<&DownloadState::active>("active", P::defaulted),
      // Always written as an empty list; a saved list is read and dropped.
      dropped<std::vector<DownloadItem>>("completed", P::defaulted),
      field<&DownloadState::failed>("failed", P::defaulted),
      field<&DownloadState::bytes_downloaded>("bytes_downloaded", P::defaulted),
      field<&DownloadState::completed_bytes>("completed_bytes", P::defaulted),
      field<&DownloadState::total_bytes>("total_bytes", P::defaulted),
      field<&DownloadState::timestamp>("timestamp", P::defaulted),
      field<&DownloadState::completed_paths>("completed_paths", P::defaulted),
      field<&DownloadState::studio_id>("studio_id", P::defaulted),
      field<&DownloadState::download_path>("download_path", P::defaulted),
  };
};

// ---- catalog -------------------------------------------------------------

template <>
struct RecordTable<CatalogStudio> {
  static constexpr std::string_view name = "CatalogStudio";
  // Any of these keys may be absent from an object, yet an array has to carry all three: `[]`
  // fails with "invalid length 0, expected struct CatalogStudio with 3 elements".
  static constexpr std::array fields{
      field<&CatalogStudio::id>("id", P::optional),
      field<&CatalogStudio::name>("name", P::optional),
      field<&CatalogStudio::url>("url", P::optional),
  };
};

template <>
struct RecordTable<CatalogFile> {
  static constexpr std::string_view name = "CatalogFile";
  // `key` is the one member a file object cannot lack; without it reading stops with "missing
  // field `key`" at the closing brace, and that error ends the whole read, not just this entry.
  static constexpr std::array fields{
      field<&CatalogFile::key>("key", P::required),
      field<&CatalogFile::url>("url", P::optional),
      field<&CatalogFile::relative_path>("relative_path", P::optional),
      field<&CatalogFile::friendly_path>("friendly_path", P::optional),
      field<&CatalogFile::size>("size", P::optional),
  };
};

template <>
struct RecordTable<CatalogPlaylist> {
  static constexpr std::string_view name = "CatalogPlaylist";
  // The member pointer is checked by the compiler, but the key string is not: a misspelt key
  // compiles, and the real one is then skipped as unknown.
  static constexpr std::array fields{
      field<&CatalogPlaylist::id>("id", P::optional),
      field<&CatalogPlaylist::title>("title", P::optional),
      field<&CatalogPlaylist::posting_ids>("posting_ids", P::optional),
  };
};

template <>
struct RecordTable<CatalogMedia> {
  static constexpr std::string_view name = "CatalogMedia";
  // Since no row is required, `{}` reads without error, and code using the record has to cope with
  // any of these being absent.
  static constexpr std::array fields{
      field<&CatalogMedia::id>("id", P::optional),
      field<&CatalogMedia::size>("size", P::optional),
      field<&CatalogMedia::quality>("quality", P::optional),
      field<&CatalogMedia::width>("width", P::optional),
      field<&CatalogMedia::height>("height", P::optional),
      field<&CatalogMedia::duration>("duration", P::optional),
  };
};

template <>
struct RecordTable<CatalogPosting> {
  static constexpr std::string_view name = "CatalogPosting";
  // Optional excuses an absent key, not a repeated one: a second `videos` in the same object fails
  // before its value is read.
  static constexpr std::array fields{
      field<&CatalogPosting::title>("title", P::optional),
      field<&CatalogPosting::posted>("posted", P::optional),
      field<&CatalogPosting::videos>("videos", P::optional),
      field<&CatalogPosting::audios>("audios", P::optional),
      field<&CatalogPosting::pdfs>("pdfs", P::optional),
      field<&CatalogPosting::artwork_path>("artwork_path", P::optional),
  };
};

template <>
struct RecordTable<CatalogStats> {
  static constexpr std::string_view name = "CatalogStats";
  // Defaulted rows let a short array through: two elements set `total_playlists` and
  // `total_postings`, and the other nine rows take their defaults. New counters fit at the end,
  // where they leave the existing positions alone.
  static constexpr std::array fields{
      field<&CatalogStats::total_playlists>("total_playlists", P::defaulted),
      field<&CatalogStats::total_postings>("total_postings", P::defaulted),
      field<&CatalogStats::total_videos>("total_videos", P::defaulted),
      field<&CatalogStats::total_audios>("total_audios", P::defaulted),
      field<&CatalogStats::total_pdfs>("total_pdfs", P::defaulted),
      field<&CatalogStats::total_artworks>("total_artworks", P::defaulted),
      field<&CatalogStats::video_bytes>("video_bytes", P::defaulted),
      field<&CatalogStats::audio_bytes>("audio_bytes", P::defaulted),
      field<&CatalogStats::pdf_bytes>("pdf_bytes", P::defaulted),
      field<&CatalogStats::total_files>("total_files", P::defaulted),
      field<&CatalogStats::total_bytes>("total_bytes", P::defaulted),
  };
};

template <>
struct RecordTable<CatalogResponse> {
  static constexpr std::string_view name = "CatalogResponse";
  // Keys beyond these five are stepped over whole, however deep their values go, and do not count
  // towards the 127-level nesting limit.
  static constexpr std::array fields{
      field<&CatalogResponse::studio>("studio", P::optional),
      field<&CatalogResponse::files>("files", P::optional),
      field<&CatalogResponse::playlists>("playlists", P::optional),
      field<&CatalogResponse::postings>("postings", P::optional),
      field<&CatalogResponse::stats>("stats", P::optional),
  };
};

// ---- command arguments ---------------------------------------------------

// Object or array form; null elements and values leave a flag not given.
template <>
struct RecordTable<DownloadOptions> {
  static constexpr std::string_view name = "DownloadOptions";
  // The keys have no snake_case alias, so `include_videos` is passed over as unknown rather than
  // refused. An array needs all four elements: two give "invalid length 2", and five in an already
  // parsed value give "invalid length 5, expected fewer elements in array".
  static constexpr std::array fields{
      field<&DownloadOptions::include_videos>("includeVideos", P::optional),
      field<&DownloadOptions::include_audios>("includeAudios", P::optional),
      field<&DownloadOptions::include_pdfs>("includePdfs", P::optional),
      field<&DownloadOptions::include_artwork>("includeArtwork", P::optional),
  };
};

// ---- replies and payloads (written only) ---------------------------------

template <>
struct RecordTable<QueueStatus> {
  static constexpr std::string_view name = "QueueStatus";
  // `bytesDownloaded` is bound to the member completed_bytes, whereas DownloadState has separate
  // `bytes_downloaded` and `completed_bytes` rows. Match by member, not by key, when following a
  // figure from one record to the other.
  static constexpr std::array fields{
      field<&QueueStatus::queued>("queued", P::required),
      field<&QueueStatus::active>("active", P::required),
      field<&QueueStatus::completed>("completed", P::required),
      field<&QueueStatus::failed>("failed", P::required),
      field<&QueueStatus::total>("total", P::required),
      field<&QueueStatus::completed_bytes>("bytesDownloaded", P::required),
      field<&QueueStatus::total_bytes>("totalBytes", P::required),
      field<&QueueStatus::percentage>("percentage", P::required),
      field<&QueueStatus::studio_id>("studioId", P::optional),
      field<&QueueStatus::download_path>("downloadPath", P::optional),
      field<&QueueStatus::max_concurrent>("maxConcurrent", P::required),
      field<&QueueStatus::bandwidth_limit>("bandwidthLimit", P::required),
      field<&QueueStatus::paused>("paused", P::required),
  };
};

template <>
struct RecordTable<AuthStatus> {
  static constexpr std::string_view name = "AuthStatus";
  // `adminUnlocked` is spelt as in AuthData, but the profile and studio keys differ: `user` and
  // `studio` here, `userProfile` and `studioInfo` there.
  static constexpr std::array fields{
      field<&AuthStatus::authenticated>("authenticated", P::required),
      field<&AuthStatus::user>("user", P::optional),
      field<&AuthStatus::studio>("studio", P::optional),
      field<&AuthStatus::admin_unlocked>("adminUnlocked", P::required),
  };
};

template <>
struct RecordTable<DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  // Rows run alphabetically by key, as they do in the progress, complete and error payload tables
  // below.
  static constexpr std::array fields{
      field<&DownloadProgress::downloaded>("downloaded", P::required),
      field<&DownloadProgress::filename>("filename", P::required),
      field<&DownloadProgress::id>("id", P::required),
      field<&DownloadProgress::size>("size", P::required),
  };
};

template <>
struct RecordTable<OverallProgress> {
  static constexpr std::string_view name = "OverallProgress";
  static constexpr std::array fields{
      field<&OverallProgress::downloaded>("downloaded", P::required),
      field<&OverallProgress::percentage>("percentage", P::required),
      field<&OverallProgress::total>("total", P::required),
  };
};

template <>
struct RecordTable<DownloadProgressPayload> {
  static constexpr std::string_view name = "DownloadProgressPayload";
  static constexpr std::array fields{
      field<&DownloadProgressPayload::download>("download", P::required),
      field<&DownloadProgressPayload::overall>("overall", P::required),
      field<&DownloadProgressPayload::speed>("speed", P::required),
  };
};

template <>
struct RecordTable<DownloadCompletePayload> {
  static constexpr std::string_view name = "DownloadCompletePayload";
  // DownloadRef has the same two keys but its own table, so a key added here does not reach it.
  static constexpr std::array fields{
      field<&DownloadCompletePayload::filename>("filename", P::required),
      field<&DownloadCompletePayload::id>("id", P::required),
  };
};

template <>
struct RecordTable<DownloadRef> {
  static constexpr std::string_view name = "DownloadRef";
  static constexpr std::array fields{
      field<&DownloadRef::filename>("filename", P::required),
      field<&DownloadRef::id>("id", P::required),
  };
};

template <>
struct RecordTable<DownloadErrorPayload> {
  static constexpr std::string_view name = "DownloadErrorPayload";
  static constexpr std::array fields{
      field<&DownloadErrorPayload::download>("download", P::required),
      field<&DownloadErrorPayload::error>("error", P::required),
  };
};

// ---- service replies a sign-in looks into (Loose members) ---------------

template <>
struct RecordTable<StudioLookup> {
  static constexpr std::string_view name = "StudioLookup";
  // One row is enough to pull `studio` out of a larger object, because its other members are
  // skipped without being stored. The array form has room for a single element.
  static constexpr std::array fields{
      field<&StudioLookup::studio>("studio", P::optional),
  };
};

template <>
struct RecordTable<ServiceLogin> {
  static constexpr std::string_view name = "ServiceLogin";
  // The table sets no rule between the rows: `{}` reads as well as an object with both
  // `session_id` and `error`, so telling success from failure is left to the code that uses the
  // record. The key is `session_id` here but `sessionId` in AuthData.
  static constexpr std::array fields{
      field<&ServiceLogin::session_id>("session_id", P::optional),
      field<&ServiceLogin::user>("user", P::optional),
      field<&ServiceLogin::error>("error", P::optional),
      field<&ServiceLogin::message>("message", P::optional),
  };
};

}  // namespace vorlen::records
