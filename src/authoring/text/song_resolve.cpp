#include "authoring/text/song_resolve.h"

namespace ks::authoring {

std::string ResolveContext::PathOf(const std::string& name) const {
  const std::string path =
      name.empty() || name[0] == '/' || options.baseDirectory.empty() ? name : options.baseDirectory + "/" + name;
  if (options.fileUsed) options.fileUsed(path);
  return path;
}

void ForEachCommand(const YAML::Node& list, const std::function<void(const std::string&, YAML::Node&)>& visit) {
  if (!list.IsDefined() || !list.IsSequence()) return;  // a song without commands, or a lookup of a missing key
  for (YAML::Node item : list) {
    if (!item.IsMap() || item.size() != 1) continue;
    auto entry = *item.begin();
    if (!entry.first.IsScalar()) continue;
    YAML::Node body = entry.second;
    visit(entry.first.Scalar(), body);
    const YAML::Node& read = body;  // a lookup through a non-const node would add the key
    if (read.IsMap() && read["commands"]) ForEachCommand(read["commands"], visit);
  }
}

}  // namespace ks::authoring
