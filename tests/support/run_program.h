// Runs a program with arguments and collects its exit code and output.
#pragma once

#include <string>
#include <vector>

namespace ks::test {

struct ProgramResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args);

// A fresh, empty directory for one test's files, removed with everything in
// it when the test program ends.
std::string MakeTempDir();

std::vector<unsigned char> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace ks::test
