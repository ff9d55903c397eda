#include "service/Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/TempFolder.h"

namespace zorva {
namespace {

using Values = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Every field, enumerations by number: bus kind and address, backend, analytics, CA file, state
// folder, event source and replay path, log target and level; or the error's message.
std::string shown(const Values& values, bool isRoot = false, bool journal = false) {
  auto get = [&](const char* name) -> const char* {
    auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
  const auto result = loadConfig({get, isRoot, journal});
  if (const auto* error = std::get_if<ConfigError>(&result)) return error->message;
  const Config& c = std::get<Config>(result);
  std::ostringstream text;
  text << int(c.bus.kind) << c.bus.address << " " << c.backendUrl << " " << c.analyticsUrl << " "
       << c.caFile << " " << c.stateDir << " " << int(c.eventSource) << c.replayPath << " "
       << int(c.logTarget) << int(c.logLevel);
  return text.str();
}

TEST(Config, DefaultsDependOnPrivilegesAndTheJournalAndEveryVariableIsRead) {
  EXPECT_EQ(shown({}, /*isRoot=*/true, /*journal=*/true),
            "0 https://api.zorva.com https://analytics.zorva.com  /var/lib/zorva 0 01");
  EXPECT_EQ(shown({{"HOME", "/home/u"}}),
            "1 https://api.zorva.com https://analytics.zorva.com  /home/u/.local/state/zorva 0 11");
  EXPECT_EQ(shown({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/x"}}),
            "1 https://api.zorva.com https://analytics.zorva.com  /x/zorva 0 11");
  EXPECT_EQ(shown({{"ZORVA_BUS", "unix:path=/run/x/bus"},
                   {"ZORVA_BACKEND_URL", "https://127.0.0.1:8443"},
                   {"ZORVA_ANALYTICS_URL", "http://localhost:9000"},
                   {"ZORVA_CA_FILE", "/proc/self/exe"},
                   {"ZORVA_STATE_DIR", "/tmp/state"},
                   {"ZORVA_EVENT_SOURCE", "replay:-"},
                   {"ZORVA_LOG", "off"},
                   {"ZORVA_LOG_LEVEL", "error"}}),
            "2unix:path=/run/x/bus https://127.0.0.1:8443 http://localhost:9000 /proc/self/exe "
            "/tmp/state 1- 22");
}

// The service appends its own paths to both base URLs, so what follows them must stay a path;
// a password is not repeated on stderr. A message ending in "=" stands for any that begins so.
TEST(Config, BadValuesNameTheirVariableAndNeverFallBack) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"ZORVA_BUS=sytem", "ZORVA_BUS=\"sytem\": expected system, session or a D-Bus address"},
      {"ZORVA_CA_FILE=/no/such.pem", "ZORVA_CA_FILE="},
      {"ZORVA_CA_FILE=/tmp", "ZORVA_CA_FILE="},
      {"ZORVA_STATE_DIR=", "ZORVA_STATE_DIR="},
      {"ZORVA_LOG=syslog", "ZORVA_LOG="},
      {"ZORVA_EVENT_SOURCE=replay:", "ZORVA_EVENT_SOURCE="},
      {"ZORVA_EVENT_SOURCE=inotify", "ZORVA_EVENT_SOURCE="},
      {"ZORVA_LOG_LEVEL=debug", "ZORVA_LOG_LEVEL="}};
  for (const std::string name : {"ZORVA_BACKEND_URL", "ZORVA_ANALYTICS_URL"}) {
    for (const char* good : {"https://host/prefix/", "http://127.0.0.1:8443/a", "https://h/p@th"}) {
      cases.push_back({name + "=" + good, "(accepted)"});
    }
    for (std::string bad : {"ftp://x", "https://host?x=1", "https://host/#top"}) {
      const char* why = bad.size() < 9       ? "expected an http or https URL"
                        : bad.ends_with("1") ? "a base URL cannot have a query (\"?\")"
                                             : "a base URL cannot have a fragment (\"#\")";
      cases.push_back({name + "=" + bad, name + "=\"" + bad + "\": " + why});
    }
    for (const char* withUser :
         {"https://user:secret@host", "http://secret@host:80/a", "https://user:secret@host?x=1"}) {
      cases.push_back({name + "=" + withUser,
                       name + ": a base URL cannot carry user information (\"user:password@\" "
                              "before the host)"});
    }
  }
  for (const auto& [set, expected] : cases) {
    const size_t equals = set.find('=');
    const std::string said =
        shown({{set.substr(0, equals), set.substr(equals + 1)}, {"HOME", "/"}});
    const std::string error = said.starts_with("ZORVA") ? said : "(accepted)";
    EXPECT_TRUE(error == expected || (expected.ends_with("=") && error.starts_with(expected)))
        << error << " for " << set;
  }
  EXPECT_EQ(shown({}), "ZORVA_STATE_DIR is not set, and neither XDG_STATE_HOME nor HOME is");
}

unsigned modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}
void make(const std::string& path, unsigned mode) {
  if (!std::filesystem::exists(path)) std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Made under a umask of 0, the folder is the service's alone and its parents ordinary folders.
// Later, what others may reach is made private once, with one line each; a link is not followed:
// what it points to is not the service's to change.
TEST(StateDir, IsMadePrivateWhateverTheUmaskAndWhatOthersMayReachOnceWithOneLineEach) {
  TempFolder base("zorva-config-test");
  const std::string state = base / "parent/state";
  const mode_t saved = ::umask(0);
  Lines made;
  EXPECT_EQ(prepareStateDir(state + "/", {}, &made), std::nullopt);
  ::umask(saved);
  EXPECT_EQ(std::tuple(modeOf(state), modeOf(base / "parent"), made),
            std::tuple(0700u, 0777u, Lines{}));
  for (auto [mode, shown] : std::vector<std::pair<unsigned, std::string>>{
           {0755, "755"}, {0710, "710"}, {02770, "2770"}, {0700, ""}}) {
    make(state, mode);
    Lines notes;
    EXPECT_EQ(prepareStateDir(state, {}, &notes), std::nullopt);
    EXPECT_EQ(modeOf(state), shown.empty() ? mode : 0700u) << std::oct << mode;
    const std::string said = "state folder " + state + " was open to other users (mode " + shown +
                             "); made it 0700, as its files hold the device session key";
    EXPECT_EQ(notes, shown.empty() ? Lines{} : Lines{said});
  }
  make(base / "elsewhere", 0644);
  const std::map<std::string, unsigned> files = {{"defaults.sqlite3", 0644},
                                                 {"defaults.sqlite3-wal", 0640},
                                                 {"audit-events.sqlite3", 0600},
                                                 {"audit-events.sqlite3-journal", 0604},
                                                 {"unrelated.txt", 0644}};
  for (const auto& [name, mode] : files) make(state + "/" + name, mode);
  std::filesystem::create_symlink(base / "elsewhere", state + "/defaults.sqlite3-shm");
  const std::vector<std::string> databases = {"defaults.sqlite3", "audit-events.sqlite3"};
  const std::string said = "state files open to other users in " + state +
                           " made 0600: defaults.sqlite3, defaults.sqlite3-wal, "
                           "audit-events.sqlite3-journal";
  for (const Lines& expected : {Lines{said}, Lines{}}) {  // nothing left to say the second time
    Lines notes;
    EXPECT_EQ(prepareStateDir(state, databases, &notes), std::nullopt);
    EXPECT_EQ(notes, expected);
  }
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(modeOf(state + "/" + name), name == "unrelated.txt" ? mode : 0600u) << name;
  }
  EXPECT_EQ(modeOf(base / "elsewhere"), 0644u);
}

}  // namespace
}  // namespace zorva
