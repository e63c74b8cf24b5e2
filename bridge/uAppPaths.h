#pragma once
// Where the program finds its page folders, keeps config.xml and finds its headless server:
// the same rules for a build tree, a program folder of its own, an installed program and one
// unpacked from its package into any folder.

#include <filesystem>
#include <functional>
#include <string>

namespace uAppPaths {

// The folder name under the data directory and under the user's configuration folder.
inline constexpr const char* kProgramFolder = "dovela-gsm-configurator";
// The Qt-free headless server that "dovela-gsm-configurator --headless" runs.
inline constexpr const char* kHeadlessProgram = "dovela-gsm-bridge";

// The folder of the running program (from /proc/self/exe), ending with exactly one '/'.
std::string ProgramDir();

// The installed program's data directory (DATADIR/dovela-gsm-configurator), compiled in.
std::filesystem::path InstalledDataDir();

// The page folders, the first of these that exists:
//   applicationDir/Web                                   a build tree, a program folder of its own;
//   applicationDir/../share/dovela-gsm-configurator/Web  an installed program, whatever its prefix,
//                                                        also one unpacked into another folder;
//   installedDataDir/Web.
// When none exists, applicationDir/Web, so that what is missing is named where it was looked for
// first.
std::filesystem::path WebDir(const std::filesystem::path& applicationDir);
std::filesystem::path WebDir(const std::filesystem::path& applicationDir,
                             const std::filesystem::path& installedDataDir);

// The user's configuration folder of the program: $XDG_CONFIG_HOME/dovela-gsm-configurator
// (an absolute XDG_CONFIG_HOME only, a relative one is ignored), else
// $HOME/.config/dovela-gsm-configurator, else the same under the home folder of the user
// database; empty when there is no home folder at all.
std::filesystem::path UserConfigDir();
std::filesystem::path UserConfigDir(const char* xdgConfigHome, const char* home);

// Whether the effective user may create files in dir (faccessat with AT_EACCESS, so a
// read-only file system says no, for root too).
bool IsWritableFolder(const std::filesystem::path& dir);

using TWritable = std::function<bool(const std::filesystem::path&)>;

// config.xml: beside the program when its folder holds the pages (Web/) and is writable, as in
// a build tree; otherwise in the user's configuration folder (an installed program, also one
// run by root, whose /usr/bin would be writable). Without a user configuration folder, beside
// the program.
std::filesystem::path ConfigFile(const std::filesystem::path& applicationDir);
std::filesystem::path ConfigFile(const std::filesystem::path& applicationDir,
                                 const TWritable& writable,
                                 const std::filesystem::path& userConfigDir);

// Creates the missing folders above file, each with mode 0700 (the configuration holds the
// port of a server that configures the device). False with a message naming the folder.
bool CreateConfigFolders(const std::filesystem::path& file, std::string& error);

// The lines --help ends with: the config.xml rule and the file this program uses.
std::string ConfigFileHelp(const std::filesystem::path& applicationDir);

// The headless server: dovela-gsm-bridge beside the program when it is there (a build tree,
// an unpacked package), else the one in the installed program's BINDIR.
std::filesystem::path HeadlessProgram(const std::filesystem::path& applicationDir);

}  // namespace uAppPaths
