// Opens a song page folder in headless Chromium, served over HTTP on
// 127.0.0.1 or from disk, and prints what the page did as one JSON line:
//   node page_check.js DIR http|file FRAMES [--screenshot PNG] [--download] [--play]
// The test that runs this judges the result; this script only looks.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [dir, mode, framesText, ...flags] = process.argv.slice(2);
const frames = Number(framesText);
const option = (name) => {
  const at = flags.indexOf(name);
  return at < 0 ? null : flags[at + 1] || true;
};

const kTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

function serve(root) {
  const server = http.createServer((request, response) => {
    const name = path.join(root, decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = name.endsWith('/') ? path.join(name, 'index.html') : name;
    fs.readFile(file, (error, body) => {
      if (error) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, { 'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream' });
      response.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

async function main() {
  const result = { consoleErrors: [] };
  const server = mode === 'http' ? await serve(dir) : null;
  const url = server ? `http://127.0.0.1:${server.address().port}/` : 'file://' + path.resolve(dir, 'index.html');
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 450 });
    page.on('console', (message) => {
      if (message.type() === 'error') result.consoleErrors.push(message.text());
    });
    page.on('pageerror', (error) => result.consoleErrors.push(String(error)));
    await page.goto(url, { waitUntil: 'load' });
    // Ready when the status line has left "Loading…".
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…', {
      timeout: 60000,
    });
    result.title = await page.title();
    result.status = await page.$eval('#status', (e) => e.textContent);
    result.statusIsError = await page.$eval('#status', (e) => e.className === 'error');
    result.time = await page.$eval('#time', (e) => e.textContent);
    result.api = await page.evaluate(() =>
      ['kilosynthRender', 'kilosynthPlay', 'kilosynthStop', 'kilosynthNode'].every((f) => typeof window[f] === 'function'));
    if (result.statusIsError || !result.api) return result;

    // The page's render, and the same song played through the worklet into
    // an OfflineAudioContext, each as 16-bit samples the way the program
    // converts them.
    const toBase64 = (bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    const rendered = await page.evaluate(
      async (count, encode) => {
        const toBase64 = eval(encode);
        const pcm = await kilosynthRender(count);
        const context = new OfflineAudioContext({ numberOfChannels: 2, length: count, sampleRate: 44100 });
        const node = await kilosynthNode(context);
        node.connect(context.destination);
        const buffer = await context.startRendering();
        const played = new Int16Array(2 * count);
        for (let c = 0; c < 2; ++c) {
          const samples = buffer.getChannelData(c);
          for (let i = 0; i < count; ++i) played[2 * i + c] = Math.trunc(Math.max(-1, Math.min(1, samples[i])) * 32767);
        }
        return {
          render: toBase64(new Uint8Array(pcm.buffer)),
          played: toBase64(new Uint8Array(played.buffer)),
          contextRate: context.sampleRate,
        };
      },
      frames, toBase64.toString());
    result.renderHash = sha256(Buffer.from(rendered.render, 'base64'));
    result.playedHash = sha256(Buffer.from(rendered.played, 'base64'));
    result.renderBytes = Buffer.from(rendered.render, 'base64').length;

    if (option('--play') !== null) {
      // Real-time play for a moment: the position moves, the button says Stop.
      await page.click('#play');
      await page.waitForFunction(() => document.getElementById('time').textContent.startsWith('0:01'), {
        timeout: 20000,
      });
      result.playing = { button: await page.$eval('#play', (e) => e.textContent), time: await page.$eval('#time', (e) => e.textContent) };
      const shot = option('--screenshot');
      if (shot) await page.screenshot({ path: shot.replace(/\.png$/, '-playing.png') });
      await page.click('#play');
      result.stopped = { button: await page.$eval('#play', (e) => e.textContent), time: await page.$eval('#time', (e) => e.textContent) };
    }

    if (option('--download') !== null) {
      const into = fs.mkdtempSync(path.join(require('os').tmpdir(), 'kilosynth-download-'));
      const session = await page.createCDPSession();
      await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: into });
      await page.click('#download');
      const name = await page.evaluate(() => kilosynthData.name + '.wav');
      const file = path.join(into, name);
      for (let waited = 0; !fs.existsSync(file) && waited < 120000; waited += 100) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      result.download = fs.existsSync(file) ? { name, sha256: sha256(fs.readFileSync(file)) } : null;
      fs.rmSync(into, { recursive: true, force: true });
    }
    return result;
  } finally {
    const shot = option('--screenshot');
    if (shot) {
      const pages = await browser.pages();
      await pages[pages.length - 1].screenshot({ path: shot });
    }
    await browser.close();
    if (server) server.close();
  }
}

main().then(
  (result) => {
    process.stdout.write(JSON.stringify(result) + '\n');
  },
  (error) => {
    process.stdout.write(JSON.stringify({ failure: String(error.stack || error) }) + '\n');
    process.exitCode = 1;
  });
