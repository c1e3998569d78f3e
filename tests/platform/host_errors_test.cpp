/*
 * Checks, with tables of expected values, how a host errno turns into a DOS answer. map_host_error
 * takes the errno, the operation it struck and the device class, and the result is read in one of
 * two ways: as a failure with a code and an extended code, or, when critical is set, as a critical
 * error with its own code and device details. The first two tests take one way each. The last
 * leaves the mapping aside and checks Problem through its text and the errno it is answered with.
 */
#include "platform/host_errors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kormix::platform {
namespace {

TEST(HostErrors, OrdinaryFailures) {
  struct Case {
    int err;
    HostOperation op;
    uint16_t code;
    // Differs from code only where there is more to tell: ETXTBSY and EAGAIN give 5 with 0x20 (32,
    // the sharing violation), ENOSPC and EDQUOT give 5 with 0x52. By code alone these look the
    // same as the plain refusal of EACCES.
    uint16_t extended;
  };
  const Case cases[] = {
      {ENOENT, HostOperation::Open, 0x02, 0x02},
      {ENOTDIR, HostOperation::Open, 0x03, 0x03},
      {EACCES, HostOperation::Open, 0x05, 0x05},
      {EPERM, HostOperation::Delete, 0x05, 0x05},
      {EISDIR, HostOperation::OpenForWrite, 0x05, 0x05},
      {ELOOP, HostOperation::Open, 0x05, 0x05},
      {ETXTBSY, HostOperation::OpenForWrite, 0x05, 0x20},
      {EAGAIN, HostOperation::Open, 0x05, 0x20},
      {EMFILE, HostOperation::Open, 0x04, 0x04},
      {ENFILE, HostOperation::Create, 0x04, 0x04},
      {ENOMEM, HostOperation::Open, 0x05, 0x05},
      {ENOSPC, HostOperation::Create, 0x05, 0x52},
      {EDQUOT, HostOperation::Create, 0x05, 0x52},
      {EBADF, HostOperation::Read, 0x06, 0x06},
      {EOVERFLOW, HostOperation::Open, 0x05, 0x05},   // unknown, access concerned
      {EOVERFLOW, HostOperation::Delete, 0x05, 0x05},
      {EOVERFLOW, HostOperation::Read, 0x1F, 0x1F},   // unknown, elsewhere
      {EINVAL, HostOperation::Other, 0x1F, 0x1F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    HostFailure f = map_host_error(c.err, c.op, DeviceClass::Disk);
    EXPECT_FALSE(f.critical);
    EXPECT_EQ(f.failure.code, c.code);
    EXPECT_EQ(f.failure.extended, c.extended);
  }
}

// The operation, not the errno alone, picks the way: ENOMEM on Open is an ordinary 5 in the table
// above, but on Delete it is critical with code 0x0C.
TEST(HostErrors, CriticalErrors) {
  struct Case {
    int err;
    HostOperation op;
    DeviceClass cls;
    // EIO shows the split by operation: 0x0B for a read, 0x0A for a write, 0x0C for the others
    // listed.
    uint8_t code;
    // False only for a Read or Write on a disk; an open, create or delete there sets it, and so
    // does a transfer on a character device.
    bool not_disk_transfer;
    // 0x8000 in the Character rows, 0 in the Disk rows.
    uint16_t attribute;
  };
  const Case cases[] = {
      {EROFS, HostOperation::Write, DeviceClass::Disk, 0x00, false, 0},
      {EROFS, HostOperation::Create, DeviceClass::Disk, 0x00, true, 0},
      {EROFS, HostOperation::Delete, DeviceClass::Disk, 0x00, true, 0},
      {EROFS, HostOperation::OpenForWrite, DeviceClass::Disk, 0x00, true, 0},
      {EIO, HostOperation::Read, DeviceClass::Disk, 0x0B, false, 0},
      {EIO, HostOperation::Write, DeviceClass::Disk, 0x0A, false, 0},
      {EIO, HostOperation::Open, DeviceClass::Disk, 0x0C, true, 0},
      {EIO, HostOperation::Other, DeviceClass::Disk, 0x0C, true, 0},
      {EIO, HostOperation::Read, DeviceClass::Character, 0x0B, true, 0x8000},
      {EIO, HostOperation::Write, DeviceClass::Character, 0x0A, true, 0x8000},
      {ENXIO, HostOperation::Open, DeviceClass::Disk, 0x02, true, 0},
      {ENODEV, HostOperation::Write, DeviceClass::Character, 0x02, true, 0x8000},
      {ENOMEDIUM, HostOperation::Read, DeviceClass::Disk, 0x02, false, 0},
      {EMEDIUMTYPE, HostOperation::Open, DeviceClass::Disk, 0x07, true, 0},
      // A delete's failure that says nothing about the file.
      {ENOMEM, HostOperation::Delete, DeviceClass::Disk, 0x0C, true, 0},
      {EMFILE, HostOperation::Delete, DeviceClass::Disk, 0x0C, true, 0},
      {ENFILE, HostOperation::Delete, DeviceClass::Disk, 0x0C, true, 0},
      {EIO, HostOperation::Delete, DeviceClass::Disk, 0x0C, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + " op " + std::to_string(static_cast<int>(c.op)));
    HostFailure f = map_host_error(c.err, c.op, c.cls);
    // ASSERT, because the lines below reach through critical; a row that is not critical ends the
    // whole test.
    ASSERT_TRUE(f.critical);
    EXPECT_EQ(f.critical->code, c.code);
    EXPECT_EQ(f.critical->not_disk_transfer, c.not_disk_transfer);
    EXPECT_EQ(f.critical->device_attribute, c.attribute);
  }
  // Both checked results lie 0x13 above the critical code: 0x0C + 0x13 = 0x1F.
  EXPECT_EQ(extended_error_of_critical(0x00), 0x13);
  EXPECT_EQ(extended_error_of_critical(0x0C), 0x1F);
}

// What a failure says of itself: the call, the name and the errno, or the
// DOS code it was answered with; and that a search's failure keeps its own
// errno while it is answered as one of the device.
TEST(HostErrors, AProblemSaysWhereItCameFrom) {
  struct Case {
    const char* what;
    Problem problem;
    // The errno wording is that of glibc's English messages, so a C library or locale that words
    // them otherwise would not match.
    std::string described;
    // The errno itself for a plain host failure, EIO for a host failure inside a search whatever
    // its own errno, and 0 for a DOS answer or success.
    int answered_errno;
  };
  // Must stay longer than Problem::kNameCapacity, or the row that expects a cut name ending in
  // "..." no longer holds.
  const std::string long_name(70, 'a');
  const Case cases[] = {
      {"a host call on a name", Problem::host(EACCES, HostFunction::Unlinkat, "E.TXT"),
       "unlinkat(\"E.TXT\"): Permission denied (errno 13)", EACCES},
      {"a call on a descriptor", Problem::host(EIO, HostFunction::Close), "close: Input/output error (errno 5)", EIO},
      {"a step that does not know its call", Problem::host(ENOMEM).about("C:\\SUB\\E.TXT"),
       "\"C:\\SUB\\E.TXT\": Cannot allocate memory (errno 12)", ENOMEM},
      {"nothing known but the errno", Problem::host(EMFILE), "Too many open files (errno 24)", EMFILE},
      {"a failure inside a search", Problem::search(EACCES, HostFunction::Fstatat, "fk1.txt"),
       "fstatat(\"fk1.txt\"): Permission denied (errno 13), a failure of the search", EIO},
      {"a walk's failure taken into a search", Problem::host(ENOMEM, HostFunction::Openat, "sub").as_search(),
       "openat(\"sub\"): Cannot allocate memory (errno 12), a failure of the search", EIO},
      {"a DOS answer", Problem::dos(dos_error::kAccessDenied, dos_error::kSharingViolation).about("E.TXT"),
       "\"E.TXT\": DOS error 5 (extended 32)", 0},
      {"a DOS answer taken into a search stays one", Problem::dos(dos_error::kPathNotFound).as_search(),
       "DOS error 3", 0},
      {"the name the call gave stays", Problem::host(EIO, HostFunction::Unlinkat, "e.txt").about("E.TXT"),
       "unlinkat(\"e.txt\"): Input/output error (errno 5)", EIO},
      {"control and non-ASCII bytes", Problem::host(EIO, HostFunction::Fstatat, "a\tb\xE9"),
       "fstatat(\"a\\x09b\\xE9\"): Input/output error (errno 5)", EIO},
      {"a name longer than its room", Problem::host(EIO, HostFunction::Fstatat, long_name),
       "fstatat(\"" + std::string(Problem::kNameCapacity, 'a') + "...\"): Input/output error (errno 5)", EIO},
      {"success", Problem{}.about("E.TXT"), "no problem", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.problem.describe(), c.described);
    EXPECT_EQ(c.problem.answered_errno(), c.answered_errno);
    // GoogleTest prints a Problem in a failed check through this same path, so the message shows
    // the description and not raw bytes.
    EXPECT_EQ(::testing::PrintToString(c.problem), c.described);
  }
}

}  // namespace
}  // namespace kormix::platform
