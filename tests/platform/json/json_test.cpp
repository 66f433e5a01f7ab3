/*
 * Holds the JSON module to exact text when writing and to exact records when reading. A read case
 * starts from seed(), and expectedFor() applies the case's change to a second seed, so members the
 * read should leave alone are compared too. The table from readCases() runs through json::read,
 * through StreamReader in several cuts, and through both again with CachedSample, so a new row is
 * checked on all these paths. The Describe specialisations tie record members to keys and stand
 * between two unnamed namespaces, because a template has to be specialised in a namespace that
 * encloses it.
 */
#include "platform/json/json.h"

#include "platform/memory/blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

// The JSON writer and both readers over records declared here: the writer's escapes and member
// order, each reader case run whole and cut into pieces, key matching, records too large for the
// readers' own room, what may follow a value, and nesting depth. One file, because most cases are
// one table that both readers and the writer's read-back are held to.

namespace {

namespace json = platform::json;
using json::Error;

struct Chat {
  // The defaults here are part of what the read cases expect: a list element that is null or of
  // the wrong type must equal Chat{}, with role false and content empty.
  bool role = false;
  std::string content;
  bool operator==(const Chat&) const = default;
};

// One field of every member type the module takes.
struct Sample {
  std::string text;
  bool ok = false;
  std::int64_t size = 0;
  std::vector<std::int64_t> sizes;
  Chat message;
  std::vector<Chat> messages;
  bool operator==(const Sample&) const = default;
};

// Sample's members with the text and the list kept in the thread's blocks.
struct CachedSample {
  // This record has no operator==. The tests turn it into a Sample with plainOf() and compare
  // that, so one set of expected records serves both.
  platform::memory::Text text;
  bool ok = false;
  std::int64_t size = 0;
  platform::memory::Vector<std::int64_t> sizes;
  Chat message;
  std::vector<Chat> messages;
};

// A member named like its record, as in the system's envelope (layer::Communication), whose
// members keep the names the system gives them.
struct Communication {
  // C++ lets a data member carry the name of its class only while the class declares no
  // constructor. Adding one here would stop the file from compiling.
  std::string Filetype, Communication, Hash;
};

// Two keys that differ only in case.
struct Pair {
  std::string lower, upper;
};

// Too large for the readers' own room for the copy they fill (512 bytes).
struct Wide {
  // Four Samples are meant to pass the 512 bytes; the static_assert in RecordsPastTheReadersRoom
  // stops the build if they ever no longer do.
  Sample first, second, third, fourth;
  bool operator==(const Wide&) const = default;
};

// Aligned past what the readers' room guarantees.
struct alignas(64) Aligned {
  std::string text;
  bool operator==(const Aligned&) const = default;
};

// Keys the writer has to escape.
struct OddKeys {
  std::string quoted, tagged;
  bool operator==(const OddKeys&) const = default;
};

}  // namespace

// An explicit specialisation has to be declared before the first use that would instantiate the
// template for its type, so these all stand ahead of the tests. The order of the field() entries
// is the order in which the writer is expected to put the members.
template <>
struct platform::json::Describe<Chat> {
  static constexpr auto fields =
      std::make_tuple(field("role", &Chat::role), field("content", &Chat::content));
};

template <>
struct platform::json::Describe<Sample> {
  static constexpr auto fields =
      std::make_tuple(field("text", &Sample::text), field("ok", &Sample::ok),
                      field("size", &Sample::size), field("sizes", &Sample::sizes),
                      field("message", &Sample::message), field("messages", &Sample::messages));
};

// Repeats Sample's keys in Sample's order. JsonCachedMembers depends on that: it uses the same
// input texts and expects the same written text for both records.
template <>
struct platform::json::Describe<CachedSample> {
  static constexpr auto fields = std::make_tuple(
      field("text", &CachedSample::text), field("ok", &CachedSample::ok),
      field("size", &CachedSample::size), field("sizes", &CachedSample::sizes),
      field("message", &CachedSample::message), field("messages", &CachedSample::messages));
};

template <>
struct platform::json::Describe<Communication> {
  static constexpr auto fields = std::make_tuple(
      field("filetype", &Communication::Filetype),
      field("communication", &Communication::Communication), field("hash", &Communication::Hash));
};

template <>
struct platform::json::Describe<Pair> {
  // The order counts: a key that matches neither exactly, such as `Name`, is expected to go to the
  // field listed first, which is `lower`.
  static constexpr auto fields =
      std::make_tuple(field("name", &Pair::lower), field("NAME", &Pair::upper));
};

template <>
struct platform::json::Describe<Wide> {
  static constexpr auto fields =
      std::make_tuple(field("first", &Wide::first), field("second", &Wide::second),
                      field("third", &Wide::third), field("fourth", &Wide::fourth));
};

template <>
struct platform::json::Describe<Aligned> {
  static constexpr auto fields = std::make_tuple(field("text", &Aligned::text));
};

template <>
struct platform::json::Describe<OddKeys> {
  // Keys are given here as plain text. The writer has to escape them and the reader has to decode
  // a key before it compares, or the record would not survive a round trip.
  static constexpr auto fields =
      std::make_tuple(field("say \"hi\"", &OddKeys::quoted), field("<b>", &OddKeys::tagged));
};

namespace {

// The result includes the surrounding quotes, so an expected value has to add them.
std::string asJson(std::string_view text) {
  std::string out;
  json::writeString(out, text);
  return out;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// --- Writer -------------------------------------------------------------------------------

TEST(JsonWriteString, EscapesByRule) {
  struct Case {
    const char* name;
    // Texts that hold a NUL are built with an explicit length, because a std::string made from a
    // bare literal would end at the first NUL.
    std::string text;
    std::string written;  // without the quotes
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ascii", "Hello, world!", "Hello, world!"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"named controls", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4), R"(\u0000\u0001\u000b\u001f)"},
      {"html characters", "<a>&", R"(\u003ca\u003e\u0026)"},
      {"solidus and DEL raw", "/\x7f", "/\x7f"},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
      {"neighbours of U+2028 raw", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"non-ASCII raw", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"boundaries of the code space raw", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"lead byte at the end", "a\xC3", R"(a\ufffd)"},
      {"lead byte before ASCII", "\xC3(", R"(\ufffd()"},
      {"overlong two bytes", "\xC0\xAF", R"(\ufffd\ufffd)"},
      {"overlong three bytes", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"bytes that never occur", "\xF5\xFE\xFF", R"(\ufffd\ufffd\ufffd)"},
      {"truncated four bytes",
       "\xF0\x9F\x98"
       "a",
       R"(\ufffd\ufffd\ufffda)"},
      {"valid after invalid", "\xFF\xC3\xA9", "\\ufffd\xC3\xA9"},
      {"invalid between escapes", "<\xFF>", R"(\u003c\ufffd\u003e)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asJson(c.text), "\"" + c.written + "\"");
  }
}

// Runs of plain bytes are scanned a word at a time: every byte that needs escaping must be caught
// at every offset in a word and in the tail, and bytes next to those must stay raw.
TEST(JsonWriteString, FindsEscapedBytesAtEveryOffset) {
  struct Case {
    const char* name;
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"quote", "\"", R"(\")"},
      {"backslash", "\\", R"(\\)"},
      {"newline", "\n", R"(\n)"},
      {"NUL", std::string(1, '\0'), R"(\u0000)"},
      {"unit separator", "\x1f", R"(\u001f)"},
      {"less-than", "<", R"(\u003c)"},
      {"greater-than", ">", R"(\u003e)"},
      {"ampersand", "&", R"(\u0026)"},
      {"invalid byte", "\xFF", R"(\ufffd)"},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9"},
      {"line separator", "\xE2\x80\xA8", R"(\u2028)"},
      {"space", " ", " "},
      {"exclamation mark", "!", "!"},
      {"number sign", "#", "#"},
      {"brackets", "[]", "[]"},
      {"percent and apostrophe", "%'", "%'"},
      {"equals and question mark", "=?", "=?"},
      {"DEL", "\x7f", "\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tested piece counts as one place here, whatever its size in bytes: length 3 with at 1
    // gives `a`, the piece, then `z`. Running the length up to 24 places it within the first,
    // second and third group of eight bytes, with shorter and longer tails behind it.
    for (std::size_t length = 1; length <= 24; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        // Parentheses select the constructor that takes a count and a character. Braces would
        // select the one that takes a list of characters.
        const std::string before(at, 'a');
        const std::string after(length - at - 1, 'z');
        // The assertion ends the test at the first mismatch. One case goes through 1 + 2 + ... +
        // 24 = 300 combinations, and a check that carried on could print a failure for each.
        ASSERT_EQ(asJson(before + c.raw + after), "\"" + before + c.written + after + "\"")
            << "at " << at << " of " << length;
      }
    }
  }
}

TEST(JsonWriteString, AppendsToWhatIsThere) {
  std::string out = "x:";
  json::writeString(out, "a");
  EXPECT_EQ(out, "x:\"a\"");
}

TEST(JsonWrite, EmptyRecordWritesEveryMember) {
  // Members that hold their default are still written, and an empty list is written as `[]` rather
  // than null. That difference matters to a reader, since a missing member leaves the record's old
  // value in place.
  EXPECT_EQ(json::write(Sample{}), R"({"text":"","ok":false,"size":0,"sizes":[],)"
                                   R"("message":{"role":false,"content":""},"messages":[]})");
}

TEST(JsonWrite, FilledRecordInDeclaredOrder) {
  // The two limits guard the number conversion at its edges. The minimum has no positive
  // counterpart in 64 bits, so code that negated it before writing the digits would overflow.
  const Sample sample{
      .text = "a<b",
      .ok = true,
      .size = std::numeric_limits<std::int64_t>::min(),
      .sizes = {0, -1, std::numeric_limits<std::int64_t>::max()},
      .message = {.role = true, .content = "c"},
      .messages = {{.role = true, .content = "1"}, {.role = false, .content = "2"}},
  };
  EXPECT_EQ(json::write(sample),
            R"({"text":"a\u003cb","ok":true,"size":-9223372036854775808,)"
            R"("sizes":[0,-1,9223372036854775807],"message":{"role":true,"content":"c"},)"
            R"("messages":[{"role":true,"content":"1"},{"role":false,"content":"2"}]})");
}

TEST(JsonWrite, AppendsToWhatIsThere) {
  std::string out = "[";
  // The open bracket in the expected text stays unclosed: write() adds the record and nothing
  // around it, so separators and enclosing brackets are up to the caller.
  json::write(out, Chat{.role = true, .content = "x"});
  EXPECT_EQ(out, R"([{"role":true,"content":"x"})");
}

TEST(JsonWrite, KeysAreEscapedLikeTexts) {
  const OddKeys record{"a", "b"};
  std::string out;
  json::write(out, record);
  EXPECT_EQ(out, R"({"say \"hi\"":"a","\u003cb\u003e":"b"})");
  OddKeys back;
  // read() returns a std::error_code, which converts to false when there is no error. EXPECT_FALSE
  // therefore means that the read succeeded, here and in the tests below.
  EXPECT_FALSE(json::read(out, back));
  EXPECT_EQ(back, record);
}

TEST(JsonCommunication, MemberNamedLikeItsRecord) {
  const Communication sent{.Filetype = "txt", .Communication = "hello", .Hash = "h"};
  const std::string text = json::write(sent);
  // The keys come from the strings in Describe, not from the members' names, so `Filetype` is
  // written as `filetype`.
  EXPECT_EQ(text, R"({"filetype":"txt","communication":"hello","hash":"h"})");

  Communication read;
  EXPECT_FALSE(json::read(text, read));
  EXPECT_EQ(read.Filetype, "txt");
  EXPECT_EQ(read.Communication, "hello");
  EXPECT_EQ(read.Hash, "h");
}

TEST(JsonWrite, ReadsBackUnchanged) {
  // These are all valid UTF-8. A text with an invalid byte could not come back unchanged, because
  // the writer puts U+FFFD in its place. The last one repeats 31 bytes 200 times, which makes 6200
  // bytes.
  const std::string texts[] = {
      "",
      std::string("\x00\x01\x1f\x7f", 4),
      R"("\/<>&)",
      "\b\f\n\r\t",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
      repeat("prompt with \"quotes\" and\nlines ", 200),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Sample sent;
    sent.text = text;
    // The text travels twice, once at the top level and once inside a list element, so both ways
    // of reaching a string member have to bring it back.
    sent.messages = {{false, text}};
    Sample read;
    EXPECT_FALSE(json::read(json::write(sent), read));
    EXPECT_EQ(read, sent);
  }
}

// --- Readers ------------------------------------------------------------------------------

// Every read starts from this record, so that "unchanged" differs from "reset".
Sample seed() {
  // Each member differs from its default, so a reset shows up. The lists are not empty either,
  // which exposes a reader that adds to a list where it should replace it.
  return {
      .text = "seed",
      .ok = true,
      .size = 7,
      .sizes = {7, 8, 9},
      .message = {.role = true, .content = "seed"},
      .messages = {{.role = true, .content = "seed"}},
  };
}

struct ReadCase {
  const char* name;
  std::string text;
  std::function<void(Sample&)> change;  // what the read does to the seed; null for nothing
  // An empty value means success. An error does not imply an unchanged record, so `change` and
  // `error` are set independently.
  std::error_code error;
};

// An empty function, not one that does nothing: expectedFor() tests it before the call, because
// calling an empty std::function throws.
const std::function<void(Sample&)> kUnchanged;

std::vector<ReadCase> readCases() {
  // The rows follow three patterns. Valid text fills the record. A value of the wrong type or out
  // of range is reported, but reading goes on: `{"text":1,"ok":false}` gives wrongType and still
  // sets ok. Malformed text leaves the seed as it was, and malformed also wins over an earlier
  // wrong type. If several values fail without the text being malformed, the first failure is the
  // one reported.
  return {
      // Filling.
      {"every kind",
       R"({"text":"a","ok":false,"size":-12,"sizes":[1,2],)"
       R"("message":{"role":false,"content":"c"},"messages":[{"content":"m"},{"role":true}]})",
       [](Sample& s) {
         // New list elements start from Chat{} and not from the seed's element. `{"content":"m"}`
         // therefore gives role false, although the message in the seed's list had true.
         s = {.text = "a",
              .ok = false,
              .size = -12,
              .sizes = {1, 2},
              .message = {false, "c"},
              .messages = {{false, "m"}, {true, ""}}};
       },
       {}},
      {"empty object", "{}", kUnchanged, {}},
      {"white space everywhere",
       " \t\r\n{ \"text\" :\n\"a\" ,\t\"ok\"\r: false } \n",
       [](Sample& s) {
         s.text = "a";
         s.ok = false;
       },
       {}},
      {"any order",
       R"({"size":1,"text":"b"})",
       [](Sample& s) {
         s.size = 1;
         s.text = "b";
       },
       {}},
      {"unknown members of every shape skipped",
       R"({"x":{"a":[1,{"b":null}],"c":"\u0041\n"},"y":[],"z":-1.5e300,"w":true,"v":null,)"
       R"("text":"t"})",
       [](Sample& s) { s.text = "t"; },
       {}},
      {"repeated key, later wins",
       R"({"text":"a","text":"b"})",
       [](Sample& s) { s.text = "b"; },
       {}},
      {"repeated key applied after a failure", R"({"size":"x","size":5})",
       [](Sample& s) { s.size = 5; }, Error::wrongType},
      {"nested record merged",
       R"({"message":{"content":"new"}})",
       [](Sample& s) { s.message.content = "new"; },
       {}},
      {"nested record repeated",
       R"({"message":{"content":"a"},"message":{"role":false}})",
       [](Sample& s) { s.message = {.role = false, .content = "a"}; },
       {}},
      {"array replaces the list", R"({"sizes":[1]})", [](Sample& s) { s.sizes = {1}; }, {}},
      {"empty array empties the list",
       R"({"sizes":[],"messages":[]})",
       [](Sample& s) {
         // Compare the null rows further down: for a list, `[]` and null have the same effect.
         s.sizes.clear();
         s.messages.clear();
       },
       {}},

      // Keys.
      {"keys match without regard to case",
       R"({"TEXT":"a","Ok":false,"mEsSaGeS":[]})",
       [](Sample& s) {
         s.text = "a";
         s.ok = false;
         s.messages.clear();
       },
       {}},
      {"escapes in keys decoded first",
       R"({"t\u0065xt":"e","\u004fK":false})",
       [](Sample& s) {
         // The two keys decode to `text` and `OK`. The second one also needs folding, so decoding
         // has to come before the comparison.
         s.text = "e";
         s.ok = false;
       },
       {}},
      {"kelvin sign folds to k", R"({"o\u212a":false})", [](Sample& s) { s.ok = false; }, {}},
      {"raw kelvin sign folds to k",
       "{\"O\xE2\x84\xAA\":false}",
       [](Sample& s) { s.ok = false; },
       {}},
      {"long s folds to s",
       R"({"me\u017F\u017Fage":{"content":"q"},"\u017Fize":3})",
       [](Sample& s) {
         // The keys stand for `message` and `size`, with U+017F in place of s. In Unicode's simple
         // case folding this character and the Kelvin sign U+212A are the two outside ASCII that
         // fold to an ASCII letter, so a comparison that folds A to Z alone would miss these rows.
         s.message.content = "q";
         s.size = 3;
       },
       {}},
      {"dotless and dotted i do not fold to i", R"({"s\u0131ze":1,"S\u0130ZE":2})", kUnchanged, {}},
      {"fullwidth letters do not fold", "{\"\xEF\xBD\x94\x65xt\":\"a\"}", kUnchanged, {}},
      {"key longer or shorter than the field's",
       R"({"texts":"a","tex":"b","":"c"})",
       kUnchanged,
       {}},
      {"invalid UTF-8 in a key matches nothing",
       "{\"te\xFFxt\":\"a\",\"t\xC3\":\"b\"}",
       kUnchanged,
       {}},

      // Strings.
      {"escapes decoded",
       R"({"text":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uD83D\uDE00"})",
       [](Sample& s) { s.text = "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; },
       {}},
      {"escaped NUL kept",
       R"({"text":"a\u0000b"})",
       [](Sample& s) { s.text = std::string("a\0b", 3); },
       {}},
      {"raw non-ASCII and DEL kept",
       "{\"text\":\"\xC3\xA9\x7f\xF0\x9F\x98\x80\"}",
       [](Sample& s) { s.text = "\xC3\xA9\x7f\xF0\x9F\x98\x80"; },
       {}},
      {"lone high surrogate at the end",
       R"({"text":"a\ud800"})",
       [](Sample& s) { s.text = "a\xEF\xBF\xBD"; },
       {}},
      {"lone low surrogate",
       R"({"text":"\udc00a"})",
       [](Sample& s) {
         // U+FFFD is EF BF BD in UTF-8. The literal is split because `a` is a hex digit and would
         // otherwise be taken into the `\xBD` escape.
         s.text =
             "\xEF\xBF\xBD"
             "a";
       },
       {}},
      {"high surrogate then other escape",
       R"({"text":"\ud800\u0041\ud800\n"})",
       [](Sample& s) {
         s.text =
             "\xEF\xBF\xBD"
             "A\xEF\xBF\xBD\n";
       },
       {}},
      {"high surrogate then a character",
       R"({"text":"\ud800x"})",
       [](Sample& s) { s.text = "\xEF\xBF\xBDx"; },
       {}},
      {"two highs then a low",
       R"({"text":"\ud800\uD83D\uDE00"})",
       [](Sample& s) { s.text = "\xEF\xBF\xBD\xF0\x9F\x98\x80"; },
       {}},
      {"low before high",
       R"({"text":"\udc00\ud800"})",
       [](Sample& s) { s.text = "\xEF\xBF\xBD\xEF\xBF\xBD"; },
       {}},
      {"invalid UTF-8 byte by byte",
       "{\"text\":\"a\xFF"
       "b\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98\"}",
       [](Sample& s) {
         // The terms count the bytes of C0 AF, ED A0 80, F4 90 80 80 and the unfinished F0 9F 98.
         // Those twelve bytes give twelve replacement characters, after the one that FF gives in
         // front of `b`.
         s.text =
             "a\xEF\xBF\xBD"
             "b" +
             repeat("\xEF\xBF\xBD", 2 + 3 + 4 + 3);
       },
       {}},

      // Numbers.
      {"zero and minus zero",
       R"({"size":-0,"sizes":[0,-0]})",
       [](Sample& s) {
         // JSON allows `-0`, and an integer has no negative zero, so it reads as plain 0 without
         // an error.
         s.size = 0;
         s.sizes = {0, 0};
       },
       {}},
      {"64-bit limits",
       R"({"sizes":[-9223372036854775808,9223372036854775807]})",
       [](Sample& s) {
         // The digits of the minimum, 9223372036854775808, are one too large for a positive value.
         // The same digits without the sign are outOfRange in the next row, so the sign has to be
         // taken into account when the limit is checked.
         s.sizes = {std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max()};
       },
       {}},
      {"one above the maximum", R"({"size":9223372036854775808})", kUnchanged, Error::outOfRange},
      {"one below the minimum", R"({"size":-9223372036854775809})", kUnchanged, Error::outOfRange},
      {"two to the 64", R"({"size":18446744073709551616})", kUnchanged, Error::outOfRange},
      {"many digits", R"({"size":100000000000000000000000000000})", kUnchanged, Error::outOfRange},
      {"fraction", R"({"size":1.0})", kUnchanged, Error::outOfRange},
      {"exponent", R"({"size":1e2})", kUnchanged, Error::outOfRange},
      {"signed exponent", R"({"size":-1E+2})", kUnchanged, Error::outOfRange},

      // Wrong types: the field keeps its value, the others are filled.
      {"number for text", R"({"text":1,"ok":false})", [](Sample& s) { s.ok = false; },
       Error::wrongType},
      {"boolean for text", R"({"text":true})", kUnchanged, Error::wrongType},
      {"object for text", R"({"text":{"a":1}})", kUnchanged, Error::wrongType},
      {"array for text", R"({"text":["a"]})", kUnchanged, Error::wrongType},
      {"string for boolean", R"({"ok":"false"})", kUnchanged, Error::wrongType},
      {"number for boolean", R"({"ok":0})", kUnchanged, Error::wrongType},
      {"string for integer", R"({"size":"1"})", kUnchanged, Error::wrongType},
      {"boolean for integer", R"({"size":false})", kUnchanged, Error::wrongType},
      {"array for integer", R"({"size":[1]})", kUnchanged, Error::wrongType},
      {"object for list", R"({"sizes":{"a":1}})", kUnchanged, Error::wrongType},
      {"number for list", R"({"messages":1})", kUnchanged, Error::wrongType},
      {"string for record", R"({"message":"hi"})", kUnchanged, Error::wrongType},
      {"array for record", R"({"message":[{"content":"x"}]})", kUnchanged, Error::wrongType},
      {"wrong type inside a nested record", R"({"message":{"role":"yes","content":"c"}})",
       [](Sample& s) { s.message.content = "c"; }, Error::wrongType},
      {"first failure reported: range", R"({"size":1.5,"text":1})", kUnchanged, Error::outOfRange},
      {"first failure reported: type", R"({"text":1,"size":1.5})", kUnchanged, Error::wrongType},

      // List elements: every element takes a place; one of the wrong type stays empty.
      {"wrong element in integers", R"({"sizes":[1,"x",3]})",
       [](Sample& s) {
         s.sizes = {1, 0, 3};
       },
       Error::wrongType},
      {"fraction element", R"({"sizes":[1,2.5]})",
       [](Sample& s) {
         // 2.5 is not cut to 2. The element keeps the default 0 and the failure is reported.
         s.sizes = {1, 0};
       },
       Error::outOfRange},
      {"nested array element", R"({"sizes":[[1],2]})",
       [](Sample& s) {
         // The inner array counts as one element, whatever it holds, so 2 lands in the second
         // place and the 1 is dropped.
         s.sizes = {0, 2};
       },
       Error::wrongType},
      {"null element",
       R"({"sizes":[1,null,3]})",
       [](Sample& s) {
         s.sizes = {1, 0, 3};
       },
       {}},
      {"wrong element in records", R"({"messages":[{"content":"a"},3,null,{"role":false}]})",
       [](Sample& s) {
         // Four elements give four places. The number 3 causes the wrongType, null gives an empty
         // Chat without an error, and `{"role":false}` equals an empty Chat anyway.
         s.messages = {{false, "a"}, {}, {}, {}};
       },
       Error::wrongType},

      // Null.
      {"null leaves scalars and records",
       R"({"text":null,"ok":null,"size":null,"message":null})",
       kUnchanged,
       {}},
      {"null empties lists",
       R"({"sizes":null,"messages":null})",
       [](Sample& s) {
         // Null has two meanings: it empties a list, while a text, flag, number or nested record
         // keeps what it had.
         s.sizes.clear();
         s.messages.clear();
       },
       {}},

      // Top level.
      {"top-level null", " null ", kUnchanged, {}},
      {"top-level array", R"([{"text":"a"}])", kUnchanged, Error::notObject},
      {"top-level string", R"("text")", kUnchanged, Error::notObject},
      {"top-level number", "12", kUnchanged, Error::notObject},
      {"top-level true", "true", kUnchanged, Error::notObject},

      // Malformed: nothing filled, even what came before the fault.
      {"empty", "", kUnchanged, Error::malformed},
      {"white space only", " \n\t\r", kUnchanged, Error::malformed},
      {"ends after the brace", "{", kUnchanged, Error::malformed},
      {"ends after members", R"({"text":"new","sizes":[1],"messages":[{"content":"x"}],)",
       kUnchanged, Error::malformed},
      {"ends inside a string", R"({"text":"abc)", kUnchanged, Error::malformed},
      {"ends inside an escape", R"({"text":"\u00)", kUnchanged, Error::malformed},
      {"ends inside a number", R"({"size":12)", kUnchanged, Error::malformed},
      {"ends inside a literal", R"({"ok":tru)", kUnchanged, Error::malformed},
      {"trailing comma in object", R"({"text":"a",})", kUnchanged, Error::malformed},
      {"trailing comma in array", R"({"sizes":[1,]})", kUnchanged, Error::malformed},
      {"leading comma", R"({,"text":"a"})", kUnchanged, Error::malformed},
      {"empty element", R"({"sizes":[1,,2]})", kUnchanged, Error::malformed},
      {"key without value", R"({"text"})", kUnchanged, Error::malformed},
      {"colon without value", R"({"text":})", kUnchanged, Error::malformed},
      {"missing colon", R"({"text" "a"})", kUnchanged, Error::malformed},
      {"missing comma", R"({"text":"a" "ok":true})", kUnchanged, Error::malformed},
      {"unquoted key", R"({text:"a"})", kUnchanged, Error::malformed},
      {"single quotes", R"({'text':'a'})", kUnchanged, Error::malformed},
      {"non-string key", R"({1:"a"})", kUnchanged, Error::malformed},
      {"comment", R"({/* c */"text":"a"})", kUnchanged, Error::malformed},
      {"byte order mark", "\xEF\xBB\xBF{}", kUnchanged, Error::malformed},
      {"mismatched brackets", R"({"sizes":[1}})", kUnchanged, Error::malformed},
      {"object closed by bracket", R"({"message":{"content":"a"]})", kUnchanged, Error::malformed},
      {"leading zero", R"({"size":01})", kUnchanged, Error::malformed},
      {"leading zero negative", R"({"size":-01})", kUnchanged, Error::malformed},
      {"lone minus", R"({"size":-})", kUnchanged, Error::malformed},
      {"plus sign", R"({"size":+1})", kUnchanged, Error::malformed},
      {"dot without digits", R"({"size":1.})", kUnchanged, Error::malformed},
      {"dot first", R"({"size":.5})", kUnchanged, Error::malformed},
      {"exponent without digits", R"({"size":1e})", kUnchanged, Error::malformed},
      {"exponent sign without digits", R"({"size":1e+})", kUnchanged, Error::malformed},
      {"hex number", R"({"size":0x10})", kUnchanged, Error::malformed},
      {"infinity", R"({"size":Infinity})", kUnchanged, Error::malformed},
      {"capitalised literal", R"({"ok":True})", kUnchanged, Error::malformed},
      {"literal run on", R"({"ok":falsey})", kUnchanged, Error::malformed},
      {"raw newline in string", "{\"text\":\"a\nb\"}", kUnchanged, Error::malformed},
      {"raw tab in string", "{\"text\":\"a\tb\"}", kUnchanged, Error::malformed},
      {"raw NUL in string", std::string("{\"text\":\"a\0b\"}", 14), kUnchanged, Error::malformed},
      {"unknown escape", R"({"text":"\x41"})", kUnchanged, Error::malformed},
      {"capital U escape", R"({"text":"\U0041"})", kUnchanged, Error::malformed},
      {"short unicode escape", R"({"text":"\u12"})", kUnchanged, Error::malformed},
      {"non-hex unicode escape", R"({"text":"\u12G4"})", kUnchanged, Error::malformed},
      {"bad escape where a low surrogate may follow", R"({"text":"\ud800\uZZZZ"})", kUnchanged,
       Error::malformed},
      {"bad escape after a high surrogate", R"({"text":"\ud800\q"})", kUnchanged, Error::malformed},
      {"malformed inside a skipped member", R"({"x":[1,{"a":01}],"text":"a"})", kUnchanged,
       Error::malformed},
      {"malformed inside a wrong-typed value", R"({"text":[1,],"ok":false})", kUnchanged,
       Error::malformed},
      {"malformed after a wrong type", R"({"text":1,"ok":false,})", kUnchanged, Error::malformed},
      {"malformed top-level array", "[1,2", kUnchanged, Error::malformed},
      {"bare word", "hello", kUnchanged, Error::malformed},
  };
}

Sample expectedFor(const ReadCase& c) {
  Sample expected = seed();
  if (c.change) c.change(expected);
  return expected;
}

// Feeds the text in pieces of the given sizes, in order, and returns the final outcome. The sizes
// must add up to at least the length of the text, or its end is never fed; a surplus does no harm.
std::error_code streamRead(std::string_view text, Sample& record,
                           const std::vector<std::size_t>& pieceSizes) {
  json::StreamReader<Sample> reader(record);
  std::size_t at = 0;
  for (std::size_t size : pieceSizes) {
    if (at == text.size()) break;
    // The last piece is cut to what is left: sizes 7 and 7 over a text of 10 bytes feed 7 and then
    // 3.
    const std::size_t n = std::min(size, text.size() - at);
    // feed() returns true once the outcome is settled, by a complete value or by a fault, so there
    // is nothing to gain from feeding more.
    if (reader.feed(text.substr(at, n))) break;
    at += n;
  }
  // Needed even when no feed() returned true: for a text such as `12` or an unclosed `{`, the end
  // of the text is what decides the outcome.
  return reader.finish();
}

TEST(JsonReadWhole, Cases) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    Sample record = seed();
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the trace
    // names the row.
    EXPECT_EQ(json::read(c.text, record), c.error);
    EXPECT_EQ(record, expectedFor(c));
  }
}

// The stream reader gives the same record and outcome for every case, however the text is cut.
TEST(JsonStreamReader, CasesInAnyPieces) {
  // The fixed seed makes a failure repeatable: the same standard library produces the same cuts on
  // each run.
  std::mt19937 random(20240611);
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    // The two extremes come first: everything in one piece, where streamRead() trims the extra
    // byte, and one byte at a time. With the 20 random cuts added below, each row is read 22
    // times.
    std::vector<std::vector<std::size_t>> cuts = {
        {c.text.size() + 1},
        std::vector<std::size_t>(c.text.size(), 1),
    };
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> sizes;
      // Adds pieces of 1 to 9 bytes until they cover the text. The last one may reach past the
      // end, which streamRead() allows for. An empty text gets no pieces, so finish() is the only
      // call it leads to.
      for (std::size_t total = 0; total < c.text.size();) {
        sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 9)(random));
        total += sizes.back();
      }
      cuts.push_back(sizes);
    }
    for (const auto& sizes : cuts) {
      Sample record = seed();
      ASSERT_EQ(streamRead(c.text, record, sizes), c.error);
      ASSERT_EQ(record, expectedFor(c));
    }
  }
}

TEST(JsonReadKeys, ExactMatchBeforeFoldedMatch) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower, upper;
  };
  // `Name` folds to both fields and goes to the first. In the last row `NAME` would also fold to
  // `lower`, so taking the first folded match without looking for an exact one would put `u` in
  // the wrong field.
  const Case cases[] = {
      {"exact lower", R"({"name":"a"})", "a", ""},
      {"exact upper", R"({"NAME":"a"})", "", "a"},
      {"folded goes to the first field", R"({"Name":"a"})", "a", ""},
      {"both exact", R"({"NAME":"u","name":"l"})", "l", "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    EXPECT_FALSE(json::read(c.text, pair));
    EXPECT_EQ(pair.lower, c.lower);
    EXPECT_EQ(pair.upper, c.upper);
  }
}

// Strings are read in runs a word at a time: every kind of byte that ends a run must be seen at
// every offset, and its neighbours must pass unchanged.
TEST(JsonReadWhole, StringStopsAtEveryOffset) {
  struct Case {
    const char* name;
    std::string inJson;
    std::string decoded;
  };
  // The near misses sit next to the bytes that end a run: `!` and `#` lie on either side of the
  // quote, `[` and `]` on either side of the backslash, and the space directly above the control
  // characters. A word-wide comparison that is off by one would stop at them.
  const Case cases[] = {
      {"escaped quote", R"(\")", "\""},
      {"escaped backslash", R"(\\)", "\\"},
      {"unicode escape", R"(\u003c)", "<"},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
      {"near misses", " !#[]<>&\x7f", " !#[]<>&\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike in the writer's test, the length counts the filler alone, so it starts at 0, where
    // the tested piece is the whole string. Up to 20 this makes 231 combinations for one case.
    for (std::size_t length = 0; length <= 20; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'z');
        Sample record;
        ASSERT_FALSE(json::read(R"({"text":")" + before + c.inJson + after + R"("})", record));
        ASSERT_EQ(record.text, before + c.decoded + after) << "at " << at << " of " << length;
      }
    }
  }
}

TEST(JsonReadWhole, RawControlCharacterAtEveryOffsetIsMalformed) {
  // JSON forbids raw bytes below 0x20 in strings. The three values are the lowest, the highest and
  // one in between.
  for (char control : {'\0', '\n', '\x1f'}) {
    // Printed as a number, because the character itself would be invisible in the message or break
    // its line.
    SCOPED_TRACE(static_cast<int>(control));
    for (std::size_t length = 0; length <= 20; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text =
            R"({"text":")" + std::string(at, 'a') + control + std::string(length - at, 'z') + "\"}";
        Sample record = seed();
        ASSERT_EQ(json::read(text, record), Error::malformed) << "at " << at << " of " << length;
        // The filler before the control character must not reach the record, however much of it
        // has already been read.
        ASSERT_EQ(record, seed());
      }
    }
  }
}

// Only the whole-text reader looks past the first value.
TEST(JsonReaders, WhatFollowsTheValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string streamText;  // Text after the stream read, which ignores what follows
    std::error_code streamError;
  };
  // The rows with a NUL add it to a std::string, so it is part of the text's length. It is held to
  // the same rule as other junk and must not pass for the end of the text.
  const Case cases[] = {
      {"second object", R"({"text":"a"}{"text":"b"})", "a", {}},
      {"junk after object", R"({"text":"a"} x)", "a", {}},
      {"closing bracket after object", R"({"text":"a"}])", "a", {}},
      {"second null", "null null", "seed", {}},
      {"junk after array", "[] x", "seed", Error::notObject},
      {"junk right after a number", "12x", "seed", Error::notObject},
      {"second number", "1 2", "seed", Error::notObject},
      {"NUL after object", std::string(R"({"text":"a"})") + '\0', "a", {}},
      {"NUL after an object of unknown members", std::string(R"({"a":1})") + '\0', "seed", {}},
      {"NUL after white space", std::string(R"({"text":"a"} )") + "\n" + '\0', "a", {}},
      {"NUL after array", std::string("[1]") + '\0', "seed", Error::notObject},
      {"NUL right after a number", std::string("1") + '\0', "seed", Error::notObject},
      {"NUL after null", std::string("null") + '\0', "seed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample whole = seed();
    // One expectation fits all rows, even those whose value is not an object. For `[] x` the
    // stream reader has its answer, notObject, at the closing bracket, while this reader goes on
    // to the `x` and finds the text as a whole malformed.
    EXPECT_EQ(json::read(c.text, whole), Error::malformed);
    EXPECT_EQ(whole, seed());

    // In one piece, what follows arrives in the same feed() as the value; byte by byte it would
    // come in a later one. The outcome must not depend on which it is. A vector with size()
    // entries is long enough for both, since streamRead() stops at the end of the text.
    for (std::size_t piece : {c.text.size(), std::size_t{1}}) {
      Sample streamed = seed();
      EXPECT_EQ(streamRead(c.text, streamed, std::vector<std::size_t>(c.text.size(), piece)),
                c.streamError);
      Sample expected = seed();
      expected.text = c.streamText;
      EXPECT_EQ(streamed, expected);
    }
  }
}

// A record that does not fit the readers' own room is filled in a copy of its own: `before`
// becomes `read` where the text is valid, and stays as it was where it is not.
template <typename Record>
void expectReadLikeAnyRecord(const Record& before, const std::string& valid, const Record& read,
                             const std::string& malformed) {
  Record whole = before;
  EXPECT_FALSE(json::read(valid, whole));
  EXPECT_EQ(whole, read);
  whole = before;
  EXPECT_EQ(json::read(malformed, whole), Error::malformed);
  EXPECT_EQ(whole, before);
  // Pointers rather than copies, so that `text == &valid` below can tell which of the two is being
  // read.
  for (const std::string* text : {&valid, &malformed}) {
    Record streamed = before;
    json::StreamReader<Record> reader(streamed);
    // The view points at the loop's own variable, which holds another byte on the next pass, so
    // the reader has to take what it needs before feed() returns. The result is ignored on
    // purpose: pieces fed after the outcome is settled must change nothing.
    for (char c : *text) reader.feed(std::string_view(&c, 1));
    EXPECT_EQ(reader.finish(), text == &valid ? std::error_code() : Error::malformed);
    EXPECT_EQ(streamed, text == &valid ? read : before);
  }
}

TEST(JsonReaders, RecordsPastTheReadersRoom) {
  // Fails the build if either record shrinks to fit or loses its alignment, because the test would
  // then pass without reaching the case it is for.
  static_assert(sizeof(Wide) > 512 && alignof(Aligned) > alignof(std::max_align_t));
  Wide wide;
  // The text never mentions `second`, so this value shows whether the separate copy began with the
  // record's own content or with an empty record.
  wide.second.text = "kept";
  Wide read = wide;
  read.first.text = "a";
  read.fourth.sizes = {1, 2};
  read.fourth.message.content = "c";
  // In the malformed text the fault comes after `first` has been given a value, so a reader that
  // wrote straight into the record would leave `a` behind. The second call uses an object without
  // its closing brace, for which the end of the text is the fault.
  expectReadLikeAnyRecord(
      wide, R"({"first":{"text":"a"},"fourth":{"sizes":[1,2],"message":{"content":"c"}}})", read,
      R"({"first":{"text":"a"},"fourth":{"sizes":[1,2,]}})");
  expectReadLikeAnyRecord(Aligned{"kept"}, R"({"text":"new"})", Aligned{"new"}, R"({"text":"new")");
}

TEST(JsonStreamReader, CompleteRightAfterTheClosingBrace) {
  // The last string holds a `}`, which must not be taken for the end of the object it stands in.
  const std::string text = R"(  {"text":"a","sizes":[1,2],"message":{"content":"}"}})";
  Sample record;
  json::StreamReader<Sample> reader(record);
  // Feeds all bytes but the last. None of them may settle the outcome, including the braces and
  // brackets that close inner values.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    ASSERT_FALSE(reader.feed(text.substr(i, 1))) << "at " << i;
  }
  EXPECT_TRUE(reader.feed(text.substr(text.size() - 1)));
  EXPECT_EQ(record.text, "a");  // filled without waiting for the end of the body
  // After completion more input is ignored, even if it is not JSON at all, and it must not turn
  // the success into an error.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(reader.feed("{\"text\":\"junk\" ]]] \xFF"));
  // Note the two senses: feed() returns true for settled, while finish() returns an error code,
  // which is false for success.
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(record.text, "a");
  EXPECT_EQ(record.sizes, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(record.message.content, "}");
}

TEST(JsonStreamReader, TopLevelNumberNeedsADelimiter) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool completeBeforeFinish;
  };
  // A number has no closing character, so after `12` the reader cannot know whether more digits
  // follow; a delimiter or finish() has to end it. The letter x ends it as well, and the outcome
  // stays notObject because the stream reader does not judge what comes after the value. The
  // second row puts together -1.5e+3, cut inside the fraction and the exponent.
  const Case cases[] = {
      {"digits only", {"1", "2"}, false},
      {"fraction and exponent", {"-1.", "5e", "+3"}, false},
      {"ended by space", {"12", " "}, true},
      {"ended by a letter", {"12", "x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample record;
    json::StreamReader<Sample> reader(record);
    bool complete = false;
    // Overwritten on each pass, so what counts is the answer to the last piece.
    for (const std::string& piece : c.pieces) complete = reader.feed(piece);
    EXPECT_EQ(complete, c.completeBeforeFinish);
    EXPECT_EQ(reader.finish(), Error::notObject);
  }
}

TEST(JsonStreamReader, FailsAsSoonAsTheTextIsMalformed) {
  Sample record = seed();
  json::StreamReader<Sample> reader(record);
  // Not settled yet: after the comma another member could still follow. The brace in the next
  // piece is what makes the text malformed.
  EXPECT_FALSE(reader.feed(R"({"text":"a",)"));
  EXPECT_TRUE(reader.feed("}"));
  // This piece would have been a valid continuation after the comma. It comes after the fault, so
  // it must not bring the reader back to life.
  EXPECT_TRUE(reader.feed(R"("text":"b"})"));
  EXPECT_EQ(reader.finish(), Error::malformed);
  // The `a` from the first piece was valid when it was read, yet the record must not show it.
  EXPECT_EQ(record, seed());
}

TEST(JsonStreamReader, EmptyPiecesChangeNothing) {
  Sample record;
  json::StreamReader<Sample> reader(record);
  // An empty piece does not mean the end of the text; finish() is what says that. The second empty
  // piece falls between a key and its colon, where the reader has to keep its place.
  EXPECT_FALSE(reader.feed(""));
  EXPECT_FALSE(reader.feed(R"({"text")"));
  EXPECT_FALSE(reader.feed(""));
  EXPECT_TRUE(reader.feed(R"(:"a"})"));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(record.text, "a");
}

// A long text split at every byte crosses piece ends inside runs, escapes, surrogate pairs and
// multi-byte characters.
TEST(JsonStreamReader, LongTextInSmallPieces) {
  const std::string unit =
      "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80 <tag> \\n\\u00e9\\ud83d\\ude00\\\" \xFF";
  const std::string decoded =
      "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80 <tag> \n\xC3\xA9\xF0\x9F\x98\x80\" \xEF\xBF\xBD";
  const std::string text = R"({"text":")" + repeat(unit, 300) + R"("})";
  // 3, 5, 7 and 13 share no factor with the unit's 44 bytes, so over 300 repeats their piece ends
  // fall at every offset inside the unit. Pieces of 64 bytes are longer than a unit and hold
  // several kinds of content at once.
  for (std::size_t piece : {1, 2, 3, 5, 7, 13, 64}) {
    SCOPED_TRACE(piece);
    Sample record;
    EXPECT_FALSE(streamRead(text, record, std::vector<std::size_t>(text.size(), piece)));
    EXPECT_EQ(record.text, repeat(decoded, 300));
  }
}

// --- Members in the thread's blocks ------------------------------------------------------

CachedSample cachedOf(const Sample& sample) {
  // The values follow the order of CachedSample's members. The inner braces hand begin and end to
  // a constructor that copies a range; they cannot be read as two elements, because an iterator
  // does not convert to an integer.
  return {platform::memory::Text(sample.text),        sample.ok,      sample.size,
          {sample.sizes.begin(), sample.sizes.end()}, sample.message, sample.messages};
}

// The way back from cachedOf(). Both must be extended when Sample gets a member, or that member is
// left at its default and the comparisons below fail or miss it.
Sample plainOf(const CachedSample& sample) {
  return {std::string(sample.text),
          sample.ok,
          sample.size,
          {sample.sizes.begin(), sample.sizes.end()},
          sample.message,
          sample.messages};
}

// memory::Text and memory::Vector members read, under every case, exactly as std::string and
// std::vector ones do, in both readers.
TEST(JsonCachedMembers, ReadLikeTheStandardOnes) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    CachedSample whole = cachedOf(seed());
    EXPECT_EQ(json::read(c.text, whole), c.error);
    EXPECT_EQ(plainOf(whole), expectedFor(c));

    CachedSample streamed = cachedOf(seed());
    json::StreamReader<CachedSample> reader(streamed);
    // One byte at a time is the cut with the most piece ends; the random cuts are left to the test
    // on Sample.
    for (char byte : c.text) {
      if (reader.feed(std::string_view(&byte, 1))) break;
    }
    EXPECT_EQ(reader.finish(), c.error);
    EXPECT_EQ(plainOf(streamed), expectedFor(c));
  }
}

TEST(JsonCachedMembers, WriteLikeTheStandardOnes) {
  Sample sample = seed();
  // Mixes the writer's different paths in one text: characters that get an escape, a two-byte
  // character that stays raw, an invalid byte and a named control.
  sample.text = "<\"caf\xC3\xA9\"> \xFF\n";
  sample.sizes = {-1, 0, std::numeric_limits<std::int64_t>::max()};
  // The expected text comes from the writer itself, so this test shows that the two records agree.
  // That the text is right is settled by the JsonWrite tests above.
  const std::string expected = json::write(sample);
  EXPECT_EQ(json::write(cachedOf(sample)), expected);
  // The output string is of the other type too, and it starts with a bracket to show that write()
  // appends to it as it does to a std::string.
  platform::memory::Text out = "[";
  json::write(out, cachedOf(sample));
  EXPECT_EQ(std::string_view(out), "[" + expected);
  platform::memory::Text quoted;
  json::writeString(quoted, sample.text);
  EXPECT_EQ(std::string_view(quoted), asJson(sample.text));
}

// --- Depth --------------------------------------------------------------------------------

TEST(JsonDepth, MillionOpenBracketsFailCleanly) {
  // The first three texts never close what they open, but the last one is balanced. Its error can
  // come from nothing but the depth, and it takes precedence over the notObject that a shallow
  // array would give. The third text goes through known members: it nests two levels per repeat,
  // 400,000 in all, below `role`, where an array is of the wrong type and has to be skipped.
  const std::string cases[] = {
      std::string(1'000'000, '['),
      repeat(R"({"x":)", 1'000'000),
      R"({"messages":)" + repeat(R"([{"content":"a","role":)", 200'000),
      std::string(1'000'000, '[') + std::string(1'000'000, ']'),
  };
  for (const std::string& text : cases) {
    // The start is enough to tell the texts apart; a trace with the whole text would print a
    // million characters or more.
    SCOPED_TRACE(text.substr(0, 24));
    Sample record = seed();
    EXPECT_EQ(json::read(text, record), Error::malformed);
    // Dividing and adding one gives enough pieces for the remainder: 1,000,000 / 4096 is 244, so
    // 245 pieces are offered. Pieces of this size also keep the test fast, compared with single
    // bytes.
    EXPECT_EQ(streamRead(text, record, std::vector<std::size_t>(text.size() / 4096 + 1, 4096)),
              Error::malformed);
    EXPECT_EQ(record, seed());
  }
}

TEST(JsonDepth, ModerateNestingIsRead) {
  // The arrays sit in an unknown member, so they are skipped rather than stored. `message` comes
  // after them and is found only if the skip ends at exactly the right bracket. Together with the
  // test above this places the depth limit somewhere between 1001 levels, counting the outer
  // object, and a million.
  const std::string text = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') +
                           R"(,"message":{"content":"deep"}})";
  Sample record;
  EXPECT_FALSE(json::read(text, record));
  EXPECT_EQ(record.message.content, "deep");
}

}  // namespace
