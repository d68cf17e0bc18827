/*
 * Supplies an instrument step that leaves the song unchanged.
 */
#include "authoring/song_resolve.h"

namespace ks::authoring {

void ResolveInstruments(YAML::Node&, ResolveContext&) {}

}  // namespace ks::authoring
