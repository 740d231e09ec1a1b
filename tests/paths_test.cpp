// The download folder as typed, and the wall that keeps targets below it.

#include "download/paths.h"

#include <gtest/gtest.h>

namespace vorlen::download {
namespace {

TEST(ExpandTilde, OneRuleForEveryCommand) {
  const std::optional<std::filesystem::path> home("/home/u");
  struct Case {
    const char* typed;
    const char* expanded;
  } cases[] = {
      {"~", "/home/u"},
      {"~/Videos", "/home/u/Videos"},
      {"~/", "/home/u/"},
      {"~user/x", "~user/x"},
      {"~\\x", "~\\x"},
      {"/abs/~/x", "/abs/~/x"},
      {"", ""},
      {"rel/dir", "rel/dir"},
      {"~//etc", "/home/u//etc"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_tilde(c.typed, home), c.expanded) << c.typed;
  EXPECT_EQ(expand_tilde("~", std::nullopt), "~");
  EXPECT_EQ(expand_tilde("~/x", std::nullopt), "~/x");
}

TEST(TargetBelow, RefusesWhatWouldLeaveTheFolder) {
  struct Case {
    const char* folder;
    const char* planned;
    const char* filename;
    bool accepted;
  } cases[] = {
      {"/dl", "studio/album", "a.mp4", true},
      {"/dl/", "studio", "a.mp4", true},
      {"/dl", "", "a.mp4", true},
      {"rel", "s", "a", true},
      {"/dl", "../etc", "passwd", false},
      {"/dl", "s/../../x", "a", false},
      {"/dl", "s", "..", false},
      {"/dl", "s", ".", false},
      {"/dl", "s", "", false},
      {"/dl", "s", "a/b", false},
      {"/dl", "/etc", "x", true},  // joined as text: "/dl//etc/x" stays below
      {"/", "s", "a", true},
  };
  for (const Case& c : cases) {
    auto target = target_folder_below(c.folder, c.planned, c.filename);
    EXPECT_EQ(target.has_value(), c.accepted)
        << c.folder << " | " << c.planned << " | " << c.filename;
    if (target) {
      EXPECT_EQ(*target, std::string(c.folder) + "/" + c.planned);
    }
  }
  EXPECT_FALSE(lies_below("/dl", "/dl"));
  EXPECT_FALSE(lies_below("/dl", "/dl2/x"));
  EXPECT_FALSE(lies_below("/dl", "/dl/."));
  EXPECT_TRUE(lies_below("/dl", "/dl/./x"));
}

// Whatever the shape of the folder and of the planned path, the planned
// target is accepted exactly when the full rule of lies_below accepts it.
TEST(TargetBelow, AgreesWithTheFullRule) {
  const char* folders[] = {"/dl",    "/dl/", "/",     "//dl",  "/dl/.", "/dl/..", "/a/../..",
                           "/dl//x", "rel",  "./rel", "../up", "a/..",  ".",      ".."};
  const char* planned[] = {"s",    "s/a",  "s//a", "s/./a", "s/../a", "../s", "..",  ".",
                           "s/..", "/etc", "",     "s/",    "a b/c",  "...",  "s/.a"};
  for (const char* folder : folders) {
    for (const char* p : planned) {
      const std::string target_folder = std::string(folder) + "/" + p;
      const bool below = lies_below(folder, target_folder + "/f.bin");
      auto target = target_folder_below(folder, p, "f.bin");
      EXPECT_EQ(target.has_value(), below) << folder << " | " << p;
      if (target) {
        EXPECT_EQ(*target, target_folder);
      }
    }
  }
}

// The components below the folder, by the same rule, for absolute and
// relative folders alike: what deleting and the walk below the folder use.
TEST(TargetBelow, PartsBelowTheFolder) {
  using Parts = std::optional<std::vector<std::string>>;
  struct Case {
    const char* folder;
    const char* target;
    Parts parts;
  } cases[] = {
      {"/dl", "/dl/S/./v/a", Parts({"S", "v", "a"})},
      {"/dl/", "/dl/S", Parts({"S"})},
      {"dl", "dl/S/v", Parts({"S", "v"})},
      {"./dl", "dl//S", Parts({"S"})},
      {"../up/dl", "../up/dl/S", Parts({"S"})},
      {"dl", "dl/S/../../x", std::nullopt},
      {"dl", "/dl/S", std::nullopt},
      {"/dl", "dl/S", std::nullopt},
      {"/dl", "/dl", std::nullopt},
      // The shapes the program makes itself, and their near misses.
      {"/a/b", "/a/b/S/v/x.part", Parts({"S", "v", "x.part"})},
      {"/", "/S", Parts({"S"})},
      {"/dl", "/dlx/S", std::nullopt},
      {"/dl", "/dl/", std::nullopt},
      {"/dl", "/dl/S/..", std::nullopt},
      {"/dl", "/dl/S/../..", std::nullopt},
      {"/dl", "/dl//S", Parts({"S"})},
      {"/dl/x/..", "/dl/x/../S", Parts({"S"})},
      {"/dl/x/..", "/dl/S", Parts({"S"})},
      {"/dl/.", "/dl/./S", Parts({"S"})},
  };
  for (const Case& c : cases) EXPECT_EQ(parts_below(c.folder, c.target), c.parts) << c.target;
}

}  // namespace
}  // namespace vorlen::download
