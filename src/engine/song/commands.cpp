/*
 * Finds commands and named values by scanning small tables from the front, and puts range problems
 * into words. Both checks return an empty string when the value is fine.
 */
#include "engine/song/commands.h"

namespace ks {

int CommandOfKey(std::string_view key) {
  // The code is the row's distance from the table's start plus kCmdSynth, so rows must stay in
  // code order: "channel", row 1, gives 48.
  for (const CommandInfo& c : kCommandTable)
    if (key == c.key) return static_cast<int>(&c - kCommandTable) + kCmdSynth;
  return 0;
}

const char* NameOfValue(std::span<const NamedValue> names, std::int64_t value) {
  for (const NamedValue& n : names)
    if (n.value == value) return n.name;
  return nullptr;
}

std::optional<std::int64_t> ValueOfName(std::span<const NamedValue> names, std::string_view name) {
  for (const NamedValue& n : names)
    if (name == n.name) return n.value;
  return std::nullopt;
}

std::string ArgumentProblem(const CommandInfo& command, std::int64_t argument) {
  const ArgumentInfo& a = command.argument;
  // A negative max lifts the lower bound too: a samplePlayer index passes whatever its value.
  if (a.max < 0 || (argument >= 0 && argument <= a.max)) return "";
  const std::string key = command.key;
  if (a.role == ArgumentRole::kCount)
    return key + " holds " + std::to_string(argument) + " entries, more than " + std::to_string(a.max);
  return key + " " + a.name + " " + std::to_string(argument) +
         (argument < 0 ? " is below 0" : " is above " + std::to_string(a.max));
}

std::string ParamProblem(const ParamInfo& param, std::int64_t value) {
  if (param.min > param.max || (value >= param.min && value <= param.max)) return "";
  return std::string(param.name) + " " + std::to_string(value) + " is outside " + std::to_string(param.min) +
         " to " + std::to_string(param.max);
}

}  // namespace ks
