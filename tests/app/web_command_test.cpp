// kilosynth web where it fails before a page is written: no WebAssembly
// engine to put in it, or no folder to write it to. The pages themselves
// are tested in a browser (tests/web).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_program.h"

namespace ks {
namespace {

TEST(WebCommandTest, NoEngineOrNoFolderIsAnIoFailureInOneLine) {
  const std::string dir = test::MakeTempDir();
  test::WriteFileBytes(dir + "/file", {'x'});
  // Enough of a web build to get past the search for one.
  const std::string engine = dir + "/engine";
  std::filesystem::create_directory(engine);
  for (const char* name : {"kilosynth.wasm", "index.html", "kilosynth.js"}) test::WriteFileBytes(engine + "/" + name, {'x'});
  struct Case {
    const char* name;
    std::string engine;  // KILOSYNTH_WEB
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {"no engine", dir + "/nowhere", dir + "/page",
       "kilosynth web: the WebAssembly engine is not built (no kilosynth.wasm in " + dir +
           "/nowhere): build it with scripts/build_web.sh, or name its folder in KILOSYNTH_WEB\n"},
      {"an engine folder without the page's files", dir, dir + "/page",
       "kilosynth web: the WebAssembly engine is not built (no kilosynth.wasm in " + dir + "): build it with "
       "scripts/build_web.sh, or name its folder in KILOSYNTH_WEB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProgramResult r =
        test::RunProgram("/usr/bin/env", {"KILOSYNTH_WEB=" + c.engine, KS_BINARY, "web", "-o", c.output});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace ks
