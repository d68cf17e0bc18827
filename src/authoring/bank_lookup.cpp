/*
 * Supplies a bank sample step that leaves the song unchanged.
 */
#include "authoring/song_resolve.h"

namespace ks::authoring {

void ResolveBankSamples(YAML::Node&, ResolveContext&) {}

}  // namespace ks::authoring
