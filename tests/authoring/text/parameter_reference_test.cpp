#include "authoring/text/parameter_reference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ks::authoring {
namespace {

// The README's reference is what the command table says today: a row changed
// without scripts/update_reference.sh fails here.
TEST(ParameterReferenceTest, TheReadmeHoldsTheReferenceOfTheCommandTable) {
  std::ifstream file(KS_README);
  ASSERT_TRUE(file) << KS_README;
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  const std::size_t begin = readme.find(std::string(kReferenceBegin) + "\n");
  const std::size_t end = readme.find(std::string(kReferenceEnd) + "\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::size_t start = begin + std::string(kReferenceBegin).size() + 1;
  ASSERT_LE(start, end);
  EXPECT_EQ(readme.substr(start, end - start), "\n" + ParameterReference() + "\n")
      << "run scripts/update_reference.sh";
}

}  // namespace
}  // namespace ks::authoring
