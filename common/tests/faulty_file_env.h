// A file environment with injected faults for tests: a disk that fills after so many bytes,
// a failing fsync, rename or folder creation, and short writes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

#include "common/file_env.h"

namespace qb::testing {

class FaultyFileEnv : public FileEnv {
 public:
  // Bytes the disk still takes; the write that reaches the limit is short, the next one fails.
  uint64_t space_left = std::numeric_limits<uint64_t>::max();
  int full_errno = ENOSPC;
  size_t max_write = std::numeric_limits<size_t>::max();  // short writes
  int fsync_errno = 0;
  int rename_errno = 0;
  int mkdir_errno = 0;
  int open_errno = 0;

  int open_write(const std::filesystem::path& p, int flags, int* fd) override {
    if (open_errno) return open_errno;
    return FileEnv::open_write(p, flags, fd);
  }
  int write(int fd, const char* data, size_t n, size_t* written) override {
    size_t take = std::min(n, max_write);
    {
      std::lock_guard l(m_);
      if (space_left == 0) return full_errno;
      take = static_cast<size_t>(std::min<uint64_t>(take, space_left));
      space_left -= take;
    }
    return FileEnv::write(fd, data, take, written);
  }
  int fsync(int fd) override { return fsync_errno ? fsync_errno : FileEnv::fsync(fd); }
  int rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return rename_errno ? rename_errno : FileEnv::rename(a, b);
  }
  int make_dir(const std::filesystem::path& p) override {
    return mkdir_errno ? mkdir_errno : FileEnv::make_dir(p);
  }

 private:
  std::mutex m_;
};

}  // namespace qb::testing
