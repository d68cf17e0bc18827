#include "authoring/song_resolve.h"

namespace ks::authoring {

void ResolveMidiSequences(YAML::Node&, ResolveContext&) {}

}  // namespace ks::authoring
