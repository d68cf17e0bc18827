// A problem in a song's text, with the position of the node that caused it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace ks::authoring {

struct CompileFailure {
  YAML::Mark mark;
  std::string message;
};

}  // namespace ks::authoring
