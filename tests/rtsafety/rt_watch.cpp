// The interposers and the system-call trap behind rt_watch.h.
#include "rt_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#ifndef PR_SET_SYSCALL_USER_DISPATCH
// Fallback values for system headers that lack syscall user dispatch; they are passed to prctl and
// compared with si_code as plain numbers.
#define PR_SET_SYSCALL_USER_DISPATCH 59
#define PR_SYS_DISPATCH_OFF 0
#define PR_SYS_DISPATCH_ON 1
#endif
#ifndef SYSCALL_DISPATCH_FILTER_ALLOW
#define SYSCALL_DISPATCH_FILTER_ALLOW 0
#define SYSCALL_DISPATCH_FILTER_BLOCK 1
#endif
#ifndef SYS_USER_DISPATCH
#define SYS_USER_DISPATCH 2  // si_code of a SIGSYS raised by syscall user dispatch
#endif

// glibc's own allocator entry points: the interposed functions allocate through them, so nothing
// here has to look up the function it replaces before it can allocate.
extern "C" {
// glibc's internal allocator symbols. Calling them directly bypasses the interposed malloc family
// below, so the interposers neither recurse into themselves nor need dlsym, which could itself
// allocate.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// Which counter note() bumps. System calls are not a Kind: the SIGSYS handler counts them directly
// into findings.syscalls.
enum class Kind { kAllocation, kLock, kLibcIo };

// All per-thread state is plain data in the executable's static TLS: reaching it allocates
// nothing and needs no initialisation call, so the interposers can use it at any moment,
// including before main() and inside the signal handler.
thread_local bool watching = false;
// Per thread, so only the thread that called start() collects counts. Other threads, such as the
// test's display reader, go through the same interposers, but their own watching flag stays false.
thread_local rtwatch::Findings findings;
// The byte the kernel reads on every system call while dispatch is on. BLOCK turns the call into
// SIGSYS, ALLOW lets it through. It is volatile so each store is really made at its place, in
// program order around the system calls.
thread_local volatile char dispatch_selector = SYSCALL_DISPATCH_FILTER_ALLOW;

// Called first by every interposer. Outside a start()/stop() window on this thread it does
// nothing, so allocations made before main() or while stop() is building its result are not
// counted.
void note(Kind kind, const char* name) {
  if (!watching) return;
  switch (kind) {
    case Kind::kAllocation: ++findings.allocations; break;
    case Kind::kLock: ++findings.locks; break;
    case Kind::kLibcIo: ++findings.libc_io; break;
  }
  // Keeps only the first name, so describe() reports where the first rule break was seen and not
  // the most recent one.
  if (findings.first_call == nullptr) findings.first_call = name;
}

// The next definition of name after ours (libc's), looked up once; of the given version if any.
template <class F>
F next(const char* name, std::atomic<void*>& slot, const char* version = nullptr) {
  // Relaxed is enough here. Two threads racing on an empty slot both look up the same address and
  // store it, so the worst case is a second lookup.
  void* f = slot.load(std::memory_order_relaxed);
  if (f == nullptr) {
    // RTLD_NEXT skips this object and finds the definition it shadows. The versioned form picks
    // one symbol version where libc exports several.
    f = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
      // No allocation and no stdio here: this may run inside an allocator call.
      static const char msg[] = "rt_watch: a function to forward to is missing\n";
      (void)!::write(2, msg, sizeof msg - 1);
      // Without the real function there is nothing sensible to forward to. Carrying on would call
      // a null pointer.
      std::abort();
    }
    slot.store(f, std::memory_order_relaxed);
  }
  return reinterpret_cast<F>(f);
}

// decltype(&name) is the interposer's own pointer type. Each interposer has the same signature as
// the libc function it replaces, so the looked-up address is cast to the right type.
#define RT_NEXT(name) next<decltype(&name)>(#name, name##_slot)
// One cached address per forwarded function, starting empty and filled on its first call.
#define RT_SLOT(name) std::atomic<void*> name##_slot{nullptr}

// ---- system calls ------------------------------------------------------------------------

// The region whose system calls pass whatever the selector says: glibc's signal trampoline
// (mov $15, %rax; syscall), so that the SIGSYS handler can return.
constexpr unsigned long kTrampolineBytes = 16;

#if defined(__x86_64__)
// Makes the system call with the syscall instruction itself, so it goes through neither the
// interposed syscall() nor the selector check. Arguments 4 to 6 sit in r10, r8 and r9 as the
// kernel expects. The instruction overwrites rcx and r11, hence the clobbers.
long raw_syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
  long ret;
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(nr), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
}

// A system call made while the selector says block: count it, then make it for the thread with
// the registers it had, and hand back the result in rax. The kernel lets the return from this
// handler through because the signal trampoline lies inside the allowed region (see start()).
void on_sigsys(int, siginfo_t* info, void* context) {
  // Any other SIGSYS, such as one from seccomp, was not made by this watcher, and replaying it
  // could repeat a call that is meant to fail.
  if (info->si_code != SYS_USER_DISPATCH) {
    static const char msg[] = "rt_watch: SIGSYS not raised by syscall user dispatch\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::abort();
  }
  // Without ALLOW first, the replayed call in raw_syscall would trap again and recurse.
  // raw_syscall lies outside the allowed trampoline region.
  dispatch_selector = SYSCALL_DISPATCH_FILTER_ALLOW;
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const long nr = info->si_syscall;
  // Not gated on watching: the selector is only BLOCK between start() and stop(), so a trap can
  // only happen inside that window.
  ++findings.syscalls;
  if (findings.first_syscall < 0) findings.first_syscall = nr;
  // Writing the result into the saved rax makes the interrupted call appear to have returned it
  // once the handler returns.
  r[REG_RAX] =
      raw_syscall(nr, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8], r[REG_R9]);
  // Dispatch is re-armed before returning. The rt_sigreturn made by the trampoline still passes,
  // because the trampoline sits inside the allowed region.
  dispatch_selector = SYSCALL_DISPATCH_FILTER_BLOCK;
}

// Installs the handler and returns the address of the signal trampoline that returns from it,
// or 0 when syscall user dispatch cannot be used here.
uintptr_t prepare_dispatch() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_sigsys;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  // The restorer is read back after installing, because libc fills sa_restorer with its own
  // trampoline when it installs the handler.
  if (sigaction(SIGSYS, &sa, nullptr) != 0) return 0;
  struct sigaction installed = {};
  if (sigaction(SIGSYS, nullptr, &installed) != 0) return 0;
  const auto restorer = reinterpret_cast<uintptr_t>(installed.sa_restorer);
  // Without a known trampoline address there is no region to allow, and the return from the
  // handler would itself trap.
  if (restorer == 0) return 0;
  // Probe: switch dispatch on and off on this thread.
  if (prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, restorer, kTrampolineBytes,
            &dispatch_selector) != 0) {
    // prctl fails on kernels without syscall user dispatch. Returning 0 then marks system calls as
    // not watchable.
    return 0;
  }
  // The probe only proves that dispatch can be enabled. It stays off until start().
  prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_OFF, 0, 0, 0);
  return restorer;
}
#else
// Other architectures: the handler reads x86-64 registers, so system calls are never watched
// there.
uintptr_t prepare_dispatch() { return 0; }
#endif

uintptr_t dispatch_region() {
  // Computed on the first call only, which installs the handler and runs the probe, and reused
  // after that. 0 means unavailable.
  static const uintptr_t restorer = prepare_dispatch();
  return restorer;
}

// Names for the numbers describe() prints. Unlisted numbers come out as "?".
const char* syscall_name(int64_t nr) {
  switch (nr) {
    case 0: return "read";
    case 1: return "write";
    case 3: return "close";
    case 7: return "poll";
    case 9: return "mmap";
    case 10: return "mprotect";
    case 11: return "munmap";
    case 12: return "brk";
    case 14: return "rt_sigprocmask";
    case 23: return "select";
    case 24: return "sched_yield";
    case 25: return "mremap";
    case 28: return "madvise";
    case 35: return "nanosleep";
    case 202: return "futex";
    case 228: return "clock_gettime";
    case 230: return "clock_nanosleep";
    case 257: return "openat";
    default: return "?";
  }
}

}  // namespace

namespace rtwatch {

bool syscalls_watchable() { return dispatch_region() != 0; }

void start() {
  // Evaluated before the selector is set, so the one-time setup's own system calls and allocations
  // fall outside the window.
  const uintptr_t region = dispatch_region();  // before watching: may allocate on first use
  // Resets this thread's counts, so every window reports only its own calls.
  findings = Findings{};
  if (region != 0) {
    // Dispatch is switched on while the selector still says ALLOW. The prctl call and everything
    // up to the last line of start() therefore run untrapped.
    prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, region, kTrampolineBytes,
          &dispatch_selector);
  }
  watching = true;
  if (region != 0) dispatch_selector = SYSCALL_DISPATCH_FILTER_BLOCK;  // the last thing
}

Findings stop() {
  // Set ALLOW before anything else, so the rest of stop() makes its system calls without trapping
  // and without being counted.
  dispatch_selector = SYSCALL_DISPATCH_FILTER_ALLOW;  // the first thing
  watching = false;
  // The returned copy stays valid after dispatch is off and after the next start() resets the
  // thread's counts.
  if (dispatch_region() != 0) prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_OFF, 0, 0, 0);
  return findings;
}

// Builds std::string values and so allocates. It is meant to be called after stop(), or its own
// allocations would be counted.
std::string Findings::describe() const {
  std::string s = std::to_string(allocations) + " allocation calls, " + std::to_string(locks) +
                  " lock calls, " + std::to_string(libc_io) + " I/O or sleep calls, " +
                  std::to_string(syscalls) + " system calls";
  if (first_call != nullptr) s += "; first call: " + std::string(first_call);
  if (first_syscall >= 0) {
    s += "; first system call: " + std::to_string(first_syscall) + " (" +
         syscall_name(first_syscall) + ")";
  }
  return s;
}

}  // namespace rtwatch

// ---- allocation --------------------------------------------------------------------------

extern "C" {

// Each allocator entry counts one call and then hands off to glibc's internal function with the
// same meaning.
void* malloc(size_t size) noexcept {
  note(Kind::kAllocation, "malloc");
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  note(Kind::kAllocation, "calloc");
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
  note(Kind::kAllocation, "realloc");
  return __libc_realloc(p, size);
}
void* reallocarray(void* p, size_t count, size_t size) noexcept {
  note(Kind::kAllocation, "reallocarray");
  // Mirrors reallocarray's overflow rule. If count times size does not fit in size_t, it fails
  // with ENOMEM and leaves p untouched. The call is counted even when it fails.
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, bytes);
}
void free(void* p) noexcept {
  // Freeing is counted as an allocation call too, so a balanced new/delete pair in a callback
  // counts two per call.
  note(Kind::kAllocation, "free");
  __libc_free(p);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  note(Kind::kAllocation, "aligned_alloc");
  // Forwarded to memalign, which accepts the same alignment and size.
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  note(Kind::kAllocation, "memalign");
  return __libc_memalign(alignment, size);
}
void* valloc(size_t size) noexcept {
  note(Kind::kAllocation, "valloc");
  return __libc_valloc(size);
}
void* pvalloc(size_t size) noexcept {
  note(Kind::kAllocation, "pvalloc");
  return __libc_pvalloc(size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  note(Kind::kAllocation, "posix_memalign");
  // Rejects an alignment that is not a power-of-two multiple of the pointer size. For example, 24
  // with 8-byte pointers passes the modulo test, but 24 & 23 is 16, so it returns EINVAL.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  // *out is written only on success. A zero-size request may return null and still succeed.
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace {
void* new_bytes(size_t size, const char* name) {
  note(Kind::kAllocation, name);
  // A zero-byte request becomes one byte, so operator new still returns a distinct non-null
  // pointer.
  return __libc_malloc(size == 0 ? 1 : size);
}
void* new_aligned(size_t size, std::align_val_t alignment, const char* name) {
  note(Kind::kAllocation, name);
  // The alignment is passed straight to memalign, with the same zero-size rule as new_bytes.
  return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}
void delete_bytes(void* p, const char* name) {
  note(Kind::kAllocation, name);
  // All delete forms end here. Sized and aligned variants discard the extra argument because
  // glibc's free needs neither.
  __libc_free(p);
}
}  // namespace

void* operator new(size_t n) {
  // The throwing forms turn a null result into std::bad_alloc. The nothrow forms below return the
  // null instead.
  if (void* p = new_bytes(n, "operator new")) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = new_bytes(n, "operator new[]")) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return new_bytes(n, "operator new");
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return new_bytes(n, "operator new[]");
}
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = new_aligned(n, a, "operator new")) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) {
  if (void* p = new_aligned(n, a, "operator new[]")) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned(n, a, "operator new");
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned(n, a, "operator new[]");
}
void operator delete(void* p) noexcept { delete_bytes(p, "operator delete"); }
void operator delete[](void* p) noexcept { delete_bytes(p, "operator delete[]"); }
void operator delete(void* p, size_t) noexcept { delete_bytes(p, "operator delete"); }
void operator delete[](void* p, size_t) noexcept { delete_bytes(p, "operator delete[]"); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  delete_bytes(p, "operator delete");
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  delete_bytes(p, "operator delete[]");
}
void operator delete(void* p, std::align_val_t) noexcept { delete_bytes(p, "operator delete"); }
void operator delete[](void* p, std::align_val_t) noexcept { delete_bytes(p, "operator delete[]"); }
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  delete_bytes(p, "operator delete");
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  delete_bytes(p, "operator delete[]");
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  delete_bytes(p, "operator delete");
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  delete_bytes(p, "operator delete[]");
}

// ---- locks, I/O and sleep: counted, then passed on to libc --------------------------------

namespace {
// One cached libc address for each of the lock, I/O and sleep functions interposed below.
RT_SLOT(pthread_mutex_lock);
RT_SLOT(pthread_mutex_trylock);
RT_SLOT(pthread_mutex_timedlock);
RT_SLOT(pthread_mutex_unlock);
RT_SLOT(pthread_cond_wait);
RT_SLOT(pthread_cond_timedwait);
RT_SLOT(pthread_cond_signal);
RT_SLOT(pthread_cond_broadcast);
RT_SLOT(pthread_rwlock_rdlock);
RT_SLOT(pthread_rwlock_wrlock);
RT_SLOT(pthread_rwlock_unlock);
RT_SLOT(sem_wait);
RT_SLOT(sem_post);
RT_SLOT(write);
RT_SLOT(read);
RT_SLOT(open);
RT_SLOT(open64);
RT_SLOT(openat);
RT_SLOT(close);
RT_SLOT(fopen);
RT_SLOT(fwrite);
RT_SLOT(fputs);
RT_SLOT(puts);
RT_SLOT(vfprintf);
RT_SLOT(nanosleep);
RT_SLOT(clock_nanosleep);
RT_SLOT(usleep);
RT_SLOT(poll);
RT_SLOT(select);
RT_SLOT(sched_yield);
RT_SLOT(syscall);
}  // namespace

// The condition functions exist in two versions; the lookup must not land on the old one.
#define RT_NEXT_COND(name) next<decltype(&name)>(#name, name##_slot, "GLIBC_2.3.2")

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  note(Kind::kLock, "pthread_mutex_lock");
  return RT_NEXT(pthread_mutex_lock)(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  note(Kind::kLock, "pthread_mutex_trylock");
  return RT_NEXT(pthread_mutex_trylock)(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* t) noexcept {
  note(Kind::kLock, "pthread_mutex_timedlock");
  return RT_NEXT(pthread_mutex_timedlock)(m, t);
}
int pthread_mutex_unlock(pthread_mutex_t* m) noexcept {
  note(Kind::kLock, "pthread_mutex_unlock");
  return RT_NEXT(pthread_mutex_unlock)(m);
}
// The condition-variable forwarders use RT_NEXT_COND, so they bind to the GLIBC_2.3.2 symbols and
// not to the older ones.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  note(Kind::kLock, "pthread_cond_wait");
  return RT_NEXT_COND(pthread_cond_wait)(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
  note(Kind::kLock, "pthread_cond_timedwait");
  return RT_NEXT_COND(pthread_cond_timedwait)(c, m, t);
}
int pthread_cond_signal(pthread_cond_t* c) noexcept {
  note(Kind::kLock, "pthread_cond_signal");
  return RT_NEXT_COND(pthread_cond_signal)(c);
}
int pthread_cond_broadcast(pthread_cond_t* c) noexcept {
  note(Kind::kLock, "pthread_cond_broadcast");
  return RT_NEXT_COND(pthread_cond_broadcast)(c);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  note(Kind::kLock, "pthread_rwlock_rdlock");
  return RT_NEXT(pthread_rwlock_rdlock)(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  note(Kind::kLock, "pthread_rwlock_wrlock");
  return RT_NEXT(pthread_rwlock_wrlock)(l);
}
int pthread_rwlock_unlock(pthread_rwlock_t* l) noexcept {
  note(Kind::kLock, "pthread_rwlock_unlock");
  return RT_NEXT(pthread_rwlock_unlock)(l);
}
int sem_wait(sem_t* s) {
  note(Kind::kLock, "sem_wait");
  return RT_NEXT(sem_wait)(s);
}
int sem_post(sem_t* s) noexcept {
  note(Kind::kLock, "sem_post");
  return RT_NEXT(sem_post)(s);
}

// Also reached from inside the program's libc calls that end in write, such as next()'s error
// message.
ssize_t write(int fd, const void* buf, size_t n) {
  note(Kind::kLibcIo, "write");
  return RT_NEXT(write)(fd, buf, n);
}
ssize_t read(int fd, void* buf, size_t n) {
  note(Kind::kLibcIo, "read");
  return RT_NEXT(read)(fd, buf, n);
}
// The mode argument is present only when the flags create a file.
static mode_t open_mode(int flags, va_list ap) {
  // O_TMPFILE contains O_DIRECTORY's bits, so it is matched as a whole mask. A plain O_DIRECTORY
  // open takes no mode argument.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}
int open(const char* path, int flags, ...) {
  note(Kind::kLibcIo, "open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = open_mode(flags, ap);
  va_end(ap);
  // The mode is always passed on and is 0 when no file is created. libc reads it only when the
  // flags create one.
  return RT_NEXT(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  note(Kind::kLibcIo, "open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = open_mode(flags, ap);
  va_end(ap);
  return RT_NEXT(open64)(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  note(Kind::kLibcIo, "openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = open_mode(flags, ap);
  va_end(ap);
  return RT_NEXT(openat)(dir, path, flags, mode);
}
int close(int fd) {
  note(Kind::kLibcIo, "close");
  return RT_NEXT(close)(fd);
}
FILE* fopen(const char* path, const char* mode) {
  note(Kind::kLibcIo, "fopen");
  return RT_NEXT(fopen)(path, mode);
}
size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
  note(Kind::kLibcIo, "fwrite");
  return RT_NEXT(fwrite)(p, size, n, f);
}
int fputs(const char* s, FILE* f) {
  note(Kind::kLibcIo, "fputs");
  return RT_NEXT(fputs)(s, f);
}
int puts(const char* s) {
  note(Kind::kLibcIo, "puts");
  return RT_NEXT(puts)(s);
}
int vfprintf(FILE* f, const char* format, va_list ap) {
  note(Kind::kLibcIo, "vfprintf");
  return RT_NEXT(vfprintf)(f, format, ap);
}
int fprintf(FILE* f, const char* format, ...) {
  note(Kind::kLibcIo, "fprintf");
  va_list ap;
  va_start(ap, format);
  // Forwards to libc's vfprintf through its slot and not to the interposed one, so one fprintf
  // counts once.
  const int r = RT_NEXT(vfprintf)(f, format, ap);
  va_end(ap);
  return r;
}
int printf(const char* format, ...) {
  note(Kind::kLibcIo, "printf");
  va_list ap;
  va_start(ap, format);
  // printf is forwarded as vfprintf on stdout, sharing vfprintf's cached address with fprintf.
  const int r = RT_NEXT(vfprintf)(stdout, format, ap);
  va_end(ap);
  return r;
}
int nanosleep(const timespec* t, timespec* left) {
  note(Kind::kLibcIo, "nanosleep");
  return RT_NEXT(nanosleep)(t, left);
}
int clock_nanosleep(clockid_t c, int flags, const timespec* t, timespec* left) {
  note(Kind::kLibcIo, "clock_nanosleep");
  return RT_NEXT(clock_nanosleep)(c, flags, t, left);
}
int usleep(useconds_t us) {
  note(Kind::kLibcIo, "usleep");
  return RT_NEXT(usleep)(us);
}
int poll(pollfd* fds, nfds_t n, int timeout) {
  note(Kind::kLibcIo, "poll");
  return RT_NEXT(poll)(fds, n, timeout);
}
int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) {
  note(Kind::kLibcIo, "select");
  return RT_NEXT(select)(n, r, w, e, t);
}
// A yield is counted with I/O and sleep, since it hands the processor to the scheduler like a
// sleep does.
int sched_yield() noexcept {
  note(Kind::kLibcIo, "sched_yield");
  return RT_NEXT(sched_yield)();
}
// futex and every other call made through syscall(2).
long syscall(long nr, ...) noexcept {
  note(Kind::kLibcIo, "syscall");
  va_list ap;
  va_start(ap, nr);
  long a[6];
  // Six argument words, the most a Linux system call takes, are read and all passed on. The kernel
  // ignores the ones a given call does not use.
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  return RT_NEXT(syscall)(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
