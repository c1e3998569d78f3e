// Host calls that change nothing: every query goes to the real file system,
// every change stays in memory, and later queries see real tree plus those
// changes, so that a whole run can be played without touching the tree.
//
// Real files are opened read-only (or O_PATH) only; no lock is ever taken;
// nothing is created, written, truncated, chmod'ed or unlinked for real.
// What only the host can decide (may this directory take a new entry or
// lose one, is the mount read-only, does another process lock the file, is
// it immutable, may this process bypass permission bits or a sticky
// directory) is asked with read-only queries of the real table and answered
// as the host would. A file that exists only in memory gets a real
// descriptor of /dev/null as its stand-in, so its number is a real,
// closable one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host_calls.h"

namespace kormix::platform {

// What happened to one host entry, for a caller that explains a run.
struct OverlayEvent {
  enum class Kind {
    Look,    // fstatat or a directory scan's answer for the entry
    Open,    // openat / openat_beneath
    Create,  // an openat with O_CREAT that made the entry in memory
    Unlink,  // unlinkat
    // fstat of a directory's descriptor: the layer reading the directory
    // itself, as it does before an answer of its index (path: the directory)
    DirectoryLook,
    // a lock call or lock probe that the real host refused (error: its
    // errno), or whose probe found another process's lock (error: EAGAIN)
    Lock,
  };
  Kind kind = Kind::Look;
  std::string_view path;  // absolute host path (for a link followed: the target's); valid during the call
  bool ok = false;
  int error = 0;       // errno when !ok
  bool directory = false;
  bool read_only = false;  // a regular file whose owner write bit is clear
  uint64_t length = 0;  // the entry's length as the call saw it
};

class OverlayObserver {
 public:
  virtual ~OverlayObserver() = default;
  virtual void overlay_event(const OverlayEvent& event) = 0;
  // Whether Look events that found their entry are wanted now: building
  // them costs a path each. Failed looks are always reported.
  virtual bool wants_looks() const { return true; }
};

// The host-call table of a run that changes nothing, and the little that a
// caller explaining the run asks of it besides the calls.
class OverlayHostCalls : public HostCalls {
 public:
  virtual void set_observer(OverlayObserver* observer) = 0;
  // The free bytes of the file system of a descriptor (its fstatvfs by
  // default); nothing when the host cannot say. Tests give a small disk here.
  using FreeSpace = std::function<std::optional<uint64_t>(int fd)>;
  virtual void set_free_space(FreeSpace free_space) = 0;
  // How many writes so far made the run's new bytes on a file system more
  // than it had free when first asked: a real run could have met a full disk
  // there. The writes are kept as if they fitted.
  virtual int space_shortfalls() const = 0;
  // The last such write: the new bytes on its file system, and what it had free.
  struct SpaceShortfall {
    uint64_t needed = 0;
    uint64_t free = 0;
  };
  virtual SpaceShortfall last_shortfall() const = 0;
  // The entries of the directory at host path, as the run sees them now.
  virtual int list_directory(const std::string& path, HostDirEntries& entries) = 0;
  // The descriptors the overlay holds on behalf of its callers.
  virtual std::size_t open_descriptors() const = 0;
};

// An overlay whose every host query goes to real (this process's host by
// default), each retried on EINTR there. Its descriptors are closed with it.
std::unique_ptr<OverlayHostCalls> new_overlay_host_calls(HostCalls& real = posix_host_calls());

}  // namespace kormix::platform
