// The values of one board, read in the process: the common ones, a board's
// own file over them, and a board file that is there but cannot be taken,
// which refuses the board instead of leaving it the common values.
#include "board_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "files.h"

namespace {

// Each test starts with a directory of its own, holding a file of common values and an empty
// directory for the boards' files; the test adds the board files it needs.
class BoardValuesTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fleet_state();
    unsetenv("VELTRAX_VALUES");
    std::filesystem::create_directories(dir.file("own"));
    write_private("common", "USER=admin\nPW=common\n");
    // values_path is a bare pointer, so the string behind it is kept in paths; the temporary from
    // dir.file() would be gone after this statement.
    values_path = paths.emplace_back(dir.file("common")).c_str();
    values_dir = dir.file("own");
  }
  void TearDown() override {
    clear_common_values();
    reset_fleet_state();
  }

  void write_private(const std::string& name, const std::string& text) {
    write_file(dir.file(name), text);
    chmod(dir.file(name).c_str(), 0600);
  }

  ScopedTempDir dir;
  std::vector<std::string> paths;
};

TEST_F(BoardValuesTest, ABoardsOwnFileOverTheCommonOne) {
  write_private("own/b2", "PW=own\nSITE=x\n");
  std::filesystem::create_directories(dir.file("own/b3"));
  write_private("own/b4", "PW=own\nnot a value\n");
  // A link to nothing: the entry exists but opening it fails. It must be refused, unlike b1, which
  // has no entry and takes the common values.
  symlink(dir.file("own/nowhere").c_str(), dir.file("own/b5").c_str());
  std::string err;
  // ASSERT, since every row below builds on the common values.
  ASSERT_TRUE(read_common_values(&err)) << err;
  using values = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* board;
    bool read;
    values want;
    std::string err;
  };
  const std::string own = dir.file("own");
  const Case cases[] = {
      {"b1", true, {{"PW", "common"}, {"USER", "admin"}}, ""},
      {"b2", true, {{"PW", "own"}, {"SITE", "x"}, {"USER", "admin"}}, ""},
      {"b3", false, {}, "Values file '" + own + "/b3' is not a regular file"},
      {"b4", false, {}, "Values file '" + own + "/b4', line 2: not a line of the form NAME=value"},
      {"b5", false, {}, "Cannot read values file '" + own + "/b5': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    fleet_board b;
    b.name = c.board;
    values_table table;
    // err is shared by the rows, and a row that succeeds expects it empty.
    err.clear();
    EXPECT_EQ(read_board_values(b, &table, &err), c.read);
    // For b2, PW comes from its own file, SITE is added and USER stays common. A refused board
    // gets an empty table, even b4, whose first line is good.
    EXPECT_EQ(table.values, c.want);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
