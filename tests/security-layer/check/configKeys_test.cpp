// The configuration check's reading of the keys as written: escapes decoded the way the reader
// decodes them, and every key found after values that hold brackets, braces, commas and quotes.
// A key misread here gives a warning about a setting the file never got wrong, or none where
// one is due.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "helpers/tempDir.h"
#include "security-layer/check/configCheck.h"

namespace {

using layer::check::checkConfig;

std::string port() {
  return "\"" + std::to_string(harness::freePort()) + "\"";
}

struct KeyCase {
  const char* name;
  // The members after "webpage_dir", written as they stand in the file.
  std::string members;
  std::vector<std::string> expected;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ConfigKeys, WarnsAboutTheKeysAsTheReaderSeesThem) {
  support::TempDir dir("config-keys");
  dir.write("www/index.html", "home");
  // Four free ports and a page directory, so that only the keys can give warnings.
  std::string text = "{\"webpage_port\":" + port() + ",\"api_port\":" + port() +
                     ",\"auth_port\":" + port() + ",\"webpage_dir\":\"" + dir.file("www") + "\"," +
                     GetParam().members + "}";
  EXPECT_EQ(checkConfig(dir.write("config.json", text)).warnings, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigKeys,
    testing::Values(
        KeyCase{"EscapedLettersOfAKnownKey",
                "\"router\\u005Fport\":" + port() + ",\"\\u0061pi\":\"localhost\"",
                {}},
        KeyCase{"EscapedCapital",
                "\"router_port\":" + port() + ",\"\\u0041pi\":\"localhost\"",
                {"\"Api\" differs from \"api\" only in letter case: it is read as \"api\""}},
        KeyCase{"GivenTwiceOnceEscaped",
                "\"router_port\":" + port() + ",\"api\":\"a\",\"\\u0061pi\":\"localhost\"",
                {"\"api\" is given twice: the later value counts"}},
        KeyCase{
            "ShortEscapes",
            "\"router_port\":" + port() + ",\"api\":\"localhost\",\"a\\tb\\n\\r\\b\\f\\/\\\\\":1",
            {"\"a\\tb\\n\\r\\b\\f/\\\\\" matches no setting"}},
        KeyCase{"QuoteInsideAKey",
                "\"router_port\":" + port() + ",\"api\":\"localhost\",\"api\\\"\":1",
                {"\"api\\\"\" matches no setting; did you mean \"api\"?"}},
        KeyCase{"SurrogatePair",
                "\"router_port\":" + port() + ",\"api\":\"localhost\",\"\\uD83D\\uDE00\":1",
                {"\"\xF0\x9F\x98\x80\" matches no setting"}},
        // The reader takes a surrogate without its pair for U+FFFD.
        KeyCase{"LoneSurrogates",
                "\"router_port\":" + port() +
                    ",\"api\":\"localhost\",\"\\uD83D\":1,\"\\uDE00x\":1,\"\\uD83D\\u0041\":1",
                {"\"\xEF\xBF\xBD\" matches no setting", "\"\xEF\xBF\xBDx\" matches no setting",
                 "\"\xEF\xBF\xBD"
                 "A\" matches no setting"}},
        KeyCase{"KeyAfterNestedValues",
                "\"router_port\":" + port() +
                    ",\"colour\":{\"a\":[\"}\",\",\",{\"b\":\"]\\\"{\"}],\"c\":[[]]},"
                    "\"API\":\"localhost\"",
                {"\"colour\" matches no setting",
                 "\"API\" differs from \"api\" only in letter case: it is read as \"api\""}},
        KeyCase{"SpaceAroundEveryToken",
                "\"router_port\" :\t" + port() +
                    " ,\r\n \"api\" : \"localhost\" , \"Api\" : \"localhost\" ",
                {"\"api\" and \"Api\" differ only in letter case: they are one setting, and "
                 "the later one counts"}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
