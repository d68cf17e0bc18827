// kilosynth: plays, renders and inspects songs for its synthesizer.
#include <CLI/CLI.hpp>

#include "app/authoring_commands.h"
#include "app/bank_command.h"
#include "app/commands.h"
#include "app/song_input.h"

// Each subcommand gets its own options struct, and CLI11 keeps references to the struct's fields.
// That is why the structs live here in main: they must outlive cli.parse, which fills them. The
// chosen command then gets its struct, and what it returns becomes the exit status.
int main(int argc, char** argv) {
  using namespace ks::app;
  CLI::App cli{"kilosynth: a small software synthesizer and song player"};
  cli.set_version_flag("--version", std::string("kilosynth ") + KS_VERSION);
  // None or one: a bare "kilosynth" is valid and falls through to RunPlay at the end. A song path
  // without a subcommand is not, since the top level declares no positional argument; "kilosynth
  // a.mid" is a parse error.
  cli.require_subcommand(0, 1);

  RenderOptions render;
  auto* renderCmd = cli.add_subcommand("render", "Render a song to a WAV file (44,100 Hz stereo)");
  renderCmd->add_option("song", render.song, "Song: a container, song text or MIDI file (default: the embedded song)");
  renderCmd->add_option("-o,--output", render.output, "Output WAV file, or - for standard output")->required();
  auto* framesOpt = renderCmd->add_option("--frames", render.frames, "Number of frames to render");
  auto* secondsOpt = renderCmd->add_option("--seconds", render.seconds, "Number of seconds to render");
  // CLI11 applies an exclusion in both directions, so giving both lengths fails in the parse.
  // RenderSong relies on this: it looks at frames first and seconds second, and the second would
  // silently win.
  framesOpt->excludes(secondsOpt);
  // The parse checks only that this is a number. RenderSong refuses values below 1 or above the
  // number of channels, and asks DefaultRenderThreads when the option is absent.
  renderCmd->add_option("--threads", render.threads, "Threads to render on, the same bytes on any number (default: one per core)");
  renderCmd->add_flag("--float", render.asFloat, "Write 32-bit float samples instead of 16-bit PCM");
  AddSourceOptions(renderCmd, render.sources);

  InfoOptions info;
  auto* infoCmd = cli.add_subcommand("info", "Describe a song");
  infoCmd->add_option("song", info.song, "Song: a container, song text or MIDI file (default: the embedded song)");
  AddSourceOptions(infoCmd, info.sources);

  // These are also the options of a run without a subcommand, which then plays with the defaults
  // set in PlayOptions.
  PlayOptions play;
  auto* playCmd = cli.add_subcommand("play", "Play a song through the sound card until Escape (the default)");
  playCmd->add_option("song", play.song, "Song: a container, song text or MIDI file (default: the embedded song)");
  playCmd->add_flag("--no-window", play.noWindow, "Play without the credits window");
  playCmd->add_flag("-v,--verbose", play.verbose, "Say which audio driver and priority the player got");
  // RunPlay refuses this flag with the embedded song or standard input, as neither has a file to
  // watch.
  playCmd->add_flag("--watch", play.watch,
                    "When the song file (or a file it names) changes, play the new version from the same position");
  AddSourceOptions(playCmd, play.sources);

  DumpOptions dump;
  auto* dumpCmd = cli.add_subcommand("dump", "Write a song container as YAML text");
  dumpCmd->add_option("song", dump.song, "Song container file (default: the embedded song)");
  dumpCmd->add_option("-o,--output", dump.output, "Output YAML file (default: standard output)");

  CompileOptions compile;
  auto* compileCmd = cli.add_subcommand("compile", "Build a song container from YAML text or a General MIDI file");
  compileCmd->add_option("song", compile.input, "YAML song or MIDI file, or - for standard input")->required();
  compileCmd->add_option("-o,--output", compile.output, "Output container file")->required();
  compileCmd->add_option("--yaml", compile.yamlOutput, "With a MIDI file: also write the song text made from it");
  AddSourceOptions(compileCmd, compile.sources);

  // Takes no arguments, so there is no options struct to fill; the pointer serves only to ask
  // later whether the command was given.
  auto* instrumentsCmd = cli.add_subcommand("instruments", "List the bundled instruments");

  AuditionOptions audition;
  auto* auditionCmd =
      cli.add_subcommand("audition", "Play (or render) a short phrase on a bundled instrument or a bank sample");
  auditionCmd->add_option("name", audition.name, "Instrument or bank sample name")->required();
  auditionCmd->add_option("-o,--output", audition.output, "Render to this WAV file instead of playing");
  auditionCmd->add_flag("--no-window", audition.noWindow, "Play without the credits window");
  AddSourceOptions(auditionCmd, audition.sources);

  LiveOptions live;
  auto* liveCmd = cli.add_subcommand("live", "Play the synth from MIDI input (JACK or ALSA), to JACK or the sound card");
  liveCmd->add_option("song", live.song, "Song whose channels play (default: a bundled instrument on every channel)");
  auto* liveInstrument =
      liveCmd->add_option("--instrument", live.instrument, "One bundled instrument on every channel");
  auto* liveWithSong = liveCmd->add_flag("--with-song", live.withSong,
                                         "Also play the song's sequence (without SONG: the embedded song's)");
  // Needs the option pointers kept above. Giving both is a parse error, whichever comes first on
  // the command line.
  liveInstrument->excludes(liveWithSong);
  liveCmd->add_option("--midi-port", live.midiPort, "Also take MIDI from every input port whose name holds this");
  AddSourceOptions(liveCmd, live.sources);

  PlotOptions plot;
  auto* plotCmd = cli.add_subcommand("plot", "Draw a song's notes per channel and its spectrogram as a PNG picture");
  plotCmd->add_option("song", plot.song, "Song: a container, song text or MIDI file (default: the embedded song)");
  plotCmd->add_option("-o,--output", plot.output, "Output PNG file, or - for standard output")->required();
  AddSourceOptions(plotCmd, plot.sources);

  WebOptions web;
  auto* webCmd = cli.add_subcommand("web", "Write a song as a web page folder that plays it in any browser");
  webCmd->add_option("song", web.song, "Song: a container, song text or MIDI file (default: the embedded song)");
  webCmd->add_option("-o,--output", web.output, "Folder for the page (made if missing)")->required();
  AddSourceOptions(webCmd, web.sources);

  BankOptions bank;
  auto* bankCmd = cli.add_subcommand("bank", "List the samples of a sound bank that songs can name");
  bankCmd->add_option("file", bank.file, "SoundFont or DLS file (default: $KILOSYNTH_BANK, else the default bank)");
  bankCmd->add_flag("--all", bank.all, "Also list the samples a bank layer can't play or reach");

  try {
    // Throws for --help and --version as well as for mistakes, so no command starts in either
    // case.
    cli.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Help and version text are printed here, with status 0. CLI::Success derives from
    // CLI::ParseError, so this handler must stay ahead of the next one, or asking for help would
    // end as a usage error.
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. The status it returns, CLI11's own number for the kind of
    // error, is dropped so that all parse errors end with kExitUsage.
    cli.exit(e);
    return kExitUsage;
  }
  // At most one of these tests can be true, so their order doesn't matter. A new subcommand needs
  // a line here: without one it would parse and then start the player. For "play" that
  // fall-through is intended.
  if (renderCmd->parsed()) return RunRender(render);
  if (infoCmd->parsed()) return RunInfo(info);
  if (dumpCmd->parsed()) return RunDump(dump);
  if (compileCmd->parsed()) return RunCompile(compile);
  if (bankCmd->parsed()) return RunBank(bank);
  if (instrumentsCmd->parsed()) return RunInstruments();
  if (auditionCmd->parsed()) return RunAudition(audition);
  if (plotCmd->parsed()) return RunPlot(plot);
  if (liveCmd->parsed()) return RunLive(live);
  if (webCmd->parsed()) return RunWeb(web);
  // Without a subcommand the program is the player of its embedded song.
  return RunPlay(play);
}
