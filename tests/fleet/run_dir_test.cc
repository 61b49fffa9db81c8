// The run's directory: its name from the start's local time and the next free
// one, the latest link, the directory named with --logs, the refusal of a
// logs directory that others could plant links in, and the files opened in it
// never through a link.
#include "run_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files.h"
#include "fleet.h"

namespace {

// Works in a directory of its own, as the fleet works in its current one, in
// UTC so that a start's name is known.
class RunDirTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fleet_state();
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd);
    reset_fleet_state();
  }

  // Makes the directory of a run that started at t; its path, or "" with
  // the error.
  std::string made_at(time_t t) {
    std::string err;
    warning.clear();
    if (!make_run_dir_at(t, &err, &warning)) return "error: " + err;
    return log_dir;
  }

  std::string latest() {
    std::error_code ec;
    return std::filesystem::read_symlink("veltrax-runs/latest", ec).string();
  }

  ScopedTempDir dir;
  std::filesystem::path old_cwd;
  std::string warning;
};

// 2026-12-18 19:26:05 UTC.
constexpr time_t kStart = 1797621965;

TEST_F(RunDirTest, OneDirectoryPerRun) {
  EXPECT_EQ(made_at(kStart), "./veltrax-runs/20261218-192605");
  EXPECT_EQ(latest(), "20261218-192605");
  EXPECT_EQ(mode_of("veltrax-runs"), 0700);
  EXPECT_EQ(mode_of("veltrax-runs/20261218-192605"), 0700);
  // Taken: the next free name of the same second; latest follows.
  EXPECT_EQ(made_at(kStart), "./veltrax-runs/20261218-192605-2");
  EXPECT_EQ(made_at(kStart), "./veltrax-runs/20261218-192605-3");
  EXPECT_EQ(latest(), "20261218-192605-3");
  EXPECT_EQ(made_at(kStart + 1), "./veltrax-runs/20261218-192606");
  EXPECT_EQ(latest(), "20261218-192606");
  EXPECT_EQ(warning, "");
  EXPECT_EQ(run_file_path("summary.txt"), "./veltrax-runs/20261218-192606/summary.txt");
  // No temporary link is left beside latest.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator("veltrax-runs")) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 5);
}

TEST_F(RunDirTest, LatestThatCannotBeReplaced) {
  std::filesystem::create_directories("veltrax-runs/latest/x");
  chmod("veltrax-runs", 0700);
  EXPECT_EQ(made_at(kStart), "./veltrax-runs/20261218-192605");
  EXPECT_EQ(warning, "cannot point './veltrax-runs/latest' at this run: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory("veltrax-runs/latest/x"));
}

TEST_F(RunDirTest, DirectoryNamedWithLogs) {
  logs_named = true;
  log_dir = "a/b/c";
  EXPECT_EQ(made_at(kStart), "a/b/c");
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(mode_of(made), 0700);
  }
  // Named again, the same directory is used.
  EXPECT_EQ(made_at(kStart), "a/b/c");
  EXPECT_FALSE(file_exists("veltrax-runs"));
  write_file("file", "");
  log_dir = "file";
  EXPECT_EQ(made_at(kStart), "error: cannot make the log directory 'file': Not a directory");
}

TEST_F(RunDirTest, LogsDirectoryOthersCouldWrite) {
  struct Case {
    const char* name;
    bool named;       // --logs=logs, else ./veltrax-runs
    int mode;         // -1: not there
    bool foreign;     // owned by another user
    std::string err;  // empty: accepted
  };
  const std::string loose = "can be written by group or others: refused";
  const Case cases[] = {
      {"missing, named", true, -1, false, ""},
      {"missing, the runs' root", false, -1, false, ""},
      {"the owner's alone", true, 0700, false, ""},
      {"readable by others", true, 0755, false, ""},
      {"group can write", true, 0770, false, "the log directory 'logs' " + loose},
      {"others can write", true, 0703, false, "the log directory 'logs' " + loose},
      {"shared and sticky", true, 01777, false, "the log directory 'logs' " + loose},
      {"the runs' root, loose", false, 0775, false, "the log directory './veltrax-runs' " + loose},
      {"another user's", true, 0700, true,
       "the log directory 'logs' belongs to another user: refused"},
      {"the runs' root, another user's", false, 0755, true,
       "the log directory './veltrax-runs' belongs to another user: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("logs");
    std::filesystem::remove_all("veltrax-runs");
    const char* path = c.named ? "logs" : "veltrax-runs";
    logs_named = c.named;
    log_dir = c.named ? "logs" : "";
    if (c.mode >= 0) {
      ASSERT_EQ(mkdir(path, 0700), 0);
      chmod(path, static_cast<mode_t>(c.mode));
    }
    // Run as root, the test gives the directory away.
    if (c.foreign) {
      if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
      ASSERT_EQ(chown(path, 65534, 65534), 0);
    }
    std::string err;
    EXPECT_EQ(check_logs_root(&err), c.err.empty());
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(RunDirTest, PrivateFilesNeverThroughALink) {
  write_file("target", "keep");
  struct Case {
    const char* name;
    void (*plant)();
    std::string err;  // empty: opened
  };
  const Case cases[] = {
      {"a new file", [] {}, ""},
      {"an older file, emptied", [] { write_file("f", "older"); }, ""},
      {"a link", [] { symlink("target", "f"); }, "Too many levels of symbolic links"},
      {"a dangling link", [] { symlink("nowhere", "f"); }, "Too many levels of symbolic links"},
      {"a named pipe", [] { mkfifo("f", 0600); }, "No such device or address"},
      {"a directory", [] { mkdir("f", 0700); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("f");
    c.plant();
    std::string err;
    FILE* f = open_private_file("f", &err);
    EXPECT_EQ(err, c.err);
    if (f != nullptr) {
      fputs("new", f);
      fclose(f);
      EXPECT_EQ(read_file("f"), "new");
      EXPECT_EQ(mode_of("f"), 0600);
    }
    EXPECT_EQ(f != nullptr, c.err.empty());
    EXPECT_EQ(read_file("target"), "keep");
  }
}

}  // namespace
