#include "wormhole/directory/directory_source.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>

namespace wormhole::directory {
namespace {

namespace fs = std::filesystem;

// A folder is offered only if a receiver on any system could write every
// name in it: before anything is sent, the first name it could not fails
// the listing.
TEST(DirectorySource, RefusesNamesSomeReceiverCouldNotWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "these names cannot be made on Windows";
#else
  struct Case {
    std::string name;     // a file in the folder
    std::string problem;  // "": it is offered
  } cases[] = {
      {"plain.txt", ""},
      {"a\\b", "it has a \"\\\""},
      {"a:b.txt", "it has a drive or volume prefix"},
      {"ab:c.txt", "\":\" would write an alternate data stream on Windows"},
      {"sub/CON.txt", "\"CON\" is a device name on Windows"},
      {"sub/trailing.", "Windows drops a final \".\" or \" \" from a file name"},
      {"a\x7f", "it has a control character"},
      {"\xff", "it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::path(::testing::TempDir()) / ("zw-source-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    std::ofstream(root / c.name) << "x";
    auto source = DirectorySource::Open(root);
    if (c.problem.empty()) {
      ASSERT_TRUE(source) << source.error().Text();
      EXPECT_EQ((*source)->NumFiles(), 1);
    } else {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().Text(), "open " + (root / c.name).string() + ": the name cannot be sent: " + c.problem);
      EXPECT_EQ(source.error().Kind(), ErrorKind::file);
    }
    fs::remove_all(root);
  }
#endif
}

}  // namespace
}  // namespace wormhole::directory
