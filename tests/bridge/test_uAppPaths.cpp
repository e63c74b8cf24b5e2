// Where the program finds its pages, keeps config.xml and finds its headless server, for a
// build tree, a program folder of its own and an installed or unpacked program.
#include "bridge/uAppPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A temporary root with an installed program's folders: usr/bin, usr/share, and data/ as the
// data directory compiled in.
class TRoot {
 public:
  // Each TRoot makes its own mkdtemp folder and creates only usr/bin. The tests create the other
  // folders case by case.
  TRoot() {
    std::string pattern = (fs::temp_directory_path() / "app-paths-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(Bin());
  }
  ~TRoot() {
    std::error_code ec;
    // Owner rights are added back to the root before remove_all, so that a test which narrowed
    // permissions does not leave the tree undeletable.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  TRoot(const TRoot&) = delete;
  TRoot& operator=(const TRoot&) = delete;

  const fs::path& Path() const { return root_; }
  fs::path Bin() const { return root_ / "usr" / "bin"; }
  fs::path Beside() const { return Bin() / "Web"; }
  fs::path Share() const { return root_ / "usr" / "share" / "dovela-gsm-configurator" / "Web"; }
  fs::path Data() const { return root_ / "data"; }

 private:
  fs::path root_;
};

}  // namespace

TEST(AppPaths, PagesAreFoundBesideTheProgramThenUnderItsShareFolderThenInTheDataDirectory) {
  struct TCase {
    const char* name;
    bool beside, share, data;
    // This is a pointer to a TRoot member, so each case names its expected path in the root built
    // for that case. nullptr stands for data/Web, which has no accessor.
    fs::path (TRoot::*expected)() const;
  };
  // The rows pin an order. Web beside the program wins, then the share folder, then the data
  // directory. When none of them exists, the path beside the program is still returned.
  const TCase cases[] = {
      {"build tree", true, false, false, &TRoot::Beside},
      {"beside wins over share", true, true, true, &TRoot::Beside},
      {"installed or unpacked anywhere", false, true, true, &TRoot::Share},
      {"data directory only", false, false, true, nullptr},
      {"none: named beside", false, false, false, &TRoot::Beside},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRoot root;
    if (c.beside) fs::create_directories(root.Beside());
    if (c.share) fs::create_directories(root.Share());
    if (c.data) fs::create_directories(root.Data() / "Web");
    // For example, the "data directory only" row has nullptr, so the expected path is
    // root/data/Web.
    const fs::path expected = c.expected ? (root.*c.expected)() : root.Data() / "Web";
    // The program folder is passed as a string ending in '/', and the data directory as a separate
    // path.
    EXPECT_EQ(uAppPaths::WebDir(root.Bin().string() + "/", root.Data()), expected);
  }
}

TEST(AppPaths, TheUserConfigurationFolderFollowsXdgThenHome) {
  struct TCase {
    const char* name;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // The XDG and HOME values are passed as raw C strings, with nullptr meaning unset. An absolute
  // XDG_CONFIG_HOME wins. A relative one is ignored as if unset. With no HOME, or an empty one,
  // the result is an empty path.
  const TCase cases[] = {
      {"XDG_CONFIG_HOME", "/cfg", "/home/u", "/cfg/dovela-gsm-configurator"},
      {"relative XDG_CONFIG_HOME is ignored", "cfg", "/home/u",
       "/home/u/.config/dovela-gsm-configurator"},
      {"HOME", nullptr, "/home/u", "/home/u/.config/dovela-gsm-configurator"},
      {"neither", nullptr, nullptr, ""},
      {"empty HOME", nullptr, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uAppPaths::UserConfigDir(c.xdg, c.home), fs::path(c.expected));
  }
}

TEST(AppPaths, ConfigXmlStaysBesideAWritableProgramFolderWithPagesElseGoesToTheUserFolder) {
  struct TCase {
    const char* name;
    bool pagesBeside;
    bool writable;
    bool userFolder;
    bool expectBeside;
  };
  // config.xml stays beside the program only when pages are beside it and its folder is writable.
  // Otherwise it goes to the user folder. With no user folder at all, it falls back beside the
  // program even when that folder is read-only.
  const TCase cases[] = {
      {"build tree", true, true, true, true},
      {"read-only program folder", true, false, true, false},
      {"installed: pages elsewhere, folder writable (root in /usr/bin)", false, true, true, false},
      {"installed, read-only", false, false, true, false},
      {"no user folder at all", false, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRoot root;
    if (c.pagesBeside) fs::create_directories(root.Beside());
    const fs::path user = c.userFolder ? root.Path() / "cfg" : fs::path();
    std::vector<fs::path> asked;
    // This stub stands in for the writability check. It records each folder asked about and
    // answers with the case's value, so no real permissions are involved.
    const auto writable = [&](const fs::path& dir) {
      asked.push_back(dir);
      return c.writable;
    };
    const fs::path file = uAppPaths::ConfigFile(root.Bin(), writable, user);
    EXPECT_EQ(file, c.expectBeside ? root.Bin() / "config.xml" : user / "config.xml");
    // When pages are beside and a user folder exists, exactly one question must have been asked,
    // about the program folder. Other cases may ask nothing.
    if (c.pagesBeside && c.userFolder) {
      EXPECT_EQ(asked, std::vector<fs::path>{root.Bin()});
    }
  }
}

TEST(AppPaths, TheWritabilityCheckSeesMissingAndClosedFolders) {
  TRoot root;
  // A freshly made folder counts as writable, and a folder that does not exist counts as not
  // writable.
  EXPECT_TRUE(uAppPaths::IsWritableFolder(root.Bin()));
  EXPECT_FALSE(uAppPaths::IsWritableFolder(root.Path() / "missing"));
  // Root may write into a folder of mode 0555, so only another user sees it closed.
  if (::geteuid() != 0) {
    fs::permissions(root.Bin(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(uAppPaths::IsWritableFolder(root.Bin()));
  }
}

TEST(AppPaths, TheUserFoldersAreCreatedPrivateAndAFileInTheWayIsReported) {
  TRoot root;
  // umask 022 would leave new folders at 0755. A 0700 result therefore shows that
  // CreateConfigFolders narrows the mode itself. The old mask is put back at the end.
  const mode_t oldMask = ::umask(022);
  std::string error;
  const fs::path file = root.Path() / "home" / ".config" / "dovela-gsm-configurator" / "config.xml";
  ASSERT_TRUE(uAppPaths::CreateConfigFolders(file, error)) << error;
  for (const fs::path& dir :
       {root.Path() / "home", root.Path() / "home" / ".config", file.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    // Every folder made on the way gets 0700, the intermediate home and .config included, not only
    // the last one.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
  }
  // Existing folders are left as they are.
  fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read);
  EXPECT_TRUE(uAppPaths::CreateConfigFolders(file, error)) << error;
  EXPECT_EQ(fs::status(file.parent_path()).permissions(),
            fs::perms::owner_all | fs::perms::group_read);

  // A plain file stands where a folder is needed. Creation below it must fail, and the error must
  // name plain/sub.
  std::ofstream(root.Path() / "plain") << "x";
  error.clear();
  EXPECT_FALSE(uAppPaths::CreateConfigFolders(root.Path() / "plain" / "sub" / "config.xml", error));
  EXPECT_NE(error.find((root.Path() / "plain" / "sub").string()), std::string::npos) << error;
  ::umask(oldMask);
}

TEST(AppPaths, TheHeadlessServerBesideTheProgramIsPreferred) {
  TRoot root;
  const fs::path beside = root.Bin() / "dovela-gsm-bridge";
  // With nothing beside the program, HeadlessProgram returns a different path that still ends in
  // the server's file name.
  EXPECT_NE(uAppPaths::HeadlessProgram(root.Bin()), beside);  // the installed one
  EXPECT_EQ(uAppPaths::HeadlessProgram(root.Bin()).filename(), "dovela-gsm-bridge");
  // Once an owner-executable file of that name sits in the program folder, it is the one chosen.
  std::ofstream(beside) << "#!/bin/sh\n";
  fs::permissions(beside, fs::perms::owner_all);
  EXPECT_EQ(uAppPaths::HeadlessProgram(root.Bin()), beside);
}
