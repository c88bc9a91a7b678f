#include "os/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, Table) {
  struct Case {
    const char* line;
    Args args;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"qx4 in out", {"qx4", "in", "out"}},
      {"  qx4\t\tin \x01\x1f out  ", {"qx4", "in", "out"}},  // codes 1 to 32 all separate
      {"qx4 \"my in.qx4\" out", {"qx4", "my in.qx4", "out"}},
      {"qx4 \"a\"b", {"qx4", "ab"}},  // touching stretches form one argument
      {"qx4 a\"b c\"d e", {"qx4", "ab cd", "e"}},
      {"qx4 \"unclosed quote to the end", {"qx4", "unclosed quote to the end"}},
      {"qx4 \"\" x", {"qx4", "", "x"}},               // an empty quoted stretch is an argument
      {"qx4 C:\\dir\\\" x", {"qx4", "C:\\dir\\ x"}},  // a backslash escapes nothing
      {"\"C:\\Program Files\\qx4.exe\" in out", {"C:\\Program Files\\qx4.exe", "in", "out"}},
      {"qx4 \"\"\"a\"\"\" b", {"qx4", "a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
