// The load at start-up: every run log file of the data folder read back into the store.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "store/log_files.h"
#include "store/run_store.h"

namespace torvesk {

// Reads every "*.ndjson" file of the data folder into the store, holding its lock. Files that
// are not readable or not valid UTF-8 are skipped whole, except that a line cut inside its last
// character (an append that ended part-way) is dropped alone; no run cap is applied.
void load_runs(const std::string& data_dir, RunStore& store);
void load_runs(const std::string& data_dir, RunStore& store, const Clock& clock,
               LogFileSystem& files);

// Reads the files at `paths` into `runs` as load_runs does, in the order given; the caller holds
// the store's lock.
void load_run_files(const std::vector<std::string>& paths, RunMap& runs, const Clock& clock,
                    LogFileSystem& files);

class BatchPreparer;
struct PreparedBatch;

// Prepares the lines of a log file's text into `batch` as the load does, calling `on_full` with
// the batch (which is then cleared) whenever it holds a large piece of text; the caller takes the
// last piece from `batch`. False when the file is skipped (not UTF-8).
bool prepare_log_file_text(std::string_view contents, BatchPreparer& preparer, PreparedBatch& batch,
                           const std::function<void(const PreparedBatch&)>& on_full);

}  // namespace torvesk
