/*
 * Checks how a file name given by the program becomes an absolute DOS path in capitals, together
 * with the wildcard and extension flags and the position of the last component. canonicalise
 * returns a code and gets its drive information through DriveQueries, so FakeDrives can supply
 * fixed answers and log the questions. canonicalise_name does the same work with the DOS services
 * of the test fixture, but raises the code and leaves its result in one shared scratch area, which
 * the next call overwrites.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/files/file_names.h"
#include "runtime/files_test_support.h"
#include "runtime/support/run_errors.h"

namespace kormix::runtime {
namespace {

// Drive C: is current with its root as current directory, D: is in
// \WORK\SUB, E: cannot be read; every 47h is logged.
class FakeDrives {
 public:
  // The two numberings differ: the current drive counts from 0, so 2 is C:, while a directory is
  // asked for with 1 as A:, so C: is 3 and D: is 4. Both functions hold this object's address, so
  // it must outlive the returned DriveQueries.
  DriveQueries queries() {
    return DriveQueries{[this] {
                          ++drive_queries;
                          return uint8_t{2};
                        },
                        [this](uint8_t drive) -> std::optional<std::string> {
                          // Logged before the lookup, so questions about drives that cannot be
                          // read are recorded too.
                          directory_queries.push_back(drive);
                          auto it = directories.find(drive);
                          if (it == directories.end()) return std::nullopt;
                          return it->second;
                        }};
  }
  // Paths are held without drive or leading backslash, and the root is an empty string. A drive
  // missing here cannot be read.
  std::map<uint8_t, std::string> directories{{3, ""}, {4, "WORK\\SUB"}};
  int drive_queries = 0;
  std::vector<uint8_t> directory_queries;
};

// The span points into the string's own bytes, so the string must live until the call that uses
// the span has returned.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// last_component is the index in the canonical text where the last component starts, 5 for
// "C:\\A/B". For a refused name the code alone is compared.
struct NameCase {
  std::string name;
  uint16_t code;          // 0 = accepted
  std::string text;       // the CanonicalName when accepted
  bool wildcard = false;
  bool extension = false;
  int last_component = -1;  // -1: not checked
};

TEST(Canonicalise, NamesAndTheirCanonicalForms) {
  // 63 times "X\\" is 126 characters, and "C:\\" in front makes 129, the longest accepted path.
  // One more letter is refused, and so is "..", although it would shorten the result.
  const std::string x63 = [] {
    std::string s;
    for (int i = 0; i < 63; ++i) s += "X\\";
    return s;
  }();
  const NameCase cases[] = {
      {"FILE.TXT", 0, "C:\\FILE.TXT", false, true, 3},
      {"file.txt", 0, "C:\\FILE.TXT", false, true, 3},
      {"Files.lst", 0, "C:\\FILES.LST", false, true, 3},
      {"NOEXT", 0, "C:\\NOEXT", false, false, 3},
      {"D:file", 0, "D:\\WORK\\SUB\\FILE", false, false, 12},
      {"d:\\x", 0, "D:\\X", false, false, 3},
      {"D:", 0, "D:\\WORK\\SUB\\", false, false, 12},
      {"C:", 0, "C:\\", false, false, 3},
      {"", 0, "C:\\", false, false, 3},
      {"\\", 0, "C:\\", false, false, 3},
      {"/A", 0, "C:/A", false, false, 3},
      {"A/B", 0, "C:\\A/B", false, false, 5},
      {"A\\\\B", 0, "C:\\A\\\\B", false, false, 6},
      {"A.B\\C", 0, "C:\\A.B\\C", false, false, 7},
      {"A.\\B", 0, "C:\\A.\\B", false, false, 6},
      // Eight plus three.
      {"ABCDEFGHIJ", 0, "C:\\ABCDEFGH.IJ", false, true, 3},
      {"ABCDEFGHIJKLM", 0, "C:\\ABCDEFGH.IJK", false, true, 3},
      {"ABCDEFGH.TXT", 0, "C:\\ABCDEFGH.TXT", false, true, 3},
      {"A.TEXT", 0, "C:\\A.TEX", false, true, 3},
      {"LONGDIRECTORY\\F", 0, "C:\\LONGDIRE.CTO\\F", false, false, 16},
      {"ABCDEFGHI.TXT", error::kBadFileName, ""},
      {"ABCDEFGHIJK.", error::kBadFileName, ""},
      {"ABC.TXT.BAK", error::kBadFileName, ""},
      {"A..B", error::kBadFileName, ""},
      // Components of periods.
      {".PROFILE", error::kBadFileName, ""},
      {".A", error::kBadFileName, ""},
      {"..A", error::kBadFileName, ""},
      {"...", error::kBadFileName, ""},
      {"SUB\\...\\A", error::kBadFileName, ""},
      {"SUB\\.\\A", 0, "C:\\SUB\\A", false, false, 7},
      {"SUB\\..\\A", 0, "C:\\A", false, false, 3},
      {"A\\B\\..", 0, "C:\\A\\", false, false, 5},
      {"A\\.", 0, "C:\\A\\", false, false, 5},
      {".", 0, "C:\\", false, false, 3},
      {"..", error::kBadFileName, ""},
      {"..\\A", error::kBadFileName, ""},
      {"\\..", error::kBadFileName, ""},
      {"A\\..\\..\\B", error::kBadFileName, ""},
      {"D:..\\A", 0, "D:\\WORK\\A", false, false, 8},
      {"D:..", 0, "D:\\WORK\\", false, false, 8},
      {"D:..\\..\\..\\A", error::kBadFileName, ""},
      {"D:\\..", error::kBadFileName, ""},
      // Characters.
      {"A\tB", error::kBadFileName, ""},
      {"A\x01", error::kBadFileName, ""},
      {"C:B:C", error::kBadFileName, ""},
      {"AB:C", error::kBadFileName, ""},
      {"LPT4:", error::kBadFileName, ""},
      {"KYBD:", error::kBadFileName, ""},
      {"A\nB", error::kBadFileName, ""},
      {"\x81\xFF\xE9", 0, "C:\\\x81\xFF\xE9", false, false, 3},
      {" A ", 0, "C:\\ A ", false, false, 3},
      {"a b.t x", 0, "C:\\A B.T X", false, true, 3},
      // Wildcards: only the last component's count.
      {"*.TXT", 0, "C:\\*.TXT", true, true, 3},
      {"A?", 0, "C:\\A?", true, false, 3},
      {"A.B*X", 0, "C:\\A.B*X", true, true, 3},
      {"DIR*\\FILE", 0, "C:\\DIR*\\FILE", false, false, 8},
      {"*\\..\\F", 0, "C:\\F", false, false, 3},
      // A refused character or a wildcard counts even where the extension drops it.
      {"A.TXT*", 0, "C:\\A.TXT", true, true, 3},
      {"A.TXT|", error::kBadFileName, ""},
      {"A.TXT.", error::kBadFileName, ""},
      // Drives.
      {"E:FILE", error::kDeviceUnavailable, ""},
      {"E:", error::kDeviceUnavailable, ""},
      {"E:\\FILE", 0, "E:\\FILE", false, false, 3},
      {"Q:/X", 0, "Q:/X", false, false, 3},
      // Length: 129 characters at most, counted before ".." shortens the text.
      {x63, 0, "C:\\" + x63, false, false, 129},
      {x63 + "Y", error::kBadFileName, ""},
      {x63 + "..", error::kBadFileName, ""},
      {"D:" + x63.substr(0, 116) + "X", 0, "D:\\WORK\\SUB\\" + x63.substr(0, 116) + "X", false, false, 128},
      {"D:" + x63.substr(0, 116) + "X\\", error::kBadFileName, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    FakeDrives drives;
    CanonicalName out;
    uint16_t code = canonicalise(as_bytes(c.name), drives.queries(), out);
    EXPECT_EQ(code, c.code);
    // Both codes are tested, so an unexpected refusal is reported once, and the fields of a result
    // that was not completed are not compared.
    if (c.code != 0 || code != 0) {
      continue;
    }
    EXPECT_EQ(out.str(), c.text);
    // length includes the closing zero: "C:\\FILE.TXT" has 11 characters and gives 12.
    EXPECT_EQ(out.length, c.text.size() + 1);
    EXPECT_EQ(out.text[c.text.size()], '\0');
    EXPECT_EQ(out.wildcard, c.wildcard);
    EXPECT_EQ(out.extension, c.extension);
    if (c.last_component >= 0) {
      EXPECT_EQ(out.last_component, c.last_component);
    }
  }
}

TEST(Canonicalise, EveryRefusedCharacterGives64) {
  for (char refused : std::string("\"+,:;<=>[]|")) {
    // Each character is tried inside a name, in a directory component and in an extension. The
    // colon belongs here because it is accepted only as the second character, after a drive
    // letter.
    for (const std::string& form : {std::string("AB") + refused + "C", std::string("DIR") + refused + "\\F",
                                    std::string("A.") + refused}) {
      SCOPED_TRACE("name \"" + form + "\"");
      FakeDrives drives;
      CanonicalName out;
      EXPECT_EQ(canonicalise(as_bytes(form), drives.queries(), out), error::kBadFileName);
    }
  }
  // The loop starts at 0: a NUL inside the name is refused like the other control bytes and does
  // not end the name.
  for (int control = 0; control < 0x20; ++control) {
    SCOPED_TRACE("control byte " + std::to_string(control));
    FakeDrives drives;
    CanonicalName out;
    std::string form = "A" + std::string(1, static_cast<char>(control));
    EXPECT_EQ(canonicalise(as_bytes(form), drives.queries(), out), error::kBadFileName);
  }
}

TEST(Canonicalise, AsksForTheCurrentDirectoryOnlyWhenTheNameIsRelative) {
  struct QueryCase {
    std::string name;
    int drive_queries;
    std::vector<uint8_t> directory_queries;
  };
  // A name without a drive asks for the current drive once, and one without a leading separator
  // also asks for that drive's directory. "z:" asks for drive 26, so small letters count like
  // capitals.
  const QueryCase cases[] = {
      {"FILE", 1, {3}},
      {"\\FILE", 1, {}},
      {"/FILE", 1, {}},
      {"D:FILE", 0, {4}},
      {"D:", 0, {4}},
      {"D:\\FILE", 0, {}},
      {"", 1, {3}},
      {"z:FILE", 0, {26}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    FakeDrives drives;
    CanonicalName out;
    // The returned code is left aside, since z: has no directory here and is refused; what matters
    // is the log.
    canonicalise(as_bytes(c.name), drives.queries(), out);
    EXPECT_EQ(drives.drive_queries, c.drive_queries);
    EXPECT_EQ(drives.directory_queries, c.directory_queries);
  }
}

TEST(Canonicalise, KeepsACurrentDirectoryThatEndsInASeparator) {
  FakeDrives drives;
  // With a backslash already at its end, the directory gets no second one, so the result is not
  // "C:\\TOP\\\\F".
  drives.directories[3] = "TOP\\";
  CanonicalName out;
  ASSERT_EQ(canonicalise(as_bytes("F"), drives.queries(), out), 0);
  EXPECT_EQ(out.str(), "C:\\TOP\\F");
}

class CanonicaliseNameTest : public files_testing::FilesTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so that the fixture starts in this directory.
    start_subdirectory_ = "work/sub";
    FilesTest::SetUp();
  }
};

TEST_F(CanonicaliseNameTest, FillsTheScratchAreaThroughTheDosServices) {
  struct DosCase {
    const char* name;
    std::string text;
  };
  const DosCase cases[] = {
      {"file.txt", "C:\\WORK\\SUB\\FILE.TXT"},
      {"..\\list", "C:\\WORK\\LIST"},
      {"C:", "C:\\WORK\\SUB\\"},
      {"\\top", "C:\\TOP"},
      {"", "C:\\WORK\\SUB\\"},
  };
  for (const DosCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result refers to the shared scratch area, so it has to be compared before the next call.
    CanonicalName& result = canonicalise_name(name(c.name));
    EXPECT_EQ(&result, &canonical_scratch());
    EXPECT_EQ(result.str(), c.text);
  }
}

TEST_F(CanonicaliseNameTest, RaisesTheErrorsOfTheRules) {
  // From WORK\SUB two steps up reach the root; the third would leave it.
  EXPECT_EQ(files_testing::raised([&] { canonicalise_name(name("..\\..\\..\\x")); }), error::kBadFileName);
  EXPECT_EQ(files_testing::raised([&] { canonicalise_name(name("Q:x")); }), error::kDeviceUnavailable);
  fault().reset_counters();
  // One failed directory query is reported as an unavailable device. The same name succeeds on the
  // next call, so the failure leaves nothing behind.
  fault().fail(testing::DosFunction::CurrentDirectory, 1, platform::dos_error::kInvalidDrive);
  EXPECT_EQ(files_testing::raised([&] { canonicalise_name(name("x")); }), error::kDeviceUnavailable);
  EXPECT_EQ(canonicalise_name(name("x")).str(), "C:\\WORK\\SUB\\X");
}

}  // namespace
}  // namespace kormix::runtime
