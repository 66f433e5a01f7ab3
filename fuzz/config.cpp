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
  if (a.type != b.type) return false;
  switch (a.type) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.boolean == b.boolean;
    case Kind::number:
      return std::signbit(a.number) == std::signbit(b.number) && a.number == b.number;
    case Kind::string:
      return a.string == b.string;
    case Kind::array:
      if (a.array.size() != b.array.size()) return false;
      for (std::size_t i = 0; i < a.array.size(); ++i) {
        if (!equal(a.array[i], b.array[i])) return false;
      }
      return true;
    case Kind::object:
      if (a.object.size() != b.object.size()) return false;
      for (std::size_t i = 0; i < a.object.size(); ++i) {
        if (a.object[i].key != b.object[i].key ||
            !equal(a.object[i].setting, b.object[i].setting)) {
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
    if (v->type == Kind::string) fuzz::check(fuzz::isUtf8(v->string), "text not UTF-8", input);
    for (const auto& element : v->array) stack.push_back(&element);
    for (std::size_t i = 0; i < v->object.size(); ++i) {
      const std::string& key = v->object[i].key;
      fuzz::check(fuzz::isUtf8(key), "key not UTF-8", input);
      fuzz::check(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                  "key with a capital letter", input);
      if (i > 0) fuzz::check(v->object[i - 1].key < key, "keys not sorted or repeated", input);
      stack.push_back(&v->object[i].setting);
    }
  }
}

// The text a setting converts to, as config.h states it.
std::optional<std::string> expectedText(const config::Value& v) {
  switch (v.type) {
    case Kind::null:
      return std::string();
    case Kind::boolean:
      return std::string(v.boolean ? "1" : "0");
    case Kind::number:
      return std::nullopt;  // checked on its own
    case Kind::string:
      return v.string;
    case Kind::array:
      return std::string();
    case Kind::object:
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
  if (v.type == Kind::boolean) return v.boolean;
  if (v.type == Kind::number) return v.number != 0;
  if (v.type == Kind::string) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (v.string == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False", ""}) {
      if (v.string == f) return false;
    }
  }
  return std::nullopt;
}

void checkSettings(const config::Reader& reader, std::string_view input) {
  for (const auto& member : reader.settings().object) {
    const config::Value& v = member.setting;
    std::string text = reader.getText(member.key);
    if (member.key.find('.') != std::string::npos) {
      fuzz::check(text.empty(), "a key with a dot names something", input);
      continue;
    }
    if (v.type == Kind::number) {
      checkNumberText(v.number, text, input);
    } else {
      fuzz::check(text == *expectedText(v), "text of a setting: " + text, input);
    }

    std::string textField = "untouched";
    bool flag = true;
    std::error_code textError = reader.decode({{member.key, &textField}});
    bool leaves = v.type == Kind::null || (v.type == Kind::object && v.object.empty());
    if (leaves) {
      fuzz::check(!textError && textField == "untouched", "null or {} changed a text", input);
    } else if (v.type == Kind::array || v.type == Kind::object) {
      fuzz::check(textError == config::Error::conversion, "array or object became a text", input);
    } else {
      fuzz::check(!textError && textField == text, "decoded text differs from getText", input);
    }
    if (leaves) continue;
    std::error_code flagError = reader.decode({{member.key, &flag}});
    if (std::optional<bool> want = expectedBoolean(v)) {
      fuzz::check(!flagError && flag == *want, "boolean decoded wrongly", input);
    } else {
      fuzz::check(flagError == config::Error::conversion, "boolean from a non-boolean", input);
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
  fuzz::check(first.settings().type == Kind::object, "settings are not an object", input);
  fuzz::check(equal(first.settings(), second.settings()), "two reads give different settings",
              input);
  if (firstError) {
    fuzz::check(first.settings().object.empty(), "a failed read left settings", input);
    return 0;
  }
  checkTree(first.settings(), input);
  checkSettings(first, input);

  // A bound option given on the command line comes before the file's value.
  if (!first.settings().object.empty()) {
    const std::string& key = first.settings().object.front().key;
    if (key.find('.') == std::string::npos) {
      first.bindOption(key, true, "from the command line");
      fuzz::check(first.getText(key) == "from the command line", "the file's value came first",
                  input);
    }
  }
  return 0;
}
