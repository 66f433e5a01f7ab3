/*
 * Checks how key files are created and loaded, using real files in a temporary directory that each
 * test gets anew. Loading is tried on files written with a chosen size and mode, to pin the byte
 * layout, the permission rule and what is left in the keys after a refusal. Creation is checked
 * through the file's mode and size and by loading the result. The tests set modes and the umask
 * themselves, so they do not depend on the environment.
 */
#include "common/keyFile.h"
#include "helpers/tempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// Test output names a case instead of dumping its bytes.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

namespace fs = std::filesystem;

class PeerKeyFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Sets the mode after the temporary stream has closed the file, so a read-only mode such as 0400
  // does not hinder the writing and the umask has no say.
  std::string write(const char* name, const std::string& bytes, mode_t mode) const {
    std::string file = path(name);
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), mode);
    return file;
  }

  support::TempDir temp_{"peer-keyfile"};
  // Initialised from `temp_`, so it has to be declared after it.
  const fs::path dir_ = temp_.path();
};

// Byte i has the value i, so a loaded key shows which offset of the file it came from.
std::string countingBytes() {
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST_F(PeerKeyFile, FirstHalfIsTheCipherKeyAndSecondTheMacKey) {
  peers::Keys keys;
  ASSERT_FALSE(peers::loadKeyFile(write("key", countingBytes(), 0600), keys));
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(keys.cipher[i], i);
    EXPECT_EQ(keys.mac[i], 32 + i);
  }
}

TEST_F(PeerKeyFile, OwnerOnlyModesAreAccepted) {
  peers::Keys keys;
  // Only the bits for group and others count; the owner may lack write access or have execute
  // access.
  EXPECT_FALSE(peers::loadKeyFile(write("ro", countingBytes(), 0400), keys));
  EXPECT_FALSE(peers::loadKeyFile(write("rwx", countingBytes(), 0700), keys));
}

struct RefusedCase {
  const char* name;
  std::size_t size;
  mode_t mode;
  peers::Error expected;
};

// The last case breaks both rules and expects the access error, which fixes the order: permissions
// are judged before the size.
const RefusedCase kRefusedCases[] = {
    {"Empty", 0, 0600, peers::Error::keyFileSize},
    {"OneByteShort", 63, 0600, peers::Error::keyFileSize},
    {"OneByteLong", 65, 0600, peers::Error::keyFileSize},
    {"GroupReadable", 64, 0640, peers::Error::keyFileAccess},
    {"OthersReadable", 64, 0604, peers::Error::keyFileAccess},
    {"GroupWritable", 64, 0620, peers::Error::keyFileAccess},
    {"WorldReadableAndWrongSize", 10, 0644, peers::Error::keyFileAccess},
};

class PeerKeyFileRefused : public PeerKeyFile, public testing::WithParamInterface<RefusedCase> {};

TEST_P(PeerKeyFileRefused, LeavesTheKeysAlone) {
  peers::Keys keys;
  // Known values, different for each key, show afterwards that a refused file has changed neither.
  keys.cipher.fill(7);
  keys.mac.fill(9);
  std::string file = write("key", std::string(GetParam().size, 'k'), GetParam().mode);
  EXPECT_EQ(peers::loadKeyFile(file, keys), std::error_code(GetParam().expected));
  EXPECT_EQ(keys.cipher[0], 7);
  EXPECT_EQ(keys.mac[31], 9);
}

INSTANTIATE_TEST_SUITE_P(Files, PeerKeyFileRefused, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerKeyFile, RefusesWhatIsNotAFile) {
  peers::Keys keys;
  fs::create_directory(path("dir"));
  ::chmod(path("dir").c_str(), 0700);
  // The directory has mode 0700, so the permission rule has no objection and its kind must be the
  // reason.
  EXPECT_EQ(peers::loadKeyFile(path("dir"), keys),
            std::error_code(peers::Error::keyFileNotRegular));
  // A missing file is reported as the system's own error, not as one of peers::Error.
  EXPECT_EQ(peers::loadKeyFile(path("missing"), keys), std::errc::no_such_file_or_directory);
}

TEST_F(PeerKeyFile, CreatedFileIsOwnerOnlyWhateverTheUmask) {
  // With an empty umask the mode is just what createKeyFile asks for. The umask belongs to the
  // whole process, so it is restored before an assertion can leave the test.
  mode_t previous = ::umask(0);
  std::error_code ec = peers::createKeyFile(path("new"));
  ::umask(previous);
  ASSERT_FALSE(ec) << ec.message();

  struct stat info {};
  ASSERT_EQ(::stat(path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 64);
  peers::Keys keys;
  EXPECT_FALSE(peers::loadKeyFile(path("new"), keys));
}

TEST_F(PeerKeyFile, CreatedKeysDiffer) {
  ASSERT_FALSE(peers::createKeyFile(path("a")));
  ASSERT_FALSE(peers::createKeyFile(path("b")));
  peers::Keys a, b;
  ASSERT_FALSE(peers::loadKeyFile(path("a"), a));
  ASSERT_FALSE(peers::loadKeyFile(path("b"), b));
  EXPECT_NE(a.cipher, b.cipher);
  EXPECT_NE(a.mac, b.mac);
  // The two halves of one file must differ as well, not only the files.
  EXPECT_NE(a.cipher, a.mac);
}

TEST_F(PeerKeyFile, CreateNeverReplacesAFile) {
  std::string existing = write("key", countingBytes(), 0600);
  EXPECT_EQ(peers::createKeyFile(existing), std::errc::file_exists);
  peers::Keys keys;
  ASSERT_FALSE(peers::loadKeyFile(existing, keys));
  // Byte 1 of the counting content is 1, so the old file is still in place.
  EXPECT_EQ(keys.cipher[1], 1);

  // The link points to nothing. Creating through it would make a file at the target, so the link
  // itself must count as existing.
  fs::create_symlink(path("target"), path("link"));
  EXPECT_EQ(peers::createKeyFile(path("link")), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(path("target")));
}

}  // namespace
