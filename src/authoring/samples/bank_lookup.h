// Bank samples by name: a layer that names a sample of a sound bank gets the
// byte range the player cuts out of the bank, and a bank player command with
// the sample's loop and tuning.
#pragma once

#include <yaml-cpp/yaml.h>

#include "authoring/text/song_resolve.h"

namespace ks::authoring {

// The song text's convenience: every layer that names a bank sample.
void ResolveBankSamples(YAML::Node& root, ResolveContext& context);

}  // namespace ks::authoring
