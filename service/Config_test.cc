#include "service/Config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/TempFolder.h"

namespace zorva {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Values = std::map<std::string, std::string>;

std::variant<Config, ConfigError> loaded(Values values, bool isRoot = false, bool journal = false) {
  auto shared = std::make_shared<Values>(std::move(values));
  return loadConfig({[shared](const char* name) -> const char* {
                       auto found = shared->find(name);
                       return found == shared->end() ? nullptr : found->second.c_str();
                     },
                     isRoot, journal});
}

Config load(Values values, bool isRoot = false, bool journal = false) {
  auto result = loaded(std::move(values), isRoot, journal);
  if (auto* error = std::get_if<ConfigError>(&result)) ADD_FAILURE() << error->message;
  return std::get<Config>(result);
}

std::string errorOf(Values values) {
  auto result = loaded(std::move(values));
  return std::holds_alternative<ConfigError>(result) ? std::get<ConfigError>(result).message
                                                     : "(accepted)";
}

TEST(Config, DefaultsDependOnPrivilegesAndTheJournalAndEveryVariableIsRead) {
  Config root = load({}, /*isRoot=*/true, /*journal=*/true);
  EXPECT_EQ(std::tie(root.bus.kind, root.stateDir, root.logTarget, root.eventSource),
            std::make_tuple(BusAddress::Kind::System, "/var/lib/zorva", LogTarget::Journal,
                            Config::EventSourceKind::Fanotify));
  EXPECT_TRUE(root.backendUrl.starts_with("https://") && root.analyticsUrl.starts_with("https://"));
  Config user = load({{"HOME", "/home/u"}});
  EXPECT_EQ(
      std::tie(user.bus.kind, user.stateDir, user.logTarget),
      std::make_tuple(BusAddress::Kind::Session, "/home/u/.local/state/zorva", LogTarget::Stderr));
  EXPECT_EQ(load({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/x"}}).stateDir, "/x/zorva");

  Config set = load({{"ZORVA_BUS", "unix:path=/run/x/bus"},
                     {"ZORVA_BACKEND_URL", "https://127.0.0.1:8443"},
                     {"ZORVA_ANALYTICS_URL", "http://localhost:9000"},
                     {"ZORVA_CA_FILE", "/proc/self/exe"},
                     {"ZORVA_STATE_DIR", "/tmp/state"},
                     {"ZORVA_EVENT_SOURCE", "replay:-"},
                     {"ZORVA_LOG", "off"},
                     {"ZORVA_LOG_LEVEL", "error"}});
  EXPECT_EQ(std::tie(set.bus.address, set.backendUrl, set.analyticsUrl, set.caFile, set.stateDir,
                     set.eventSource, set.replayPath, set.logTarget, set.logLevel),
            std::make_tuple("unix:path=/run/x/bus", "https://127.0.0.1:8443",
                            "http://localhost:9000", "/proc/self/exe", "/tmp/state",
                            Config::EventSourceKind::Replay, "-", LogTarget::Off, LogLevel::Error));
}

// The service appends its own paths to both base URLs, so what follows them must stay a path;
// a password is not repeated on stderr.
TEST(Config, BadValuesNameTheirVariableAndNeverFallBack) {
  const std::string userInfo =
      ": a base URL cannot carry user information (\"user:password@\" before the host)";
  std::vector<std::pair<Values, std::string>> cases = {
      {{{"ZORVA_BUS", "sytem"}},
       "ZORVA_BUS=\"sytem\": expected system, session or a D-Bus address"},
      {{{"ZORVA_CA_FILE", "/no/such.pem"}}, "ZORVA_CA_FILE="},
      {{{"ZORVA_CA_FILE", "/tmp"}}, "ZORVA_CA_FILE="},
      {{{"ZORVA_STATE_DIR", ""}}, "ZORVA_STATE_DIR="},
      {{{"ZORVA_EVENT_SOURCE", "replay:"}}, "ZORVA_EVENT_SOURCE="},
      {{{"ZORVA_EVENT_SOURCE", "inotify"}}, "ZORVA_EVENT_SOURCE="},
      {{{"ZORVA_LOG", "syslog"}}, "ZORVA_LOG="},
      {{{"ZORVA_LOG_LEVEL", "debug"}}, "ZORVA_LOG_LEVEL="}};
  for (const std::string name : {"ZORVA_BACKEND_URL", "ZORVA_ANALYTICS_URL"}) {
    for (const char* good : {"https://host/prefix/", "http://127.0.0.1:8443/a", "https://h/p@th"}) {
      cases.push_back({{{name, good}}, "(accepted)"});
    }
    cases.push_back({{{name, "ftp://x"}}, name + "=\"ftp://x\": expected an http or https URL"});
    cases.push_back({{{name, "https://host?x=1"}},
                     name + "=\"https://host?x=1\": a base URL cannot have a query (\"?\")"});
    cases.push_back({{{name, "https://host/#top"}},
                     name + "=\"https://host/#top\": a base URL cannot have a fragment (\"#\")"});
    for (const char* withUser :
         {"https://user:secret@host", "http://secret@host:80/a", "https://user:secret@host?x=1"}) {
      cases.push_back({{{name, withUser}}, name + userInfo});
    }
  }
  for (auto& [values, expected] : cases) {
    values.emplace("HOME", "/home/u");
    const std::string error = errorOf(values);
    EXPECT_TRUE(error == expected || (expected.ends_with("=") && error.starts_with(expected)))
        << error << " for " << values.begin()->first;
  }
  EXPECT_EQ(errorOf({}), "ZORVA_STATE_DIR is not set, and neither XDG_STATE_HOME nor HOME is");
}

unsigned modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(StateDir, IsMadeForTheServiceAloneWhateverTheUmaskAndAnythingButAFolderIsRejected) {
  TempFolder base("zorva-config-test");
  for (const char* given : {"a/b", "c/d/"}) {
    // A umask of 0 would leave a folder made with the default mode open to everyone.
    const mode_t saved = ::umask(0);
    std::vector<std::string> notes;
    EXPECT_EQ(prepareStateDir(base / given, {"defaults.sqlite3"}, &notes), std::nullopt);
    ::umask(saved);
    EXPECT_EQ(modeOf(base / std::string(given).substr(0, 3)), 0700u) << given;
    EXPECT_EQ(modeOf(base / std::string(given).substr(0, 1)), 0777u) << "parents are ordinary";
    EXPECT_THAT(notes, IsEmpty());
  }
  std::ofstream(base / "file") << "x";
  for (const char* given : {"file/sub", "file"}) {
    auto error = prepareStateDir(base / given);
    ASSERT_TRUE(error.has_value()) << given;
    EXPECT_TRUE(error->message.starts_with("ZORVA_STATE_DIR=")) << error->message;
  }
}

TEST(StateDir, WhatOthersMayReachIsMadePrivateOnceWithOneLineEach) {
  TempFolder base("zorva-config-test");
  const std::string state = base / "state";
  for (auto [mode, shown] : std::vector<std::pair<unsigned, std::string>>{
           {0755, "755"}, {0710, "710"}, {02770, "2770"}, {0700, ""}}) {
    std::filesystem::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), mode), 0);
    std::vector<std::string> notes;
    EXPECT_EQ(prepareStateDir(state, {}, &notes), std::nullopt);
    EXPECT_EQ(modeOf(state), shown.empty() ? mode : 0700u) << std::oct << mode;
    EXPECT_EQ(notes.size(), shown.empty() ? 0u : 1u);
    for (const std::string& note : notes) {
      EXPECT_THAT(note, HasSubstr("was open to other users (mode " + shown + "); made it 0700"));
    }
  }

  std::ofstream(base / "elsewhere") << "x";
  ASSERT_EQ(::chmod((base / "elsewhere").c_str(), 0644), 0);
  const std::map<std::string, unsigned> files = {{"defaults.sqlite3", 0644},
                                                 {"defaults.sqlite3-wal", 0640},
                                                 {"audit-events.sqlite3", 0600},
                                                 {"audit-events.sqlite3-journal", 0604},
                                                 {"unrelated.txt", 0644}};
  for (const auto& [name, mode] : files) {
    std::ofstream(state + "/" + name) << "x";
    ASSERT_EQ(::chmod((state + "/" + name).c_str(), mode), 0);
  }
  // A link is not followed: what it points to is not the service's to change.
  std::filesystem::create_symlink(base / "elsewhere", state + "/defaults.sqlite3-shm");
  const std::vector<std::string> databases = {"defaults.sqlite3", "audit-events.sqlite3"};
  std::vector<std::string> notes;
  EXPECT_EQ(prepareStateDir(state, databases, &notes), std::nullopt);
  EXPECT_THAT(notes, ElementsAre(HasSubstr("made 0600: defaults.sqlite3, defaults.sqlite3-wal, "
                                           "audit-events.sqlite3-journal")));
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(modeOf(state + "/" + name), name == "unrelated.txt" ? mode : 0600u) << name;
  }
  EXPECT_EQ(modeOf(base / "elsewhere"), 0644u);
  notes.clear();
  EXPECT_EQ(prepareStateDir(state, databases, &notes), std::nullopt);
  EXPECT_THAT(notes, IsEmpty()) << "nothing left to say";
}

// Whoever owns the folder can read the key or swap the files, so making it 0700 would not help;
// closed to others, it is the administrator's choice. (zorvad_program sees the refusal's line.)
TEST(StateDir, AnotherUsersFolderIsUsedOnlyWhenClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempFolder base("zorva-config-test");
  ASSERT_EQ(::chown(base.path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(base.path().c_str(), 0750), 0);
  EXPECT_TRUE(prepareStateDir(base.path()).has_value());
  EXPECT_EQ(modeOf(base.path()), 0750u) << "left as it is";
  ASSERT_EQ(::chmod(base.path().c_str(), 0700), 0);
  EXPECT_EQ(prepareStateDir(base.path()), std::nullopt);
}

}  // namespace
}  // namespace zorva
