// The configuration reader on any bytes as its file, read by two fresh readers in turn.
//
// Properties: a read fails only with one of the reader's own errors (never a system error for a
// file that exists) and then leaves the settings empty; reading the same bytes twice gives the
// same outcome and the same settings; every key and text at every depth is valid UTF-8, keys hold
// no capital A-Z, and an object's keys are sorted and each there once; a top-level setting's text
// is what the conversion rules make of it (a number's text has no exponent and reads back as the
// same double), a bound option given on the command line comes first, and a key with a "."
// names nothing; a boolean field decodes exactly the values of the table in config.h.

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/config/config.h"
#include "utf8.h"

namespace {

namespace config = platform::config;
using Kind = config::Value::Kind;

// The file the reader reads: a file in memory, named by its /proc/self/fd path, so that a
// million rewrites never touch a disk.
class File {
 public:
  File() : fd_(::memfd_create("fuzz_config", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz::fail("memfd_create failed");
  }
  ~File() { ::close(fd_); }
  std::string write(std::string_view bytes) const {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      fuzz::fail("could not write the file");
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

bool equal(const config::Value& a, const config::Value& b) {
  if (a.Type != b.Type) return false;
  switch (a.Type) {
    case Kind::Null:
      return true;
    case Kind::Boolean:
      return a.Boolean == b.Boolean;
    case Kind::Number:
      return std::signbit(a.Number) == std::signbit(b.Number) && a.Number == b.Number;
    case Kind::String:
      return a.String == b.String;
    case Kind::Array:
      if (a.Array.size() != b.Array.size()) return false;
      for (std::size_t i = 0; i < a.Array.size(); ++i) {
        if (!equal(a.Array[i], b.Array[i])) return false;
      }
      return true;
    case Kind::Object:
      if (a.Object.size() != b.Object.size()) return false;
      for (std::size_t i = 0; i < a.Object.size(); ++i) {
        if (a.Object[i].Key != b.Object[i].Key ||
            !equal(a.Object[i].Setting, b.Object[i].Setting)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// Walks the tree with an explicit stack: it may be kMaxDepth deep.
void checkTree(const config::Value& root, std::string_view input) {
  std::vector<const config::Value*> stack{&root};
  while (!stack.empty()) {
    const config::Value* v = stack.back();
    stack.pop_back();
    if (v->Type == Kind::String) fuzz::check(fuzz::isUtf8(v->String), "text not UTF-8", input);
    for (const auto& element : v->Array) stack.push_back(&element);
    for (std::size_t i = 0; i < v->Object.size(); ++i) {
      const std::string& key = v->Object[i].Key;
      fuzz::check(fuzz::isUtf8(key), "key not UTF-8", input);
      fuzz::check(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                  "key with a capital letter", input);
      if (i > 0) fuzz::check(v->Object[i - 1].Key < key, "keys not sorted or repeated", input);
      stack.push_back(&v->Object[i].Setting);
    }
  }
}

// The text a setting converts to, as config.h states it.
std::optional<std::string> expectedText(const config::Value& v) {
  switch (v.Type) {
    case Kind::Null:
      return std::string();
    case Kind::Boolean:
      return std::string(v.Boolean ? "1" : "0");
    case Kind::Number:
      return std::nullopt;  // checked on its own
    case Kind::String:
      return v.String;
    case Kind::Array:
      return std::string();
    case Kind::Object:
      return std::string();
  }
  return std::nullopt;
}

void checkNumberText(double number, const std::string& text, std::string_view input) {
  fuzz::check(!text.empty() && text.find_first_of("eE") == std::string::npos,
              "number text empty or with an exponent: " + text, input);
  double back = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  fuzz::check(ec == std::errc{} && end == text.data() + text.size() && back == number,
              "number text does not read back: " + text, input);
}

std::optional<bool> expectedBoolean(const config::Value& v) {
  if (v.Type == Kind::Boolean) return v.Boolean;
  if (v.Type == Kind::Number) return v.Number != 0;
  if (v.Type == Kind::String) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (v.String == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False", ""}) {
      if (v.String == f) return false;
    }
  }
  return std::nullopt;
}

void checkSettings(const config::Reader& reader, std::string_view input) {
  for (const auto& member : reader.settings().Object) {
    const config::Value& v = member.Setting;
    std::string text = reader.getText(member.Key);
    if (member.Key.find('.') != std::string::npos) {
      fuzz::check(text.empty(), "a key with a dot names something", input);
      continue;
    }
    if (v.Type == Kind::Number) {
      checkNumberText(v.Number, text, input);
    } else {
      fuzz::check(text == *expectedText(v), "text of a setting: " + text, input);
    }

    std::string textField = "untouched";
    bool flag = true;
    std::error_code textError = reader.decode({{member.Key, &textField}});
    bool leaves = v.Type == Kind::Null || (v.Type == Kind::Object && v.Object.empty());
    if (leaves) {
      fuzz::check(!textError && textField == "untouched", "null or {} changed a text", input);
    } else if (v.Type == Kind::Array || v.Type == Kind::Object) {
      fuzz::check(textError == config::Error::Conversion, "array or object became a text", input);
    } else {
      fuzz::check(!textError && textField == text, "decoded text differs from getText", input);
    }
    if (leaves) continue;
    std::error_code flagError = reader.decode({{member.Key, &flag}});
    if (std::optional<bool> want = expectedBoolean(v)) {
      fuzz::check(!flagError && flag == *want, "boolean decoded wrongly", input);
    } else {
      fuzz::check(flagError == config::Error::Conversion, "boolean from a non-boolean", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static File file;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string path = file.write(input);

  config::Reader first;
  first.setFilePath(path);
  std::error_code firstError = first.read();
  config::Reader second;
  second.setFilePath(path);
  std::error_code secondError = second.read();

  fuzz::check(firstError == secondError, "two reads of the same bytes differ in outcome", input);
  fuzz::check(!firstError || firstError.category() == config::errorCategory(),
              "a read failed with a system error: " + firstError.message(), input);
  fuzz::check(first.settings().Type == Kind::Object, "settings are not an object", input);
  fuzz::check(equal(first.settings(), second.settings()), "two reads give different settings",
              input);
  if (firstError) {
    fuzz::check(first.settings().Object.empty(), "a failed read left settings", input);
    return 0;
  }
  checkTree(first.settings(), input);
  checkSettings(first, input);

  // A bound option given on the command line comes before the file's value.
  if (!first.settings().Object.empty()) {
    const std::string& key = first.settings().Object.front().Key;
    if (key.find('.') == std::string::npos) {
      first.bindOption(key, true, "from the command line");
      fuzz::check(first.getText(key) == "from the command line", "the file's value came first",
                  input);
    }
  }
  return 0;
}
