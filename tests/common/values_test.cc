// The values module: the sources and their checks, and the substitution of
// one command.
#include "values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "files.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const values_table& t) {
  return Pairs(t.values.begin(), t.values.end());
}

// An environment in the form of environ, kept alive by the object.
class Environment {
 public:
  explicit Environment(std::vector<std::string> vars) : vars_(std::move(vars)) {
    for (std::string& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

// --- Substitution -------------------------------------------------------

struct SubstituteCase {
  const char* name;
  std::string command;
  std::string sent;  // what out holds, for every outcome
  values_outcome outcome;
  size_t where;  // checked when outcome is not VALUES_DONE
};

// The values every case of the table may use.
const Pairs kValues = {
    {"PW", "s3cret"}, {"USER", "admin"}, {"AMP", "a&b"},    {"LT", "a<b"}, {"GT", "a>b"},
    {"QUOT", "a\"b"}, {"APOS", "a'b"},   {"ALL", "&<>\"'"}, {"EMPTY", ""}, {"NESTED", "${PW}"},
    {"_x9", "u"},     {"SP", "a b"},     {"EQ", "a=b"},     {"SL", "a/b"}, {"TOK", "a-b.c:d_9"},
};

const SubstituteCase kSubstituteCases[] = {
    // Placements
    {"in quotation marks", "<LOGIN PASSWORD=\"${PW}\"/>", "<LOGIN PASSWORD=\"s3cret\"/>",
     VALUES_DONE, 0},
    {"in apostrophes", "<LOGIN PASSWORD='${PW}'/>", "<LOGIN PASSWORD='s3cret'/>", VALUES_DONE, 0},
    {"unquoted", "<LOGIN PASSWORD=${PW}/>", "<LOGIN PASSWORD=s3cret/>", VALUES_DONE, 0},
    {"two names, text around them", "<L U=\"x${USER}y\" P='${PW}${PW}'/>",
     "<L U=\"xadminy\" P='s3crets3cret'/>", VALUES_DONE, 0},
    {"underscore and digits in a name", "<A V='${_x9}'/>", "<A V='u'/>", VALUES_DONE, 0},
    {"empty value", "<A V='${EMPTY}'/>", "<A V=''/>", VALUES_DONE, 0},
    {"no place at all", "<A V='$ {PW} $PW {PW}'/>", "<A V='$ {PW} $PW {PW}'/>", VALUES_DONE, 0},
    // Escaping of the value
    {"ampersand", "<A V=\"${AMP}\"/>", "<A V=\"a&amp;b\"/>", VALUES_DONE, 0},
    {"less-than", "<A V=\"${LT}\"/>", "<A V=\"a&lt;b\"/>", VALUES_DONE, 0},
    {"greater-than", "<A V=\"${GT}\"/>", "<A V=\"a&gt;b\"/>", VALUES_DONE, 0},
    {"quotation mark", "<A V=\"${QUOT}\"/>", "<A V=\"a&quot;b\"/>", VALUES_DONE, 0},
    {"apostrophe", "<A V='${APOS}'/>", "<A V='a&apos;b'/>", VALUES_DONE, 0},
    {"every special character", "<A V=\"${ALL}\"/>", "<A V=\"&amp;&lt;&gt;&quot;&apos;\"/>",
     VALUES_DONE, 0},
    {"a value is never read for places", "<A V='${NESTED}'/>", "<A V='${PW}'/>", VALUES_DONE, 0},
    // The literal ${
    {"$${ is a literal ${", "<A V='$${PW}'/>", "<A V='${PW}'/>", VALUES_DONE, 0},
    {"$$${ is $ then a literal ${", "<A V='$$${PW}'/>", "<A V='$${PW}'/>", VALUES_DONE, 0},
    {"$$ alone stays", "<A V='$$ $$'/>", "<A V='$$ $$'/>", VALUES_DONE, 0},
    {"$${ without a closing brace", "<A V='$${'/>", "<A V='${'/>", VALUES_DONE, 0},
    // Inside a tag, outside quotes: a plain token only, wherever the tag
    // stands and whatever quoted values came before
    {"a token unquoted", "<${TOK} V=${TOK}/>", "<a-b.c:d_9 V=a-b.c:d_9/>", VALUES_DONE, 0},
    {"a blank unquoted", "<A V=${SP}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"'=' unquoted", "<A V=${EQ}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"'/' unquoted", "<A V=${SL}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"'>' unquoted", "<A V=${GT}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"'<' unquoted", "<A V=${LT}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"'&' unquoted", "<A V=${AMP}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"a quotation mark unquoted", "<A V=${QUOT}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"an apostrophe unquoted", "<A V=${APOS}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"an empty value unquoted", "<A V=${EMPTY}/>", "<A V=", VALUES_NOT_A_TOKEN, 5},
    {"after a closed quoted value", "<A W=\"a>'b\" V=${SP}/>",
     "<A W=\"a>'b\" V=", VALUES_NOT_A_TOKEN, 14},
    {"in element text", "<A>it's ${SP}${ALL}</A>", "<A>it's a b&amp;&lt;&gt;&quot;&apos;</A>",
     VALUES_DONE, 0},
    {"in a later tag", "<A>${SP}<B V=${SP}/>", "<A>a b<B V=", VALUES_NOT_A_TOKEN, 13},
    {"a quote in element text opens no value", "<A>\"<B V=${SP}/>",
     "<A>\"<B V=", VALUES_NOT_A_TOKEN, 9},
    // Faults: the offset is that of the '$'
    {"undefined name", "<A X='${USER}' V='${NOPE}'/>", "<A X='admin' V='", VALUES_UNDEFINED, 18},
    {"names are case-sensitive", "<A V='${pw}'/>", "<A V='", VALUES_UNDEFINED, 6},
    {"unclosed ${", "<A V='${PW'/>", "<A V='", VALUES_BAD_PLACE, 6},
    {"${ at the very end", "<A ${", "<A ", VALUES_BAD_PLACE, 3},
    {"empty name", "<A V='${}'/>", "<A V='", VALUES_BAD_PLACE, 6},
    {"name starting with a digit", "<A V='${1A}'/>", "<A V='", VALUES_BAD_PLACE, 6},
    {"blank in a name", "<A V='${P W}'/>", "<A V='", VALUES_BAD_PLACE, 6},
    {"dash in a name", "<A V='${P-W}'/>", "<A V='", VALUES_BAD_PLACE, 6},
    {"brace of a later place closes nothing", "<A V='${P ${PW}'/>", "<A V='", VALUES_BAD_PLACE, 6},
    {"first fault in reading order: undefined", "<A V='${NOPE}${'/>", "<A V='", VALUES_UNDEFINED,
     6},
    {"first fault in reading order: bad", "<A V='${}${NOPE}'/>", "<A V='", VALUES_BAD_PLACE, 6},
};

TEST(Values, Substitute) {
  values_table t;
  for (const auto& [name, value] : kValues) t.values[name] = value;
  for (const SubstituteCase& c : kSubstituteCases) {
    SCOPED_TRACE(c.name);
    char out[2046];
    size_t len = 12345;
    size_t where = 12345;
    values_outcome outcome = values_substitute(t, c.command, out, sizeof out, &len, &where);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(std::string(out, len), c.sent);
    if (c.outcome != VALUES_DONE) {
      EXPECT_EQ(where, c.where);
      EXPECT_EQ(c.command[where], '$');
    }
  }
}

// The limit holds for the command after substitution and escaping, on both
// sides, whether a value, a literal ${ or a plain byte passes it.
TEST(Values, SubstituteLimit) {
  struct LimitCase {
    const char* name;
    std::string command;
    size_t limit;
    values_outcome outcome;
    size_t where;
  };
  values_table t;
  t.values["V"] = "1234";
  t.values["Q"] = "\"";  // six bytes once escaped
  const LimitCase cases[] = {
      {"value fills the limit", "<A ${V}/>", 9, VALUES_DONE, 0},
      {"value passes the limit", "<A ${V}/>", 6, VALUES_TOO_LONG, 3},
      {"escaping fills the limit", "<A V='${Q}'/>", 15, VALUES_DONE, 0},
      {"escaping passes the limit", "<A V='${Q}'/>", 11, VALUES_TOO_LONG, 6},
      {"literal ${ fills the limit", "<A $${/>", 7, VALUES_DONE, 0},
      {"literal ${ passes the limit", "<A $${/>", 4, VALUES_TOO_LONG, 3},
      {"byte after a value passes the limit", "<A ${V}/>", 7, VALUES_TOO_LONG, 7},
      {"plain command at the limit", "<AB/>", 5, VALUES_DONE, 0},
      {"plain command past the limit", "<ABC/>", 5, VALUES_TOO_LONG, 5},
      {"a long value fills the limit", "<A V='${L}'/>", 2046 + 9, VALUES_DONE, 0},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    t.values["L"] = std::string(2046, 'x');
    std::vector<char> out(c.limit + 16, '~');
    size_t len = 0;
    size_t where = 0;
    EXPECT_EQ(values_substitute(t, c.command, out.data(), c.limit, &len, &where), c.outcome);
    EXPECT_LE(len, c.limit);
    // Nothing is written past the limit.
    EXPECT_EQ(std::string(out.data() + c.limit, 16), std::string(16, '~'));
    if (c.outcome == VALUES_DONE) {
      EXPECT_EQ(len, c.limit);
    } else {
      EXPECT_EQ(where, c.where);
    }
  }
}

// Every place of a command can be listed without values, as a check of a
// script before any run does.
TEST(Values, ListsPlaces) {
  std::string command = "<A B='${PW}' C=$${X} D=${9} E='${U}'/>";
  std::vector<std::pair<values_place_kind, std::string>> found;
  for (values_place p = values_next_place(command, 0); p.kind != PLACE_NONE;
       p = values_next_place(command, p.end)) {
    found.emplace_back(p.kind, command.substr(p.begin, p.end - p.begin));
  }
  std::vector<std::pair<values_place_kind, std::string>> expected = {
      {PLACE_NAME, "${PW}"}, {PLACE_ESCAPE, "$${"}, {PLACE_BAD, "${9}"}, {PLACE_NAME, "${U}"}};
  EXPECT_EQ(found, expected);
}

// --- The text of a values file ------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  Pairs values;     // the table afterwards (what was read before a fault too)
  std::string err;  // empty: read without fault
};

const ParseCase kParseCases[] = {
    {"one value a line", "PW=s3cret\nUSER=admin\n", {{"PW", "s3cret"}, {"USER", "admin"}}, ""},
    {"no final line feed", "PW=s3cret", {{"PW", "s3cret"}}, ""},
    {"empty file", "", {}, ""},
    {"blank and comment lines", "\n# PW=no\n  \t\nPW=p\n#\n", {{"PW", "p"}}, ""},
    {"CRLF lines lose their CR", "PW=p\r\nUSER=u\r\n\r\n", {{"PW", "p"}, {"USER", "u"}}, ""},
    {"only one CR is removed",
     "PW=p\r\r\n",
     {},
     "Values file 'v', line 1: a value must not hold a NUL, CR or LF byte"},
    {"a later line wins", "PW=first\nPW=second\n", {{"PW", "second"}}, ""},
    {"everything after the first = is the value",
     "PW= a=b \"c\" #d \n",
     {{"PW", " a=b \"c\" #d "}},
     ""},
    {"empty value", "PW=\n", {{"PW", ""}}, ""},
    {"no quoting", "PW=\"x\"\n", {{"PW", "\"x\""}}, ""},
    {"line without =",
     "PW=p\nUSER\n",
     {{"PW", "p"}},
     "Values file 'v', line 2: not a line of the form NAME=value"},
    {"empty name", "=p\n", {}, "Values file 'v', line 1: not a line of the form NAME=value"},
    {"name with a blank",
     "\n\nP W=p\n",
     {},
     "Values file 'v', line 3: not a line of the form NAME=value"},
    {"blank before the =",
     "PW =p\n",
     {},
     "Values file 'v', line 1: not a line of the form NAME=value"},
    {"comment after blanks is no comment",
     "  # note\n",
     {},
     "Values file 'v', line 1: not a line of the form NAME=value"},
    {"name starting with a digit",
     "1PW=p\n",
     {},
     "Values file 'v', line 1: not a line of the form NAME=value"},
    {"export form",
     "export PW=p\n",
     {},
     "Values file 'v', line 1: not a line of the form NAME=value"},
    {"CR inside a value",
     "PW=a\rb\n",
     {},
     "Values file 'v', line 1: a value must not hold a NUL, CR or LF byte"},
    {"NUL inside a value",
     std::string("A=1\nPW=a\0b\n", 11),
     {{"A", "1"}},
     "Values file 'v', line 2: a value must not hold a NUL, CR or LF byte"},
    {"NUL inside a name",
     std::string("P\0W=x\n", 6),
     {},
     "Values file 'v', line 1: not a line of the form NAME=value"},
};

TEST(Values, ParseText) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    values_table t;
    std::string err;
    EXPECT_EQ(values_parse_text(c.text, "v", &t, &err), c.err.empty());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(pairs_of(t), c.values);
  }
}

// --- Values files on disk -----------------------------------------------

class ValuesFileTest : public testing::Test {
 protected:
  // Writes a values file of the given mode in the test's directory.
  std::string values_file(const std::string& name, mode_t mode, const std::string& text) {
    std::string path = dir.file(name);
    write_file(path, text);
    chmod(path.c_str(), mode);
    return path;
  }
  ScopedTempDir dir;
};

TEST_F(ValuesFileTest, ModesAndKinds) {
  struct FileCase {
    const char* name;
    std::string path;
    std::string err;  // empty: read, and PW is p
  };
  std::string ok = values_file("ok", 0600, "PW=p\n");
  std::string owner_only = values_file("owner-only", 0400, "PW=p\n");
  std::string group = values_file("group", 0640, "PW=p\n");
  std::string others = values_file("others", 0604, "PW=p\n");
  std::string group_write = values_file("group-write", 0620, "PW=p\n");
  std::string sticky = values_file("sticky", 01600, "PW=p\n");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(ok.c_str(), link.c_str()), 0);
  std::string open_link = dir.file("open-link");
  ASSERT_EQ(symlink(group.c_str(), open_link.c_str()), 0);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string missing = dir.file("missing");

  const FileCase cases[] = {
      {"mode 0600", ok, ""},
      {"mode 0400", owner_only, ""},
      {"mode 0640", group,
       "Permissions 0640 for values file '" + group +
           "' are too open: it must not be accessible by group or others"},
      {"mode 0604", others,
       "Permissions 0604 for values file '" + others +
           "' are too open: it must not be accessible by group or others"},
      {"mode 0620", group_write,
       "Permissions 0620 for values file '" + group_write +
           "' are too open: it must not be accessible by group or others"},
      {"mode 01600 is the owner's alone", sticky, ""},
      {"symlink to a 0600 file", link, ""},
      {"symlink to a 0640 file", open_link,
       "Permissions 0640 for values file '" + open_link +
           "' are too open: it must not be accessible by group or others"},
      {"directory", sub, "Values file '" + sub + "' is not a regular file"},
      {"FIFO, without waiting for a writer", fifo,
       "Values file '" + fifo + "' is not a regular file"},
      {"missing file", missing,
       "Cannot read values file '" + missing + "': No such file or directory"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    values_table t;
    std::string err;
    EXPECT_EQ(values_read_file(c.path.c_str(), &t, &err), c.err.empty());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(pairs_of(t), c.err.empty() ? Pairs({{"PW", "p"}}) : Pairs());
  }
}

// A values file of another user than the caller or root is refused as a
// loose one is, and so is one larger than 1 MiB, by its size or by what a
// read finds; a file of exactly 1 MiB is read.
TEST_F(ValuesFileTest, OwnersAndSizes) {
  struct SizeCase {
    const char* name;
    size_t size;      // bytes of the file: PW=p, then a comment line that fills it
    uid_t owner;      // 0 stands for the caller
    std::string err;  // what follows "Values file 'PATH'"; empty: read
  };
  const uid_t other = 65534;
  const SizeCase cases[] = {
      {"a small file of the caller", 5, 0, ""},
      {"exactly 1 MiB", 1024 * 1024, 0, ""},
      {"1 MiB and a byte", 1024 * 1024 + 1, 0, " is larger than 1 MiB"},
      {"2 MiB", 2 * 1024 * 1024, 0, " is larger than 1 MiB"},
      {"another user's", 5, other, " belongs to user 65534, neither you nor root"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && getuid() != 0) {
      GTEST_SKIP() << "needs root to give files to another user";
    }
    std::string text = "PW=p\n";
    if (c.size > text.size()) text += "#" + std::string(c.size - text.size() - 2, 'x') + "\n";
    ASSERT_EQ(text.size(), c.size);
    std::string path = values_file(c.name, 0600, text);
    if (c.owner != 0) {
      ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    }
    values_table t;
    std::string err;
    EXPECT_EQ(values_read_file(path.c_str(), &t, &err), c.err.empty());
    EXPECT_EQ(err, c.err.empty() ? "" : "Values file '" + path + "'" + c.err);
    EXPECT_EQ(pairs_of(t), c.err.empty() ? Pairs({{"PW", "p"}}) : Pairs());
  }
}

// A bad line is reported with the file and the line, never with its text.
TEST_F(ValuesFileTest, BadLineNamesFileAndLine) {
  std::string path = values_file("v", 0600, "PW=p\r\n# c\r\nPASSWORD hunter2\r\n");
  values_table t;
  std::string err;
  EXPECT_FALSE(values_read_file(path.c_str(), &t, &err));
  EXPECT_EQ(err, "Values file '" + path + "', line 3: not a line of the form NAME=value");
}

// A path is shown on one line whatever bytes it holds.
TEST_F(ValuesFileTest, PathShownOnOneLine) {
  std::string path = dir.file("a\nb\x7f");
  values_table t;
  std::string err;
  EXPECT_FALSE(values_read_file(path.c_str(), &t, &err));
  EXPECT_EQ(err,
            "Cannot read values file '" + dir.path() + "/a\\x0ab\\x7f': No such file or directory");
}

// --- Lists of sources ---------------------------------------------------

TEST_F(ValuesFileTest, Sources) {
  std::string file_a = values_file("a", 0600, "PW=from-a\nONLY_A=a\n");
  std::string file_b = values_file("b", 0600, "PW=from-b\n");
  values_file("env", 0600, "PW=from-file-env\n");
  std::string bad = values_file("bad", 0600, "PW=ok\nnot a line\n");
  Environment env({"HOME=/root", "VELTRAX_VALUE_PW=from-env", "VELTRAX_VALUE_TOKEN=t",
                   "VELTRAX_VALUE_=empty-name", "VELTRAX_VALUE_1X=bad-name", "VELTRAX_VALUES=x",
                   "VELTRAX_VALUE_PW=second-of-two"});
  struct SourceCase {
    const char* name;
    std::string sources;
    Pairs values;
    std::string err;
  };
  const SourceCase cases[] = {
      {"empty list reads nothing", "", {}, ""},
      {"env reads VELTRAX_VALUE_NAME only", "env", {{"PW", "from-env"}, {"TOKEN", "t"}}, ""},
      {"env over a file",
       file_a + ":env",
       {{"ONLY_A", "a"}, {"PW", "from-env"}, {"TOKEN", "t"}},
       ""},
      {"a file over env", "env:" + file_a, {{"ONLY_A", "a"}, {"PW", "from-a"}, {"TOKEN", "t"}}, ""},
      {"a later file over an earlier one",
       file_a + ":" + file_b,
       {{"ONLY_A", "a"}, {"PW", "from-b"}},
       ""},
      {"./env names a file", dir.path() + "/env", {{"PW", "from-file-env"}}, ""},
      {"empty source inside",
       file_a + "::" + file_b,
       {{"ONLY_A", "a"}, {"PW", "from-a"}},
       "VELTRAX_VALUES holds an empty source (list env or paths of values files, separated by "
       "':')"},
      {"empty source at the end",
       "env:",
       {{"PW", "from-env"}, {"TOKEN", "t"}},
       "VELTRAX_VALUES holds an empty source (list env or paths of values files, separated by "
       "':')"},
      {"a bad file stops the list",
       "env:" + bad + ":" + file_b,
       {{"PW", "ok"}, {"TOKEN", "t"}},
       "Values file '" + bad + "', line 2: not a line of the form NAME=value"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    values_table t;
    std::string err;
    EXPECT_EQ(values_read_sources(c.sources, env.get(), &t, &err), c.err.empty());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(pairs_of(t), c.values);
  }
}

// ${HOME} and other variables of the environment are out of a script's reach.
TEST(Values, EnvReachesOnlyItsOwnVariables) {
  Environment env({"HOME=/root", "PATH=/bin", "PW=plain", "VELTRAX_VALUE_PW=p"});
  values_table t;
  std::string err;
  ASSERT_TRUE(values_read_sources("env", env.get(), &t, &err));
  char out[64];
  size_t len = 0;
  size_t where = 0;
  EXPECT_EQ(values_substitute(t, "<A H='${HOME}'/>", out, sizeof out, &len, &where),
            VALUES_UNDEFINED);
  EXPECT_EQ(where, 6u);
  EXPECT_EQ(values_substitute(t, "<A P='${PW}'/>", out, sizeof out, &len, &where), VALUES_DONE);
  EXPECT_EQ(std::string(out, len), "<A P='p'/>");
}

// A variable whose value holds a line break is refused by name, never by value.
TEST(Values, EnvLineBreakRefused) {
  for (const char* var : {"VELTRAX_VALUE_PW=a\nb", "VELTRAX_VALUE_PW=ab\r"}) {
    SCOPED_TRACE(var);
    Environment env({"VELTRAX_VALUE_OK=1", var});
    values_table t;
    t.values["EARLIER"] = "e";
    std::string err;
    EXPECT_FALSE(values_read_sources("env", env.get(), &t, &err));
    EXPECT_EQ(err,
              "Environment variable VELTRAX_VALUE_PW: a value must not hold a NUL, CR or LF byte");
    // Nothing of a refused environment is taken.
    EXPECT_EQ(pairs_of(t), (Pairs{{"EARLIER", "e"}}));
  }
}

}  // namespace
