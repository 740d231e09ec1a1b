// The download planner: names that stay inside the download folder, links
// and signatures, sizes, the two modes and the order and uniqueness of a plan.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/names.h"
#include "catalog/planner.h"

namespace vorlen {
namespace {

using nlohmann::json;
using namespace std::string_literals;

ServiceSettings test_settings() {
  ServiceSettings s;
  s.storage_host = "storage.test";
  s.studio_site_domain = "studios.test";
  s.artwork_signing_key = "k3Y-for-artwork-links-0123456789";
  return s;
}

std::string hex(const std::array<unsigned char, 32>& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : mac) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// How the planner forms names: postings mode sanitizes them, file mode keeps
// them as written and mends only what is unsafe.
enum class Names { sanitized, as_written };

// Every component of every target is one safe, visible name, as the download
// joins them ("{download}/{path}/{filename}"), so nothing can leave the
// download folder or hide in it.
void expect_contained(const std::vector<CatalogItem>& items, Names names = Names::sanitized) {
  for (const auto& item : items) {
    EXPECT_FALSE(item.path.starts_with("/")) << item.path;
    std::vector<std::string> parts;
    std::string part;
    for (char c : item.path + "/" + item.filename) {
      if (c == '/') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    parts.push_back(part);
    for (const auto& p : parts) {
      if (names == Names::sanitized)
        EXPECT_EQ(sanitize_name(p), p) << item.path << " | " << item.filename;
      else
        EXPECT_EQ(mend_written_name(p), p) << item.path << " | " << item.filename;
      EXPECT_NE(p, "..") << item.path << " | " << item.filename;
      EXPECT_EQ(p.find('\\'), std::string::npos) << item.path << " | " << item.filename;
      EXPECT_FALSE(p.empty()) << item.path << " | " << item.filename;
      EXPECT_FALSE(p.starts_with('.')) << item.path << " | " << item.filename;  // nor hidden
    }
    EXPECT_FALSE(item.filename.empty()) << item.id;
  }
}

std::vector<std::string> ids_of(const std::vector<CatalogItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

std::vector<std::string> targets_of(const std::vector<CatalogItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.path + "/" + i.filename);
  return out;
}

TEST(SanitizeName, Table) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"What's Next? Part 1/2", "What_s_Next_Part_1_2"},
      {" a__b ", "_a_b_"},
      {"..", "_"},
      {".", "_"},
      {"...", "_..."},
      {".config", "_.config"},
      {"._x", "_._x"},
      {".\x01", "_._"},
      {"", ""},
      {"-.x_", "-.x_"},
      // letters and digits in the Unicode sense stay: Alphabetic (incl. the
      // vowel sign U+093F), Nd (U+0663), Nl (U+2160), No (U+00BD)
      {"Ünïcödé Straße 東京", "Ünïcödé_Straße_東京"},
      {"\xE0\xA4\x95\xE0\xA4\xBF \xD9\xA3\xE2\x85\xA0\xC2\xBD",
       "\xE0\xA4\x95\xE0\xA4\xBF_\xD9\xA3\xE2\x85\xA0\xC2\xBD"},
      {"e\xCC\x81", "e_"},  // a combining accent is not Alphabetic
      {"\xF0\x9F\x8E\xB5 song", "_song"},
      {"a\tb\nc\x01"
       "d\x7F",
       "a_b_c_d_"},
      {"a\0b"s, "a_b"},
      {"<>:\"/\\|?*", "_"},
      {"C:\\x", "C_x"},
      {"a\xFF\xFE"
       "b",
       "a_b"},  // ill-formed UTF-8
      {"\xC3", "_"},
      {"a" + repeat(e_acute, 150), "a" + repeat(e_acute, 99)},
      {repeat("x", 250), repeat("x", 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
  EXPECT_EQ(sanitize_name("a" + repeat(e_acute, 150)).size(), 199u);
}

TEST(LinkSlug, Table) {
  struct Case {
    std::string title, slug;
  } cases[] = {
      {"Hello, World! (Part 2)", "Hello_World_Part_2"},
      {"  A  -  B  ", "A_-_B"},
      {"?!.,", ""},
      {"posting_1001", "posting1001"},
      {"Größe\xE2\x80\x83\xE3\x80\x80Ü",
       "Größe_Ü"},  // em space and ideographic space are white space
      {"a\tb\n\nc", "a_b_c"},
      {"x\xFFy", "xy"},
      {repeat("\xC3\xA9", 60), repeat("\xC3\xA9", 50)},
      {repeat("ab", 60), repeat("ab", 50)},
  };
  for (const auto& c : cases) EXPECT_EQ(link_slug(c.title), c.slug) << c.title;
  EXPECT_EQ(link_slug("a" + repeat("\xC3\xA9", 60)).size(), 99u);
}

TEST(MediaLink, KindsAndExtensions) {
  const std::string base = "https://grace.studios.test";
  EXPECT_EQ(build_media_link(base, 1001, 77, "Sunday Service", "audio"),
            base + "/1001/controller/link/action/podcast/type/audio_Sunday_Service/id/77.mp3");
  EXPECT_EQ(build_media_link(base, 1001, 5, "Sunday Service", "video"),
            base + "/1001/controller/link/action/podcast/type/video_Sunday_Service/id/5.mp4");
  EXPECT_EQ(build_media_link(base, 1001, 78, "Sunday Service", "pdf"),
            base + "/1001/controller/link/action/podcast/type/pdf_Sunday_Service/id/78");
  EXPECT_EQ(build_media_link(base, 1, 2, "???", "audio"),
            base + "/1/controller/link/action/podcast/type/audio_/id/2.mp3");
}

TEST(StudioSiteBase, OnlyOneHostLabel) {
  const auto s = test_settings();
  EXPECT_EQ(studio_site_base("grace", s), "https://grace.studios.test");
  EXPECT_EQ(studio_site_base("Grace-2", s), "https://Grace-2.studios.test");
  EXPECT_EQ(studio_site_base(repeat("a", 63), s), "https://" + repeat("a", 63) + ".studios.test");
  for (const std::string& bad : {""s, "a.b"s, "evil.example/x?"s, "u@evil"s, "a:1"s, "-a"s, "a-"s,
                                 "a b"s, "a_b"s, repeat("a", 64),
                                 "gr\xC3\xA4"
                                 "ce"s,
                                 "a\0b"s})
    EXPECT_EQ(studio_site_base(bad, s), std::nullopt) << bad;
  EXPECT_EQ(studio_site_base(std::nullopt, s), std::nullopt);
}

TEST(QualityText, Table) {
  EXPECT_EQ(quality_text(std::nullopt), "unknown");
  EXPECT_EQ(quality_text(""), "unknown");
  EXPECT_EQ(quality_text("h"), "high");
  EXPECT_EQ(quality_text("l"), "low");
  EXPECT_EQ(quality_text("m"), "medium");
  EXPECT_EQ(quality_text("H"), "H");
  EXPECT_EQ(quality_text("1080p"), "1080p");
}

TEST(MediaSize, EveryKindOfFreeValue) {
  struct Case {
    std::optional<json> size;
    std::uint64_t bytes;
  } cases[] = {
      {json(1048576), 1048576},
      {json::parse("1048576"), 1048576},
      {json(std::int64_t{7}), 7},
      {json(0), 0},
      {json::parse("18446744073709551615"), 18446744073709551615u},
      {json("+2048"), 2048},
      {json("2048"), 2048},
      {json("007"), 7},
      {json("18446744073709551615"), 18446744073709551615u},
      {json("18446744073709551616"), 0},
      {json(repeat("9", 20)), 0},
      {json("2048 "), 0},
      {json(" 2048"), 0},
      {json("+"), 0},
      {json("++1"), 0},
      {json("-0"), 0},
      {json("0x10"), 0},
      {json("1e3"), 0},
      {json(""), 0},
      {json("\xD9\xA3"), 0},  // a digit, but not an ASCII one
      {json(-5), 0},
      {json::parse("-18446744073709551616"), 0},
      {json(12.5), 0},
      {json::parse("2048.0"), 0},
      {json::parse("1e3"), 0},
      {json(true), 0},
      {json(nullptr), 0},
      {json::array({1}), 0},
      {json::object({{"bytes", 1}}), 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_size(c.size), c.bytes) << (c.size ? c.size->dump() : "absent");
}

TEST(ArtworkExtension, Table) {
  struct Case {
    std::string path, ext;
  } cases[] = {
      {"2019/05/cover.PNG", ".PNG"},
      {"cover", ".jpg"},
      {".hidden", ".jpg"},
      {"a.b.c", ".c"},
      {".x.png", ".png"},
      {"cover.", "."},
      {"...", "."},
      {"..", ".jpg"},
      {"a.png/", ".png"},
      {"a.png\\\\", ".png"},
      {"x.gif\\y", ".jpg"},
      {"dir.d/cover", ".jpg"},
      {"", ".jpg"},
      {"/", ".jpg"},
      {"a/.", ".jpg"},
      {"C:\\pics\\c.webp", ".webp"},
  };
  for (const auto& c : cases) EXPECT_EQ(artwork_extension(c.path), c.ext) << c.path;
}

TEST(Hmac, Rfc4231Vectors) {
  const std::string hi_there = "Hi There";
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0b'), hi_there)),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // test case 5 is truncated to 128 bits, as artwork signatures are
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0c'), "Test With Truncation")).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // openssl dgst -sha256 -hmac '' of "x"
  EXPECT_EQ(hex(hmac_sha256("", "x")),
            "4cbc96099a6467ce002461f10549b4898265ebe6188b45efacc44293516e62c4");
}

TEST(ArtworkLink, SignsTheFolderOfTheStoragePath) {
  // printf '%s' /0-0-0/content/media/42/artwork/2019/05/ |
  //   openssl dgst -sha256 -hmac k3Y-for-artwork-links-0123456789
  EXPECT_EQ(build_artwork_link(test_settings(), 42, "2019/05/cover.PNG"),
            "https://storage.test/e4b3392aa71baa314f45591b9101f1c2/0-0-0/content/media/42/artwork/"
            "2019/05/cover.PNG");
  // the file name is outside the signed part
  const auto a = build_artwork_link(test_settings(), 42, "2019/05/other.jpg");
  const std::string prefix = "https://storage.test/e4b3392aa71baa314f45591b9101f1c2/0-0-0/";
  EXPECT_EQ(a.substr(0, prefix.size()), prefix);
  // another key, studio or folder signs differently
  auto other_key = test_settings();
  other_key.artwork_signing_key[0] = 'K';
  const std::string sig = "e4b3392aa71baa314f45591b9101f1c2";
  EXPECT_EQ(build_artwork_link(other_key, 42, "2019/05/cover.PNG").find(sig), std::string::npos);
  EXPECT_EQ(build_artwork_link(test_settings(), 43, "2019/05/cover.PNG").find(sig),
            std::string::npos);
  EXPECT_EQ(build_artwork_link(test_settings(), 42, "2019/06/cover.PNG").find(sig),
            std::string::npos);
}

// --- plans ---------------------------------------------------------------

CatalogStudio studio_of(std::optional<std::uint64_t> id, std::optional<std::string> url) {
  CatalogStudio s;
  s.id = id;
  s.url = std::move(url);
  return s;
}

CatalogMedia media(std::optional<std::uint64_t> id, std::optional<json> size = {},
                   std::optional<std::string> quality = {}) {
  CatalogMedia m;
  m.id = id;
  m.size = std::move(size);
  m.quality = std::move(quality);
  return m;
}

CatalogPosting posting(std::optional<std::string> title) {
  CatalogPosting p;
  p.title = std::move(title);
  return p;
}

CatalogPlaylist playlist(std::optional<std::string> title,
                         std::optional<std::vector<std::uint64_t>> ids) {
  CatalogPlaylist p;
  p.title = std::move(title);
  p.posting_ids = std::move(ids);
  return p;
}

DownloadOptions options(std::optional<bool> videos, std::optional<bool> audios,
                        std::optional<bool> pdfs, std::optional<bool> artwork) {
  DownloadOptions o;
  o.include_videos = videos;
  o.include_audios = audios;
  o.include_pdfs = pdfs;
  o.include_artwork = artwork;
  return o;
}

CatalogResponse file_catalog(std::vector<CatalogFile> files,
                             CatalogStudio studio = studio_of(9, "grace")) {
  CatalogResponse c;
  c.studio = std::move(studio);
  c.files = std::move(files);
  return c;
}

CatalogFile file_at(std::string key, std::optional<std::string> friendly,
                    std::optional<std::string> relative = {},
                    std::optional<std::uint64_t> size = {}) {
  CatalogFile f;
  f.key = std::move(key);
  f.url = "https://elsewhere.test/x";  // never used: files are fetched by key
  f.relative_path = std::move(relative);
  f.friendly_path = std::move(friendly);
  f.size = size;
  return f;
}

CatalogResponse postings_catalog() {
  CatalogResponse c;
  c.studio = studio_of(42, "grace");
  c.playlists = std::vector<CatalogPlaylist>{
      playlist("Sermons", std::vector<std::uint64_t>{1001, 999, 1002}),
      playlist(std::nullopt, std::vector<std::uint64_t>{1001}),
      playlist("No ids", std::nullopt),
  };
  CatalogPosting sunday = posting("Sunday Service");
  sunday.videos = std::vector<CatalogMedia>{media(5, json(100), "m"), media(std::nullopt, json(1)),
                                            media(6, std::nullopt, "1080p")};
  sunday.audios = std::vector<CatalogMedia>{media(77, json("+2048"))};
  sunday.pdfs = std::vector<CatalogMedia>{media(78, json(12.5))};
  sunday.artwork_path = "2019/05/cover.PNG";
  CatalogPosting untitled;
  untitled.audios = std::vector<CatalogMedia>{media(80)};
  untitled.artwork_path = "cover";
  c.postings = {{"1001", sunday}, {"1002", untitled}, {"7", posting("Not listed")}};
  return c;
}

TEST(Plan, ModeChoice) {
  const auto s = test_settings();
  const auto files = std::vector<CatalogFile>{file_at("k/a", "a.mp3")};
  const auto posts = postings_catalog();

  CatalogResponse no_studio = posts;
  no_studio.studio.reset();
  no_studio.files = files;
  EXPECT_TRUE(build_catalog_items(no_studio, {}, s).empty());

  CatalogResponse both = posts;  // a file list wins, even an empty one
  both.files = files;
  EXPECT_EQ(ids_of(build_catalog_items(both, {}, s)), std::vector<std::string>{"k/a"});
  both.files = std::vector<CatalogFile>{};
  EXPECT_TRUE(build_catalog_items(both, {}, s).empty());

  CatalogResponse playlists_only = posts;
  playlists_only.postings.reset();
  EXPECT_TRUE(build_catalog_items(playlists_only, {}, s).empty());
  CatalogResponse postings_only = posts;
  postings_only.playlists.reset();
  EXPECT_TRUE(build_catalog_items(postings_only, {}, s).empty());

  EXPECT_FALSE(build_catalog_items(posts, {}, s).empty());
}

TEST(Plan, PostingsInOrder) {
  const auto items = build_catalog_items(postings_catalog(), {}, test_settings());
  const std::string base = "https://grace.studios.test/1001/controller/link/action/podcast/type/";
  const std::vector<CatalogItem> expected{
      {"video-5",
       "Sunday_Service_medium.mp4",
       "Sermons/1001",
       base + "video_Sunday_Service/id/5.mp4",
       {},
       100},
      {"video-6",
       "Sunday_Service_1080p.mp4",
       "Sermons/1001",
       base + "video_Sunday_Service/id/6.mp4",
       {},
       0},
      {"audio-77",
       "Sunday_Service.mp3",
       "Sermons/1001",
       base + "audio_Sunday_Service/id/77.mp3",
       {},
       2048},
      {"pdf-78", "Sunday_Service.pdf", "Sermons/1001", base + "pdf_Sunday_Service/id/78", {}, 0},
      {"artwork-1001",
       "Sunday_Service.PNG",
       "Sermons/1001/artwork",
       build_artwork_link(test_settings(), 42, "2019/05/cover.PNG"),
       {},
       0},
      {"audio-80",
       "posting_1002.mp3",
       "Sermons/1002",
       "https://grace.studios.test/1002/controller/link/action/podcast/type/audio_posting1002/id/"
       "80.mp3",
       {},
       0},
      {"artwork-1002",
       "posting_1002.jpg",
       "Sermons/1002/artwork",
       build_artwork_link(test_settings(), 42, "cover"),
       {},
       0},
  };
  ASSERT_GE(items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(items[i], expected[i]) << i;

  // The posting again in the untitled playlist: its own folder, ids kept apart.
  const std::vector<std::string> rest_ids{"video-5#2", "video-6#2", "audio-77#2", "pdf-78#2",
                                          "artwork-1001#2"};
  ASSERT_EQ(items.size(), expected.size() + rest_ids.size());
  for (std::size_t i = 0; i < rest_ids.size(); ++i) {
    const auto& item = items[expected.size() + i];
    EXPECT_EQ(item.id, rest_ids[i]);
    EXPECT_EQ(item.filename, expected[i].filename);
    EXPECT_EQ(item.url, expected[i].url);
    EXPECT_EQ(item.path.substr(0, 21), "Unknown_Playlist/1001");
  }
  expect_contained(items);
}

TEST(Plan, OptionsChooseKindsOfPostingsOnly) {
  const auto s = test_settings();
  const auto kinds = [&](const DownloadOptions& o) {
    std::string out;
    for (const auto& item : build_catalog_items(postings_catalog(), o, s)) {
      const std::string kind = item.id.substr(0, item.id.find('-'));
      if (out.find(kind) == std::string::npos) out += kind + " ";
    }
    return out;
  };
  EXPECT_EQ(kinds({}), "video audio pdf artwork ");
  EXPECT_EQ(kinds(options(false, {}, {}, {})), "audio pdf artwork ");
  EXPECT_EQ(kinds(options(true, false, std::nullopt, false)), "video pdf ");
  EXPECT_EQ(kinds(options(false, false, false, true)), "artwork ");
  EXPECT_EQ(kinds(options(false, false, false, false)), "");

  const auto files = file_catalog({file_at("k1", "a.mp3"), file_at("k2", "b.pdf")});
  EXPECT_EQ(build_catalog_items(files, options(false, false, false, false), s).size(), 2u);
}

TEST(Plan, UnusableStudioSiteLeavesMediaOutButKeepsArtwork) {
  for (const std::optional<std::string>& url :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"evil.example/x?"}, std::optional<std::string>{"a b"}}) {
    auto c = postings_catalog();
    c.studio->url = url;
    const auto items = build_catalog_items(c, {}, test_settings());
    EXPECT_EQ(ids_of(items),
              (std::vector<std::string>{"artwork-1001", "artwork-1002", "artwork-1001#2"}))
        << url.value_or("(absent)");
  }
}

TEST(Plan, FileModePaths) {
  struct Case {
    std::optional<std::string> friendly, relative;
    std::string path, filename;  // empty filename: skipped
  } cases[] = {
      {"Talks/2020/a.mp3", {}, "grace/Talks/2020", "a.mp3"},
      {{}, "a.mp3", "grace", "a.mp3"},
      {"", "x/y.pdf", "grace/x", "y.pdf"},
      {"Talks\\2020\\a.mp3", {}, "grace/Talks/2020", "a.mp3"},
      {"a//b///c.mp3/", {}, "grace/a/b", "c.mp3"},
      // names as the studio wrote them: a mirror of its folder tree
      {"Season 1/a b.mp3", {}, "grace/Season 1", "a b.mp3"},
      {"Wh?t: is/it*.mp3", {}, "grace/Wh?t: is", "it*.mp3"},
      {"x/ Talk (2).mp3 ", {}, "grace/x", " Talk (2).mp3 "},
      {"a__b/c_d.mp3", {}, "grace/a__b", "c_d.mp3"},
      {"a/" + repeat("x", 250), {}, "grace/a", repeat("x", 250)},  // not cut; the disk decides
      // "." components are ignored
      {"./a/b.mp3", {}, "grace/a", "b.mp3"},
      {"a/./b.mp3", {}, "grace/a", "b.mp3"},
      {".\\a\\.\\b.mp3", {}, "grace/a", "b.mp3"},
      {"./b.mp3", {}, "grace", "b.mp3"},
      // control characters and ill-formed UTF-8 are mended one by one
      {"a\tb/c\nd\x01\x7F\xC2\x85.mp3", {}, "grace/a_b", "c_d___.mp3"},
      {"x/a\xFF\xFE"
       "b.mp3",
       {},
       "grace/x",
       "a__b.mp3"},
      {"T\xC3\xBC"
       "r/\xE6\x9D\xB1.mp3",
       {},
       "grace/T\xC3\xBCr",
       "\xE6\x9D\xB1.mp3"},
      {"a\0b/c\0.mp3"s, {}, "grace/a_b", "c_.mp3"},
      {"a/...mp3", {}, "grace/a", "_...mp3"},
      {"a/.. /b", {}, "grace/a/_.. ", "b"},
      {"..x/y", {}, "grace/_..x", "y"},
      // no hidden files or folders
      {".config/autostart/x.desktop", {}, "grace/_.config/autostart", "x.desktop"},
      {"a/.bashrc", {}, "grace/a", "_.bashrc"},
      // hostile: skipped, never falls back to the other path
      {"../x.mp3", "x.mp3", "", ""},
      {"a/../../x", {}, "", ""},
      {"a/..", {}, "", ""},
      {"..\\x", {}, "", ""},
      {".", {}, "", ""},
      {"./.", {}, "", ""},
      {"/etc/passwd", {}, "", ""},
      {"\\x", {}, "", ""},
      {"C:\\x", {}, "", ""},
      {"c:x.mp3", {}, "", ""},
      {"C:", {}, "", ""},
      {"\\\\srv\\share\\x", {}, "", ""},
      {"//x/y", {}, "", ""},
      {"\\\\?\\C:\\x", {}, "", ""},
      {"\\\\.\\pipe\\x", {}, "", ""},
      {"/", {}, "", ""},
      {{}, {}, "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto items = build_catalog_items(
        file_catalog({file_at("key/1", c.friendly, c.relative, 5)}), {}, test_settings());
    const std::string label =
        c.friendly.value_or("(absent)") + " | " + c.relative.value_or("(absent)");
    if (c.filename.empty()) {
      EXPECT_TRUE(items.empty()) << label;
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << label;
    EXPECT_EQ(items[0], (CatalogItem{"key/1", c.filename, c.path, std::nullopt, "key/1", 5}))
        << label;
    expect_contained(items, Names::as_written);
  }
}

TEST(Plan, FileModeStudioFolder) {
  const auto folder = [](CatalogStudio studio) {
    const auto items =
        build_catalog_items(file_catalog({file_at("k", "a/b")}, studio), {}, test_settings());
    return items.at(0).path;
  };
  EXPECT_EQ(folder(studio_of(9, "grace")), "grace/a");
  EXPECT_EQ(folder(studio_of(9, "")), "9/a");
  EXPECT_EQ(folder(studio_of(9, std::nullopt)), "9/a");
  EXPECT_EQ(folder(studio_of(std::nullopt, "../..")), "_.._../a");
  EXPECT_EQ(folder(studio_of(std::nullopt, ".ssh")), "_.ssh/a");
  EXPECT_EQ(folder(studio_of(std::nullopt, "..")), "_/a");
  // Neither a site name nor an id: a folder of its own all the same, so that
  // nothing lands straight in the download folder.
  EXPECT_EQ(folder({}), "Unknown_Studio/a");
  EXPECT_EQ(folder(studio_of(std::nullopt, "")), "Unknown_Studio/a");
}

TEST(Plan, RepeatedTargetsAndIdsAreSetApart) {
  auto c = postings_catalog();
  // Two playlists of one title share a folder; a posting listed twice in one
  // playlist is planned once.
  c.playlists = std::vector<CatalogPlaylist>{playlist("P", std::vector<std::uint64_t>{1, 2}),
                                             playlist("P", std::vector<std::uint64_t>{1, 1})};
  CatalogPosting one = posting("Talk");
  one.audios = std::vector<CatalogMedia>{media(10), media(11), media(12)};
  one.videos = std::vector<CatalogMedia>{media(20), media(21, std::nullopt, "")};
  one.artwork_path = "a.png";
  CatalogPosting two = posting("Talk_11");  // other folder: no clash with posting 1's renamed audio
  two.audios = std::vector<CatalogMedia>{media(30)};
  c.postings = {{"1", one}, {"2", two}};

  const auto items = build_catalog_items(c, {}, test_settings());
  EXPECT_EQ(targets_of(items), (std::vector<std::string>{
                                   "P/1/Talk_unknown.mp4", "P/1/Talk_unknown_21.mp4",            //
                                   "P/1/Talk.mp3", "P/1/Talk_11.mp3", "P/1/Talk_12.mp3",         //
                                   "P/1/artwork/Talk.png",                                       //
                                   "P/2/Talk_11.mp3",                                            //
                                   "P/1/Talk_unknown_20.mp4", "P/1/Talk_unknown_21_2.mp4",       //
                                   "P/1/Talk_10.mp3", "P/1/Talk_11_2.mp3", "P/1/Talk_12_2.mp3",  //
                                   "P/1/artwork/Talk_1.png",                                     //
                               }));
  EXPECT_EQ(ids_of(items),
            (std::vector<std::string>{"video-20", "video-21", "audio-10", "audio-11", "audio-12",
                                      "artwork-1", "audio-30", "video-20#2", "video-21#2",
                                      "audio-10#2", "audio-11#2", "audio-12#2", "artwork-1#2"}));

  // The file list: names that meet once mended, and a key listed twice.
  const auto files = build_catalog_items(
      file_catalog({file_at("k1", "d/a\x01.mp3"), file_at("k2", "d\\a\x02.mp3"),
                    file_at("k1", "d/a_.mp3"), file_at("k3", "d/a_2.mp3"), file_at("k1#2", "e")}),
      {}, test_settings());
  EXPECT_EQ(targets_of(files),
            (std::vector<std::string>{"grace/d/a_.mp3", "grace/d/a_2.mp3", "grace/d/a_3.mp3",
                                      "grace/d/a_2_2.mp3", "grace/e"}));
  EXPECT_EQ(ids_of(files), (std::vector<std::string>{"k1", "k2", "k1#2", "k3", "k1#2#2"}));
  std::vector<std::optional<std::string>> keys;
  for (const auto& item : files) keys.push_back(item.key);
  EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{"k1", "k2", "k1", "k3", "k1#2"}));
  expect_contained(items);
  expect_contained(files, Names::as_written);
}

// A file list of these paths (one file each) and the targets planned for it.
struct FileListCase {
  std::vector<std::string> names;
  std::vector<std::string> targets;
};

void expect_targets(const FileListCase& c) {
  std::vector<CatalogFile> files;
  for (const auto& name : c.names) files.push_back(file_at("k-" + name, name));
  const auto items = build_catalog_items(file_catalog(files), {}, test_settings());
  std::string label;
  for (const auto& name : c.names) label += name + " ";
  EXPECT_EQ(targets_of(items), c.targets) << label;
  expect_contained(items, Names::as_written);
}

// A target never takes the name of another's part file: both downloads
// would write one file, and one of them would be booked complete with the
// other's bytes.
TEST(Plan, PartFileNamesStayFree) {
  const FileListCase cases[] = {
      {{"v.bin", "v.bin.part"}, {"grace/v.bin", "grace/v.bin_2.part"}},
      {{"v.bin.part", "v.bin"}, {"grace/v.bin.part", "grace/v_2.bin"}},
      {{"v", "v.part", "v.part.part"}, {"grace/v", "grace/v_2.part", "grace/v.part.part"}},
      {{"v.bin", "v.bin_2.part", "v.bin.part"},
       {"grace/v.bin", "grace/v.bin_2.part", "grace/v.bin_3.part"}},
      {{"a/v.bin", "b/v.bin.part"}, {"grace/a/v.bin", "grace/b/v.bin.part"}},  // other folders
  };
  for (const auto& c : cases) expect_targets(c);
}

// A folder never bears the name of a target or of a target's part file in
// the same folder: the download that makes the folder would move the file
// aside (finished, or still being written) and the plan would book it where
// it no longer is. The file is renamed, whichever comes first; the folder
// keeps its name, as do the files below it.
TEST(Plan, FolderNamesAreNoFileNames) {
  const FileListCase cases[] = {
      // the file first, then a folder of its name
      {{"a", "a/b.bin"}, {"grace/a_2", "grace/a/b.bin"}},
      // the folder first, then a file of its name
      {{"a/b.bin", "a"}, {"grace/a/b.bin", "grace/a_2"}},
      {{"d/e/f.mp3", "d/e"}, {"grace/d/e/f.mp3", "grace/d/e_2"}},
      {{"d/e", "d/e/f/g.mp3"}, {"grace/d/e_2", "grace/d/e/f/g.mp3"}},
      // a folder named like the file's part file, either order
      {{"v.bin", "v.bin.part/x.bin"}, {"grace/v_2.bin", "grace/v.bin.part/x.bin"}},
      {{"v.bin.part/x.bin", "v.bin"}, {"grace/v.bin.part/x.bin", "grace/v_2.bin"}},
      {{"v.bin.part/x.bin", "v.bin.part"}, {"grace/v.bin.part/x.bin", "grace/v.bin_2.part"}},
      // the renamed file steers clear of other folders and targets too
      {{"a", "a/b", "a_2/c"}, {"grace/a_3", "grace/a/b", "grace/a_2/c"}},
      {{"a", "a/b", "a_2.part/c"}, {"grace/a_3", "grace/a/b", "grace/a_2.part/c"}},
      {{"a/b", "a_2", "a"}, {"grace/a/b", "grace/a_2", "grace/a_3"}},
      {{"a", "a", "a/b"}, {"grace/a_2", "grace/a_3", "grace/a/b"}},
      // names that meet once mended
      {{"a\x01/b", "a_"}, {"grace/a_/b", "grace/a_2"}},
      {{"grace", "grace/b"}, {"grace/grace_2", "grace/grace/b"}},
      // no clash: "x.part" is the part file of no target (there is no
      // target "x"); folders elsewhere; the studio folder is in the parent
      {{"x/y", "x.part"}, {"grace/x/y", "grace/x.part"}},
      {{"x.part", "x/y"}, {"grace/x.part", "grace/x/y"}},
      {{"p/a", "q/a/b"}, {"grace/p/a", "grace/q/a/b"}},
      {{"grace"}, {"grace/grace"}},
  };
  for (const auto& c : cases) expect_targets(c);
}

// Postings mode makes its folders itself ("{playlist}/{posting id}/artwork"):
// a file there always has an extension or 200 bytes, so it never takes a
// posting id's or "artwork"'s name, even where an untitled playlist's posting
// folder ("1") is a playlist's folder too.
TEST(Plan, PostingFoldersLeaveFileNamesAlone) {
  auto c = postings_catalog();
  c.playlists = std::vector<CatalogPlaylist>{playlist("", std::vector<std::uint64_t>{1}),
                                             playlist("1", std::vector<std::uint64_t>{2})};
  CatalogPosting one = posting("2");
  one.audios = std::vector<CatalogMedia>{media(3)};
  one.artwork_path = "x.png";
  CatalogPosting two = posting("artwork");
  two.audios = std::vector<CatalogMedia>{media(4)};
  two.artwork_path = "x.png";
  c.postings = {{"1", one}, {"2", two}};
  const auto items = build_catalog_items(c, {}, test_settings());
  EXPECT_EQ(targets_of(items),
            (std::vector<std::string>{"1/2.mp3", "1/artwork/2.png", "1/2/artwork.mp3",
                                      "1/2/artwork/artwork.png"}));
}

// Catalogs built so that a fresh search for a free suffix per item would take
// quadratic or cubic time; the test's time-out is the measure.
TEST(Plan, RepeatsArePlannedInLinearTime) {
  const int n = 100'000;
  std::vector<CatalogFile> same(n, file_at("k", "d/a.mp3"));
  const auto files = build_catalog_items(file_catalog(same), {}, test_settings());
  ASSERT_EQ(files.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(files[1].filename, "a_2.mp3");
  EXPECT_EQ(files.back().filename, "a_100000.mp3");
  EXPECT_EQ(files.back().id, "k#100000");

  // Long names alike up to the cut: their suffixed forms meet.
  std::vector<CatalogFile> long_names;
  for (int i = 0; i < 5'000; ++i) {
    const std::string name = repeat("x", 195) + std::to_string(i) + ".mp3";
    long_names.push_back(file_at("k" + std::to_string(i), name));
    long_names.push_back(file_at("k" + std::to_string(i), name));
  }
  const auto cut = build_catalog_items(file_catalog(long_names), {}, test_settings());
  ASSERT_EQ(cut.size(), long_names.size());
  std::unordered_set<std::string> targets;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const auto& item = cut[i];
    if (i % 2 == 0)  // the first of a pair keeps its name as written
      EXPECT_EQ(item.filename, *long_names[i].friendly_path);
    else
      EXPECT_LE(item.filename.size(), max_name_bytes);
    EXPECT_TRUE(targets.insert(item.filename).second) << item.filename;
  }

  // Files named like a folder whose suffixed names are folders too.
  const int m = n / 2;
  std::vector<CatalogFile> crowded;
  crowded.push_back(file_at("f", "d/a/x"));
  for (int i = 2; i <= m + 1; ++i)
    crowded.push_back(file_at("f", "d/a_" + std::to_string(i) + "/x"));
  crowded.insert(crowded.end(), m, file_at("a", "d/a"));
  const auto moved = build_catalog_items(file_catalog(crowded), {}, test_settings());
  ASSERT_EQ(moved.size(), crowded.size());
  EXPECT_EQ(moved[m + 1].filename, "a_" + std::to_string(m + 2));
  EXPECT_EQ(moved.back().filename, "a_" + std::to_string(2 * m + 1));

  // A posting listed over and over in one playlist.
  auto c = postings_catalog();
  c.playlists = std::vector<CatalogPlaylist>{
      playlist("P", std::vector<std::uint64_t>(n, 1)),
      playlist("P", std::vector<std::uint64_t>(n, 1)),
  };
  CatalogPosting p = posting("Talk");
  p.audios = std::vector<CatalogMedia>(10, media(3));
  c.postings = {{"1", p}};
  const auto postings = build_catalog_items(c, options(false, true, false, false), test_settings());
  ASSERT_EQ(postings.size(), 20u);
  EXPECT_EQ(postings.back().filename, "Talk_3_19.mp3");
  EXPECT_EQ(postings.back().id, "audio-3#20");
}

TEST(Plan, SuffixKeepsNamesWithinTheLimit) {
  auto c = postings_catalog();
  c.playlists = std::vector<CatalogPlaylist>{playlist("P", std::vector<std::uint64_t>{1})};
  CatalogPosting p = posting(repeat("\xC3\xA9", 120));  // 240 bytes
  p.audios = std::vector<CatalogMedia>{media(1), media(123456789)};
  c.postings = {{"1", p}};
  const auto items = build_catalog_items(c, {}, test_settings());
  ASSERT_EQ(items.size(), 2u);
  // The cut at 200 bytes took the extension off; the suffix goes at the end.
  EXPECT_EQ(items[0].filename, repeat("\xC3\xA9", 100));
  EXPECT_EQ(items[1].filename, repeat("\xC3\xA9", 95) + "_123456789");
  EXPECT_LE(items[1].filename.size(), max_name_bytes);
  expect_contained(items);

  CatalogPosting q = posting(repeat("x", 190));
  q.audios = std::vector<CatalogMedia>{media(1), media(123456789)};
  c.postings = {{"1", q}};
  const auto kept = build_catalog_items(c, {}, test_settings());
  EXPECT_EQ(kept[1].filename, repeat("x", 186) + "_123456789.mp3");
}

TEST(Plan, HostilePostingNamesStayInside) {
  auto c = postings_catalog();
  const std::vector<std::uint64_t> one{1};
  c.playlists =
      std::vector<CatalogPlaylist>{playlist("..", one), playlist("/etc", one), playlist("", one)};
  CatalogPosting p = posting("");
  p.audios = std::vector<CatalogMedia>{media(1)};
  p.artwork_path = "../../x.";  // empty title and a bare "." extension would name the folder itself
  c.postings = {{"1", p}};
  const auto items = build_catalog_items(c, {}, test_settings());
  EXPECT_EQ(targets_of(items),
            (std::vector<std::string>{"_/1/_.mp3", "_/1/artwork/_", "_etc/1/_.mp3",
                                      "_etc/1/artwork/_", "1/_.mp3", "1/artwork/_"}));
  expect_contained(items);
}

}  // namespace
}  // namespace vorlen
