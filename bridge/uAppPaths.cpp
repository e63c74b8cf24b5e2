/*
 * Works out the program's folders from the running executable's path, the install locations
 * compiled in, the environment and the user database. Each rule that reads outside inputs has a
 * second overload that takes them as arguments, and the short form only gathers the real values
 * and forwards them. WebDir and ConfigFile try their candidates in a fixed order and fall back to
 * the folder beside the program; CreateConfigFolders is the only function here that changes the
 * disk.
 */
#include "bridge/uAppPaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/uConfigFile.h"

namespace uAppPaths {

namespace fs = std::filesystem;

namespace {
// An empty variable counts as unset, so HOME set to "" falls through to the user database just
// like a missing HOME.
const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The home folder of the user database, for a process started without HOME.
std::string DatabaseHome() {
  // A fixed 16384-byte buffer holds the record's strings; an error from getpwuid_r, no entry or no
  // home folder all give an empty string, which UserConfigDir reads as no home at all.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}
}  // namespace

std::string ProgramDir() {
  std::error_code ec;
  // On failure read_symlink sets ec and returns an empty path, so the result is "/".
  // "/usr/bin/prog" gives "/usr/bin/", and "/prog" gives "/" once the loop below strips the root's
  // slash.
  std::string dir = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();  // "/" itself comes back as "/"
  return dir + '/';
}

fs::path InstalledDataDir() {
  return fs::path(DOVELA_INSTALL_DATADIR) / kProgramFolder;
}

fs::path WebDir(const fs::path& applicationDir) {
  return WebDir(applicationDir, InstalledDataDir());
}

fs::path WebDir(const fs::path& applicationDir, const fs::path& installedDataDir) {
  fs::path beside = applicationDir / "Web";
  for (const fs::path& candidate :
       {beside,
        (applicationDir / DOVELA_BINDIR_TO_DATADIR / kProgramFolder / "Web").lexically_normal(),
        installedDataDir / "Web"}) {
    if (IsDirectory(candidate)) return candidate;
  }
  return beside;
}

fs::path UserConfigDir() {
  const char* home = Environment("HOME");
  // The user database is read only when HOME is missing or empty; databaseHome stays alive until
  // the call returns because its c_str() is passed on.
  const std::string databaseHome = home ? std::string() : DatabaseHome();
  return UserConfigDir(Environment("XDG_CONFIG_HOME"),
                       home ? home : (databaseHome.empty() ? nullptr : databaseHome.c_str()));
}

fs::path UserConfigDir(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome != nullptr && fs::path(xdgConfigHome).is_absolute())
    return fs::path(xdgConfigHome) / kProgramFolder;
  if (home != nullptr && *home != '\0') return fs::path(home) / ".config" / kProgramFolder;
  return {};
}

bool IsWritableFolder(const fs::path& dir) {
  // X_OK is asked for as well, since a folder must be searchable before a file can be created in
  // it.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

fs::path ConfigFile(const fs::path& applicationDir) {
  return ConfigFile(applicationDir, IsWritableFolder, UserConfigDir());
}

fs::path ConfigFile(const fs::path& applicationDir, const TWritable& writable,
                    const fs::path& userConfigDir) {
  fs::path beside = applicationDir / uConfigFile::kConfigFileName;
  if (userConfigDir.empty()) return beside;
  // A program folder without Web/, as for an installed program, never keeps the file beside
  // itself, whatever writable says.
  if (IsDirectory(applicationDir / "Web") && writable(applicationDir)) return beside;
  return userConfigDir / uConfigFile::kConfigFileName;
}

bool CreateConfigFolders(const fs::path& file, std::string& error) {
  const fs::path folder = file.parent_path();
  if (folder.empty() || IsDirectory(folder)) return true;
  // Outermost first: each missing folder is made with 0700 (the umask can only narrow it).
  fs::path made;
  // Iterating a path yields the root first and then each name, so "/home/u/.config/p" tries "/",
  // "/home", "/home/u" and so on; folders that already exist pass through EEXIST.
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    error = "Cannot create the folder \"" + made.string() + "\": " + std::strerror(errno);
    return false;
  }
  // EEXIST also accepts a file of that name. A file in the last place is caught here, while one
  // earlier in the path makes the next mkdir fail.
  if (IsDirectory(folder)) return true;
  error = "Cannot create the folder \"" + folder.string() + "\": it is not a folder";
  return false;
}

std::string ConfigFileHelp(const fs::path& applicationDir) {
  return "\nconfig.xml is kept beside the program when its folder holds the pages (Web/) and\n"
         "is writable (a build tree); otherwise in $XDG_CONFIG_HOME/" +
         std::string(kProgramFolder) + "/\n(default ~/.config/" + kProgramFolder +
         "/). This program uses:\n  " + ConfigFile(applicationDir).string() + "\n";
}

fs::path HeadlessProgram(const fs::path& applicationDir) {
  fs::path beside = applicationDir / kHeadlessProgram;
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  return fs::path(DOVELA_INSTALL_BINDIR) / kHeadlessProgram;
}

}  // namespace uAppPaths
