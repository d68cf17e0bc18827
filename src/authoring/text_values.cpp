/*
 * Reads single values and finite numbers from YAML nodes, throwing a CompileFailure at the node's
 * position, and words a hint for a misspelt name. NumberValue parses what ScalarValue returns, and
 * Suggestion ranks the known names by EditDistance.
 */
#include "authoring/text_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "authoring/compile_failure.h"

namespace ks::authoring {

std::string ScalarValue(const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) {
    const char* kind = node.IsMap() ? "a mapping" : node.IsSequence() ? "a list" : "nothing";
    throw CompileFailure{node.Mark(), what + " must be a single value, not " + kind};
  }
  return node.Scalar();
}

double NumberValue(const YAML::Node& node, const std::string& what) {
  const std::string text = ScalarValue(node, what);
  const std::string t = !text.empty() && text[0] == '+' ? text.substr(1) : text;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // All of the text must be consumed, so "12 Hz" fails, as do "nan" and "inf", which from_chars
  // itself would accept.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
    throw CompileFailure{node.Mark(), "expected a number for " + what + ", found '" + text + "'"};
  return v;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's row[j - 1], which the loop has overwritten by the time a
    // substitution needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string Suggestion(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  for (const std::string& k : known) {
    const std::size_t d = EditDistance(key, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // The allowance grows with the candidate's length, not the key's: two edits at least, three from
  // 9 letters on.
  if (best.empty() || bestDistance > std::max<std::size_t>(2, best.size() / 3)) return "";
  return " (did you mean '" + best + "'?)";
}

}  // namespace ks::authoring
