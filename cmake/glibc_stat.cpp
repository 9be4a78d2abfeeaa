// The stat family for the portable Linux builds (cmake/zig-linux.cmake). glibc exports these
// functions only from 2.33 on; for an older target Zig links in copies of its own that return -1
// without setting errno, so a missing file looked like one that exists (std::filesystem saw every
// path as there). These go to the kernel through glibc's syscall(), which sets errno; on x86_64
// and aarch64 the kernel's struct stat is glibc's.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

struct stat;
struct stat64;

namespace {

int stat_at(int dir, const char* path, void* buf, int flags) {
  return static_cast<int>(::syscall(SYS_newfstatat, dir, path, buf, flags));
}

}  // namespace

extern "C" {
int fstatat(int dir, const char* path, struct stat* buf, int flags) {
  return stat_at(dir, path, buf, flags);
}
int fstatat64(int dir, const char* path, struct stat64* buf, int flags) {
  return stat_at(dir, path, buf, flags);
}
int stat(const char* path, struct stat* buf) {
  return stat_at(AT_FDCWD, path, buf, 0);
}
int stat64(const char* path, struct stat64* buf) {
  return stat_at(AT_FDCWD, path, buf, 0);
}
int lstat(const char* path, struct stat* buf) {
  return stat_at(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
int lstat64(const char* path, struct stat64* buf) {
  return stat_at(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
int fstat(int fd, struct stat* buf) {
  return stat_at(fd, "", buf, AT_EMPTY_PATH);
}
int fstat64(int fd, struct stat64* buf) {
  return stat_at(fd, "", buf, AT_EMPTY_PATH);
}
}
