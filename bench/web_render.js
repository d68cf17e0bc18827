// How fast a song page renders its song in headless Chromium: the whole
// song through kilosynthRender(), three times, best time kept.
//   node bench/web_render.js PAGE_DIR
// PAGE_DIR is a folder `kilosynth web` wrote; puppeteer-core comes from
// tests/web/node_modules (scripts/setup.sh installs it).
'use strict';

const path = require('path');
const puppeteer = require(path.join(__dirname, '../tests/web/node_modules/puppeteer-core'));

async function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: node bench/web_render.js PAGE_DIR');
    process.exit(2);
  }
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto('file://' + path.resolve(dir, 'index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
    const result = await page.evaluate(async () => {
      let best = Infinity;
      for (let run = 0; run < 3; ++run) {
        const start = performance.now();
        await kilosynthRender();
        best = Math.min(best, performance.now() - start);
      }
      return { seconds: kilosynthData.frames / 44100, best: best / 1000 };
    });
    console.log(`${dir}: ${result.seconds.toFixed(1)} s of song rendered in ${result.best.toFixed(2)} s ` +
                `(${(result.seconds / result.best).toFixed(1)} times real time)`);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(String(error.stack || error));
  process.exit(1);
});
