/*
 * The body is empty, so neither the node nor the context changes.
 */
#include "authoring/song_resolve.h"

namespace ks::authoring {

void ResolveSampleFiles(YAML::Node&, ResolveContext&) {}

}  // namespace ks::authoring
