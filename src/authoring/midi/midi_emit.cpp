#include "authoring/midi/midi_emit.h"

#include <cstdio>

namespace ks::authoring {

std::string SamplesPerTickText(double samplesPerTick) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", samplesPerTick);
  return text;
}

YAML::Node SequenceCommands(const SequencePlan& plan) {
  const auto command = [](const char* key, const YAML::Node& body) {
    YAML::Node c(YAML::NodeType::Map);
    c[key] = body;
    return c;
  };
  const auto rows = [](const std::vector<EventRow>& list, int width) {
    YAML::Node body(YAML::NodeType::Map);
    if (list.empty()) return body;
    YAML::Node events(YAML::NodeType::Sequence);
    for (const EventRow& r : list) {
      YAML::Node row(YAML::NodeType::Sequence);
      row.SetStyle(YAML::EmitterStyle::Flow);
      row.push_back(r.deltaIndex);
      row.push_back(r.value1);
      if (width == 3) row.push_back(r.value2);
      events.push_back(row);
    }
    body["events"] = events;
    return body;
  };

  YAML::Node list(YAML::NodeType::Sequence);
  if (!plan.deltas.empty()) {
    YAML::Node deltas(YAML::NodeType::Sequence);
    deltas.SetStyle(YAML::EmitterStyle::Flow);
    for (std::uint32_t d : plan.deltas) deltas.push_back(d);
    YAML::Node table(YAML::NodeType::Map);
    table["deltas"] = deltas;
    list.push_back(command("deltaTable", table));
  }
  for (const ChannelEventLists& channel : plan.channels) {
    YAML::Node commands(YAML::NodeType::Sequence);
    if (!channel.noteOn.empty()) commands.push_back(command("noteOnList", rows(channel.noteOn, 3)));
    if (!channel.noteOff.empty()) commands.push_back(command("noteOffList", rows(channel.noteOff, 2)));
    if (!channel.controllers.empty()) {
      // Empty lists too: each list moves the controller number on by one.
      YAML::Node controllerLists(YAML::NodeType::Sequence);
      for (const auto& controller : channel.controllers)
        controllerLists.push_back(command("controllerList", rows(controller, 2)));
      YAML::Node reset(YAML::NodeType::Map);
      reset["commands"] = controllerLists;
      commands.push_back(command("controllerReset", reset));
    }
    YAML::Node body(YAML::NodeType::Map);
    body["channel"] = channel.channel;
    body["commands"] = commands;
    list.push_back(command("sequenceChannel", body));
  }
  return list;
}

}  // namespace ks::authoring
