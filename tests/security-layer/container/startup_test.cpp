#include "security-layer/container/router.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "helpers/tempDir.h"

namespace {

using namespace std::chrono_literals;
using harness::Exit;

constexpr const char* kBinary = LAYER_BINARY_DIR "/security-layer";
// Also spelled out in usageOf(), so the two change together. In-process tests that expect this
// path skip when a real file is there, because it would fill the record they expect to be empty.
constexpr const char* kDefaultPath = "/home/orvick/.config/quorvan/test.json";

// Callers compare this text by equality, so a change to the program's help has to be repeated here
// to the last space.
std::string usageOf(const std::string& name) {
  return "Usage of " + name +
         ":\n  -c, --config string   Configuration file used in initializing Quorvan. "
         "(default \"/home/orvick/.config/quorvan/test.json\")\n";
}

// --- The executable: refused command lines and help ----------------------------------------

struct RefusalCase {
  // Becomes the last part of the test's name, so it must be unique within its table and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

// The message goes to both streams, the usage text to stderr alone. For -x, stdout holds the line
// "unknown shorthand flag: 'x' in -x", and stderr holds the same line followed by the usage.
TEST_P(RefusalTest, MessageTwiceUsageOnceExitStatusTwo) {
  const RefusalCase& c = GetParam();
  harness::Process p(kBinary, c.args);
  ASSERT_TRUE(p.started()) << p.error().message();
  EXPECT_EQ(p.wait(), Exit::exited(2));
  EXPECT_EQ(p.stderrText(), c.message + "\n" + usageOf(kBinary));
  EXPECT_EQ(p.stdoutText(), c.message + "\n");
}

// Long names must match exactly, so capitals and abbreviations are refused; the message drops the
// equals sign and what follows it. In the last case parsing gets past a plain word and a valid
// option and still refuses -xy, naming its first letter.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, RefusalTest,
    testing::Values(
        RefusalCase{"LongWithoutValue", {"--config"}, "flag needs an argument: --config"},
        RefusalCase{"ShortWithoutValue", {"-c"}, "flag needs an argument: 'c' in -c"},
        RefusalCase{"LongNameInCapitals", {"--Config=x"}, "unknown flag: --Config"},
        RefusalCase{"Abbreviation", {"--conf=x"}, "unknown flag: --conf"},
        RefusalCase{"UnknownShort", {"-x"}, "unknown shorthand flag: 'x' in -x"},
        RefusalCase{"ThreeDashes", {"---config"}, "bad flag syntax: ---config"},
        RefusalCase{"AfterAnAcceptedOption",
                    {"extra", "--config=a.json", "-xy"},
                    "unknown shorthand flag: 'x' in -xy"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

class HelpTest : public testing::TestWithParam<HelpCase> {};

// Unlike a refusal, help puts no message before the usage on stderr; the exit status is 2 in both
// cases, so it does not tell them apart.
TEST_P(HelpTest, UsageAndOneLineExitStatusTwo) {
  harness::Process p(kBinary, GetParam().args);
  ASSERT_TRUE(p.started()) << p.error().message();
  EXPECT_EQ(p.wait(), Exit::exited(2));
  EXPECT_EQ(p.stderrText(), usageOf(kBinary));
  EXPECT_EQ(p.stdoutText(), "help requested\n");
}

// In -hc the h is met first, so help wins before c can ask for its value. The value in --help=no
// does not switch help off. In the last case -c takes x.json and parsing goes on to -h.
INSTANTIATE_TEST_SUITE_P(CommandLine, HelpTest,
                         testing::Values(HelpCase{"Short", {"-h"}}, HelpCase{"Long", {"--help"}},
                                         HelpCase{"ShortGroup", {"-hc"}},
                                         HelpCase{"LongWithValue", {"--help=no"}},
                                         HelpCase{"AfterOption", {"-c", "x.json", "-h"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The path and argv[0] are given separately, so the name has to come from argv[0]. It is printed
// without quotes: "with space" gives "Usage of with space:".
TEST(Usage, NamesTheProgramAsItWasStarted) {
  for (std::string argv0 : {"custom/name", "", "with space"}) {
    harness::Process p(harness::Command{kBinary, {"-h"}, argv0, false, {}});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), Exit::exited(2));
    EXPECT_EQ(p.stderrText(), usageOf(argv0));
  }
}

// --- The executable: accepted command lines reach serve() ---------------------------------

struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  // Marks an argument vector that lacks even the program name; args is empty there just as in the
  // case without options.
  bool noArguments;
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

// An accepted command line leads into serve(), which does not return; refusals end within
// moments, so a process still there after this pause got through start-up.
TEST_P(AcceptedTest, GoesOnSilently) {
  const AcceptedCase& c = GetParam();
  harness::Process p(harness::Command{kBinary, c.args, std::nullopt, c.noArguments, "/tmp"});
  ASSERT_TRUE(p.started()) << p.error().message();
  // An empty optional means the process is still running, so a passing case spends the full
  // second. An early exit fails and prints stderr to show why.
  EXPECT_EQ(p.wait(1s), std::nullopt) << p.stderrText();
  EXPECT_TRUE(p.signal(SIGTERM));
  // Death by the signal itself is expected; a handler in the server that turned SIGTERM into an
  // ordinary exit would break this.
  EXPECT_EQ(p.wait(), Exit::killedBy(SIGTERM));
  EXPECT_EQ(p.stdoutText(), "");
  EXPECT_EQ(p.stderrText().find("Usage of"), std::string::npos);
}

// Being accepted does not mean that a configuration was found: a path to no file still lets the
// server start. What follows -- is not read as options, and --config takes the next argument as
// its value even if it looks like an option.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, AcceptedTest,
    testing::Values(AcceptedCase{"NoArguments", {}, false},
                    AcceptedCase{"EmptyArgumentVector", {}, true},
                    AcceptedCase{"TestGroup", {"-test.v"}, false},
                    AcceptedCase{"DoubleDash", {"--", "-x", "--help"}, false},
                    AcceptedCase{"HelpAsPath", {"--config", "--help"}, false},
                    AcceptedCase{
                        "ExtraArguments", {"extra1", "--config", "f.json", "extra2"}, false},
                    AcceptedCase{"EmptyPath", {"--config="}, false},
                    AcceptedCase{"MissingFile", {"-c", "/nonexistent/settings.json"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- In-process: which file is read, and what `config` holds -------------------------------

std::vector<std::pair<std::string, std::string>> members(const layer::ConfigStructure& c) {
  // Named text pairs let a failed comparison show which member differs. A member added to
  // ConfigStructure must be added here too, or the tests below would not notice its value.
  return {{"TextModel", c.TextModel},
          {"ImageModel", c.ImageModel},
          {"VideoModel", c.VideoModel},
          {"DocModel", c.DocModel},
          {"ResponseStream", c.ResponseStream ? "true" : "false"},
          {"Domain", c.Domain},
          {"RouterPort", c.RouterPort},
          {"API", c.API},
          {"APIPort", c.APIPort},
          {"AuthPort", c.AuthPort},
          {"WebpageDir", c.WebpageDir},
          {"WebpagePort", c.WebpagePort}};
}

// Runs start-up up to serve() in a fresh temporary working directory.
class StartUp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  static void write(const std::string& path, const std::string& contents) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // start-up reads it.
    std::ofstream(p, std::ios::binary) << contents;
  }

  // Expects the arguments without a program name and puts one in front. parseCLI settles
  // CONFIG_FILE before parseConfig reads the file it names, so the order matters.
  static void startUp(std::vector<std::string> args) {
    args.insert(args.begin(), "security-layer");
    layer::setProcessArguments(std::move(args));
    layer::parseCLI();
    layer::parseConfig();
  }

  support::TempDir dir_{"startup_test"};
  std::filesystem::path previous_;
};

struct FileChoiceCase {
  const char* name;
  std::vector<std::string> args;
  std::string configFile;  // expected CONFIG_FILE
  std::string api;         // expected API, telling which file was read
};

class FileChoiceTest : public StartUp, public testing::WithParamInterface<FileChoiceCase> {};

TEST_P(FileChoiceTest, ReadsTheChosenFile) {
  // Each file names itself in "api". The working directory also holds files that a reader
  // searching for a configuration might pick up on its own.
  for (const char* name :
       {"a.json", "b.json", "file.json", "f.json", "=", "--help", "onfig", "x.yaml", "~/home.json",
        "sub/rel.json", "config.json", ".json", "test.json"}) {
    // For a.json this writes {"api":"a.json"}, so the value of API reveals which file was read.
    // The name ~/home.json creates a directory literally called ~.
    write(name, std::string(R"({"api":")") + name + "\"}");
  }
  const FileChoiceCase& c = GetParam();
  if (c.configFile == kDefaultPath && std::filesystem::exists(kDefaultPath)) {
    GTEST_SKIP() << "a real " << kDefaultPath;
  }
  startUp(c.args);
  EXPECT_EQ(layer::CONFIG_FILE, c.configFile);
  EXPECT_EQ(layer::config.API, c.api);
}

// A short option takes the rest of its argument as value, so -config means -c with the path onfig.
// An equals sign after -c is dropped when text follows it, but -c= yields the path =. Paths are
// used as written, without expanding a tilde, and the ending yaml does not change how the content
// is parsed.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, FileChoiceTest,
    testing::Values(
        FileChoiceCase{"ShortJoined", {"-cfile.json"}, "file.json", "file.json"},
        FileChoiceCase{"ShortEquals", {"-c=file.json"}, "file.json", "file.json"},
        FileChoiceCase{"ShortSeparate", {"-c", "file.json"}, "file.json", "file.json"},
        FileChoiceCase{"LongSeparate", {"--config", "file.json"}, "file.json", "file.json"},
        FileChoiceCase{"LongEquals", {"--config=file.json"}, "file.json", "file.json"},
        FileChoiceCase{"ShortEqualsAlone", {"-c="}, "=", "="},
        FileChoiceCase{
            "LastWins", {"--config", "a.json", "--config", "b.json"}, "b.json", "b.json"},
        FileChoiceCase{"ExtraArgumentsIgnored",
                       {"extra1", "--config", "f.json", "extra2"},
                       "f.json",
                       "f.json"},
        FileChoiceCase{"OneDashLongName", {"-config", "file.json"}, "onfig", "onfig"},
        FileChoiceCase{"HelpTakenAsPath", {"--config", "--help"}, "--help", "--help"},
        FileChoiceCase{"YamlNameReadAsJson", {"--config=x.yaml"}, "x.yaml", "x.yaml"},
        FileChoiceCase{"RelativePath", {"-c", "sub/rel.json"}, "sub/rel.json", "sub/rel.json"},
        FileChoiceCase{"TildeNotExpanded", {"-c", "~/home.json"}, "~/home.json", "~/home.json"},
        FileChoiceCase{"EmptyPathReadsNothing", {"--config="}, "", ""},
        FileChoiceCase{"EmptyNextArgumentReadsNothing", {"-c", ""}, "", ""},
        FileChoiceCase{"DoubleDashKeepsDefault", {"--", "-c", "f.json"}, kDefaultPath, ""},
        FileChoiceCase{"TestGroupKeepsDefault", {"-test.v"}, kDefaultPath, ""},
        FileChoiceCase{"NoArgumentsDefault", {}, kDefaultPath, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartUp, EmptyArgumentVectorUsesTheDefault) {
  if (std::filesystem::exists(kDefaultPath)) GTEST_SKIP() << "a real " << kDefaultPath;
  // Called directly, because startUp() would insert a program name and the vector would no longer
  // be empty.
  layer::setProcessArguments({});
  layer::parseCLI();
  layer::parseConfig();
  EXPECT_EQ(layer::CONFIG_FILE, kDefaultPath);
  EXPECT_EQ(members(layer::config), members({}));
}

// The members that a file sets; all others are expected empty.
using Members = std::vector<std::pair<std::string, std::string>>;

struct FileCase {
  const char* name;
  std::string contents;
  // Uses the names from members(), such as RouterPort, not the keys of the file, such as
  // router_port.
  Members set;
};

class FileContentsTest : public StartUp, public testing::WithParamInterface<FileCase> {};

TEST_P(FileContentsTest, FillsTheRecord) {
  // Starts from a default record and overwrites the listed members, so a member filled by mistake
  // fails the test as well.
  Members expected = members({});
  for (const auto& member : GetParam().set) {
    auto it = std::find_if(expected.begin(), expected.end(),
                           [&](const auto& m) { return m.first == member.first; });
    ASSERT_NE(it, expected.end()) << "no member " << member.first;
    it->second = member.second;
  }
  write("settings.json", GetParam().contents);
  startUp({"--config=settings.json"});
  EXPECT_EQ(members(layer::config), expected);
}

const char* const kEveryKey = R"({
  "text_model": "t", "image_model": "i", "video_model": "v", "doc_model": "d",
  "response_stream": true, "domain": "example.test", "router_port": "80", "api": "api.test",
  "api_port": 8081, "auth_port": "8082", "webpage_dir": "/srv/www", "webpage_port": "8083"
})";

// A value that cannot be converted costs just its own member: a bad response_stream is left out
// while api is still read. Broken JSON discards the whole file, even a valid api in front of the
// error. Numbers and booleans become text, 1e3 turning into 1000 and true into 1. Keys ignore case
// and the last duplicate wins, so API, api and Api set to 1, 2 and 3 give 3.
INSTANTIATE_TEST_SUITE_P(
    Config, FileContentsTest,
    testing::Values(
        FileCase{"EveryKey",
                 kEveryKey,
                 {{"TextModel", "t"},
                  {"ImageModel", "i"},
                  {"VideoModel", "v"},
                  {"DocModel", "d"},
                  {"ResponseStream", "true"},
                  {"Domain", "example.test"},
                  {"RouterPort", "80"},
                  {"API", "api.test"},
                  {"APIPort", "8081"},
                  {"AuthPort", "8082"},
                  {"WebpageDir", "/srv/www"},
                  {"WebpagePort", "8083"}}},
        FileCase{"KeyInCapitals", R"({"ROUTER_PORT": 8080})", {{"RouterPort", "8080"}}},
        FileCase{"NumbersAsText",
                 R"({"webpage_port": 8080.0, "auth_port": 1e3})",
                 {{"AuthPort", "1000"}, {"WebpagePort", "8080"}}},
        FileCase{"BooleanAsText", R"({"api_port": true})", {{"APIPort", "1"}}},
        FileCase{"BadBooleanAlone", R"({"response_stream": "yes", "api": "x"})", {{"API", "x"}}},
        FileCase{"BooleanFromText", R"({"response_stream": "True"})", {{"ResponseStream", "true"}}},
        FileCase{"BooleanFromNumber", R"({"response_stream": 2})", {{"ResponseStream", "true"}}},
        FileCase{"ObjectForText",
                 R"({"api": {"host": "x"}, "auth_port": "9000"})",
                 {{"AuthPort", "9000"}}},
        FileCase{"ArrayForText", R"({"api": [], "auth_port": "9000"})", {{"AuthPort", "9000"}}},
        FileCase{"Null", R"({"api": null})", {}}, FileCase{"EmptyObject", R"({"api": {}})", {}},
        FileCase{"Duplicate", R"({"api_port": "1", "api_port": "2"})", {{"APIPort", "2"}}},
        FileCase{"DuplicateInOtherCase", R"({"API": "1", "api": "2", "Api": "3"})", {{"API", "3"}}},
        FileCase{"Nested", R"({"ports": {"api_port": "1"}})", {}},
        FileCase{"DottedKey", R"({"api.port": "1"})", {}},
        FileCase{"DottedKeyBesideMember",
                 R"({"api": "own", "api.port": "1", "API.x": "2"})",
                 {{"API", "own"}}},
        FileCase{"UnknownKeys", R"({"config": "x", "other": 1, "domain": "d"})", {{"Domain", "d"}}},
        FileCase{"TrailingComma", R"({"api": "x",})", {}},
        FileCase{"Comment", "{\"api\": \"x\" // here\n}", {}},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF{\"api\": \"x\"}", {}},
        FileCase{"ArrayTopLevel", R"([{"api": "x"}])", {}},
        FileCase{"PartlyValid", R"({"api": "x", "domain": })", {}}, FileCase{"EmptyFile", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartUp, UnreadableFilesLeaveEverythingEmpty) {
  // A directory can be found but not read as a file, which is a different failure from a missing
  // path.
  std::filesystem::create_directory("dir.json");
  for (const char* path : {"missing.json", "dir.json"}) {
    startUp({"-c", path});
    EXPECT_EQ(members(layer::config), members({})) << path;
  }
}

TEST_F(StartUp, StartingOverForgetsTheEarlierRun) {
  write("settings.json", R"({"api": "x"})");
  startUp({"-c", "settings.json"});
  // The first run must really have filled the record. The second one reads no file, so the old
  // value disappears only if start-up resets the record itself.
  ASSERT_EQ(layer::config.API, "x");
  startUp({"--config="});
  EXPECT_EQ(layer::CONFIG_FILE, "");
  EXPECT_EQ(members(layer::config), members({}));
}

}  // namespace
