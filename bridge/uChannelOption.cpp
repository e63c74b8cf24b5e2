/*
 * Checks the --channel configuration string and the --device-type name before any channel is
 * opened, and turns a configuration into a short label. ConfigurationProblem first checks the
 * grammar (SplitEntries, then GrammarProblem), then reads "provider" with the shared
 * configuration-string lookup and compares it with the wrapper's provider names and registered
 * factories. DeviceTypeProblem checks the name against the page folder that uAppPaths::WebDir
 * picks. Refused runs both checks in that order and prints only the first problem, so the
 * providers must already be registered with the wrapper.
 */
#include "bridge/uChannelOption.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <set>
#include <string_view>
#include <vector>

#include "bridge/uAppPaths.h"
#include "ci/uCI_Wrapper.h"
#include "ci/uConfigString.h"

namespace uChannelOption {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The entries of config, split at each ';' outside parentheses (a '\' escapes the next
// character), as the configuration-string lookups read them. False with the problem when the
// parentheses do not balance.
bool SplitEntries(std::string_view config, std::vector<std::string_view>& entries,
                  std::string& problem) {
  // start marks where the current entry begins, and depth counts open parentheses, so
  // "a=(x;y);b=1" splits into "a=(x;y)" and "b=1".
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < config.size(); ++i) {
    const char c = config[i];
    // Skipping the escaped character stops "\;" from splitting and stops "\(" or "\)" from
    // counting. A '\' as the last character moves i past the end, and the loop ends.
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) {
        problem =
            "a ')' without its '(' in \"" + std::string(config.substr(start, i + 1 - start)) + "\"";
        return false;
      }
    } else if (c == ';' && depth == 0) {
      entries.push_back(config.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) {
    problem = "a '(' without its ')' in \"" + std::string(config.substr(start)) + "\"";
    return false;
  }
  // The last entry. After a trailing ';' start equals config.size(), so an empty entry is added,
  // which GrammarProblem skips as blank. An empty config also gives one blank entry.
  entries.push_back(config.substr(std::min(start, config.size())));
  return true;
}

// Each entry is key=value with a key of letters, digits and '_', given once; a value in
// parentheses is the whole value. Blank entries (a ';' at the end) are allowed.
std::string GrammarProblem(std::string_view config) {
  std::vector<std::string_view> entries;
  std::string problem;
  if (!SplitEntries(config, entries, problem)) return problem;
  std::set<std::string_view> keys;
  for (const std::string_view entry : entries) {
    std::size_t i = 0;
    while (i < entry.size() && IsSpace(entry[i])) ++i;
    if (i == entry.size()) continue;
    const std::size_t keyStart = i;
    while (i < entry.size() && IsKeyChar(entry[i])) ++i;
    // Blanks may stand around the key: in " provider = TCP_CLIENT" the key is "provider", and the
    // value keeps the blank after '='.
    const std::string_view key = entry.substr(keyStart, i - keyStart);
    while (i < entry.size() && IsSpace(entry[i])) ++i;
    const std::string quoted = "\"" + std::string(entry) + "\"";
    if (key.empty()) return quoted + " does not start with a key (letters, digits, '_')";
    if (i == entry.size() || entry[i] != '=') return quoted + " is not key=value";
    // The views point into config, and the comparison is exact, so "Port" and "port" both pass as
    // different keys.
    if (!keys.insert(key).second) return "the key " + std::string(key) + " is given twice";
    const std::string_view value = entry.substr(i + 1);
    // Only a value that starts with '(' is checked. "a=(x)" passes, while "a=(x) " fails because
    // its last character is a blank.
    if (!value.empty() && value.front() == '(' && value.back() != ')')
      return quoted + ": a value in parentheses must end with its ')'";
  }
  return {};
}

// value starts empty and stays empty unless GetConfigString fills it.
std::string Value(const std::string& config, const char* key) {
  std::string value;
  uConfigString::GetConfigString(config, key, value);
  return value;
}

}  // namespace

std::string ConfigurationProblem(const std::string& config) {
  if (std::string problem = GrammarProblem(config); !problem.empty()) return problem;
  const std::string provider = Value(config, "provider");
  std::string known;
  for (const char* name : uCI_Wrapper::kProviderNames)
    known += (known.empty() ? "" : ", ") + std::string(name);
  if (provider.empty()) return "no provider=... entry; the providers are " + known;
  const auto* const names = std::begin(uCI_Wrapper::kProviderNames);
  // The comparison is exact, so "tcp_client" is reported as unknown; this is why the message adds
  // "written as here".
  if (std::find(names, std::end(uCI_Wrapper::kProviderNames), provider) ==
      std::end(uCI_Wrapper::kProviderNames))
    return "unknown provider \"" + provider + "\"; the providers are " + known +
           " (written as here)";
  if (!uCI_Wrapper::GetProviderFactory(provider))
    return "the provider " + provider + " is not built into this program";
  return {};
}

std::string DeviceTypeProblem(const std::filesystem::path& applicationDir,
                              const std::string& deviceType) {
  const std::filesystem::path web = uAppPaths::WebDir(applicationDir);
  // One folder name, so the pages can only come from a folder of their own under Web.
  if (deviceType.empty() || deviceType == "." || deviceType == ".." ||
      deviceType.find_first_of("/\\") != std::string::npos ||
      deviceType.find('\0') != std::string::npos)
    return "\"" + deviceType + "\" is not the name of a page folder in " + web.string();
  std::error_code ec;
  // With the error_code overload, a folder that is missing or cannot be read both give "no page
  // folder" instead of throwing.
  if (!std::filesystem::is_directory(web / deviceType, ec))
    return "no page folder " + deviceType + " in " + web.string();
  return {};
}

bool Refused(const uCommandLine::TOptions& options, const std::filesystem::path& applicationDir,
             std::ostream& err) {
  if (options.Channel.empty()) return false;
  if (const std::string problem = ConfigurationProblem(options.Channel); !problem.empty()) {
    err << "dovela-gsm-configurator: --channel " << options.Channel << ": " << problem << "\n";
    return true;
  }
  // The device type is checked only after the configuration has passed, so just one message is
  // printed.
  if (const std::string problem = DeviceTypeProblem(applicationDir, options.DeviceType);
      !problem.empty()) {
    err << "dovela-gsm-configurator: --device-type: " << problem << "\n";
    return true;
  }
  return false;
}

std::string Describe(const std::string& config) {
  const std::string provider = Value(config, "provider");
  std::string text = provider;
  const auto add = [&text](const std::string& part) {
    if (!part.empty()) text += " " + part;
  };
  if (provider == "TCP_CLIENT" || provider == "UDP_CLIENT") {
    // The host:port part always holds ':' and so is always added; only the parts that add() skips
    // when empty can be left out.
    add(Value(config, "host") + ":" + Value(config, "port"));
  } else if (provider == "SERIAL_PORT") {
    add(Value(config, "comport"));
    // "115200" becomes "115200 Bd"; a missing baudrate adds nothing.
    if (const std::string baud = Value(config, "baudrate"); !baud.empty()) add(baud + " Bd");
  } else {
    add(Value(config, "serial_number"));
  }
  return text;
}

}  // namespace uChannelOption
