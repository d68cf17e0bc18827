// Prints the parameter reference that scripts/update_reference.sh puts into
// the README.
#include <cstdio>

#include "authoring/text/parameter_reference.h"

int main() {
  std::fputs(ks::authoring::ParameterReference().c_str(), stdout);
  return 0;
}
