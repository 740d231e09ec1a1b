// Records and their JSON forms: the reading rules over small texts, the
// pretty and compact writers, the value forms and the status replies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "auth/session.h"
#include "download/queue_status.h"
#include "records/auth_records.h"
#include "records/catalog_records.h"
#include "records/download_records.h"
#include "records/record_tables.h"
#include "records/status_records.h"

namespace vorlen {
namespace {

using nlohmann::json;

// "ok", or the reader's message.
template <class T>
std::string outcome(std::string_view text) {
  // Only success or the error text survives; the record that was read is dropped. An "ok" row
  // therefore proves that the text is accepted, not that its values landed in the right fields.
  // Tests that care about values parse the text again themselves.
  auto r = records::read_text<T>(text);
  return r ? "ok" : r.error();
}

// One row of a table. The message is compared in full, position included, so a row fixes both the
// rule that is broken and the byte where the reader gives up.
struct Case {
  std::string text;
  std::string expected;  // "ok" or the exact message
};

// The record type cannot be deduced from the rows, so each caller names it: the same text may be
// fine for one type and refused for another.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expected) << c.text;
}

// A small item holding the fields an object must have, with the optional ones left out. `extra`
// goes in unchanged before the closing brace, so it must be empty or start with a comma. Many
// expected columns are counted on this exact text: it is 123 bytes long before `extra`, so the 5
// of `,"download_folder":5` stands at column 143. Editing the literal moves those columns.
std::string item_json(const std::string& extra = "") {
  return R"({"id":"1-a","batch_id":"1","filename":"f","path":"/d","size":0,"downloaded":0,)"
         R"("status":"queued","retries":0,"max_retries":3)" +
         extra + "}";
}

// item_json() with `field` holding `value` (a JSON text).
std::string item_json_with(const std::string& field, const std::string& value) {
  // Works by cutting the text, not by building a document, so `value` may be something a record
  // could not hold, such as 2.5 for a count. The rest of the text keeps its place, which keeps the
  // columns predictable.
  std::string text = item_json();
  // The 3 stands for the two quotes and the colon around the name. For `size` the match is at
  // offset 54, so the value starts at 54 + 4 + 3 = 61, which is column 62. The opening quote keeps
  // `retries` from matching inside `max_retries`. The field must be one that item_json() writes: a
  // failed find would wrap around in the sum and cut at a wrong place.
  auto at = text.find("\"" + field + "\":") + field.size() + 3;
  // The old value ends at the next comma, or at the brace for the last field. This holds because
  // no default value in item_json() contains either character.
  auto end = text.find_first_of(",}", at);
  return text.substr(0, at) + value + text.substr(end);
}

// ---- reading ---------------------------------------------------------------

TEST(RecordRead, ObjectAndArrayForms) {
  // The length in a message is the index of the first element that may not be left out, not the
  // number of elements given. `[]` reports 3 because the first three may be missing and the fourth
  // may not; four nulls get one step further and report 4; with five, only the last is missing,
  // and it has a default. One element too many is refused where it starts, as trailing characters.
  check_cases<AuthData>({
      {"{}", "ok"},
      {"[null,null,null,null,null]", "ok"},
      {"[null,null,null,null,null,true]", "ok"},
      {"[]", "invalid length 3, expected struct AuthData with 6 elements at line 1 column 2"},
      {"[null,null,null,null]",
       "invalid length 4, expected struct AuthData with 6 elements at line 1 column 21"},
      {"[null,null,null,null,null,false,1]", "trailing characters at line 1 column 33"},
      {"[null,null,null,null,null,false, {\"a\":1}]", "trailing characters at line 1 column 34"},
      {"5", "invalid type: integer `5`, expected struct AuthData at line 1 column 1"},
      {"null", "invalid type: null, expected struct AuthData at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct AuthData at line 1 column 3"},
      {R"({"userProfile": ["a", null]})",
       "invalid length 2, expected struct UserProfile with 3 elements at line 1 column 27"},
      {R"({"userProfile": true})",
       "invalid type: boolean `true`, expected struct UserProfile at line 1 column 20"},
      {R"({"tokens": {"access_token": "a"}})", "missing field `expires_at` at line 1 column 32"},
      {R"({"tokens": {"expires_at": 1}})", "missing field `access_token` at line 1 column 28"},
      {R"({"tokens": ["a", null, null, 5]})", "ok"},
      {R"({"tokens": ["a", null, null]})",
       "invalid length 3, expected struct Tokens with 4 elements at line 1 column 28"},
  });
  // The array form needs every required element; a missing optional one counts.
  check_cases<DownloadItem>({
      {item_json(), "ok"},
      {R"(["1-a"])",
       "invalid length 2, expected struct DownloadItem with 14 elements at line 1 column 7"},
      {R"(["1-a", null, "1"])",
       "invalid length 5, expected struct DownloadItem with 14 elements at line 1 column 18"},
      {R"(["1-a", null, "1", null, null, "f", "/d", 0, 0, "queued", 0, 3])",
       "invalid length 12, expected struct DownloadItem with 14 elements at line 1 column 63"},
      {R"(["1-a", null, "1", null, null, "f", "/d", 0, 0, "queued", 0, 3, null])", "ok"},
      {R"(["1-a", null, "1", null, null, "f", "/d", 0, 0, "queued", 0, 3, null, "/"])", "ok"},
      {R"(["1-a", null, "1", null, null, "f", "/d", 0, 0, "queued", 0, 3, null, "/", 1])",
       "trailing characters at line 1 column 76"},
      // Saved before items kept their download folder: it is absent.
      {item_json(R"(,"download_folder":null)"), "ok"},
      {item_json(R"(,"download_folder":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 143"},
      {R"({"batch_id":"1","filename":"f","path":"/d","size":0,"downloaded":0,"retries":0,"max_retries":3})",
       "missing field `id` at line 1 column 95"},
  });
  // Here every element may be left out, so even `[]` is a valid state. The last row has twelve
  // elements for eleven fields, and the error points at the twelfth.
  check_cases<DownloadState>({
      {"{}", "ok"},
      {"[]", "ok"},
      {"[[], [], [], []]", "ok"},
      {"[[],[],[],[],0,0,0,0,[],null,null,1]", "trailing characters at line 1 column 35"},
  });
  // Records nested in an object follow the same array rules: a studio needs its third element even
  // if it is null, while the stats can do without all of theirs. The postings are a map and not a
  // record, so they have no array form and even an empty list is refused.
  check_cases<CatalogResponse>({
      {R"({"studio": [7, "Name", null]})", "ok"},
      {R"({"studio": [7, "Name"]})",
       "invalid length 2, expected struct CatalogStudio with 3 elements at line 1 column 22"},
      {R"({"stats": [3, 4]})", "ok"},
      {R"({"stats": []})", "ok"},
      {R"({"stats": [0,0,0,0,0,0,0,0,0,null,null,0]})", "trailing characters at line 1 column 40"},
      {R"({"postings": []})", "invalid type: sequence, expected a map at line 1 column 13"},
  });
}

// Without keys, position alone decides which field a value goes to. Moving a member in a record's
// declaration would give existing array texts another meaning, often without an error where
// neighbours have the same type.
TEST(RecordRead, ArrayFormsFillFieldsInDeclarationOrder) {
  // The nulls in the middle show that an absent element still takes up its place: "p" must land in
  // the third profile field, not the second. The sixth element is left out, so the unlocked flag
  // falls back to false.
  auto auth = parse_auth_data(R"(["qeb", "s", null, ["e", null, "p"], [42, null, "u"]])");
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(*auth->provider, "qeb");
  EXPECT_EQ(*auth->session_id, "s");
  EXPECT_EQ(auth->user_profile, (UserProfile{"e", std::nullopt, "p"}));
  EXPECT_EQ(auth->studio_info, (StudioInfo{42, std::nullopt, "u"}));
  EXPECT_FALSE(auth->admin_unlocked);

  // The second list is the active one. The text stops after four elements, and the members behind
  // them keep their defaults, such as no studio id.
  auto state = parse_download_state(R"([[], ["1-a"], [], []])");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->active, std::vector<std::string>{"1-a"});
  EXPECT_EQ(state->studio_id, std::nullopt);

  auto catalog = parse_catalog_response(R"({"stats": [3, 4]})");
  ASSERT_TRUE(catalog) << catalog.error();
  // Built from a default record with two fields set, so that comparing whole records also catches
  // a value that lands in any other counter.
  CatalogStats stats;
  stats.total_playlists = 3;
  stats.total_postings = 4;
  EXPECT_EQ(catalog->stats, stats);
}

// Duplicates are counted per field and not per spelling: `studioId` and `studio_id` fill the same
// field, so the two together are refused, and the message uses the camel-case name whichever came
// second. That second spelling belongs to the studio record; at the top level `session_id` is
// merely an unknown key, and key names are case-sensitive.
TEST(RecordRead, KeysAliasesDuplicatesAndUnknownKeys) {
  check_cases<AuthData>({
      {R"({"studioInfo":{"studioId":1,"studio_id":2}})",
       "duplicate field `studioId` at line 1 column 39"},
      {R"({"studioInfo":{"studio_url":"a","studioUrl":"b"}})",
       "duplicate field `studioUrl` at line 1 column 43"},
      // Raised on the second key, before its value is looked at.
      {R"({"provider": "x", "provider" : [})", "duplicate field `provider` at line 1 column 29"},
      {R"({"sessionid": 5, "SessionId": [], "session_id": {}})", "ok"},
      // A skipped value only has to be well-formed.
      {R"({"x": {"y": [1, {"z": -1e400}]}, "sessionId": "s", "y": 1e999999})", "ok"},
      {R"({"x": 1e400, "studioInfo": {"studioId": 1e400}})",
       "number out of range at line 1 column 45"},
      {R"({"x": 1e400, "sessionId": "s", "y": [01]})", "invalid number at line 1 column 39"},
      // An unknown key's value must still be well-formed.
      {R"({"x": [1, {"a": }], "sessionId": "s"})", "expected value at line 1 column 17"},
      {R"({"x": [1, {"a": tru}]})", "expected ident at line 1 column 20"},
      {R"({"x": "unterminated})", "EOF while parsing a string at line 1 column 20"},
  });
  // The item also lacks most of its required fields, yet the duplicate is what gets reported: it
  // is noticed at the second key, while missing fields can only be known once the object ends.
  check_cases<DownloadItem>({
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
  });
  // Skipping works the same way inside nested records and list elements: numbers too large for a
  // double pass because nothing converts them.
  check_cases<CatalogResponse>({
      {R"({"studio": {"id": 7, "q": 1e400}, "files": [{"key": "k", "x": [-2e308]}]})", "ok"},
  });

  // The snake-case spelling alone fills the field like the camel-case one, and the unknown member
  // after it is passed over without disturbing what was read.
  auto auth = parse_auth_data(R"({"studioInfo": {"studio_name": "N"}, "unknown": [[{}]]})");
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->studio_info, (StudioInfo{std::nullopt, "N", std::nullopt}));
  // A key in the wrong case is accepted as unknown, so the session id stays absent instead of
  // being filled or raising an error.
  EXPECT_EQ(parse_auth_data(R"({"SessionId": "s"})")->session_id, std::nullopt);
}

TEST(RecordRead, IntegerBounds) {
  // The number starts at column 27, and a bad scalar is reported at its last byte: `-1` gives
  // column 28, and the twenty digits of 18446744073709551616 give column 46.
  auto studio = [](const std::string& id) { return R"({"studioInfo":{"studioId":)" + id + "}}"; };
  // What counts is how the number is written, not its value: `1.0` and `1e3` are whole but still
  // floating point, and `-0` is read as -0.0. One above the largest u64 no longer fits an integer,
  // becomes a double and is shown rounded as such. 1e400 does not fit a double either, so it fails
  // as a number before its type is looked at.
  check_cases<AuthData>({
      {studio("0"), "ok"},
      {studio("18446744073709551615"), "ok"},
      {studio("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {studio("-0"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 28"},
      {studio("1.0"), "invalid type: floating point `1.0`, expected u64 at line 1 column 29"},
      {studio("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
      {studio("18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 46"},
      {studio("1e400"), "number out of range at line 1 column 31"},
      {studio("\"7\""), "invalid type: string \"7\", expected u64 at line 1 column 29"},
  });
  // Used for `size` too, which is a u64 despite the helper's name; the expected type in each
  // message comes from the field.
  auto u32 = [](const std::string& field, const std::string& value) {
    return outcome<DownloadItem>(item_json_with(field, value));
  };
  // 4294967295 is 2^32 - 1, the largest value a u32 holds. The next one is still a valid integer,
  // so it is refused as a bad value and not as a bad type.
  EXPECT_EQ(u32("retries", "4294967295"), "ok");
  EXPECT_EQ(u32("retries", "4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 116");
  EXPECT_EQ(u32("max_retries", "-1"),
            "invalid value: integer `-1`, expected u32 at line 1 column 124");
  EXPECT_EQ(u32("max_retries", "2.5"),
            "invalid type: floating point `2.5`, expected u32 at line 1 column 125");
  EXPECT_EQ(u32("size", "18446744073709551615"), "ok");
  EXPECT_EQ(u32("size", "3.0"),
            "invalid type: floating point `3.0`, expected u64 at line 1 column 64");
  // rfind with start 0 can only match at the beginning, so this is a "starts with" test: the
  // wording is checked and the position left open.
  EXPECT_EQ(u32("size", "18446744073709551616")
                .rfind("invalid type: floating point `18446744073709552000.0`, expected u64", 0),
            0u);
  // Accepting the largest u64 is not enough; it must also arrive without passing through a double,
  // which would round it.
  EXPECT_EQ(records::read_text<DownloadItem>(item_json_with("size", "18446744073709551615"))->size,
            std::numeric_limits<std::uint64_t>::max());
}

// An item's status travels as one of six names, in both directions; any
// other text is refused like any other bad value.
TEST(RecordRead, ItemStatusNames) {
  // The table is written out by hand so that it does not depend on the names the code under test
  // uses. A new status needs a row here and its name in the `expected` list below.
  const std::pair<ItemStatus, std::string> names[] = {
      {ItemStatus::queued, "queued"},       {ItemStatus::downloading, "downloading"},
      {ItemStatus::paused, "paused"},       {ItemStatus::retrying, "retrying"},
      {ItemStatus::completed, "completed"}, {ItemStatus::failed, "failed"},
  };
  for (const auto& [status, name] : names) {
    const std::string quoted = '"' + name + '"';
    // Each name goes through the reader and then through all three ways of writing, so a name
    // changed in only one direction or one writer fails here.
    auto read = records::read_text<DownloadItem>(item_json_with("status", quoted));
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_EQ(read->status, status) << name;
    EXPECT_EQ(records::to_ordered(*read).at("status"), name);
    EXPECT_EQ(records::to_value(*read).at("status"), name);
    std::string pretty;
    records::append_pretty(pretty, *read);
    // The search includes the comma and line break after the value. The field is followed by
    // others in the record, so this also checks that the direct writer separates members properly.
    EXPECT_NE(pretty.find("\"status\": " + quoted + ",\n"), std::string::npos) << pretty;
  }
  // The reader lists the allowed names in declaration order, which makes that order part of the
  // message.
  const std::string expected =
      ", expected one of `queued`, `downloading`, `paused`, `retrying`, `completed`, `failed`";
  // The value starts at column 88 of the item text, and errors point at its last byte: `"stopped"`
  // with its quotes is nine bytes long and ends at 96, the empty string ends at 89.
  auto status = [](const std::string& value) { return item_json_with("status", value); };
  check_cases<DownloadItem>({
      {status(R"("stopped")"), "unknown variant `stopped`" + expected + " at line 1 column 96"},
      {status(R"("Queued")"), "unknown variant `Queued`" + expected + " at line 1 column 95"},
      {status(R"("")"), "unknown variant ``" + expected + " at line 1 column 89"},
      {status("1"), "invalid type: integer `1`, expected a string at line 1 column 88"},
      {status("null"), "invalid type: null, expected a string at line 1 column 91"},
  });
  // A saved list with one such item makes the whole state invalid.
  auto state =
      parse_download_state(R"({"failed":[)" + item_json_with("status", R"("gone")") + "]}");
  ASSERT_FALSE(state);
  // Same item text, shifted by the 11 bytes of `{"failed":[`: the closing quote of "gone" moves
  // from column 93 to 104.
  EXPECT_EQ(state.error(), "unknown variant `gone`" + expected + " at line 1 column 104");
}

// Null means "absent" only for members that can be absent. A member that merely has a default,
// such as a flag, a list or a counter, may be left out but not set to null.
TEST(RecordRead, NullHandling) {
  check_cases<AuthData>({
      {R"({"sessionId": null, "tokens": null, "userProfile": null})", "ok"},
      {R"({"adminUnlocked": null})", "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"sessionId": 5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
  });
  // The last row shows that items of the completed list are checked like any others, although the
  // list is not kept. A missing field is reported at the brace that closes the object, because
  // only there is it certain.
  check_cases<DownloadState>({
      {R"({"studio_id": null, "download_path": null})", "ok"},
      {R"({"queue": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"studio_id": "7"})", "invalid type: string \"7\", expected u64 at line 1 column 17"},
      {R"({"timestamp": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"active": [1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"completed": [{}]})", "missing field `id` at line 1 column 17"},
  });
  // Two counters of the same record differ: `total_files` may be null, `total_videos` may not.
  // List elements have no absent form, so a null among playlists or posting ids is refused.
  check_cases<CatalogResponse>({
      {R"({"stats": {"total_files": null}})", "ok"},
      {R"({"stats": {"total_videos": null}})",
       "invalid type: null, expected u64 at line 1 column 31"},
      {R"({"playlists": [null]})",
       "invalid type: null, expected struct CatalogPlaylist at line 1 column 19"},
      {R"({"playlists": [{"posting_ids": [1, null]}]})",
       "invalid type: null, expected u64 at line 1 column 39"},
      {R"({"files": [{"url": "u"}]})", "missing field `key` at line 1 column 23"},
      {R"({"files": [{"key": "k", "size": "12"}]})",
       "invalid type: string \"12\", expected u64 at line 1 column 36"},
      {"null", "invalid type: null, expected struct CatalogResponse at line 1 column 4"},
  });

  auto state = parse_download_state(R"({"studio_id": null})");
  ASSERT_TRUE(state);
  // An explicit null leaves no trace: the state equals one in which the member was never given.
  EXPECT_EQ(*state, default_download_state());
}

TEST(RecordRead, WholeText) {
  // Whitespace around the value is fine, a second value is not, and a byte order mark is not
  // skipped. When the text ends too early, the position is that of the last byte read, so the
  // empty text gives column 0. What the message calls the unfinished thing depends on the
  // innermost open container: the object in one row, the list in another.
  check_cases<CatalogResponse>({
      {"{}", "ok"},
      {" \t{}\r\n  \n", "ok"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"studio\": {\"name\": \"a\"}", "EOF while parsing an object at line 1 column 24"},
      {"{\"files\": [", "EOF while parsing a list at line 1 column 11"},
      {"{\"files\": [{\"key\": \"k\"}", "EOF while parsing a list at line 1 column 23"},
      {"{\"files\": [{\"key\": \"k\"},]}", "trailing comma at line 1 column 25"},
      {"{\"files\": null,}", "trailing comma at line 1 column 16"},
      {"{\"files\" null}", "expected `:` at line 1 column 13"},
      {"{\"files\": [] 1}", "expected `,` or `}` at line 1 column 14"},
      {"{\"files\": [{\"key\": \"k\"} 1]}", "expected `,` or `]` at line 1 column 25"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"studio\": {\"name\": \"a\\qb\"}}", "invalid escape at line 1 column 24"},
      {"{\"studio\": {\"name\": \"a\x01\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
      {"{\"studio\": {\"name\": \"\\ud800x\"}}",
       "unexpected end of hex escape at line 1 column 28"},
      {"{\"studio\": {\"name\": \"\xff\"}}", "invalid unicode code point at line 1 column 22"},
      {"{\"studio\": {\"id\": -}}", "invalid number at line 1 column 20"},
  });
  // Positions count lines from 1 and bytes within the line.
  EXPECT_EQ(outcome<AuthData>("{\n  \"provider\": \"qeb\",\n  \"sessionId\": 5\n}"),
            "invalid type: integer `5`, expected a string at line 3 column 16");
  EXPECT_EQ(outcome<AuthData>("{\n  \"sessionId\":\n[]}"),
            "invalid type: sequence, expected a string at line 3 column 0");
}

// Every syntax message, each reached through the parser itself: when a new
// parser version words an error differently, a row here fails.
TEST(RecordRead, EverySyntaxMessage) {
  // A free value takes any well-formed JSON, so no record rule can get in first and the errors are
  // those of the syntax. Numbers are kept here and not skipped, which is why 1e400 fails. At an
  // early end the message depends on what was due next: `[1` could still go on as a list, while
  // `[1,` must be followed by a value.
  check_cases<json>({
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"{\"\\q\": 1}", "invalid escape at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\": 1,", "EOF while parsing an object at line 1 column 8"},
      {"{\"a\": 1 2}", "expected `,` or `}` at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"-", "invalid number at line 1 column 1"},
      {"[1, -x]", "invalid number at line 1 column 6"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[1, nulx]", "expected ident at line 1 column 8"},
      {"[x]", "expected value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      // Where the parser's own choice differs from ours.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ \n", "EOF while parsing a list at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"{\"a\": 01}", "invalid number at line 1 column 8"},
      {"[0, -00]", "invalid number at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u00x\"", "invalid escape at line 1 column 6"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"{\"x\":tru,\"y\":1}", "expected ident at line 1 column 9"},
      {"{\"x\":nulx}", "expected ident at line 1 column 9"},
      {"{\"x\":x}", "expected value at line 1 column 6"},
  });
}

// Nesting counts every container read into a record, list, map or free
// value, the outermost as level 1; a skipped value does not count.
TEST(RecordRead, NestingLimit) {
  // root, postings, posting, videos, media: the size's arrays start at level 6.
  auto nested = [](int size_levels) {
    // Opens and closes the same number of brackets, so the text is well-formed and depth is the
    // only thing that can be wrong with it. The part before the brackets is 36 bytes long, so
    // bracket n stands at column 36 + n.
    return R"({"postings":{"1":{"videos":[{"size":)" + std::string(size_levels, '[') +
           std::string(size_levels, ']') + "}]}}}";
  };
  // Five outer levels plus 122 brackets make 127, the deepest nesting accepted. One more bracket
  // reaches 128 and is refused at that bracket, column 36 + 123 = 159.
  EXPECT_EQ(outcome<CatalogResponse>(nested(122)), "ok");  // 127 levels
  const std::string column = std::to_string(36 + 123);     // the 128th bracket
  EXPECT_EQ(outcome<CatalogResponse>(nested(123)),
            "recursion limit exceeded at line 1 column " + column);

  // A thousand levels are far beyond the limit, yet they sit under an unknown key and are skipped.
  // The session id comes after them to show that reading resumes at the right place.
  std::string deep_unknown =
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"sessionId":"s"})";
  auto auth = parse_auth_data(deep_unknown);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(*auth->session_id, "s");
}

// The state file's "completed" list is read (its items must be valid) and
// not kept: it is written back empty.
TEST(RecordRead, SavedCompletedListIsDropped) {
  auto state = parse_download_state(R"({"completed": [)" + item_json() + "]}");
  ASSERT_TRUE(state) << state.error();
  // Compares the written texts, so an item that had slipped into any list of the file would show.
  EXPECT_EQ(write_download_state(*state), write_download_state(default_download_state()));
}

TEST(RecordRead, CatalogValues) {
  // A map key may occur twice, unlike a record's field, and the later entry replaces the earlier
  // one whole. The second "5" has no videos, so those of the first are gone and not merged in. "x"
  // shows that map keys need not be numbers.
  auto catalog = parse_catalog_response(R"({
    "postings": {
      "5": {"title": "A", "videos": [{"size": "12"}, {"size": 12}, {"size": null},
                                     {"size": {"b": 1, "a": [1.5, -2]}}]},
      "5": {"title": "B"},
      "x": {"pdfs": []}
    },
    "files": [],
    "stats": {}
  })");
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->postings->size(), 2u);
  EXPECT_EQ(catalog->postings->at("5").title, "B");
  EXPECT_EQ(catalog->postings->at("5").videos, std::nullopt);
  // An empty list is present and stays different from a missing one, which would compare equal to
  // nullopt.
  EXPECT_EQ(catalog->postings->at("x").pdfs, std::vector<CatalogMedia>{});
  EXPECT_EQ(catalog->files, std::vector<CatalogFile>{});
  EXPECT_EQ(catalog->stats, CatalogStats{});
  EXPECT_EQ(catalog->studio, std::nullopt);

  // The video values are read again from a text without the repeated key, because in the first one
  // the posting that held them was replaced.
  auto media = parse_catalog_response(
      R"({"postings": {"1": {"videos": [{"size": "12"}, {"size": 12}, {"size": null},
          {"size": {"b": 1, "a": [1.5, -2]}}, {"duration": 1e2}]}}})");
  ASSERT_TRUE(media) << media.error();
  const auto& videos = *media->postings->at("1").videos;
  EXPECT_EQ(videos[0].size, json("12"));
  EXPECT_EQ(videos[1].size, json(12));
  // The comparison above cannot tell signed from unsigned, since JSON numbers compare by value
  // across kinds. The kind is therefore checked separately.
  EXPECT_TRUE(videos[1].size->is_number_unsigned());
  EXPECT_EQ(videos[2].size, std::nullopt);
  // The value form sorts keys at every depth, free values included: `a` comes before `b` although
  // the text had them the other way round. Members that were not given appear as null.
  EXPECT_EQ(
      records::to_value(videos[3]).dump(),
      R"({"duration":null,"height":null,"id":null,"quality":null,"size":{"a":[1.5,-2],"b":1},"width":null})");
  // 1e2 is a whole number, but it was written as floating point and keeps that kind.
  EXPECT_TRUE(videos[4].duration->is_number_float());

  // A repeated path is not an error; the set simply keeps one of them.
  auto set = parse_download_state(R"({"completed_paths": ["/a", "/b", "/a"]})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->completed_paths, (std::unordered_set<std::string>{"/a", "/b"}));
}

// A sign-in reply is looked into, never refused: a member of another kind is
// absent, a record is read from an object only (not from its array form).
TEST(RecordRead, LooseMembersTakeOnlyTheirOwnKind) {
  // Each member answers two questions: `present` tells whether the key was there, `value` whether
  // it held the right kind. A number as session id is present without a value, and so is a user
  // given as a list.
  auto login = read_service_login(json::parse(R"({
    "session_id": 5, "error": ["no"], "message": "m", "extra": {"a": [[{"b": 1}]]},
    "user": ["ann@example.com", "Ann", "pic"]
  })"));
  EXPECT_TRUE(login.session_id.present);
  EXPECT_EQ(login.session_id.value, std::nullopt);
  EXPECT_EQ(login.error.value, std::nullopt);
  EXPECT_EQ(login.message.value, "m");
  EXPECT_TRUE(login.user.present);
  EXPECT_FALSE(login.user.value.has_value());

  // The three cases side by side: a string gives a value, null is present without one, and a
  // missing key is not even present.
  auto user = read_service_login(json::parse(R"({"user": {"email": "e", "name": null}})")).user;
  ASSERT_TRUE(user.value);
  EXPECT_EQ(user.value->email.value, "e");
  EXPECT_TRUE(user.value->name.present);
  EXPECT_EQ(user.value->name.value, std::nullopt);
  EXPECT_FALSE(user.value->picture.present);

  // Six ids that are no u64: negative, written as a fraction or with an exponent, one too large, a
  // string and a boolean. In each case the studio itself is still read and only its id stays
  // empty.
  for (const char* id : {"-3", "17.0", "1e2", "18446744073709551616", "\"17\"", "true"}) {
    auto studio = read_studio_lookup(json::parse(std::string(R"({"studio":{"id":)") + id + "}}"));
    ASSERT_TRUE(studio.studio.value) << id;
    EXPECT_EQ(studio.studio.value->id.value, std::nullopt) << id;
  }
  EXPECT_EQ(read_studio_lookup(json::parse(R"({"studio":{"id":18446744073709551615}})"))
                .studio.value->id.value,
            18446744073709551615u);
  // A reply that is not an object at all reads like one without members.
  EXPECT_FALSE(read_studio_lookup(json::parse("[1]")).studio.present);
}

// ---- writing ---------------------------------------------------------------

TEST(RecordWrite, AuthDataPrettyForm) {
  AuthData data;
  data.provider = "qeb";
  // A profile with nothing in it is still a profile: it is written as an object of nulls, while
  // the missing tokens become a plain null. The two must stay apart for the text to read back as
  // the same record.
  data.user_profile = UserProfile{};
  data.studio_info = StudioInfo{42, std::nullopt, std::nullopt};
  EXPECT_EQ(write_auth_data(data), R"({
  "provider": "qeb",
  "sessionId": null,
  "tokens": null,
  "userProfile": {
    "email": null,
    "name": null,
    "picture": null
  },
  "studioInfo": {
    "studioId": 42,
    "studioName": null,
    "studioUrl": null
  },
  "adminUnlocked": false
})");
  // Absent members are written as null and not left out, so the file has the same keys whatever is
  // set.
  EXPECT_EQ(write_auth_data(AuthData{}), R"({
  "provider": null,
  "sessionId": null,
  "tokens": null,
  "userProfile": null,
  "studioInfo": null,
  "adminUnlocked": false
})");
}

// An item chosen to be hard to write: the largest u64 as size, most optional fields filled and
// `key` left absent.
DownloadItem sample_item() {
  DownloadItem item;
  item.id = "1700000000000-s/1";
  item.catalog_id = "s/1";
  item.batch_id = "1700000000000";
  item.url = "https://x.example/a?b=c";
  // Covers a quote, a backslash, a non-ASCII letter, a line break and a control byte. The letter
  // is written as it is, the others are escaped. The dot also ends the hex escape: a hex digit
  // right after \x01 would become part of it.
  item.filename = "a \"q\" \\ é\n\x01.mp4";
  item.path = "/home/u/Downloads/studio";
  item.size = 18446744073709551615u;
  item.downloaded = 5;
  item.status = ItemStatus::failed;
  item.retries = 3;
  item.max_retries = 3;
  item.error = "HTTP 404 Not Found";
  item.download_folder = "/home/u/Downloads";
  return item;
}

TEST(RecordWrite, DownloadStatePrettyForm) {
  DownloadState state;
  state.queue.push_back(sample_item());
  state.active = {"1-a"};
  state.total_bytes = 10;
  state.timestamp = 1999;
  // Given in reverse and held in an unordered set, yet written sorted, so the file's text does not
  // depend on hash order.
  state.completed_paths = {"/d/b", "/d/a"};
  // Zero is a real id here and is written as 0, not as null.
  state.studio_id = 0;
  state.download_path = "~/Downloads";
  EXPECT_EQ(write_download_state(state), R"({
  "queue": [
    {
      "id": "1700000000000-s/1",
      "catalog_id": "s/1",
      "batch_id": "1700000000000",
      "key": null,
      "url": "https://x.example/a?b=c",
      "filename": "a \"q\" \\ é\n\u0001.mp4",
      "path": "/home/u/Downloads/studio",
      "size": 18446744073709551615,
      "downloaded": 5,
      "status": "failed",
      "retries": 3,
      "max_retries": 3,
      "error": "HTTP 404 Not Found",
      "download_folder": "/home/u/Downloads"
    }
  ],
  "active": [
    "1-a"
  ],
  "completed": [],
  "failed": [],
  "bytes_downloaded": 0,
  "completed_bytes": 0,
  "total_bytes": 10,
  "timestamp": 1999,
  "completed_paths": [
    "/d/a",
    "/d/b"
  ],
  "studio_id": 0,
  "download_path": "~/Downloads"
})");
}

TEST(RecordWrite, InvalidUtf8IsReplacedNotThrown) {
  DownloadState state;
  // Two bytes that can never occur in UTF-8. A path may hold such bytes, and the JSON library's
  // dump throws on them by default.
  state.download_path = std::string("/d/\xff\xfe");
  std::string text;
  ASSERT_NO_THROW(text = write_download_state(state));
  // EF BF BD is U+FFFD, the replacement character. The text stays valid and reads back, but the
  // path in it is no longer the one that was set.
  EXPECT_NE(text.find("\"/d/\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(parse_download_state(text));
}

TEST(RecordWrite, EveryRecordRoundTrips) {
  AuthData auth;
  auth.provider = "zend";
  auth.session_id = "sess";
  auth.tokens = Tokens{"acc", "ref", std::nullopt, 99};
  auth.user_profile = UserProfile{"e@x.example", "N", std::nullopt};
  auth.studio_info = StudioInfo{7, "S", "s"};
  auth.admin_unlocked = true;
  EXPECT_EQ(parse_auth_data(write_auth_data(auth)), auth);

  DownloadState state;
  // A default item sits next to the full one, so that empty strings, zeros and absent members make
  // the round trip too.
  state.queue = {sample_item(), DownloadItem{}};
  state.failed = {sample_item()};
  state.active = {"a", "b"};
  state.bytes_downloaded = 1;
  state.completed_bytes = 2;
  state.total_bytes = 3;
  state.timestamp = 4;
  state.completed_paths = {"/x", "/y", "/z"};
  state.studio_id = 12;
  state.download_path = "/dl";
  EXPECT_EQ(parse_download_state(write_download_state(state)), state);
  // The compact form of a single item must read back as well, not only the pretty text of a whole
  // state.
  EXPECT_EQ(records::read_text<DownloadItem>(records::to_ordered(sample_item()).dump()),
            sample_item());

  // The catalog's value form reads back as the same records.
  CatalogResponse catalog;
  catalog.studio = CatalogStudio{1, "N", std::nullopt};
  catalog.files = {CatalogFile{"k", "u", "r", "f", 3}};
  catalog.playlists = {CatalogPlaylist{2, "P", std::vector<std::uint64_t>{3, 1}}};
  // Size and duration are free values, so they are given as a string and an object here, neither
  // of which is a number, and must return unchanged.
  CatalogMedia media{5, json("12"), "hd", 1920, 1080, json{{"s", 2.25}}};
  catalog.postings.emplace();
  (*catalog.postings)["10"] = CatalogPosting{
      "T", "2024", std::vector{media}, std::vector<CatalogMedia>{}, std::nullopt, "art"};
  (*catalog.postings)["7"] = CatalogPosting{};
  CatalogStats stats;
  stats.video_bytes = 8;
  stats.total_files = 1;
  catalog.stats = stats;
  // The value form sorts its keys, which does no harm: the reader finds object members by name and
  // not by position.
  EXPECT_EQ(parse_catalog_response(catalog_response_to_value(catalog).dump()), catalog);
}

// The writer that builds no document gives the document's text for every
// kind a record holds, at every depth; the state file's parts writer gives
// the whole file's text.
TEST(RecordWrite, DirectTextEqualsTheDocumentsText) {
  // The reference: builds the ordered document first and then prints it. The `direct` lambda below
  // appends text straight from the record, and the two must agree byte for byte.
  auto document = [](const auto& value) {
    return records::dump_pretty(records::to_ordered(value));
  };
  auto direct = [](const auto& value) {
    std::string out;
    records::append_pretty(out, value);
    return out;
  };
  AuthData auth;
  EXPECT_EQ(direct(auth), document(auth));  // nulls, defaults
  auth.provider = "zend";
  auth.tokens = Tokens{"acc", "r\\e\"f", std::nullopt, 99};
  auth.user_profile = UserProfile{"e@x.example", "N\u00e9\t", std::nullopt};
  auth.studio_info = StudioInfo{7, "S", std::string("s\xff")};  // invalid UTF-8: replaced
  EXPECT_EQ(direct(auth), document(auth));

  CatalogResponse catalog;
  EXPECT_EQ(direct(catalog), document(catalog));
  catalog.studio = CatalogStudio{1, "N", std::nullopt};
  catalog.files = {CatalogFile{"k", "u", "r", "f", 3}, CatalogFile{}};
  catalog.playlists = {CatalogPlaylist{2, "P", std::vector<std::uint64_t>{}}};
  // Holds an array with an empty object inside, so indentation and the short form of empty
  // containers are compared within free values as well.
  CatalogMedia media{5,    json("12"), "hd",
                     1920, 1080,       json{{"s", 2.25}, {"l", {1, json::object()}}}};
  catalog.postings.emplace();
  (*catalog.postings)["10"] = CatalogPosting{
      "T", "2024", std::vector{media}, std::vector<CatalogMedia>{}, std::nullopt, "art"};
  (*catalog.postings)["7"] = CatalogPosting{};
  catalog.stats = CatalogStats{};
  EXPECT_EQ(direct(catalog), document(catalog));

  QueueStatus status;
  // A value without an end in decimal: both writers must choose the same digits.
  status.percentage = 100.0 / 3;
  EXPECT_EQ(direct(status), document(status));

  DownloadState state;
  EXPECT_EQ(direct(state), document(state));
  state.queue = {sample_item(), DownloadItem{}};
  state.failed = {sample_item()};
  state.active = {"a", "b"};
  state.total_bytes = 3;
  state.timestamp = 4;
  state.completed_paths = {"/x", "/\u00e9\"", "/z"};
  state.studio_id = 12;
  state.download_path = "/dl";
  EXPECT_EQ(direct(state), document(state));

  // In parts: the queue as item texts, the paths in the order given.
  for (const DownloadState& whole : {DownloadState{}, state}) {
    // Each item is written into its own string, and the views are taken only after the loop. While
    // the vector grows it may move its strings, which would leave earlier views dangling.
    std::vector<std::string> texts;
    for (const DownloadItem& item : whole.queue) append_saved_item(texts.emplace_back(), item);
    std::vector<std::string_view> items(texts.begin(), texts.end());
    // The views point into `whole`, which stays untouched until the writer is done. Views into
    // `rest` would die when it is cleared below.
    std::vector<std::string_view> paths(whole.completed_paths.begin(), whole.completed_paths.end());
    // Sorting is the caller's part here: this writer keeps the order it is given, while the
    // document it is compared with lists the paths sorted.
    std::sort(paths.begin(), paths.end());
    // Holds what is not passed separately. The queue and the paths are emptied because they go in
    // as their own arguments.
    DownloadState rest = whole;
    rest.queue.clear();
    rest.completed_paths.clear();
    std::string text;
    // The text arrives in pieces that are joined in the order they come; where the writer cuts
    // them is left open.
    write_download_state(rest, items, paths, [&](std::string_view piece) {
      text += piece;
      return true;
    });
    EXPECT_EQ(text, document(whole));
  }
}

TEST(RecordWrite, FreeValuesSortKeysRecordsKeepMemberOrder) {
  CatalogResponse catalog;
  // With nothing set, all five members are still there as nulls, in alphabetical order and not in
  // the order of declaration.
  EXPECT_EQ(catalog_response_to_value(catalog).dump(),
            R"({"files":null,"playlists":null,"postings":null,"stats":null,"studio":null})");

  catalog.postings.emplace();
  // The keys go in unsorted and come out compared as text, not as numbers: "10" precedes "7"
  // because '1' is less than '7'.
  for (const char* key : {"9", "10", "7"}) (*catalog.postings)[key] = CatalogPosting{};
  catalog.stats = CatalogStats{};
  catalog.files = {CatalogFile{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  std::string text = catalog_response_to_value(catalog).dump();
  EXPECT_LT(text.find("\"10\""), text.find("\"7\""));
  EXPECT_LT(text.find("\"7\""), text.find("\"9\""));
  EXPECT_NE(
      text.find(
          R"("files":[{"friendly_path":null,"key":"k","relative_path":null,"size":null,"url":null}])"),
      std::string::npos);
  EXPECT_NE(
      text.find(R"("stats":{"audio_bytes":0,"pdf_bytes":0,"total_artworks":0,"total_audios":0,)"
                R"("total_bytes":null,"total_files":null,"total_pdfs":0,"total_playlists":0,)"
                R"("total_postings":0,"total_videos":0,"video_bytes":0})"),
      std::string::npos);

  // The same kind of record written as a record keeps declaration order.
  EXPECT_EQ(
      records::to_ordered(DownloadItem{}).dump(),
      R"({"id":"","catalog_id":null,"batch_id":"","key":null,"url":null,"filename":"",)"
      R"("path":"","size":0,"downloaded":0,"status":"queued","retries":0,"max_retries":0,"error":null,)"
      R"("download_folder":null})");
}

// ---- replies and payloads ------------------------------------------------------

TEST(StatusReplies, QueueStatus) {
  // With nothing queued or done the total is 0, and the percentage must come out as 0.0 and not as
  // the result of a division by zero.
  DownloadManagerState fresh;
  EXPECT_EQ(queue_status_body(download::make_queue_status(fresh)),
            R"({"queued":0,"active":0,"completed":0,"failed":0,"total":0,"bytesDownloaded":0,)"
            R"("totalBytes":0,"percentage":0.0,"studioId":null,"downloadPath":null,)"
            R"("maxConcurrent":1,"bandwidthLimit":0,"paused":false})");

  DownloadManagerState d;
  d.queue.push_back({});
  d.failed.emplace_back();
  d.completed_paths = {"/a", "/b"};
  d.bytes_downloaded = 999;  // part files: not shown
  d.completed_bytes = 40;
  d.total_bytes = 100;
  d.studio_id = 3;
  d.download_path = "~/x";
  d.max_concurrent = 4;
  d.bandwidth_limit = 8;
  d.paused = true;
  // The total is 1 queued + 0 active + 2 completed + 1 failed = 4. The percentage counts items, 2
  // of 4 = 50, and not bytes, which would give 40 of 100. The bytes shown are those of completed
  // files, 40.
  EXPECT_EQ(queue_status_body(download::make_queue_status(d)),
            R"({"queued":1,"active":0,"completed":2,"failed":1,"total":4,"bytesDownloaded":40,)"
            R"("totalBytes":100,"percentage":50.0,"studioId":3,"downloadPath":"~/x",)"
            R"("maxConcurrent":4,"bandwidthLimit":8,"paused":true})");

  QueueStatus odd;
  // JSON has no way to write NaN, so it becomes null.
  odd.percentage = std::nan("");
  EXPECT_NE(queue_status_body(odd).find(R"("percentage":null)"), std::string::npos);
  // Compared exactly, so the order of the arithmetic matters: dividing first gives
  // 33.33333333333333, while 100.0 / 3 ends in a different last digit.
  EXPECT_EQ(completed_percentage(1, 3), 1.0 / 3.0 * 100.0);
}

// Rule of the replies and payloads: the shortest digits that read back, and a
// whole value keeps ".0", however large.
TEST(StatusReplies, DoublesInShortestFormWholeValuesKeepAFraction) {
  struct NumberCase {
    double value;
    std::string text;
  };
  // Large values switch to exponent form between 1e15 and 1e16, small ones between 0.00001 and
  // 1.5e-7. The literal 9007199254740993 is 2^53 + 1, which no double can hold; it is rounded to
  // ...992 before the writer sees it. Values below one get no added fraction in exponent form,
  // hence 1e-7 but 1.0e16.
  const std::vector<NumberCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {50.5, "50.5"},
      {1.0 / 3.0 * 100.0, "33.33333333333333"},
      {1536.5, "1536.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {1e14, "100000000000000.0"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1.0e16"},
      {1.25e20, "1.25e20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const NumberCase& c : cases) {
    QueueStatus status;
    status.percentage = c.value;
    const std::string body = queue_status_body(status);
    // The comma belongs to the search: without it a longer number that starts with the same digits
    // would match too. Further down the closing brace does the same job, since `speed` sorts last
    // in its payload.
    EXPECT_NE(body.find(R"("percentage":)" + c.text + ","), std::string::npos) << body;
    DownloadProgressPayload progress;
    progress.speed = c.value;
    const std::string text = records::dump_compact(payload_value(progress));
    EXPECT_NE(text.find(R"("speed":)" + c.text + "}"), std::string::npos) << text;
    // Reads back to the same double.
    EXPECT_EQ(json::parse(body)["percentage"].get<double>(), c.value) << c.text;
  }
  DownloadProgressPayload odd;
  // Infinity is written as null too, and only the speed is affected; the other numbers keep their
  // usual form.
  odd.speed = std::numeric_limits<double>::infinity();
  EXPECT_EQ(records::dump_compact(payload_value(odd)),
            R"({"download":{"downloaded":0,"filename":"","id":"","size":0},)"
            R"("overall":{"downloaded":0,"percentage":0.0,"total":0},"speed":null})");
  // Strings in the compact writer are escaped as before; invalid UTF-8 is replaced.
  EXPECT_EQ(records::dump_compact(json{{"a\"\n", "\x01\xff"}, {"b", json::array({1, -2, true})}}),
            "{\"a\\\"\\n\":\"\\u0001\xEF\xBF\xBD\",\"b\":[1,-2,true]}");
}

TEST(StatusReplies, AuthStatus) {
  AuthState nobody;
  // The reply body keeps the members in declaration order, while the value form checked next sorts
  // them. Both have to carry the same content.
  EXPECT_EQ(auth_status_body(make_auth_status(nobody)),
            R"({"authenticated":false,"user":null,"studio":null,"adminUnlocked":false})");
  EXPECT_EQ(auth_status_to_value(make_auth_status(nobody)).dump(),
            R"({"adminUnlocked":false,"authenticated":false,"studio":null,"user":null})");

  AuthState signed_in;
  // The session id alone decides whether the user counts as signed in; the profile and the studio
  // are passed along whatever it is.
  signed_in.session_id = "s";
  signed_in.user_profile = UserProfile{"e@x.example", "Name", std::nullopt};
  signed_in.studio_info = StudioInfo{std::nullopt, "Studio", "studio"};
  signed_in.admin_unlocked = true;
  AuthStatus status = make_auth_status(signed_in);
  // The studio's members are called id, name and url in this reply, not studioId and so on as in
  // the saved sign-in data, so the two forms cannot stand in for each other.
  EXPECT_EQ(auth_status_body(status),
            R"({"authenticated":true,"user":{"email":"e@x.example","name":"Name","picture":null},)"
            R"("studio":{"id":null,"name":"Studio","url":"studio"},"adminUnlocked":true})");
  EXPECT_EQ(auth_status_to_value(status).dump(),
            R"({"adminUnlocked":true,"authenticated":true,"studio":{"id":null,"name":"Studio",)"
            R"("url":"studio"},"user":{"email":"e@x.example","name":"Name","picture":null}})");

  // Without a session the profile is still shown.
  signed_in.session_id.reset();
  EXPECT_FALSE(make_auth_status(signed_in).authenticated);
  EXPECT_TRUE(make_auth_status(signed_in).user.has_value());
  EXPECT_EQ(records::to_value(std::optional<UserProfile>()), json(nullptr));
}

TEST(StatusReplies, EventPayloads) {
  // The parts are filled by position. File name and id are both strings, so swapping them would
  // compile; the distinct values make the exact text below notice it.
  DownloadProgressPayload progress{{5, "f.mp4", "1-a", 0}, {45, 25.0, 100}, 1536.5};
  EXPECT_EQ(payload_value(progress).dump(),
            R"({"download":{"downloaded":5,"filename":"f.mp4","id":"1-a","size":0},)"
            R"("overall":{"downloaded":45,"percentage":25.0,"total":100},"speed":1536.5})");
  // An integer 0 is assigned, but the field is a double, so the payload must show 0.0.
  progress.speed = 0;
  EXPECT_NE(payload_value(progress).dump().find(R"("speed":0.0)"), std::string::npos);
  EXPECT_EQ(payload_value(DownloadCompletePayload{"f.mp4", "1-a"}).dump(),
            R"({"filename":"f.mp4","id":"1-a"})");
  // The error payload nests the file name and id under `download`, whereas the completion payload
  // has them at the top level.
  EXPECT_EQ(payload_value(DownloadErrorPayload{{"f.mp4", "1-a"}, "HTTP 500"}).dump(),
            R"({"download":{"filename":"f.mp4","id":"1-a"},"error":"HTTP 500"})");
}

}  // namespace
}  // namespace vorlen
