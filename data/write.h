// Storing imported bars: split by UTC year, merge with the year files on disk, replace each
// touched file through a temporary file and a rename.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "data/bars.h"
#include "data/clean.h"

namespace qb {

// Process-wide count of year-file replacements, bumped after every year file renamed into
// place. A bar cache remembers the value it loaded under and drops entries that are older.
uint64_t data_generation();

// Serialises the read-merge-write of one dataset folder: within the process by a mutex per
// folder, across processes by an advisory lock on the folder itself. Held for the whole import.
class DatasetLock {
 public:
  explicit DatasetLock(const std::filesystem::path& folder);
  ~DatasetLock();
  DatasetLock(const DatasetLock&) = delete;
  DatasetLock& operator=(const DatasetLock&) = delete;

 private:
  std::unique_lock<std::mutex> local_;
  int fd_ = -1;
};

// The import report; the command layer turns it into its JSON object.
struct WriteReport {
  std::string spec;  // "source/symbol/tf"
  uint64_t rows = 0, files = 0, missing = 0, gaps = 0, dropped = 0, duplicates = 0;
  bool exact = true;
  bool operator==(const WriteReport&) const = default;
};

// bars: cleaned (strictly increasing, valid prices); counts: their cleaning report. The
// timeframe folder comes from counts.step. after_write runs once after a fully successful
// call (the application empties its bar cache there); it does not run when the call fails.
// Failures: the operating system's, the reader's or the compressor's message text.
Result<WriteReport> write_bar_files(const std::filesystem::path& data_dir, std::string_view source,
                                    std::string_view symbol, Bars bars, const CleanCounts& counts, uint64_t files,
                                    uint64_t missing, const std::function<void()>& after_write = {});

}  // namespace qb
