// Allocations that fail on demand, for a test program that replaces the
// global operator new with fail_or_allocate: the n-th allocation counted
// from arm() on fails, once or from then on. A test arms it in a child
// process and reads the counts through memory shared with that child.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace kormix::testing {

struct AllocationCounts {
  long allocations = 0;  // since arm()
  long failures = 0;     // made by the hook
};

struct AllocationFailures {
  AllocationCounts* counts = nullptr;  // null: not armed
  long fail_at = 0;                    // 0: count only
  bool from_then_on = false;
};
inline AllocationFailures g_allocation_failures;

// A T in memory shared with the children forked after it was made, so that a
// child's counts (and whatever else it records) survive its end. Null when
// the host gave no such memory.
template <class T>
class SharedWithChildren {
 public:
  SharedWithChildren() {
    void* page = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) value_ = new (page) T;
  }
  ~SharedWithChildren() {
    if (value_ != nullptr) munmap(value_, sizeof(T));
  }
  SharedWithChildren(const SharedWithChildren&) = delete;
  SharedWithChildren& operator=(const SharedWithChildren&) = delete;
  T* get() const { return value_; }

 private:
  T* value_ = nullptr;
};

// Counts into counts from now on, failing allocation fail_at (0: none).
inline void arm_allocation_failures(AllocationCounts& counts, long fail_at, bool from_then_on) {
  g_allocation_failures = AllocationFailures{&counts, fail_at, from_then_on};
}

// The standard operator new, but failing as armed. On failure it calls the
// new handler when there is one, as the standard one does; a handler that
// returns has freed nothing here.
inline void* fail_or_allocate(std::size_t size) {
  const AllocationFailures& armed = g_allocation_failures;
  if (armed.counts != nullptr) {
    const long n = ++armed.counts->allocations;
    if (armed.fail_at != 0 && (n == armed.fail_at || (armed.from_then_on && n > armed.fail_at))) {
      ++armed.counts->failures;
      if (std::new_handler handler = std::get_new_handler()) handler();
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace kormix::testing

// Replaces every form of the global operator new and delete of the test
// program that expands it (once, at file scope) with fail_or_allocate and
// free: the library's own pairs must match under AddressSanitizer, and the
// nothrow forms fail as armed too, answering null.
#define KORMIX_FAILING_OPERATOR_NEW()                                                                    \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")           \
  void* operator new(std::size_t size) { return kormix::testing::fail_or_allocate(size); }              \
  void* operator new[](std::size_t size) { return kormix::testing::fail_or_allocate(size); }            \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                                \
    try {                                                                                                \
      return kormix::testing::fail_or_allocate(size);                                                    \
    } catch (const std::bad_alloc&) {                                                                    \
      return nullptr;                                                                                    \
    }                                                                                                    \
  }                                                                                                      \
  void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); } \
  void operator delete(void* p) noexcept { std::free(p); }                                               \
  void operator delete[](void* p) noexcept { std::free(p); }                                             \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                                  \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                                \
  void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }                        \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }                      \
  _Pragma("GCC diagnostic pop")
