#include "service/Config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zorva {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

ConfigEnvironment environment(std::map<std::string, std::string> values, bool isRoot = false,
                              bool journal = false) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(values));
  return {[shared](const char* name) -> const char* {
            auto found = shared->find(name);
            return found == shared->end() ? nullptr : found->second.c_str();
          },
          isRoot, journal};
}

Config load(std::map<std::string, std::string> values, bool isRoot = false, bool journal = false) {
  auto loaded = loadConfig(environment(std::move(values), isRoot, journal));
  if (auto* error = std::get_if<ConfigError>(&loaded)) ADD_FAILURE() << error->message;
  return std::get<Config>(loaded);
}

std::string errorOf(std::map<std::string, std::string> values, bool withHome = true) {
  if (withHome) values.emplace("HOME", "/home/u");
  auto loaded = loadConfig(environment(std::move(values)));
  if (auto* error = std::get_if<ConfigError>(&loaded)) return error->message;
  return "(accepted)";
}

TEST(Config, DefaultsDependOnPrivilegesAndTheJournal) {
  Config root = load({}, /*isRoot=*/true, /*journal=*/true);
  EXPECT_EQ(root.bus.kind, BusAddress::Kind::System);
  EXPECT_EQ(root.stateDir, "/var/lib/zorva");
  EXPECT_EQ(root.logTarget, LogTarget::Journal);
  EXPECT_EQ(root.eventSource, Config::EventSourceKind::Fanotify);
  EXPECT_TRUE(root.backendUrl.starts_with("https://"));
  EXPECT_TRUE(root.analyticsUrl.starts_with("https://"));

  Config user = load({{"HOME", "/home/u"}});
  EXPECT_EQ(user.bus.kind, BusAddress::Kind::Session);
  EXPECT_EQ(user.stateDir, "/home/u/.local/state/zorva");
  EXPECT_EQ(user.logTarget, LogTarget::Stderr);
  EXPECT_EQ(load({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/x"}}).stateDir, "/x/zorva");
}

TEST(Config, ReadsEveryVariable) {
  Config config = load({{"ZORVA_BUS", "unix:path=/run/x/bus"},
                        {"ZORVA_BACKEND_URL", "https://127.0.0.1:8443"},
                        {"ZORVA_ANALYTICS_URL", "http://localhost:9000"},
                        {"ZORVA_CA_FILE", "/proc/self/exe"},
                        {"ZORVA_STATE_DIR", "/tmp/state"},
                        {"ZORVA_EVENT_SOURCE", "replay:-"},
                        {"ZORVA_LOG", "off"},
                        {"ZORVA_LOG_LEVEL", "error"}});
  EXPECT_EQ(config.bus.kind, BusAddress::Kind::Address);
  EXPECT_EQ(config.bus.address, "unix:path=/run/x/bus");
  EXPECT_EQ(config.backendUrl, "https://127.0.0.1:8443");
  EXPECT_EQ(config.analyticsUrl, "http://localhost:9000");
  EXPECT_EQ(config.stateDir, "/tmp/state");
  EXPECT_EQ(config.eventSource, Config::EventSourceKind::Replay);
  EXPECT_EQ(config.replayPath, "-");
  EXPECT_EQ(config.logTarget, LogTarget::Off);
  EXPECT_EQ(config.logLevel, LogLevel::Error);
}

TEST(Config, BadValuesNameTheirVariableAndNeverFallBack) {
  EXPECT_EQ(errorOf({{"ZORVA_BUS", "sytem"}}),
            "ZORVA_BUS=\"sytem\": expected system, session or a D-Bus address");
  EXPECT_TRUE(errorOf({{"ZORVA_BACKEND_URL", "ftp://x"}}).starts_with("ZORVA_BACKEND_URL="));
  EXPECT_TRUE(errorOf({{"ZORVA_ANALYTICS_URL", "https://"}}).starts_with("ZORVA_ANALYTICS_URL="));
  EXPECT_TRUE(errorOf({{"ZORVA_CA_FILE", "/no/such.pem"}}).starts_with("ZORVA_CA_FILE="));
  EXPECT_TRUE(errorOf({{"ZORVA_CA_FILE", "/tmp"}}).starts_with("ZORVA_CA_FILE="));
  EXPECT_TRUE(errorOf({{"ZORVA_STATE_DIR", ""}}).starts_with("ZORVA_STATE_DIR="));
  EXPECT_TRUE(errorOf({{"ZORVA_EVENT_SOURCE", "replay:"}}).starts_with("ZORVA_EVENT_SOURCE="));
  EXPECT_TRUE(errorOf({{"ZORVA_EVENT_SOURCE", "inotify"}}).starts_with("ZORVA_EVENT_SOURCE="));
  EXPECT_TRUE(errorOf({{"ZORVA_LOG", "syslog"}}).starts_with("ZORVA_LOG="));
  EXPECT_TRUE(errorOf({{"ZORVA_LOG_LEVEL", "debug"}}).starts_with("ZORVA_LOG_LEVEL="));
  EXPECT_EQ(errorOf({}, /*withHome=*/false),
            "ZORVA_STATE_DIR is not set, and neither XDG_STATE_HOME nor HOME is");
}

// The service appends its own paths to both base URLs, so what follows them must stay a path.
TEST(Config, ABaseUrlMayHaveAPathButNoQueryFragmentOrUserInformation) {
  for (const char* variable : {"ZORVA_BACKEND_URL", "ZORVA_ANALYTICS_URL"}) {
    SCOPED_TRACE(variable);
    const std::string name = variable;
    for (const char* good : {"https://host/prefix/", "http://127.0.0.1:8443/a", "https://h/p@th"}) {
      EXPECT_EQ(errorOf({{name, good}}), "(accepted)") << good;
    }
    EXPECT_EQ(errorOf({{name, "https://host?x=1"}}),
              name + "=\"https://host?x=1\": a base URL cannot have a query (\"?\")");
    EXPECT_EQ(errorOf({{name, "https://host/#top"}}),
              name + "=\"https://host/#top\": a base URL cannot have a fragment (\"#\")");
    // The password is not repeated on stderr, even when the URL has other faults as well.
    for (const char* withUser :
         {"https://user:secret@host", "http://secret@host:80/a", "https://user:secret@host?x=1"}) {
      EXPECT_EQ(errorOf({{name, withUser}}),
                name +
                    ": a base URL cannot carry user information (\"user:password@\" before the "
                    "host)")
          << withUser;
    }
  }
}

class StateDir : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(base); }
  static unsigned modeOf(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("zorva-config-test-" + std::to_string(::getpid()));
};

TEST_F(StateDir, IsCreatedForTheServiceAloneWhateverTheUmask) {
  for (const char* given : {"a/b", "c/d/"}) {
    // A umask of 0 would leave a folder made with the default mode open to everyone.
    const mode_t saved = ::umask(0);
    std::vector<std::string> notes;
    const auto error = prepareStateDir((base / given).string(), {"defaults.sqlite3"}, &notes);
    ::umask(saved);
    EXPECT_EQ(error, std::nullopt) << given;
    const auto folder = (base / given).lexically_normal();
    EXPECT_EQ(modeOf(folder.has_filename() ? folder : folder.parent_path()), 0700u) << given;
    EXPECT_EQ(modeOf(base), 0777u) << "parents are ordinary folders";
    EXPECT_THAT(notes, IsEmpty()) << given;
  }
}

TEST_F(StateDir, AFolderOfTheServiceUserThatOthersMayEnterIsMadePrivateWithALine) {
  struct Case {
    unsigned mode;
    std::string shown;  // empty: left as it is
  };
  for (const Case& c :
       {Case{0755, "755"}, Case{0710, "710"}, Case{02770, "2770"}, Case{0700, ""}}) {
    std::filesystem::create_directories(base / "state");
    ASSERT_EQ(::chmod((base / "state").c_str(), c.mode), 0);
    std::vector<std::string> notes;
    EXPECT_EQ(prepareStateDir((base / "state").string(), {}, &notes), std::nullopt);
    EXPECT_EQ(modeOf(base / "state"), c.shown.empty() ? c.mode : 0700u) << std::oct << c.mode;
    if (c.shown.empty()) {
      EXPECT_THAT(notes, IsEmpty());
    } else {
      EXPECT_THAT(notes, ElementsAre(HasSubstr("was open to other users (mode " + c.shown +
                                               "); made it 0700")));
    }
  }
}

// Whoever owns the folder can read the key or swap the files, so making it 0700 would not help.
TEST_F(StateDir, AnotherUsersFolderThatOthersMayEnterIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  constexpr uid_t kOther = 65534;
  std::filesystem::create_directories(base / "state");
  ASSERT_EQ(::chown((base / "state").c_str(), kOther, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod((base / "state").c_str(), 0750), 0);
  auto error = prepareStateDir((base / "state").string());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->exitStatus, 1);
  EXPECT_TRUE(error->message.starts_with("ZORVA_STATE_DIR=")) << error->message;
  EXPECT_THAT(error->message, HasSubstr("belongs to user 65534 and is open to other users"));
  EXPECT_EQ(modeOf(base / "state"), 0750u) << "left as it is";

  // Closed to others, it is the administrator's choice; root can use it.
  ASSERT_EQ(::chmod((base / "state").c_str(), 0700), 0);
  std::vector<std::string> notes;
  EXPECT_EQ(prepareStateDir((base / "state").string(), {}, &notes), std::nullopt);
  EXPECT_THAT(notes, IsEmpty());
}

TEST_F(StateDir, DatabaseFilesOthersMayReadAreMadePrivateOnceWithOneLine) {
  std::filesystem::create_directories(base / "state");
  ASSERT_EQ(::chmod((base / "state").c_str(), 0700), 0);
  std::ofstream(base / "elsewhere") << "x";
  const std::map<std::string, unsigned> files = {{"defaults.sqlite3", 0644},
                                                 {"defaults.sqlite3-wal", 0640},
                                                 {"audit-events.sqlite3", 0600},
                                                 {"audit-events.sqlite3-journal", 0604},
                                                 {"unrelated.txt", 0644}};
  for (const auto& [name, mode] : files) {
    std::ofstream(base / "state" / name) << "x";
    ASSERT_EQ(::chmod((base / "state" / name).c_str(), mode), 0);
  }
  ASSERT_EQ(::chmod((base / "elsewhere").c_str(), 0644), 0);
  // A link is not followed: what it points to is not the service's to change.
  std::filesystem::create_symlink(base / "elsewhere", base / "state" / "defaults.sqlite3-shm");

  std::vector<std::string> notes;
  const std::vector<std::string> databases = {"defaults.sqlite3", "audit-events.sqlite3"};
  EXPECT_EQ(prepareStateDir((base / "state").string(), databases, &notes), std::nullopt);
  EXPECT_THAT(notes, ElementsAre(HasSubstr("made 0600: defaults.sqlite3, defaults.sqlite3-wal, "
                                           "audit-events.sqlite3-journal")));
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(modeOf(base / "state" / name), name == "unrelated.txt" ? mode : 0600u) << name;
  }
  EXPECT_EQ(modeOf(base / "elsewhere"), 0644u);

  notes.clear();
  EXPECT_EQ(prepareStateDir((base / "state").string(), databases, &notes), std::nullopt);
  EXPECT_THAT(notes, IsEmpty()) << "nothing left to say";
}

TEST_F(StateDir, APathThatCannotBeAFolderIsRejected) {
  std::filesystem::create_directories(base);
  std::ofstream(base / "file") << "x";
  for (const char* given : {"file/sub", "file"}) {
    auto error = prepareStateDir((base / given).string());
    ASSERT_TRUE(error.has_value()) << given;
    EXPECT_TRUE(error->message.starts_with("ZORVA_STATE_DIR=")) << error->message;
  }
}

}  // namespace
}  // namespace zorva
