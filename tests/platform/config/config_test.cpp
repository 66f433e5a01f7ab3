/*
 * Exercises the settings code in layers, from text up to program variables. The first tests feed
 * strings to the parser and inspect the error code and the resulting tree; the next check how a
 * number is turned back into text. The reader tests write a file into a temporary directory, point
 * a reader at it and call read(), after which getText() or decode() looks values up with bound
 * options taken into account. A recurring rule is that failure changes nothing: a rejected parse,
 * a failed read or an unconvertible field leaves the earlier contents in place.
 */
#include "platform/config/config.h"
#include "helpers/tempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace config = platform::config;
using config::Error;
using config::Value;

// --- Syntax --------------------------------------------------------------------------------

struct SyntaxCase {
  // Becomes the suffix of the GoogleTest name, so it has to be non-empty, unique within its suite
  // and made of letters and digits.
  const char* name;
  std::string text;
  // Compared by category as well as value, so a code with the right number from another category
  // does not match.
  std::error_code expected;
};

class SyntaxTest : public testing::TestWithParam<SyntaxCase> {};

// The value starts with a marker string so that a parse which fails halfway, after storing part of
// its result, can be told from one that stored nothing.
TEST_P(SyntaxTest, Parses) {
  Value value;
  value.type = Value::Kind::string;
  value.string = "untouched";
  auto ec = config::parse(GetParam().text, value);
  EXPECT_EQ(ec, GetParam().expected);
  if (ec) {
    EXPECT_EQ(value.string, "untouched");  // a failed parse leaves nothing behind
  }
}

// A default-constructed error_code holds value 0 and converts to false, which is why the tests can
// treat a returned code as "did it fail".
const std::error_code kOk;
const std::error_code kSyntax = Error::syntax;

// In the raw literals a backslash sequence reaches the parser as written, while ordinary literals
// are used where a real control byte is needed: RawControlInString holds an actual tab, which JSON
// allows between tokens but not inside a string. NumberTooLarge is well formed, yet 1e400 exceeds
// the largest double (about 1.8e308), so it has its own error rather than the syntax one. The
// depth limit is inclusive: kMaxDepth nested arrays parse, one more gives tooDeep.
INSTANTIATE_TEST_SUITE_P(
    Strict, SyntaxTest,
    testing::Values(
        SyntaxCase{"EmptyObject", "{}", kOk},
        SyntaxCase{"WhiteSpaceAround", " \t\r\n{ \"a\" : [ 1 , true , null ] }\n ", kOk},
        SyntaxCase{"AllValueKinds",
                   R"({"s":"x","n":-0.5e+2,"t":true,"f":false,"z":null,"a":[],"o":{"p":{}}})", kOk},
        SyntaxCase{"NumberForms", "[0, -0, 1.5, 1E2, 1e-2, 12345678901234567890]", kOk},
        SyntaxCase{"AllEscapes", R"(["\"\\\/\b\f\n\r\t\u0041\uD83D\uDE00"])", kOk},
        SyntaxCase{"TopLevelScalar", "3", kOk}, SyntaxCase{"Empty", "", kSyntax},
        SyntaxCase{"OnlyWhiteSpace", " \n", kSyntax},
        SyntaxCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kSyntax},
        SyntaxCase{"LineComment", "{} // note", kSyntax},
        SyntaxCase{"BlockComment", "{/* note */}", kSyntax},
        SyntaxCase{"TrailingCommaInObject", R"({"a":1,})", kSyntax},
        SyntaxCase{"TrailingCommaInArray", R"({"a":[1,]})", kSyntax},
        SyntaxCase{"LeadingComma", "[,1]", kSyntax},
        SyntaxCase{"MissingColon", R"({"a" 1})", kSyntax},
        SyntaxCase{"MissingComma", R"({"a":1 "b":2})", kSyntax},
        SyntaxCase{"UnquotedKey", "{a:1}", kSyntax}, SyntaxCase{"SingleQuotes", "{'a':1}", kSyntax},
        SyntaxCase{"Unclosed", R"({"a":1)", kSyntax},
        SyntaxCase{"UnclosedString", R"({"a":"x)", kSyntax},
        SyntaxCase{"TwoValues", "{}{}", kSyntax}, SyntaxCase{"TrailingGarbage", "{} x", kSyntax},
        SyntaxCase{"LiteralCase", R"({"a":True})", kSyntax},
        SyntaxCase{"TruncatedLiteral", R"({"a":nul})", kSyntax},
        SyntaxCase{"LeadingZero", "[01]", kSyntax}, SyntaxCase{"PlusSign", "[+1]", kSyntax},
        SyntaxCase{"BarePoint", "[.5]", kSyntax}, SyntaxCase{"PointWithoutDigits", "[1.]", kSyntax},
        SyntaxCase{"ExponentWithoutDigits", "[1e]", kSyntax},
        SyntaxCase{"MinusAlone", "[-]", kSyntax}, SyntaxCase{"Hexadecimal", "[0x10]", kSyntax},
        SyntaxCase{"NotANumber", "[NaN]", kSyntax}, SyntaxCase{"Infinity", "[Infinity]", kSyntax},
        SyntaxCase{"RawControlInString", "[\"a\tb\"]", kSyntax},
        SyntaxCase{"UnknownEscape", R"(["\x41"])", kSyntax},
        SyntaxCase{"ShortUnicodeEscape", R"(["\u12"])", kSyntax},
        SyntaxCase{"NonHexUnicodeEscape", R"(["\u12G4"])", kSyntax},
        SyntaxCase{"FormFeedIsNotWhiteSpace", "\f{}", kSyntax},
        SyntaxCase{"NumberTooLarge", "[1e400]", Error::numberOutOfRange},
        SyntaxCase{"NestingAtTheLimit",
                   std::string(config::kMaxDepth, '[') + std::string(config::kMaxDepth, ']'), kOk},
        SyntaxCase{
            "NestingBeyondTheLimit",
            std::string(config::kMaxDepth + 1, '[') + std::string(config::kMaxDepth + 1, ']'),
            Error::tooDeep}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What a parse holds --------------------------------------------------------------------

Value parsed(std::string_view text) {
  Value value;
  // An error code converts to true when it holds an error, so EXPECT_FALSE here means "parsed".
  // The check is not fatal: after a failure the value is still returned and the caller's own
  // assertions run on it.
  EXPECT_FALSE(config::parse(text, value)) << text;
  return value;
}

// Compares two views of one object. The list keeps four entries, while the tree keeps three: "B"
// and "b" fold into "b", "a" stays, and the escaped key, A followed by U+0130, becomes "ai". "C"
// belongs to the nested object, so it is missing from the list.
TEST(Parse, GivesTheTopLevelKeysAsWritten) {
  Value v;
  std::vector<std::string> written;
  ASSERT_FALSE(config::parse(R"({"B": 1, "a": {"C": 2}, "b": 3, "\u0041\u0130": 4})", v, &written));
  EXPECT_EQ(written, (std::vector<std::string>{"B", "a", "b", "A\u0130"}))
      << "file order, case kept, escapes decoded, repeats kept, nested keys left out";
  EXPECT_EQ(v.object.size(), 3u) << "the tree still folds the keys";

  // The trailing comma makes this parse fail after a key has already been seen, so the four old
  // entries survive only if the list is filled once the whole text has been accepted.
  EXPECT_TRUE(config::parse(R"({"x": 1,})", v, &written));
  EXPECT_EQ(written.size(), 4u) << "a failed parse leaves the keys alone";
}

// Folding happens while parsing, and find() compares exactly. A caller therefore has to ask for
// the lower-case name: "router_port" is found, but the spelling used in the file is not. Objects
// inside arrays are folded too.
TEST(Parse, LowerCasesKeysAtEveryDepth) {
  Value v = parsed(R"({"ROUTER_Port": 1, "Outer": {"InNer": [{"DEEP": true}]}})");
  ASSERT_NE(v.find("router_port"), nullptr);
  EXPECT_EQ(v.find("ROUTER_Port"), nullptr);
  const Value* outer = v.find("outer");
  ASSERT_NE(outer, nullptr);
  const Value* inner = outer->find("inner");
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->array.size(), 1u);
  EXPECT_NE(inner->array[0].find("deep"), nullptr);
}

TEST(Parse, LowerCasesOnlyWhatHasAnAsciiLowerCase) {
  // U+0130 and U+212A lower-case to "i" and "k"; other non-ASCII capitals stay.
  Value v = parsed("{\"AP\xC4\xB0\": 1, \"\xE2\x84\xAA\": 2, \"\xC3\x84\": 3}");
  // The key was written as "AP" plus the two bytes of U+0130, so folding can shorten a key: four
  // bytes become the three of "api".
  EXPECT_NE(v.find("api"), nullptr);
  EXPECT_NE(v.find("k"), nullptr);
  // U+00C4 does have a lower-case form, but not an ASCII one, so its two bytes have to come
  // through unchanged.
  EXPECT_NE(v.find("\xC3\x84"), nullptr);
}

// Folding makes "k" and "K" the same key, so the winner is decided by position in the file and not
// by which spelling matches the lookup.
TEST(Parse, LaterDuplicateWinsEvenWhenLetterCaseDiffers) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"same spelling", R"({"k":"1","k":"2"})", "2"},
      {"capitals later", R"({"k":"1","K":"2"})", "2"},
      {"capitals earlier", R"({"K":"1","k":"2"})", "2"},
      {"three with others between", R"({"k":"1","a":0,"K":"2","b":0,"k":"3"})", "3"},
  };
  for (const Case& c : cases) {
    Value v = parsed(c.text);
    const Value* k = v.find("k");
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k->string, c.expected) << c.name;
    // Finding the right value is not enough, since an overwritten entry could still sit elsewhere
    // in the object and show up when the members are walked. Exactly one member may carry the key.
    EXPECT_EQ(
        std::count_if(v.object.begin(), v.object.end(), [](const auto& m) { return m.key == "k"; }),
        1)
        << c.name;
  }
}

// Repeats the duplicate rule on 200 members, where keys alternate between "k" and "K" and are
// mixed with seven other repeating names. The last round has i = 99, which is odd, so "K":99 must
// win; the survivors are "k" and "a0" to "a6", eight in all.
TEST(Parse, LaterDuplicateWinsAmongMany) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) {
    text += "\"" + std::string(i % 2 ? "K" : "k") + "\":" + std::to_string(i) + ",\"a" +
            std::to_string(i % 7) + "\":0,";
  }
  // Every round ends in a comma, so turning the last one into the closing brace yields valid JSON
  // without a special case in the loop.
  text.back() = '}';
  Value v = parsed(text);
  ASSERT_NE(v.find("k"), nullptr);
  EXPECT_EQ(v.find("k")->number, 99);
  EXPECT_EQ(v.object.size(), 8u);
}

// Text that cannot be represented is replaced, not refused. Each offending unit becomes U+FFFD,
// the bytes EF BF BD: one for a lone surrogate escape, and one per byte for malformed raw input,
// so the two-byte overlong form gives two and the three-byte encoded surrogate gives three. Valid
// characters next to them are kept, as with the A after an unpaired high surrogate. That expected
// string is split in two because A is a hex digit and would otherwise be read as part of the \xBD
// escape.
TEST(Parse, DecodesStringsAndReplacesWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"escapes", R"(["\"\\\/\b\f\n\r\t"])", "\"\\/\b\f\n\r\t"},
      {"basic plane", R"(["\u00e9\u20AC"])", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"(["\uD83D\uDE00"])", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"(["\uD83Dx"])", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"(["\uDE00"])", "\xEF\xBF\xBD"},
      {"high then non-low", R"(["\uD83D\u0041"])",
       "\xEF\xBF\xBD"
       "A"},
      {"raw UTF-8 kept", "[\"\xF0\x9F\x98\x80\"]", "\xF0\x9F\x98\x80"},
      {"invalid byte", "[\"a\xFFz\"]", "a\xEF\xBF\xBDz"},
      {"overlong form", "[\"\xC0\xAF\"]", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Value v = parsed(c.text);
    ASSERT_EQ(v.array.size(), 1u) << c.name;
    EXPECT_EQ(v.array[0].string, c.expected) << c.name;
  }
}

TEST(Parse, NumbersAreDoubles) {
  // The first number is above the signed 64-bit maximum of 9223372036854775807, so reading it
  // through such an integer would overflow.
  Value v = parsed("[12345678901234567890, -0, 1e-400]");
  ASSERT_EQ(v.array.size(), 3u);
  EXPECT_EQ(v.array[0].number, 12345678901234567890.0);
  // Negative zero compares equal to zero, so only the sign bit shows whether the minus was kept.
  EXPECT_TRUE(std::signbit(v.array[1].number));
  EXPECT_EQ(v.array[2].number, 0.0);  // underflow reads as zero
}

// --- Number formatting ---------------------------------------------------------------------

TEST(FormatNumber, ShortestRoundTripWithoutExponent) {
  // The expected text is plain decimal at any magnitude, so large and small values are padded with
  // zeros. The largest double has 17 significant digits and 292 zeros, 309 digits in total; 5e-324
  // needs 323 zeros after the point before its single 5. Whole numbers carry no point, and
  // negative zero keeps its sign.
  struct Case {
    double number;
    std::string text;
  };
  const Case cases[] = {
      {8080, "8080"},
      {8080.0, "8080"},
      {1e3, "1000"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {0, "0"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      // The shortest digits that read back, not the binary value's exact ones.
      {12345678901234567890.0, "12345678901234567000"},
      {123456789012345678901234.0, "123456789012345690000000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::formatNumber(c.number), c.text) << c.text;
}

// Covers the largest double, the smallest denormal and the smallest normal one, plus a small
// negative value. Equality is exact on purpose: the text must identify the very same double, not
// one close to it.
TEST(FormatNumber, ExtremesReadBack) {
  for (double number :
       {1.7976931348623157e308, 4.9406564584124654e-324, 2.2250738585072014e-308, -123.456e-200}) {
    std::string text = config::formatNumber(number);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), number) << text;
  }
}

// --- Reading files -------------------------------------------------------------------------

class ReaderTest : public testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running. With an empty path, dir_ would be
  // empty as well and write() would aim at names directly under "/".
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // caller can open the returned path. An existing file of the same name is truncated, which lets
  // one test rewrite its settings several times.
  std::string write(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Writes `contents` to a file and reads it with `reader`.
  std::error_code readInto(const std::string& contents, config::Reader& reader) {
    reader.setFilePath(write("settings.json", contents));
    return reader.read();
  }

  support::TempDir temp_{"config_test"};
  // Built from temp_, so it has to stay declared after it: members are initialised in declaration
  // order.
  const std::string dir_ = temp_.path().string();
};

// The two files are decoys. With the working directory moved next to them, a reader that fell back
// to a conventional name would pick one up instead of reporting notFound.
TEST_F(ReaderTest, NoPathIsNotFound) {
  write("config.json", R"({"a":"x"})");
  write(".json", R"({"a":"x"})");
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  config::Reader reader;
  EXPECT_EQ(reader.read(), Error::notFound);
  EXPECT_TRUE(reader.settings().object.empty());
  // The checks above are non-fatal, so this line is reached even when they fail and later tests do
  // not inherit the changed working directory.
  std::filesystem::current_path(previous);
}

TEST_F(ReaderTest, FilesThatCannotBeRead) {
  config::Reader missing;
  missing.setFilePath(dir_ + "/absent.json");
  EXPECT_EQ(missing.read(), std::errc::no_such_file_or_directory);

  config::Reader directory;
  directory.setFilePath(dir_);
  EXPECT_EQ(directory.read(), std::errc::is_a_directory);

  // An empty path that was set is not the same as no path at all: it gives the system's "no such
  // file" code, whereas an unset path gives Error::notFound.
  config::Reader empty;
  empty.setFilePath("");
  EXPECT_EQ(empty.read(), std::errc::no_such_file_or_directory);

  if (::geteuid() != 0) {  // root reads the file regardless of its mode
    std::string locked = write("locked.json", "{}");
    ::chmod(locked.c_str(), 0);
    config::Reader denied;
    denied.setFilePath(locked);
    EXPECT_EQ(denied.read(), std::errc::permission_denied);
  }
}

// These texts are all valid JSON, so the parser accepts them; the demand for an object comes from
// the reader and has its own error.
TEST_F(ReaderTest, TopLevelMustBeAnObject) {
  for (const char* text : {"[]", "[{\"a\":1}]", "\"a\"", "1", "null", "true"}) {
    config::Reader reader;
    EXPECT_EQ(readInto(text, reader), Error::notAnObject) << text;
  }
}

TEST_F(ReaderTest, ExtensionIsIgnored) {
  config::Reader reader;
  reader.setFilePath(write("settings.yaml", R"({"a":"x"})"));
  ASSERT_FALSE(reader.read());
  EXPECT_EQ(reader.getText("a"), "x");
}

// The file is 1,048,576 letters plus 8 bytes of JSON around them. A reader that stopped after one
// partly filled buffer would lose the closing quote or return a shorter value.
TEST_F(ReaderTest, ReadsLargeFilesWhole) {
  const std::string big(1 << 20, 'v');
  config::Reader reader;
  ASSERT_FALSE(readInto("{\"a\":\"" + big + "\"}", reader));
  EXPECT_EQ(reader.getText("a"), big);
}

TEST_F(ReaderTest, SettingsReplacedOnlyOnSuccess) {
  config::Reader reader;
  ASSERT_FALSE(readInto(R"({"a":"first"})", reader));
  // The trailing comma comes after both keys, so "second" and 1 have been seen by the time the
  // parse fails; neither may become visible.
  EXPECT_TRUE(readInto(R"({"a":"second","b":1,})", reader));
  EXPECT_EQ(reader.getText("a"), "first");
  EXPECT_EQ(reader.getText("b"), "");
  ASSERT_FALSE(readInto(R"({"b":"third"})", reader));
  // A successful read replaces the settings as a whole and does not merge them, so a key missing
  // from the new file is gone.
  EXPECT_EQ(reader.getText("a"), "");
  EXPECT_EQ(reader.getText("b"), "third");
}

TEST(Reader, FormatIsJsonOnly) {
  config::Reader reader;
  EXPECT_FALSE(reader.setFormat("json"));
  EXPECT_EQ(reader.setFormat("yaml"), Error::unsupportedFormat);
}

// --- Lookup and binding --------------------------------------------------------------------

TEST_F(ReaderTest, CommandLineThenFileThenDefault) {
  config::Reader reader;
  // The second argument says whether the option was given. If true, its value beats the file; if
  // false, the value is just a fallback for a key the file lacks. Thus "given" ignores the file,
  // "Defaulted" takes "file" and "onlydefault" keeps its default.
  reader.bindOption("given", true, "from command line");
  reader.bindOption("Defaulted", false, "default");
  reader.bindOption("onlydefault", false, "default");
  ASSERT_FALSE(readInto(R"({"given":"file","defaulted":"file","other":7})", reader));
  EXPECT_EQ(reader.getText("given"), "from command line");
  EXPECT_EQ(reader.getText("DEFAULTED"), "file");
  EXPECT_EQ(reader.getText("onlydefault"), "default");
  EXPECT_EQ(reader.getText("other"), "7");
  // An unknown key reads as an empty string, so getText() cannot tell it from a setting that is
  // really empty.
  EXPECT_EQ(reader.getText("absent"), "");
}

// Bound options answer lookups before any read(), which allows a path to be fetched from the same
// reader that will later load it.
TEST(Reader, BoundOptionsWithoutAFile) {
  config::Reader reader;
  reader.bindOption("config", false, "/some/default.json");
  EXPECT_EQ(reader.getText("config"), "/some/default.json");
  EXPECT_EQ(reader.getText("Config"), "/some/default.json");
}

// --- Decoding ------------------------------------------------------------------------------

struct Record {
  std::string text = "before";
  bool flag = true;  // a field left untouched keeps this
  std::string other = "before";
};

// The fields hold pointers into the record, so it has to outlive the call that uses them. The
// pointer's type selects the conversion, text or boolean, and the key need not match the member's
// name: "other_key" fills `other`.
std::vector<config::Field> fieldsOf(Record& r) {
  return {{"text", &r.text}, {"flag", &r.flag}, {"other_key", &r.other}};
}

struct DecodeCase {
  const char* name;
  std::string file;
  std::error_code error;
  std::string text;
  bool flag;
  std::string other;
};

// Combines the fixture with the parameter interface. TestWithParam would not do here, because it
// derives from testing::Test, which ReaderTest already brings in.
class DecodeTest : public ReaderTest, public testing::WithParamInterface<DecodeCase> {};

// The whole record is compared even when an error is expected, because an error in one field must
// neither alter that field nor keep the others from being filled.
TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  config::Reader reader;
  ASSERT_FALSE(readInto(c.file, reader)) << c.file;
  Record record;
  EXPECT_EQ(reader.decode(fieldsOf(record)), c.error);
  EXPECT_EQ(record.text, c.text);
  EXPECT_EQ(record.flag, c.flag);
  EXPECT_EQ(record.other, c.other);
}

const std::error_code kConversion = Error::conversion;

// Scalars convert to text: 8080.0 and 1e3 go through the number formatter and give "8080" and
// "1000", true gives "1" and false "0". Null and an empty object count as not set and leave the
// field alone without an error, yet an empty array is a conversion error. Only top-level keys are
// matched, and a dot in a key has no path meaning.
INSTANTIATE_TEST_SUITE_P(
    Text, DecodeTest,
    testing::Values(
        DecodeCase{"String", R"({"text":" a b "})", kOk, " a b ", true, "before"},
        DecodeCase{"EmptyString", R"({"text":""})", kOk, "", true, "before"},
        DecodeCase{"Integer", R"({"text":8080})", kOk, "8080", true, "before"},
        DecodeCase{"IntegerWithFraction", R"({"text":8080.0})", kOk, "8080", true, "before"},
        DecodeCase{"Exponent", R"({"text":1e3})", kOk, "1000", true, "before"},
        DecodeCase{"Fraction", R"({"text":0.5})", kOk, "0.5", true, "before"},
        DecodeCase{"True", R"({"text":true})", kOk, "1", true, "before"},
        DecodeCase{"False", R"({"text":false})", kOk, "0", true, "before"},
        DecodeCase{"Null", R"({"text":null})", kOk, "before", true, "before"},
        DecodeCase{"EmptyObject", R"({"text":{}})", kOk, "before", true, "before"},
        DecodeCase{"EmptyArray", R"({"text":[]})", kConversion, "before", true, "before"},
        DecodeCase{"Array", R"({"text":["x"]})", kConversion, "before", true, "before"},
        DecodeCase{"Object", R"({"text":{"host":"x"}})", kConversion, "before", true, "before"},
        DecodeCase{"KeyInCapitals", R"({"TEXT":"x","Other_Key":"y"})", kOk, "x", true, "y"},
        DecodeCase{"NestedKeyNotSearched", R"({"group":{"text":"x"}})", kOk, "before", true,
                   "before"},
        DecodeCase{"DottedKeyIgnored", R"({"text.x":"x"})", kOk, "before", true, "before"},
        DecodeCase{"DottedKeyDoesNotDisplace", R"({"text":"own","text.port":"x"})", kOk, "own",
                   true, "before"},
        DecodeCase{"DuplicateLaterWins", R"({"text":"1","text":"2"})", kOk, "2", true, "before"},
        DecodeCase{"CaseDuplicateLaterWins", R"({"TEXT":"1","text":"2","Text":"3"})", kOk, "3",
                   true, "before"},
        DecodeCase{"OneErrorDoesNotStopOthers", R"({"text":[1],"flag":"yes","other_key":"y"})",
                   kConversion, "before", true, "y"}),
    [](const auto& info) { return std::string(info.param.name); });

// A number is true unless it is zero, so 0.5 is true and -0.0 false. An empty string is false,
// whereas other strings must match an accepted spelling exactly: trailing blanks and odd letter
// case are conversion errors, and the flag then keeps its initial true.
INSTANTIATE_TEST_SUITE_P(
    Boolean, DecodeTest,
    testing::Values(
        DecodeCase{"False", R"({"flag":false})", kOk, "before", false, "before"},
        DecodeCase{"TrueAfterFalse", R"({"flag":false,"flag":true})", kOk, "before", true,
                   "before"},
        DecodeCase{"Zero", R"({"flag":0})", kOk, "before", false, "before"},
        DecodeCase{"NegativeZero", R"({"flag":-0.0})", kOk, "before", false, "before"},
        DecodeCase{"Fraction", R"({"flag":0.5})", kOk, "before", true, "before"},
        DecodeCase{"Null", R"({"flag":null})", kOk, "before", true, "before"},
        DecodeCase{"EmptyObject", R"({"flag":{}})", kOk, "before", true, "before"},
        DecodeCase{"EmptyStringIsFalse", R"({"flag":""})", kOk, "before", false, "before"},
        DecodeCase{"Yes", R"({"flag":"yes"})", kConversion, "before", true, "before"},
        DecodeCase{"PaddedTrue", R"({"flag":"true "})", kConversion, "before", true, "before"},
        DecodeCase{"MixedCaseTrue", R"({"flag":"tRUE"})", kConversion, "before", true, "before"},
        DecodeCase{"Array", R"({"flag":[]})", kConversion, "before", true, "before"},
        DecodeCase{"Object", R"({"flag":{"a":1}})", kConversion, "before", true, "before"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, BooleanStringTable) {
  const std::pair<const char*, bool> table[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& [text, expected] : table) {
    config::Reader reader;
    ASSERT_FALSE(readInto(std::string(R"({"flag":")") + text + "\"}", reader));
    Record record;
    // Starting from the opposite value makes sure that a match comes from decode() having written
    // the field.
    record.flag = !expected;
    EXPECT_FALSE(reader.decode(fieldsOf(record))) << text;
    EXPECT_EQ(record.flag, expected) << text;
  }
}

TEST_F(ReaderTest, DecodeReportsTheFirstError) {
  config::Reader reader;
  ASSERT_FALSE(readInto(R"({"flag":"no","text":[]})", reader));
  Record record;
  EXPECT_EQ(reader.decode(fieldsOf(record)), Error::conversion);
  EXPECT_EQ(record.text, "before");
  EXPECT_TRUE(record.flag);
}

// The file offers both readings of "a.b", a literal key and a path through nested objects. Neither
// is used, and the lookup counts as a missing key, not an error.
TEST_F(ReaderTest, FieldKeyWithDotNamesNothing) {
  config::Reader reader;
  ASSERT_FALSE(readInto(R"({"a.b":"x","a":{"b":"y"}})", reader));
  std::string target = "before";
  EXPECT_FALSE(reader.decode({{"a.b", &target}}));
  EXPECT_EQ(target, "before");
}

TEST_F(ReaderTest, ProblemsWriteNothing) {
  std::string captured = dir_ + "/captured";
  // Empties the stdio buffers first; text left from earlier output would otherwise be flushed into
  // the capture file and be counted.
  std::fflush(stdout);
  std::fflush(stderr);
  int savedOut = ::dup(1), savedErr = ::dup(2);
  int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before the descriptors are redirected, so the failure message still reaches the real
  // output.
  ASSERT_GE(sink, 0);
  ::dup2(sink, 1);
  ::dup2(sink, 2);
  // Redirecting descriptors 1 and 2 catches output whichever stream or system call it comes from.
  // No assertion may run in this stretch, because a failure report would land in the capture file
  // as well.
  for (const char* contents : {"", "{,}", "[1]", R"({"text":[],"flag":"maybe"})"}) {
    config::Reader reader;
    (void)readInto(contents, reader);
    Record record;
    (void)reader.decode(fieldsOf(record));
  }
  config::Reader unset;
  (void)unset.read();
  (void)unset.setFormat("toml");
  // Has to come before the descriptors are restored, or buffered output from the reader would
  // escape to the terminal and the file would look empty.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(sink);
  EXPECT_EQ(std::filesystem::file_size(captured), 0u);
}

// decode() uses the same lookup as getText(), so a bound option fills a field although no file was
// ever read.
TEST(Reader, DecodeSeesBoundOptions) {
  config::Reader reader;
  reader.bindOption("text", true, "from option");
  Record record;
  EXPECT_FALSE(reader.decode(fieldsOf(record)));
  EXPECT_EQ(record.text, "from option");
}

}  // namespace
