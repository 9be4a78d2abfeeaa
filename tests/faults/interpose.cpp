// Faults the C library cannot be made to show on demand, put in by LD_PRELOAD and chosen by
// environment variables (each unset: the call goes through unchanged).
//   TOLVEX_FAULT_POLL_INVALID_STDIN  poll() answers POLLNVAL for descriptor 0 at once, as macOS
//                                    does for some character devices (libcurl's calls included)
//   TOLVEX_FAULT_POLL_DARWIN         poll() neither wakes for nor reports anything on a descriptor
//                                    asked for no events, as Darwin's never reports a hang-up then
//   TOLVEX_FAULT_NO_THREADS          pthread_create() fails with EAGAIN
//   TOLVEX_FAULT_SLOW_CURL_LOAD=S    dlopen() of a libcurl takes S seconds longer
//   TOLVEX_FAULT_STDIN_FAILS_AFTER=N read() from descriptor 0 fails with EIO after N reads
//   TOLVEX_FAULT_STDIN_READ_BYTES=K  read() from descriptor 0 takes at most K bytes
// The malloc faults only in the build with TOLVEX_INTERPOSE_MALLOC (tolvex_interpose_malloc): a
// malloc of our own would hand memory from glibc's allocator to a sanitizer's free.
//   TOLVEX_FAULT_MALLOC_FAILS=N      once descriptor 0 has been read, the Nth malloc() of the
//                                    thread that read it fails (from 1; that one only): a chosen
//                                    point on the loop's path, whatever else runs on other threads
//   TOLVEX_FAULT_MALLOC_SIZE=K       ... counting only allocations of exactly K bytes, every one
//                                    of which fails when TOLVEX_FAULT_MALLOC_FAILS is unset
// A failure injected by the last two writes "tolvex-fault: malloc failed" to descriptor 2.
// Not a fault: TOLVEX_PEAK_FILE=P writes the process's peak resident size so far ("VmHWM: N kB")
// to P at each write to descriptor 1 or 2, so that a command that has ended can be measured.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(size_t size);

namespace {

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool set(const char* name) {
  return std::getenv(name) != nullptr;
}

long number(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : -1;
}

std::atomic<long> stdin_reads{0};

// The malloc fault. Its settings are read once, before the first read of descriptor 0 arms it;
// only the arming thread counts, so the libcurl preload and the input relay change nothing.
struct MallocFault {
  long nth = -1;   // the allocation that fails; -1: every one of `size`
  long size = -1;  // only allocations of this many bytes count; -1: all
  // The dynamic loader's code: its allocations (a loaded library's thread-local block, made on a
  // thread's first use of it) neither count nor fail, since glibc ends the process when one
  // fails, whatever the program does; which thread first uses libcurl's differs from run to run.
  std::uintptr_t loader_begin = 0;
  std::uintptr_t loader_end = 0;
  std::atomic<bool> armed{false};
  std::atomic<pthread_t> thread{};
  std::atomic<long> counted{0};
};
MallocFault malloc_fault;

void arm_malloc_fault() {
  if (malloc_fault.armed.load()) return;
  malloc_fault.nth = number("TOLVEX_FAULT_MALLOC_FAILS");
  malloc_fault.size = number("TOLVEX_FAULT_MALLOC_SIZE");
  if (malloc_fault.nth < 0 && malloc_fault.size < 0) return;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (std::strstr(info->dlpi_name, "/ld-linux") == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          const std::uintptr_t end = begin + segment.p_memsz;
          if (malloc_fault.loader_begin == 0 || begin < malloc_fault.loader_begin)
            malloc_fault.loader_begin = begin;
          if (end > malloc_fault.loader_end) malloc_fault.loader_end = end;
        }
        return 1;
      },
      nullptr);
  malloc_fault.thread.store(::pthread_self());
  malloc_fault.armed.store(true);
}

[[maybe_unused]] bool malloc_fails(size_t size, std::uintptr_t caller) {
  if (!malloc_fault.armed.load(std::memory_order_relaxed)) return false;
  if (!::pthread_equal(malloc_fault.thread.load(), ::pthread_self())) return false;
  if (caller >= malloc_fault.loader_begin && caller < malloc_fault.loader_end) return false;
  if (malloc_fault.size >= 0 && size != static_cast<size_t>(malloc_fault.size)) return false;
  const long count = malloc_fault.counted.fetch_add(1) + 1;
  if (malloc_fault.nth >= 0 && count != malloc_fault.nth) return false;
  constexpr char note[] = "tolvex-fault: malloc failed\n";
  (void)!::write(2, note, sizeof note - 1);
  return true;
}

void note_peak(int fd) {
  const char* path = std::getenv("TOLVEX_PEAK_FILE");
  if (path == nullptr || (fd != 1 && fd != 2)) return;
  char status[4096];
  const int in = ::open("/proc/self/status", O_RDONLY);
  if (in < 0) return;
  const ssize_t got = ::pread(in, status, sizeof status - 1, 0);
  ::close(in);
  if (got <= 0) return;
  status[got] = '\0';
  const char* peak = std::strstr(status, "VmHWM:");
  if (peak == nullptr) return;
  const char* end = std::strchr(peak, '\n');
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return;
  (void)!::pwrite(out, peak, end != nullptr ? end - peak : std::strlen(peak), 0);
  ::close(out);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  note_peak(fd);
  return real(fd, buffer, size);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
  static const auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
  note_peak(fd);
  return real(fd, pieces, count);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
  if (set("TOLVEX_FAULT_POLL_DARWIN")) {
    constexpr nfds_t most = 256;
    int unasked[most];
    for (nfds_t i = 0; i < count && i < most; ++i) {
      unasked[i] = fds[i].events == 0 ? fds[i].fd : -1;
      if (unasked[i] >= 0) fds[i].fd = -1;  // ignored by the real poll, its revents cleared
    }
    const int ready = real(fds, count, timeout);
    for (nfds_t i = 0; i < count && i < most; ++i) {
      if (unasked[i] >= 0) fds[i].fd = unasked[i];
    }
    return ready;
  }
  if (!set("TOLVEX_FAULT_POLL_INVALID_STDIN")) return real(fds, count, timeout);
  constexpr nfds_t most = 256;
  bool was_stdin[most] = {};
  int invalid = 0;
  for (nfds_t i = 0; i < count && i < most; ++i) {
    if (fds[i].fd == 0) {
      fds[i].fd = -1;  // ignored by the real poll, which then clears its revents
      was_stdin[i] = true;
      ++invalid;
    }
  }
  const int ready = real(fds, count, invalid > 0 ? 0 : timeout);
  for (nfds_t i = 0; i < count && i < most; ++i) {
    if (was_stdin[i]) {
      fds[i].fd = 0;
      fds[i].revents = POLLNVAL;
    }
  }
  return ready < 0 ? ready : ready + invalid;
}

int __poll_chk(pollfd* fds, nfds_t count, int timeout, unsigned long) {
  return poll(fds, count, timeout);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static const auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (set("TOLVEX_FAULT_NO_THREADS")) return EAGAIN;
  return real(thread, attributes, start, argument);
}

void* dlopen(const char* file, int mode) {
  static const auto real = next<void* (*)(const char*, int)>("dlopen");
  const long seconds = number("TOLVEX_FAULT_SLOW_CURL_LOAD");
  if (seconds > 0 && file != nullptr && std::strstr(file, "curl") != nullptr) {
    ::sleep(static_cast<unsigned>(seconds));
  }
  return real(file, mode);
}

ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  const long allowed = number("TOLVEX_FAULT_STDIN_FAILS_AFTER");
  if (fd == 0 && allowed >= 0 && stdin_reads.fetch_add(1) >= allowed) {
    errno = EIO;
    return -1;
  }
  const long most = number("TOLVEX_FAULT_STDIN_READ_BYTES");
  if (fd == 0 && most > 0 && size > static_cast<size_t>(most)) size = static_cast<size_t>(most);
  const ssize_t got = real(fd, buffer, size);
  if (fd == 0 && got > 0) arm_malloc_fault();
  return got;
}

// operator new calls this one, so a failure here is a std::bad_alloc in C++.
#ifdef TOLVEX_INTERPOSE_MALLOC
void* malloc(size_t size) {
  if (malloc_fails(size, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
#endif

}  // extern "C"
