// The one reader of secret files (the control token, the MQTT user name and password) on real
// files: who else may have the file, and what its line may hold.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "base/SecretFile.h"

namespace {

// Writes a small file with a chosen mode into a temporary directory and reads it with
// ReadSecretLine under a rule built from the case. The return value picks the check: on success
// line_or_error is the line expected, on failure the error after the prefix. A read that succeeds
// where an error was due therefore fails too, because the line differs from the error text. A last
// test points the reader at the directory itself.
struct SecretCase {
  const char* name;
  const char* text;  // nullptr: no file at all
  mode_t mode;
  // Extends the mode check from others to the group: 0640 is read without it and refused with it,
  // while 0602 is refused even without it.
  bool group_too;
  bool visible_ascii;
  // Ignores what follows the first line: "s3cret\nmore" gives "s3cret" with it and is refused
  // without it.
  bool first_line;
  const char* line_or_error;  // the line read, or the error after the file's name
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class SecretFile : public testing::TestWithParam<SecretCase> {
 protected:
  // Declared before path_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  TempDir temp_{"qlt507d-secret"};
  const std::string path_ = temp_.Path("secret");
};

TEST_P(SecretFile, TheLineOrWhyNot) {
  const SecretCase& c = GetParam();
  if (c.text != nullptr) temp_.Write("secret", c.text, c.mode);
  SecretRule rule;
  rule.group_too = c.group_too;
  // Counts the line without its line end: the 10 bytes of "s3cret78\r\n" fit, the 9 of "s3cret789"
  // do not.
  rule.max_bytes = 8;
  rule.visible_ascii = c.visible_ascii;
  rule.first_line = c.first_line;
  // A marker, to show that a failed read leaves the caller's line untouched.
  std::string line = "before";
  std::string error;
  const std::string expected = c.line_or_error;
  if (ReadSecretLine(path_, "F: ", rule, line, error)) {
    EXPECT_EQ(expected, line);
    return;
  }
  EXPECT_EQ("before", line);
  std::string want = "F: " + expected;
  // The temporary path is known only at run time, so the cases write $PATH for it.
  for (std::string::size_type at; (at = want.find("$PATH")) != std::string::npos;) want.replace(at, 5, path_);
  EXPECT_EQ(want, error);
  // What the file holds never shows in the error.
  EXPECT_EQ(std::string::npos, error.find("s3cr")) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretFile,
    testing::Values(
        SecretCase{"OwnerOnly", "s3cret", 0600, true, false, false, "s3cret"},
        SecretCase{"LineFeedDropped", "s3cret\n", 0600, true, false, false, "s3cret"},
        SecretCase{"CarriageReturnAndLineFeedDropped", "s3cret\r\n", 0600, false, true, false, "s3cret"},
        SecretCase{"LineEndsAfterTheLine", "s3cret\n\r\n\n", 0600, false, true, false, "s3cret"},
        SecretCase{"TheLongestLine", "s3cret78\r\n", 0600, false, true, false, "s3cret78"},
        SecretCase{"ALineTooLong", "s3cret789", 0600, false, false, true, "must hold one line of 1 to 8 bytes"},
        SecretCase{"Empty", "", 0600, false, false, true, "must hold one line of 1 to 8 bytes"},
        SecretCase{"EmptyFirstLine", "\ns3cret", 0600, false, false, true, "must hold one line of 1 to 8 bytes"},
        SecretCase{"SecondLineRefused", "s3cret\nmore", 0600, false, false, false,
                   "must hold one line of 1 to 8 bytes"},
        SecretCase{"SecondLineNotRead", "s3cret\nmore", 0600, false, false, true, "s3cret"},
        SecretCase{"SpaceTakenAsAByte", "s3 cret", 0600, true, false, true, "s3 cret"},
        SecretCase{"SpaceNotVisible", "s3 cret", 0600, false, true, false,
                   "must hold one line of 1 to 8 visible ASCII characters"},
        SecretCase{"GroupMayReadWhereOnlyOthersMayNot", "s3cret", 0640, false, true, false, "s3cret"},
        SecretCase{"GroupMayNotRead", "s3cret", 0640, true, false, true,
                   "others may read or write it (mode 0640): chmod go= $PATH"},
        SecretCase{"OthersMayNotWrite", "s3cret", 0602, false, true, false,
                   "others may read or write it (mode 0602): chmod o-rw $PATH"},
        SecretCase{"Missing", nullptr, 0, false, true, false, "No such file or directory"}),
    [](const testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

TEST_F(SecretFile, ADirectoryIsNoSecretFile) {
  SecretRule rule;
  std::string line;
  std::string error;
  EXPECT_FALSE(ReadSecretLine(temp_.path(), "F: ", rule, line, error));
  EXPECT_EQ("F: not a regular file", error);
}

}  // namespace
