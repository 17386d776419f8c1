// Watches one thread for what an audio callback must never do: allocate or free memory, take or
// signal a lock, call into blocking libc I/O or sleep, or enter the kernel at all.
//
// Linked into a test executable, rt_watch.cpp interposes the allocation functions (malloc family
// and every form of operator new and delete), the pthread mutex, condition, read-write lock and
// semaphore calls, and the common I/O and sleep calls: the executable's definitions come first in
// symbol lookup, so calls from every library go through them. Those only count while the calling
// thread is watching; other threads and unwatched stretches pass straight through.
//
// Calls libc makes to itself (printf writing through its internal write) cannot be interposed, and
// a system call can be made without any libc function. So while watching, the thread also has the
// kernel's syscall user dispatch switched on (Linux 5.11 and later): every system call it makes
// raises SIGSYS, is counted with its number, and is then carried out on its behalf, so the code
// under watch runs on unchanged. Calls through the vDSO (clock_gettime) are not system calls and
// are not counted.
#pragma once

#include <cstdint>
#include <string>

namespace rtwatch {

struct Findings {
  int64_t allocations = 0;  // malloc family, operator new and delete
  int64_t locks = 0;        // pthread mutex, condition, rwlock, semaphore calls
  int64_t libc_io = 0;      // interposed I/O and sleep calls
  int64_t syscalls = 0;     // kernel entries seen by syscall user dispatch
  const char* first_call = nullptr;  // the first interposed function called, if any
  int64_t first_syscall = -1;        // the first system call's number, if any

  bool clean() const { return allocations == 0 && locks == 0 && libc_io == 0 && syscalls == 0; }
  std::string describe() const;
};

// True when system calls can be watched on this machine (syscall user dispatch available).
bool syscalls_watchable();

// Starts watching the calling thread, with empty findings. Not reentrant.
void start();

// Stops watching the calling thread and returns what it did since start().
Findings stop();

}  // namespace rtwatch
