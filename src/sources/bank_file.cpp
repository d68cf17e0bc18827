/*
 * Reads a fixed-size leading slice of a file into memory and hands it over only once the read has
 * succeeded.
 */
#include "sources/bank_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ks::sources {

bool ReadBankImage(const std::string& path, std::vector<std::uint8_t>& image, std::string& problem) {
  image.clear();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    problem = std::strerror(errno);
    return false;
  }
  std::vector<std::uint8_t> bytes(kBankImageSize, 0);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  // A short count without a stream error means end of file; the zeros already in bytes stand for
  // the rest.
  if (got < bytes.size() && std::ferror(file.get())) {
    problem = std::strerror(errno);
    return false;
  }
  image = std::move(bytes);
  return true;
}

}  // namespace ks::sources
