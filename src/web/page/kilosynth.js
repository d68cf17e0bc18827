// The song page's player. It plays the song through an AudioWorklet at
// 44,100 Hz, renders it to a WAV file, and gives pages that embed it:
//   kilosynthRender(frames)  a Promise of an Int16Array of interleaved stereo
//                            samples from the song's start, those
//                            `kilosynth render` writes (all of them without
//                            frames)
//   kilosynthPlay(), kilosynthStop()
//   kilosynthNode(context)   a Promise of an AudioWorkletNode that plays the
//                            song from its start in any audio context (an
//                            OfflineAudioContext renders it)
'use strict';

(function () {
  const SAMPLE_RATE = 44100;
  const RENDER_CHUNK = 16384;
  const data = window.kilosynthData || { missing: [] };

  // The engine module's instance with the few imports it has. The worklet
  // gets this function as source text, so it uses nothing from outside.
  function startEngine(module) {
    const instance = new WebAssembly.Instance(module, {
      env: { emscripten_notify_memory_growth() {} },
      wasi_snapshot_preview1: {
        proc_exit(code) {
          throw new Error('the engine stopped (' + code + ')');
        },
      },
    });
    const e = instance.exports;
    e._initialize();
    const copyIn = (bytes) => {
      const at = e.malloc(Math.max(bytes.length, 1));
      new Uint8Array(e.memory.buffer, at, bytes.length).set(bytes);
      return at;
    };
    return {
      // A player of the song from its start, rendering `chunk` frames at most
      // per call as 'f32' or 'i16' samples.
      open(song, samples, kind, chunk) {
        const songAt = copyIn(song);
        const samplesAt = copyIn(samples);
        const errorAt = e.malloc(512);
        const player = e.ks_player_open_resolved(songAt, song.length, samplesAt, samples.length, errorAt, 512);
        const bytes = new Uint8Array(e.memory.buffer, errorAt, 512);
        let message = '';
        for (let i = 0; bytes[i] !== 0; ++i) message += String.fromCharCode(bytes[i]);
        e.free(songAt);
        e.free(samplesAt);
        e.free(errorAt);
        if (player === 0) throw new Error(message);
        const i16 = kind === 'i16';
        const bufferAt = e.malloc(2 * chunk * (i16 ? 2 : 4));
        const render = i16 ? e.ks_player_render_i16 : e.ks_player_render_f32;
        const View = i16 ? Int16Array : Float32Array;
        return {
          // The next frames; the view is good until the next call.
          render(frames) {
            render(player, bufferAt, frames);
            return new View(e.memory.buffer, bufferAt, 2 * frames);
          },
          finished: () => e.ks_player_finished(player) !== 0,
          close() {
            e.ks_player_close(player);
            e.free(bufferAt);
          },
        };
      },
    };
  }

  // Runs in the AudioWorkletGlobalScope.
  function workletMain() {
    const POSITION_EVERY = 4096;  // frames between position messages
    class KilosynthProcessor extends AudioWorkletProcessor {
      constructor(options) {
        super();
        const { module, song, samples } = options.processorOptions;
        this.frames = 0;
        this.playing = true;
        try {
          this.player = startEngine(module).open(song, samples, 'f32', 128);
        } catch (error) {
          this.player = null;
          this.port.postMessage({ error: String(error.message || error) });
        }
        this.port.onmessage = (event) => {
          if (event.data === 'stop') this.playing = false;
        };
      }

      process(inputs, outputs) {
        if (this.player === null || !this.playing) return false;
        const [left, right] = outputs[0];
        const n = left.length;
        const samples = this.player.render(n);
        for (let i = 0; i < n; ++i) {
          left[i] = samples[2 * i];
          right[i] = samples[2 * i + 1];
        }
        this.frames += n;
        const finished = this.player.finished();
        if (finished || this.frames % POSITION_EVERY < n) this.port.postMessage({ frames: this.frames, finished });
        return !finished;
      }
    }
    registerProcessor('kilosynth', KilosynthProcessor);
  }

  function bytesOf(name, text) {
    try {
      const binary = atob(text);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
      return bytes;
    } catch (error) {
      throw new Error(name + ' is damaged: ' + error.message);
    }
  }

  function fileProblem(name, value) {
    if (data.missing.includes(name)) return 'This page is missing ' + name + ': it cannot play.';
    if (typeof value !== 'string') return name + ' is damaged: the page cannot play.';
    return null;
  }

  // Everything the page needs, checked once: the compiled engine, the song and
  // its samples, and an engine instance for renders on this thread.
  const ready = (async () => {
    const problem = fileProblem('engine.js', data.engine) || fileProblem('song.js', data.song) ||
                    (typeof data.samples !== 'string' || !Number.isSafeInteger(data.frames)
                         ? 'song.js is damaged: the page cannot play.' : null);
    if (problem) throw new Error(problem);
    let module;
    try {
      module = await WebAssembly.compile(bytesOf('engine.js', data.engine));
    } catch (error) {
      throw new Error(error.message.startsWith('engine.js') ? error.message : 'engine.js is damaged: ' + error.message);
    }
    const song = bytesOf('song.js', data.song);
    const samples = bytesOf('song.js', data.samples);
    const engine = startEngine(module);
    try {
      engine.open(song, samples, 'i16', 1).close();
    } catch (error) {
      throw new Error('The song cannot be played: ' + error.message);
    }
    return { module, song, samples, engine };
  })();

  const worklets = new WeakMap();  // context -> its addModule promise

  async function kilosynthNode(context) {
    const { module, song, samples } = await ready;
    if (!context.audioWorklet) {
      throw new Error('this browser gives the page no AudioWorklet (a page on http:// needs to be on this computer or on https://)');
    }
    if (!worklets.has(context)) {
      // A data: URL, as a page opened from disk may load no file or blob: as
      // a worklet module.
      const source = startEngine.toString() + '\n(' + workletMain.toString() + ')();\n';
      worklets.set(context, context.audioWorklet.addModule('data:text/javascript,' + encodeURIComponent(source)));
    }
    await worklets.get(context);
    return new AudioWorkletNode(context, 'kilosynth', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { module, song, samples },
    });
  }

  const nextTurn = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(0);
  });

  async function kilosynthRender(frames) {
    const { song, samples, engine } = await ready;
    const total = frames === undefined ? data.frames : Number(frames);
    if (!Number.isSafeInteger(total) || total < 0) throw new RangeError('frames must be a whole number from 0 up');
    const player = engine.open(song, samples, 'i16', RENDER_CHUNK);
    const out = new Int16Array(2 * total);
    try {
      for (let done = 0; done < total;) {
        const n = Math.min(RENDER_CHUNK, total - done);
        out.set(player.render(n), 2 * done);
        done += n;
        await nextTurn();  // the page stays responsive through a long render
      }
    } finally {
      player.close();
    }
    return out;
  }

  // The page's controls.
  const $ = (id) => document.getElementById(id);
  const playButton = $('play');
  const downloadButton = $('download');
  let playing = null;  // { context, node } while the song plays

  function say(text, isError) {
    $('status').textContent = text;
    $('status').className = isError ? 'error' : '';
  }

  function clock(frames) {
    const seconds = Math.floor(frames / SAMPLE_RATE);
    return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
  }

  function showPosition(frames) {
    $('time').textContent = clock(frames) + ' / ' + clock(data.frames);
    $('done').style.width = (data.frames > 0 ? Math.min(100, (100 * frames) / data.frames) : 0) + '%';
  }

  async function kilosynthPlay() {
    if (playing !== null) return;
    const context = new AudioContext({ sampleRate: SAMPLE_RATE });
    const session = { context, node: null };
    playing = session;
    try {
      const node = await kilosynthNode(context);
      if (playing !== session) return;  // stopped while it started
      session.node = node;
      node.port.onmessage = (event) => {
        if (playing !== session) return;  // sent before the stop
        if (event.data.error) {
          say('The song cannot be played: ' + event.data.error, true);
          kilosynthStop();
          return;
        }
        showPosition(event.data.frames);
        if (event.data.finished) kilosynthStop();
      };
      node.connect(context.destination);
      await context.resume();
      if (playing !== session) return;
      playButton.textContent = 'Stop';
      say('');
    } catch (error) {
      if (playing !== session) return;  // stopped while it started: its context is closed
      playing = null;
      context.close().catch(() => {});
      say('The song cannot be played: ' + error.message, true);
      throw error;
    }
  }

  async function kilosynthStop() {
    if (playing === null) return;
    const { context, node } = playing;
    playing = null;
    if (node !== null) {
      node.port.postMessage('stop');
      node.disconnect();
    }
    playButton.textContent = 'Play';
    showPosition(0);
    await context.close();
  }

  function wavFile(pcm) {
    const header = new DataView(new ArrayBuffer(44));
    const text = (at, s) => [...s].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
    const bytes = pcm.length * 2;
    text(0, 'RIFF');
    header.setUint32(4, 36 + bytes, true);
    text(8, 'WAVEfmt ');
    header.setUint32(16, 16, true);
    header.setUint16(20, 1, true);  // PCM
    header.setUint16(22, 2, true);
    header.setUint32(24, SAMPLE_RATE, true);
    header.setUint32(28, SAMPLE_RATE * 4, true);
    header.setUint16(32, 4, true);
    header.setUint16(34, 16, true);
    text(36, 'data');
    header.setUint32(40, bytes, true);
    return new Blob([header.buffer, pcm.buffer], { type: 'audio/wav' });
  }

  async function download() {
    downloadButton.disabled = true;
    say('Rendering…');
    try {
      const url = URL.createObjectURL(wavFile(await kilosynthRender()));
      const link = document.createElement('a');
      link.href = url;
      link.download = data.name + '.wav';
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      say('');
    } catch (error) {
      say('The song cannot be rendered: ' + error.message, true);
    } finally {
      downloadButton.disabled = false;
    }
  }

  window.kilosynthRender = kilosynthRender;
  window.kilosynthPlay = kilosynthPlay;
  window.kilosynthStop = kilosynthStop;
  window.kilosynthNode = kilosynthNode;

  ready.then(
    () => {
      showPosition(0);
      playButton.disabled = false;
      downloadButton.disabled = false;
      playButton.onclick = () => (playing === null ? kilosynthPlay().catch(() => {}) : kilosynthStop());
      downloadButton.onclick = download;
      say('');
    },
    (error) => say(error.message, true));
})();
