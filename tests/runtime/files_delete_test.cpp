#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/files/channels.h"
#include "runtime/files/delete_matching.h"
#include "runtime/files/file_names.h"
#include "runtime/files_test_support.h"

namespace kormix::runtime::files_testing {
namespace {

using testing::DosFunction;
namespace dos_error = platform::dos_error;

constexpr int16_t kNone = -1;

class DeleteTest : public FilesTest {
 protected:
  // Sorted because directory_iterator promises no order. It does not descend, so a file in a
  // subdirectory shows only as its directory's name.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The names given to 41h, in order.
  std::vector<std::string> deleted_names() const {
    // The log holds the calls and names() the names, so the two are walked together: the index
    // moves only on the four functions listed. For FindFirst, DeleteFile, FindNext, DeleteFile the
    // deletions take names 1 and 2, since FindNext adds none. If another function began to record
    // a name, it would have to join the condition or later names would shift.
    std::vector<std::string> deleted;
    std::size_t name_index = 0;
    for (DosFunction f : fault().call_log()) {
      if (f == DosFunction::Open || f == DosFunction::Create || f == DosFunction::FindFirst ||
          f == DosFunction::DeleteFile) {
        if (f == DosFunction::DeleteFile) deleted.push_back(fault().names()[name_index]);
        ++name_index;
      }
    }
    return deleted;
  }

  // The const overload serves deleted_names; the other lets tests reset counters and set rules.
  const testing::FaultDos& fault() const { return *fault_; }
  testing::FaultDos& fault() { return *fault_; }
};

using Names = std::vector<std::string>;

TEST_F(DeleteTest, DeletesByNameAndPattern) {
  struct PatternCase {
    const char* what;
    Names files;
    const char* pattern;
    uint16_t code;
    Names left;
    Names deleted;  // the full names handed to 41h
  };
  const PatternCase cases[] = {
      {"one name", {"a.txt", "b.txt"}, "A.TXT", 0, {"b.txt"}, {"C:\\A.TXT"}},
      {"lower case", {"a.txt"}, "a.txt", 0, {}, {"C:\\A.TXT"}},
      {"star dot extension", {"a.txt", "b.txt", "c.doc"}, "*.TXT", 0, {"c.doc"}, {"C:\\A.TXT", "C:\\B.TXT"}},
      {"question mark", {"a1", "a2", "b1", "a10"}, "A?", 0, {"a10", "b1"}, {"C:\\A1", "C:\\A2"}},
      {"star dot star", {"x", "y.z"}, "*.*", 0, {}, {"C:\\X", "C:\\Y.Z"}},
      {"star alone: no extension", {"x", "y.z"}, "*", 0, {"y.z"}, {"C:\\X"}},
      {"ten letters", {"abcdefgh.ij"}, "ABCDEFGHIJ", 0, {}, {"C:\\ABCDEFGH.IJ"}},
      {"in a directory", {"sub/", "sub/f.txt", "f.txt"}, "sub\\*.txt", 0, {"f.txt", "sub"}, {"C:\\SUB\\F.TXT"}},
      {"slash separator", {"sub/", "sub/f.txt"}, "SUB/F.TXT", 0, {"sub"}, {"C:\\SUB/F.TXT"}},
      {"nothing matches", {"a.txt"}, "B.TXT", error::kFileNotFound, {"a.txt"}, {}},
      {"pattern matches nothing", {"a.txt"}, "*.DOC", error::kFileNotFound, {"a.txt"}, {}},
      {"missing directory", {"a.txt"}, "NODIR\\A.TXT", error::kFileNotFound, {"a.txt"}, {}},
      {"empty name", {"a.txt"}, "", error::kFileNotFound, {"a.txt"}, {}},
      {"a directory", {"sub/"}, "SUB", error::kFileNotFound, {"sub"}, {}},
      {"a built-in device with its colon", {"a.txt"}, "KYBD:", error::kBadFileName, {"a.txt"}, {}},
      {"a refused character", {"a.txt"}, "A;TXT", error::kBadFileName, {"a.txt"}, {}},
      {"a drive without a directory", {"a.txt"}, "Q:A.TXT", error::kDeviceUnavailable, {"a.txt"}, {}},
      {"the DOS NUL device", {"a.txt"}, "NUL", error::kPathFileAccessError, {"a.txt"}, {"C:\\NUL"}},
      {"the NUL device with a pattern for extension", {"a.txt"}, "NUL.*", error::kPathFileAccessError, {"a.txt"},
       {"C:\\NUL"}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        std::filesystem::create_directory(path(file));
      } else {
        write_file(file, "");
      }
    }
    fault().reset_counters();
    EXPECT_EQ(raised([&] { delete_matching(name(c.pattern)); }), c.code);
    EXPECT_EQ(entries(), c.left);
    EXPECT_EQ(deleted_names(), c.deleted);
    // The layer holds the root open: empty it, do not replace it.
    for (const std::string& left : entries()) {
      std::filesystem::permissions(path(left), std::filesystem::perms::owner_all);
      std::filesystem::remove_all(path(left));
    }
  }
}

TEST_F(DeleteTest, ReadOnlyMatchStopsThePatternWithEarlierMatchesGone) {
  write_file("a.lst", "");
  write_file("b.lst", "");
  write_file("c.lst", "");
  make_read_only("b.lst");
  EXPECT_EQ(raised([&] { delete_matching(name("*.LST")); }), error::kPathFileAccessError);
  // a.lst went before the failure at b.lst, and c.lst was never reached: an error neither undoes
  // earlier deletions nor skips to the next match.
  EXPECT_EQ(entries(), (Names{"b.lst", "c.lst"}));
}

TEST_F(DeleteTest, HiddenAndSystemFilesAreNotMatched) {
  write_file("hidden.txt", "");
  write_file("system.txt", "");
  // The attribute is text holding the DOS bits, 2 for hidden and 4 for system. The size 3 leaves
  // out the terminating zero, and flags 0 create or replace the value.
  if (setxattr(path("hidden.txt").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0 ||
      setxattr(path("system.txt").c_str(), "user.DOSATTRIB", "0x4", 3, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes on this file system";
  }
  // Even an exact name gives "not found" rather than an access error, because the search passes
  // over such files.
  EXPECT_EQ(raised([&] { delete_matching(name("HIDDEN.TXT")); }), error::kFileNotFound);
  EXPECT_EQ(raised([&] { delete_matching(name("SYSTEM.TXT")); }), error::kFileNotFound);
  EXPECT_EQ(entries(), (Names{"hidden.txt", "system.txt"}));
}

TEST_F(DeleteTest, RefusesAFileOpenOnAChannelUnderAnyFormOfItsPath) {
  std::filesystem::create_directory(path("sub"));
  write_file("sub/kill.lst", "");
  write_file("plain", "");
  // A file with a second link cannot be opened for writing, so the hard link
  // is one of the file that the random channel holds (it falls back to reading).
  std::filesystem::create_hard_link(path("plain"), path("hard.lst"));
  std::filesystem::create_symlink("sub/kill.lst", path("link.lst"));
  open_channel(name("SUB\\KILL.LST"), 2, kNone, OpenMode::Output);
  open_channel(name("PLAIN"), 3, kNone, OpenMode::Random);
  // The forms reach the two open files by case, separator, pattern, "..", hard link, symbolic link
  // and trailing dot. Comparing path text would miss several of them, so the check has to
  // recognise the file itself.
  const char* forms[] = {"SUB\\KILL.LST", "sub\\kill.lst", "SUB/KILL.LST", "sub\\*.lst", "SUB\\..\\SUB\\KILL.LST",
                         "HARD.LST", "LINK.LST", "PLAIN", "PLAIN.", "PLAI?"};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    fault().reset_counters();
    EXPECT_EQ(raised([&] { delete_matching(name(form)); }), error::kFileAlreadyOpen);
    // The refusal must come before 41h is called, not from a deletion that fails.
    EXPECT_EQ(fault().calls(DosFunction::DeleteFile), 0);
  }
  EXPECT_TRUE(exists("sub/kill.lst"));
  EXPECT_TRUE(exists("hard.lst"));
  EXPECT_TRUE(exists("link.lst"));
  EXPECT_TRUE(exists("plain"));
  close_all_channels();
  delete_matching(name("LINK.LST"));  // the link goes, not its target
  EXPECT_TRUE(exists("sub/kill.lst"));
  // is_symlink looks at the link itself, without following it to the target that still exists.
  EXPECT_FALSE(std::filesystem::is_symlink(path("link.lst")));
}

TEST_F(DeleteTest, OpenMatchStopsThePatternWithEarlierMatchesGone) {
  write_file("a.lst", "");
  write_file("b.lst", "");
  write_file("c.lst", "");
  open_channel(name("B.LST"), 1, kNone, OpenMode::Input);
  EXPECT_EQ(raised([&] { delete_matching(name("*.LST")); }), error::kFileAlreadyOpen);
  // The open file is noticed only when its turn comes, so a.lst is already gone and c.lst stays.
  EXPECT_EQ(entries(), (Names{"b.lst", "c.lst"}));
}

TEST_F(DeleteTest, FailuresOfTheSearchAndTheDeletion) {
  struct FaultCase {
    const char* what;
    DosFunction function;
    uint16_t dos_code;
    uint16_t code;
    Names left;
  };
  // The same DOS code maps differently by call: access denied is "not found" from the search but
  // an access error from the deletion. A failing FindNext counts as the end of the matches, so the
  // last row deletes a.lst and raises nothing.
  const FaultCase cases[] = {
      {"find first, no match", DosFunction::FindFirst, dos_error::kNoMoreFiles, error::kFileNotFound,
       {"a.lst", "b.lst", "c.lst"}},
      {"find first, path", DosFunction::FindFirst, dos_error::kPathNotFound, error::kFileNotFound,
       {"a.lst", "b.lst", "c.lst"}},
      {"find first, denied", DosFunction::FindFirst, dos_error::kAccessDenied, error::kFileNotFound,
       {"a.lst", "b.lst", "c.lst"}},
      {"delete denied", DosFunction::DeleteFile, dos_error::kAccessDenied, error::kPathFileAccessError,
       {"a.lst", "b.lst", "c.lst"}},
      {"delete, sharing code", DosFunction::DeleteFile, dos_error::kSharingViolation, error::kFileNotFound,
       {"a.lst", "b.lst", "c.lst"}},
      {"delete, not found", DosFunction::DeleteFile, dos_error::kFileNotFound, error::kFileNotFound,
       {"a.lst", "b.lst", "c.lst"}},
      {"delete, path", DosFunction::DeleteFile, dos_error::kPathNotFound, error::kFileNotFound,
       {"a.lst", "b.lst", "c.lst"}},
      {"find next fails: the end", DosFunction::FindNext, dos_error::kAccessDenied, 0, {"b.lst", "c.lst"}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* file : {"a.lst", "b.lst", "c.lst"}) write_file(file, "");
    // Drops the previous row's rule, so that only this row's fault is in force.
    fault().clear_rules();
    testing::FaultRule& rule = fault().fail(c.function, 1, c.dos_code);
    rule.extended_error = dos_error::kSharingViolation;  // never asked: no 70 here
    fault().reset_counters();
    EXPECT_EQ(raised([&] { delete_matching(name("*.LST")); }), c.code);
    EXPECT_EQ(entries(), c.left);
  }
}

// With a file open, each match's identity is compared with the open ones';
// an identity that cannot be read leaves that open, so the match is kept.
TEST_F(DeleteTest, AMatchWhoseIdentityCannotBeReadIsKept) {
  struct IdentityCase {
    const char* what;
    uint16_t dos_code;
    uint16_t code;
    Names left;
  };
  // The first two rows stop at a.lst before anything is deleted. In the last two the matches all
  // go, and open.txt stays because it is outside the pattern.
  const IdentityCase cases[] = {
      {"denied", dos_error::kAccessDenied, error::kPathFileAccessError, {"a.lst", "b.lst", "c.lst", "open.txt"}},
      {"too many open files", dos_error::kTooManyOpenFiles, error::kPathFileAccessError,
       {"a.lst", "b.lst", "c.lst", "open.txt"}},
      // A name that leads to no file cannot be open: the deletion goes on.
      {"not found", dos_error::kFileNotFound, 0, {"open.txt"}},
      {"path not found", dos_error::kPathNotFound, 0, {"open.txt"}},
  };
  write_file("open.txt", "data");
  // An open channel is what makes the identity comparison happen. It is opened before a rule is
  // set, so the faults cannot touch the opening, and it stays open for every row.
  open_channel(name("OPEN.TXT"), 1, kNone, OpenMode::Input);
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back what an earlier row deleted; the "not found" row removes all three files.
    for (const char* file : {"a.lst", "b.lst", "c.lst"}) write_file(file, "");
    fault().clear_rules();
    fault().fail(DosFunction::FileIdentity, 1, c.dos_code);
    fault().reset_counters();
    EXPECT_EQ(raised([&] { delete_matching(name("*.LST")); }), c.code);
    EXPECT_EQ(entries(), c.left);
  }
}

TEST_F(DeleteTest, EachMatchOverwritesTheLastComponentOfThePattern) {
  std::filesystem::create_directory(path("sub"));
  write_file("sub/first.txt", "");
  write_file("sub/second.txt", "");
  delete_matching(name("sub\\*.TXT"));
  // The directory part stays while the last component goes from *.TXT to FIRST.TXT and then
  // SECOND.TXT, so the scratch ends with the last match.
  EXPECT_EQ(canonical_scratch().str(), "C:\\SUB\\SECOND.TXT");
  // The text has 3 + 4 + 10 = 17 characters; the length is one more.
  EXPECT_EQ(canonical_scratch().length, 18);
  // One call finds second.txt, and the next finds nothing and ends the loop.
  EXPECT_EQ(fault().calls(DosFunction::FindNext), 2);
}

TEST_F(DeleteTest, ReleasesATemporaryName) {
  write_file("a.txt", "");
  std::string text = "A.TXT";
  StringDescriptor& temporary =
      make_temporary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  delete_matching(temporary);
  // The descriptor was passed by reference, so its zero length here shows that delete_matching
  // released it.
  EXPECT_EQ(temporary.length, 0);
  EXPECT_FALSE(exists("a.txt"));
  // Further temporaries can still be made after the release; they are then freed together.
  for (int i = 0; i < 20; ++i) make_temporary(2);
  release_all_temporaries();
}

}  // namespace
}  // namespace kormix::runtime::files_testing
