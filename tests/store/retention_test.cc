/*
 * Tests log retention in two layers: choose_deletions picks file names from a listing, a held set,
 * a clock and options, and retention_pass runs that choice against a FolderFiles and a RunStore.
 * The first test is a table of age and size cases. The others use an in-memory folder that records
 * removals and calls a hook on each stat. That hook can change a file between listing and
 * deletion, or check the store's lock.
 */
#include "store/retention.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/log_files.h"
#include "store/run_store.h"

namespace torvesk {
namespace {

// Times are in milliseconds: kHour is 3,600,000 and kDay is 86,400,000.
constexpr std::uint64_t kHour = 60 * 60 * 1000;
constexpr std::uint64_t kDay = 24 * kHour;
// Some day well after 1970.
constexpr std::uint64_t kNow = 20000 * kDay;

// Builds a regular entry whose mtime is age_ms before kNow, so a larger age means an older file.
FolderEntry file(std::string name, std::uint64_t age_ms, std::uint64_t size = 10) {
  return FolderEntry{std::move(name), true, size, kNow - age_ms};
}

// Same as file but with the flag false, which the filter case below treats as a folder or link.
FolderEntry other(std::string name, std::uint64_t age_ms) {
  return FolderEntry{std::move(name), false, 10, kNow - age_ms};
}

// An unset field leaves that limit off; RetentionOptions{7, 100} sets both.
RetentionOptions days(std::uint64_t n) { return RetentionOptions{n, std::nullopt}; }
RetentionOptions bytes(std::uint64_t n) { return RetentionOptions{std::nullopt, n}; }

// In the budget case, four 100-byte files total 400 against 250. Deleting a leaves 300, still
// over, and deleting b leaves 200, so both go. With held and recent files at budget 0, those count
// toward the total but stay, so only a and b are deleted. With age and budget both set, old goes
// by age, then a goes to bring 200 down to 100. Days(0) still spares a file younger than an hour,
// and UINT64_MAX days deletes nothing.
TEST(ChooseDeletionsTest, DeletesOnlyOldUnheldRegularLogFiles) {
  struct Case {
    std::string name;
    std::vector<FolderEntry> entries;
    std::unordered_set<std::string> held;
    RetentionOptions options;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"no limit set", {file("a.ndjson", 100 * kDay)}, {}, {}, {}},
      {"by age, oldest first",
       {file("young.ndjson", 2 * kDay), file("b.ndjson", 9 * kDay), file("a.ndjson", 8 * kDay)},
       {},
       days(7),
       {"b.ndjson", "a.ndjson"}},
      {"exactly the age is kept", {file("a.ndjson", 7 * kDay)}, {}, days(7), {}},
      {"a held run's file stays", {file("held.ndjson", 30 * kDay)}, {"held.ndjson"}, days(7), {}},
      {"a file appended to within the hour stays even at 0 days",
       {file("recent.ndjson", kHour - 1), file("older.ndjson", kHour + 1)},
       {},
       days(0),
       {"older.ndjson"}},
      {"only regular .ndjson files of the folder",
       {other("folder.ndjson", 30 * kDay), other("link.ndjson", 30 * kDay),
        file("notes.txt", 30 * kDay), file("A.NDJSON", 30 * kDay), file(".ndjson", 30 * kDay),
        file("sub/x.ndjson", 30 * kDay), file("a.ndjson.bak", 30 * kDay)},
       {},
       days(1),
       {}},
      {"size budget: oldest first until the total fits",
       {file("a.ndjson", 5 * kDay, 100), file("b.ndjson", 4 * kDay, 100),
        file("c.ndjson", 3 * kDay, 100), file("d.ndjson", 2 * kDay, 100)},
       {},
       bytes(250),
       {"a.ndjson", "b.ndjson"}},
      {"size budget: exactly the total is kept",
       {file("a.ndjson", 5 * kDay, 100)},
       {},
       bytes(100),
       {}},
      {"size budget: held and recent files count but stay",
       {file("held.ndjson", 9 * kDay, 100), file("recent.ndjson", 1, 100),
        file("a.ndjson", 5 * kDay, 100), file("b.ndjson", 4 * kDay, 100)},
       {"held.ndjson"},
       bytes(0),
       {"a.ndjson", "b.ndjson"}},
      {"size budget: other entries do not count",
       {other("folder.ndjson", 9 * kDay), file("notes.txt", 9 * kDay, 1000),
        file("a.ndjson", 5 * kDay, 100)},
       {},
       bytes(100),
       {}},
      {"age first, then the budget on what is left",
       {file("old.ndjson", 10 * kDay, 100), file("a.ndjson", 3 * kDay, 100),
        file("b.ndjson", 2 * kDay, 100)},
       {},
       RetentionOptions{7, 100},
       {"old.ndjson", "a.ndjson"}},
      {"an age beyond the clock deletes nothing",
       {file("a.ndjson", 100 * kDay)},
       {},
       days(UINT64_MAX),
       {}},
      {"ties by name",
       {file("b.ndjson", 9 * kDay), file("a.ndjson", 9 * kDay)},
       {},
       bytes(0),
       {"a.ndjson", "b.ndjson"}},
  };
  // SCOPED_TRACE puts the case name into any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_deletions(c.entries, c.held, kNow, c.options), c.deleted);
  }
}

// A folder in memory: entries by name, with what the pass did to them.
class FakeFolder : public FolderFiles {
 public:
  // Fills out even when listable is false, so the unlistable case checks that the return value
  // alone stops the pass.
  bool list(const std::string&, std::vector<FolderEntry>& out) override {
    for (const auto& [name, entry] : entries) out.push_back(entry);
    return listable;
  }
  // on_stat runs before the lookup, so a hook can change the entry the pass is about to re-check.
  std::optional<FolderEntry> stat(const std::string&, const std::string& name) override {
    if (on_stat) on_stat(name);
    const auto found = entries.find(name);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  // Records every attempt, including names already gone; returns true only when one entry was
  // erased.
  bool remove(const std::string&, const std::string& name) override {
    removed.push_back(name);
    return entries.erase(name) == 1;
  }

  std::map<std::string, FolderEntry> entries;
  bool listable = true;
  std::function<void(const std::string&)> on_stat;
  std::vector<std::string> removed;
};

TEST(RetentionPassTest, SparesHeldRunsAndFilesAppendedToMeanwhile) {
  FakeFolder folder;
  for (const FolderEntry& entry :
       {file("held.ndjson", 30 * kDay), file("old.ndjson", 30 * kDay),
        file("comes-back.ndjson", 30 * kDay), file("older.ndjson", 40 * kDay)}) {
    folder.entries[entry.name] = entry;
  }
  RunStore store;
  // Creating run "held" marks held.ndjson as in use.
  store.mutate([](RunMap& runs) { runs["held"]; });
  // A push for "comes-back" appends to its file between the listing and the deletion.
  folder.on_stat = [&](const std::string& name) {
    // The fresh mtime makes the re-check spare this file even though the listing showed it as 30
    // days old.
    if (name == "comes-back.ndjson") folder.entries[name].mtime_ms = kNow;
  };
  std::vector<std::string> told;
  const std::size_t deleted = retention_pass(
      "data", store, days(7), folder, [] { return kNow; },
      [&](const std::string& name) { told.push_back(name); });
  EXPECT_EQ(deleted, 2u);
  // Removals go oldest first: older is 40 days old and old is 30.
  EXPECT_EQ(folder.removed, (std::vector<std::string>{"older.ndjson", "old.ndjson"}));
  EXPECT_EQ(told, folder.removed);
  EXPECT_EQ(folder.entries.count("held.ndjson"), 1u);
  EXPECT_EQ(folder.entries.count("comes-back.ndjson"), 1u);
}

TEST(RetentionPassTest, LockIsFreeWhileFilesAreWorkedOn) {
  FakeFolder folder;
  folder.entries["old.ndjson"] = file("old.ndjson", 30 * kDay);
  RunStore store;
  bool lock_was_free = true;
  folder.on_stat = [&](const std::string&) {
    // Any stat made while the store's lock is taken clears the flag.
    if (!store.lock_is_free()) lock_was_free = false;
  };
  retention_pass(
      "data", store, days(7), folder, [] { return kNow; }, nullptr);
  EXPECT_EQ(folder.removed.size(), 1u);
  EXPECT_TRUE(lock_was_free);
}

TEST(RetentionPassTest, UnsetOrUnlistableDeletesNothing) {
  FakeFolder folder;
  folder.entries["old.ndjson"] = file("old.ndjson", 30 * kDay);
  RunStore store;
  // Empty options set no limit, so nothing is deleted.
  EXPECT_EQ(retention_pass(
                "data", store, {}, folder, [] { return kNow; }, nullptr),
            0u);
  // The listing still fills entries, but its false result must stop the pass.
  folder.listable = false;
  EXPECT_EQ(retention_pass(
                "data", store, days(1), folder, [] { return kNow; }, nullptr),
            0u);
  EXPECT_TRUE(folder.removed.empty());
}

}  // namespace
}  // namespace torvesk
