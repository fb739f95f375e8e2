// The file-system calls of the program's writers behind one seam, in the manner of LevelDB's
// Env: the year files, strategy files, contracts, the data folders, the build cache and the
// program update all write through file_env(). Tests put a faulty environment in its place (a full disk, a failing fsync,
// short writes) and check that nothing already stored is lost.
//
// Every call answers 0 or the errno of its failure; callers word it with os_error_message.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"

namespace qb {

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // Opens for writing; flags among O_CREAT, O_TRUNC, O_EXCL and O_RDWR (O_CLOEXEC is added, and
  // O_WRONLY unless O_RDWR: a file that is checked before it is put in place).
  virtual int open_write(const std::filesystem::path& p, int flags, int* fd) {
    const int access = (flags & O_RDWR) ? 0 : O_WRONLY;
    const int f = ::open(p.c_str(), access | O_CLOEXEC | flags, 0644);
    if (f < 0) return errno;
    *fd = f;
    return 0;
  }
  // One write call: it may take fewer bytes than offered.
  virtual int write(int fd, const char* data, size_t n, size_t* written) {
    for (;;) {
      const ssize_t w = ::write(fd, data, n);
      if (w >= 0) {
        *written = static_cast<size_t>(w);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  virtual int fsync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
  // The permission bits of an open file.
  virtual int set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }
  virtual int close(int fd) { return ::close(fd) == 0 ? 0 : errno; }
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  virtual int remove(const std::filesystem::path& p) { return ::unlink(p.c_str()) == 0 ? 0 : errno; }
  // One folder; an existing one answers EEXIST.
  virtual int make_dir(const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0755) == 0 ? 0 : errno; }
  // The names in a folder, without "." and "..".
  virtual int list(const std::filesystem::path& dir, std::vector<std::string>* names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    names->clear();
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names->emplace_back(n);
    }
    const int e = errno;
    ::closedir(d);
    return e;
  }
  // Makes renames within the folder durable.
  virtual int sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e;
  }
};

namespace file_env_detail {
inline std::atomic<FileEnv*>& slot() {
  static FileEnv real;
  static std::atomic<FileEnv*> current{&real};
  return current;
}
}  // namespace file_env_detail

// The environment the writers use now.
inline FileEnv& file_env() { return *file_env_detail::slot().load(std::memory_order_acquire); }

// Puts another environment in place for its lifetime (tests).
class ScopedFileEnv {
 public:
  explicit ScopedFileEnv(FileEnv& e) : prev_(file_env_detail::slot().exchange(&e)) {}
  ~ScopedFileEnv() { file_env_detail::slot().store(prev_); }
  ScopedFileEnv(const ScopedFileEnv&) = delete;
  ScopedFileEnv& operator=(const ScopedFileEnv&) = delete;

 private:
  FileEnv* prev_;
};

// All of the bytes, over as many write calls as it takes.
inline int write_all(FileEnv& env, int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t w = 0;
    if (int e = env.write(fd, bytes.data() + done, bytes.size() - done, &w)) return e;
    if (w == 0) return EIO;  // no progress and no error: never loop on it
    done += w;
  }
  return 0;
}

// A file another program wrote (a compiler's output), flushed to the disk before it is renamed.
inline int sync_file(FileEnv& env, const std::filesystem::path& p) {
  int fd = -1;
  if (int e = env.open_write(p, 0, &fd)) return e;
  const int e = env.fsync(fd);
  const int c = env.close(fd);
  return e ? e : c;
}

// A fresh file with the bytes, flushed to the disk; removed again when anything fails.
inline int write_file_durably(FileEnv& env, const std::filesystem::path& p, std::string_view bytes,
                              int flags = O_CREAT | O_TRUNC) {
  int fd = -1;
  if (int e = env.open_write(p, flags, &fd)) return e;
  int e = write_all(env, fd, bytes);
  if (!e) e = env.fsync(fd);
  const int c = env.close(fd);
  if (!e) e = c;
  if (e) env.remove(p);
  return e;
}

// Replaces target by the bytes through `temp` (same folder) and a rename: the old content stays
// whole until the new one is complete on the disk, and no temporary file is left on failure.
inline int replace_file(FileEnv& env, const std::filesystem::path& target, const std::filesystem::path& temp,
                        std::string_view bytes) {
  if (int e = write_file_durably(env, temp, bytes, O_CREAT | O_EXCL)) return e;
  if (int e = env.rename(temp, target)) {
    env.remove(temp);
    return e;
  }
  env.sync_dir(target.parent_path());  // the rename is done; a failure here only weakens durability
  return 0;
}

// The folder and every missing parent.
inline int create_dirs(FileEnv& env, const std::filesystem::path& p) {
  if (p.empty()) return 0;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p)
    if (int e = create_dirs(env, parent)) return e;
  if (p.filename().empty()) return 0;  // a trailing separator names the parent again
  const int e = env.make_dir(p);
  if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

// Opening for reading without blocking: a FIFO or device put where a file belongs must never
// hold a task forever. Answers the descriptor, or -1 with errno set (ENODATA for anything that
// is not a regular file, so the caller can word it apart).
inline int open_regular_file(const std::filesystem::path& p, struct stat* st_out = nullptr) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : ENODATA;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Reads of a regular file never block; the flag only mattered for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st_out) *st_out = st;
  return fd;
}

// The whole regular file, at most max_bytes of it (EFBIG beyond). 0 or the errno.
inline int read_regular_file(const std::filesystem::path& p, size_t max_bytes, std::string* out) {
  struct stat st;
  const int fd = open_regular_file(p, &st);
  if (fd < 0) return errno;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return EFBIG;
  }
  out->clear();
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > max_bytes) {  // grew while being read
      ::close(fd);
      return EFBIG;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// The words for a failed open_regular_file / read_regular_file.
inline std::string read_error_message(int e) {
  return e == ENODATA ? std::string("keine gewöhnliche Datei") : os_error_message(e);
}
inline std::string read_error_text(int e) {
  return e == ENODATA ? std::string("keine gewöhnliche Datei") : os_error_text(e);
}

}  // namespace qb
