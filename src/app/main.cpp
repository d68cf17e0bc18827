// kilosynth: plays, renders and inspects songs for its synthesizer.
#include <CLI/CLI.hpp>

#include "app/commands.h"
#include "app/song_input.h"

int main(int argc, char** argv) {
  using namespace ks::app;
  CLI::App cli{"kilosynth: a small software synthesizer and song player"};
  cli.set_version_flag("--version", std::string("kilosynth ") + KS_VERSION);
  cli.require_subcommand(1);

  RenderOptions render;
  auto* renderCmd = cli.add_subcommand("render", "Render a song to a WAV file (44,100 Hz stereo)");
  renderCmd->add_option("song", render.song, "Song container file (default: the embedded song)");
  renderCmd->add_option("-o,--output", render.output, "Output WAV file, or - for standard output")->required();
  auto* framesOpt = renderCmd->add_option("--frames", render.frames, "Number of frames to render");
  auto* secondsOpt = renderCmd->add_option("--seconds", render.seconds, "Number of seconds to render");
  framesOpt->excludes(secondsOpt);
  renderCmd->add_flag("--float", render.asFloat, "Write 32-bit float samples instead of 16-bit PCM");

  InfoOptions info;
  auto* infoCmd = cli.add_subcommand("info", "Describe a song container");
  infoCmd->add_option("song", info.song, "Song container file (default: the embedded song)");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    cli.exit(e);
    return kExitUsage;
  }
  if (renderCmd->parsed()) return RunRender(render);
  if (infoCmd->parsed()) return RunInfo(info);
  return kExitUsage;
}
