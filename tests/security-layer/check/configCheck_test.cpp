// The configuration check: the settings it prints and every kind of warning, in process, and
// the program's output and exit status once from outside.

#include "security-layer/check/configCheck.h"
#include "harness/harness.h"
#include "helpers/jsonText.h"
#include "helpers/occupiedPort.h"
#include "layerProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using layer::check::checkConfig;

// A sound configuration (four free ports, an existing page directory, a plain host), with some
// members replaced by raw JSON values; an empty value leaves the member out.
class Files {
 public:
  // Both entries serve `webpage_dir`: "www" is a directory that passes the check, and "file.txt"
  // is a path that exists without being a directory, which has a warning of its own.
  Files() {
    dir_.write("www/index.html", "home");
    dir_.write("file.txt", "not a directory");
  }
  std::string www() const { return (dir_.path() / "www").string(); }
  std::string file() const { return (dir_.path() / "file.txt").string(); }

  // `replaced` goes through a map, so each key appears once and in sorted order; `extra` is
  // appended as it stands and can therefore repeat a key or spell it differently. It must bring
  // its own leading comma, which relies on at least one member being written before it. Values are
  // raw JSON: "\"\"" writes an empty JSON string, whereas "" drops the member.
  std::string write(const std::map<std::string, std::string>& replaced,
                    const std::string& extra = "") {
    // The ports are asked for anew on each call. They have to be free and different from one
    // another, since a port in use and a port named twice each cause a warning that would spoil
    // the expected lists.
    std::map<std::string, std::string> members{
        {"webpage_port", quote(std::to_string(harness::freePort()))},
        {"api_port", quote(std::to_string(harness::freePort()))},
        {"auth_port", quote(std::to_string(harness::freePort()))},
        {"router_port", quote(std::to_string(harness::freePort()))},
        {"webpage_dir", quote(www())},
        {"api", "\"localhost\""},
    };
    // Assignment through [] both overrides a default and adds a key that has none, such as
    // "response_stream".
    for (const auto& [key, value] : replaced) members[key] = value;
    std::string text = "{";
    for (const auto& [key, value] : members) {
      if (value.empty()) continue;
      // A size of 1 means that just the "{" is there. Testing the text rather than the loop
      // position keeps the commas right when the first members are left out.
      if (text.size() > 1) text += ",";
      text += quote(key) + ":" + value;
    }
    text += extra + "}";
    return writeText(text);
  }
  // The counter gives each file its own name (config1.json, config2.json and so on), so one test
  // can hold several configurations at once without overwriting an earlier one.
  std::string writeText(const std::string& text) {
    std::string name = "config" + std::to_string(++count_) + ".json";
    dir_.write(name, text);
    return (dir_.path() / name).string();
  }
  // Turns plain text into a raw JSON value for `replaced`; static, so that a test can call it
  // while it builds the argument.
  static std::string quote(const std::string& text) { return support::jsonString(text); }

 private:
  layertest::TempDir dir_;
  int count_ = 0;
};

TEST(ConfigCheck, SoundFileHasNoWarningsAndListsEverySetting) {
  Files files;
  // A fixed port makes the printed line predictable; the other ports differ from run to run and
  // are not compared. `response_stream` is a bare JSON true and is listed without quotes, unlike
  // the port.
  std::string path = files.write({{"webpage_port", "\"18000\""}, {"response_stream", "true"}});
  layer::check::Report report = checkConfig(path);
  EXPECT_EQ(report.warnings, std::vector<std::string>{});
  // Stops the test on a wrong count, because the fixed indexes below would otherwise read past the
  // end.
  ASSERT_EQ(report.settings.size(), 12u);
  EXPECT_EQ(report.settings.front(), "text_model = \"\"");
  EXPECT_EQ(report.settings[11], "webpage_port = \"18000\"");
  EXPECT_EQ(report.settings[4], "response_stream = true");
}

// Opt-in settings follow the 12 that are always listed, so both together make 14. Their index
// depends on what was given: `metrics_port` is at 13 after `access_log`, but at 12 when it stands
// alone. The inputs also show the conversions: the string "1" turns `access_log` on, even under a
// key in other letter case, and the number 9100 is listed as a quoted string.
TEST(ConfigCheck, OptInSettingsAreListedOnlyWhenGiven) {
  Files files;
  layer::check::Report report =
      checkConfig(files.write({}, ",\"Access_Log\":\"1\",\"metrics_port\":\"0\""));
  ASSERT_EQ(report.settings.size(), 14u);
  EXPECT_EQ(report.settings[12], "access_log = true");
  EXPECT_EQ(report.settings[13], "metrics_port = \"0\"");
  layer::check::Report one = checkConfig(files.write({}, ",\"metrics_port\":9100"));
  ASSERT_EQ(one.settings.size(), 13u);
  EXPECT_EQ(one.settings[12], "metrics_port = \"9100\"");
}

// One text is valid JSON but an array, the other an object broken by its trailing comma. Settings
// are listed in both cases, with `api_port` empty.
TEST(ConfigCheck, UnreadableOrNoObjectMeansEverySettingEmpty) {
  Files files;
  for (const std::string& text : {std::string("[1]"), std::string("{\"api\": 1,}")}) {
    std::string path = files.writeText(text);
    layer::check::Report report = checkConfig(path);
    ASSERT_FALSE(report.warnings.empty());
    // A find() result of 0 means that the warning starts with this text; the reason after the "("
    // is left open.
    EXPECT_EQ(report.warnings.front().find("\"" + path + "\" is not one JSON object ("), 0u)
        << report.warnings.front();
    EXPECT_EQ(report.settings[8], "api_port = \"\"");
  }
  layer::check::Report missing = checkConfig("/nonexistent/config.json");
  EXPECT_EQ(missing.warnings.front(),
            "cannot read \"/nonexistent/config.json\": No such file or directory; the layer "
            "would run with every setting empty");
}

// `replaced` and `extra` go to Files::write() unchanged and follow its rules. `expected` is the
// complete list in order, so an empty one demands that there be no warning.
struct WarningCase {
  const char* name;
  std::map<std::string, std::string> replaced;
  std::string extra;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload through the type's namespace and uses it to show a parameter.
// Without it, the struct would be printed as raw bytes.
void PrintTo(const WarningCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigWarnings : public testing::TestWithParam<WarningCase> {};

// Whole lists are compared, so an additional warning or a changed order fails as well. The
// defaults from Files must stay free of warnings for that to work.
TEST_P(ConfigWarnings, SaysWhatWillHappen) {
  Files files;
  EXPECT_EQ(checkConfig(files.write(GetParam().replaced, GetParam().extra)).warnings,
            GetParam().expected);
}

// Rows that test repeated keys first drop the default "api" with an empty value, so that the two
// spellings in `extra` are the sole ones. One fault can give several warnings: an array for "api"
// is reported as unusable, and the setting left empty by it is reported again. Ports are compared
// by number, so the string "18001" and the number 18001 clash. An empty `metrics_port` gives no
// warning, while an empty `auth_port` does. An unbalanced "{" leaves the layer running, but a
// capturing group keeps it from starting.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigWarnings,
    testing::Values(
        WarningCase{"NearestKey",
                    {},
                    ",\"webpage-port\":\"9100\"",
                    {"\"webpage-port\" matches no setting; did you mean \"webpage_port\"?"}},
        WarningCase{"NothingNear", {}, ",\"colour\":\"red\"", {"\"colour\" matches no setting"}},
        WarningCase{"DottedKey",
                    {},
                    ",\"api.port\":\"1\"",
                    {"\"api.port\" matches no setting (a key holding \".\" is never read); did "
                     "you mean \"api_port\"?"}},
        WarningCase{
            "OtherLetterCase",
            {},
            ",\"Response_Stream\":\"1\"",
            {"\"Response_Stream\" differs from \"response_stream\" only in letter case: it is "
             "read as \"response_stream\""}},
        WarningCase{"TwoSpellingsOfOneKey",
                    {{"api", ""}},
                    ",\"api\":\"a\",\"API\":\"b\"",
                    {"\"api\" and \"API\" differ only in letter case: they are one setting, and "
                     "the later one counts"}},
        WarningCase{"GivenTwice",
                    {{"api", ""}},
                    ",\"api\":\"a\",\"api\":\"b\"",
                    {"\"api\" is given twice: the later value counts"}},
        WarningCase{
            "WrongKind",
            {{"api", "[\"localhost\"]"}},
            ",\"response_stream\":\"yes\"",
            {"response_stream: the string \"yes\" cannot be used here; the setting stays off",
             "api: an array cannot be used here; the setting stays empty",
             "api is empty: only requests without a host reach /generate and /chat"}},
        WarningCase{"EmptyPort",
                    {{"auth_port", "\"\""}},
                    "",
                    {"auth_port is empty: the system chooses a port, a different one at each "
                     "start"}},
        WarningCase{"NoPort",
                    {{"api_port", "\"80800\""}, {"router_port", "\"no such service\""}},
                    "",
                    {"api_port \"80800\" names no port (a number up to 65535 or a service "
                     "name): that server will not listen",
                     "router_port \"no such service\" names no port (a number up to 65535 or a "
                     "service name): that server will not listen"}},
        WarningCase{"SamePortTwice",
                    {{"api_port", "\"18001\""}, {"router_port", "18001"}},
                    "",
                    {"api_port and router_port both name port 18001: one of the two servers "
                     "will fail to listen"}},
        WarningCase{"PageDirectoryMissing",
                    {{"webpage_dir", "\"/nonexistent/www\""}},
                    "",
                    {"webpage_dir \"/nonexistent/www\" does not exist: every page request gets "
                     "404"}},
        WarningCase{"InvalidTemplate",
                    {{"api", "\"{host\""}},
                    "",
                    {"api \"{host\" is no valid host template (host template \"{host\" is "
                     "invalid: unbalanced \"{\"): the API server then answers /generate and "
                     "/chat for every host"}},
        WarningCase{"CapturingGroup",
                    {{"api", "\"{h:(a|b)}.test\""}},
                    "",
                    {"api \"{h:(a|b)}.test\" cannot be used (host template \"{h:(a|b)}.test\" is "
                     "not supported: the pattern \"(a|b)\" holds a capturing group; write each "
                     "group as (?:...) instead): the layer refuses to start"}},
        WarningCase{"OptInKeysKnown", {}, ",\"access_log\":true,\"metrics_port\":\"\"", {}},
        WarningCase{"OptInKeyNear",
                    {},
                    ",\"metrics-port\":\"9100\"",
                    {"\"metrics-port\" matches no setting; did you mean \"metrics_port\"?"}},
        WarningCase{"AccessLogWrongKind",
                    {},
                    ",\"access_log\":\"on\"",
                    {"access_log: the string \"on\" cannot be used here; the setting stays off"}},
        WarningCase{"MetricsPortLikeAnother",
                    {{"auth_port", "\"18002\""}},
                    ",\"metrics_port\":18002",
                    {"auth_port and metrics_port both name port 18002: one of the two servers "
                     "will fail to listen"}},
        WarningCase{"MetricsPortNoPort",
                    {},
                    ",\"metrics_port\":\"x y\"",
                    {"metrics_port \"x y\" names no port (a number up to 65535 or a service "
                     "name): that server will not listen"}}),
    [](const testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

TEST(ConfigCheck, PortInUseAndPageNoDirectory) {
  Files files;
  // Has to exist before checkConfig() runs and stay alive during it, so that the port is really
  // taken at that moment.
  support::OccupiedPort taken;
  // Port 0 names no particular port, so the comparison below would prove nothing with it.
  ASSERT_NE(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  layer::check::Report report = checkConfig(files.write(
      {{"router_port", Files::quote(port)}, {"webpage_dir", Files::quote(files.file())}}));
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "router_port: port " + port + " is already in use on this machine",
                "webpage_dir \"" + files.file() +
                    "\" is not a directory: \"/\" gets 500 and every other path 404"}));
}

// The exit status tells the three outcomes apart: 0 without warnings, 1 with at least one, 2 when
// no file is named on the command line.
TEST(ConfigCheck, ProgramPrintsSettingsThenWarningsAndExitsByThem) {
  Files files;
  std::string sound = files.write({});
  std::string typo = files.write({}, ",\"api-port\":\"1\"");
  std::string executable = std::string(LAYER_BINARY_DIR) + "/security-layer-config";

  harness::Process good(executable, {sound});
  // wait() comes before the output is read, so that the text is that of a finished program.
  EXPECT_EQ(good.wait(), harness::Exit::exited(0));
  EXPECT_EQ(good.stdoutText().find("text_model = \"\"\n"), 0u) << good.stdoutText();
  EXPECT_EQ(good.stdoutText().find("warning:"), std::string::npos);

  harness::Process bad(executable, {typo});
  EXPECT_EQ(bad.wait(), harness::Exit::exited(1));
  std::string out = bad.stdoutText();
  // If the setting were absent, find() would give npos, which is less than nothing, and this would
  // fail. An absent warning would pass here, as npos is the larger side; the next check catches
  // that.
  EXPECT_LT(out.find("webpage_port = \""), out.find("warning: "));
  // The line breaks at both ends make this match one whole line, so neither a prefix nor a
  // trailing addition goes unnoticed.
  EXPECT_NE(out.find("\nwarning: \"api-port\" matches no setting; did you mean \"api_port\"?\n"),
            std::string::npos)
      << out;

  harness::Process none(executable, {});
  EXPECT_EQ(none.wait(), harness::Exit::exited(2));
}

}  // namespace
