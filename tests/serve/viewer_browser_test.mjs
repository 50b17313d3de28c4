// The viewer page of `mirl serve` in a real browser: starts the server on a loopback port over
// an archive holding the sample page, opens /view/IDENTIFIER in headless Chromium (the system's,
// driven by puppeteer-core), waits until OpenSeadragon has drawn every tile it asked for and
// compares the screenshot with the page as `mirl convert` decodes it, block by block; then
// zooms in twice with the viewer's zoom button and compares again. The server's log must show
// every request the page made. Exits 77 (skipped) only when Chromium cannot be started.
// --screenshot keeps the zoomed-in screenshot.
//
// node viewer_browser_test.mjs --mirl PATH --sample FILE [--viewer-assets DIR] [--screenshot OUT]

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const SKIP = 77;
const VIEWPORT = {
  width: 800,
  height: 600
};
// Screen blocks compared: big enough that OpenSeadragon's smoothing only moves ink across a
// block's rim, small enough that a tile drawn a few pixels off changes many of them.
const BLOCK = 16;
const deadline = setTimeout(() => fail('took longer than 90 s'), 90_000);

function fail(message) {
  console.error(`FAIL: ${message}`);
  cleanup();
  process.exit(1);
}

function skip(message) {
  console.log(`SKIPPED: ${message}`);
  cleanup();
  process.exit(SKIP);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) {
      console.error(
          `usage: node ${path.basename(process.argv[1])} --mirl PATH --sample FILE ` +
          '[--viewer-assets DIR] [--screenshot OUT]');
      process.exit(2);
    }
    args[argv[i].slice(2)] = argv[i + 1];
  }
  if (!args.mirl || !args.sample) {
    parseArgs(['-']);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-viewer-'));
let server = null;
let browser = null;

function cleanup() {
  if (browser) {
    browser.process()?.kill('SIGKILL');
    browser = null;
  }
  if (server && server.exitCode === null) {
    server.kill('SIGKILL');
  }
  fs.rmSync(work, {recursive: true, force: true});
}

// --- Images --------------------------------------------------------------------------------

// A binary PBM (P4) as rows of 0 (white) and 1 (black).
function readPbm(file) {
  const data = fs.readFileSync(file);
  const header = /^P4\s+(\d+)\s+(\d+)\s/.exec(data.subarray(0, 64).toString('latin1'));
  if (!header) {
    fail(`${file}: not a binary PBM`);
  }
  const width = Number(header[1]);
  const height = Number(header[2]);
  const stride = Math.ceil(width / 8);
  const bits = data.subarray(header[0].length);
  if (bits.length < stride * height) {
    fail(`${file}: ${bits.length} bytes of rows, ${stride * height} expected`);
  }
  return {width, height, stride, bits};
}

// Sums of black pixels above and left of each corner: ink[(y * (width + 1)) + x] counts the
// black pixels of [0, x) x [0, y).
function inkSums(pbm) {
  const w = pbm.width + 1;
  const sums = new Float64Array(w * (pbm.height + 1));
  for (let y = 0; y < pbm.height; ++y) {
    let row = 0;
    for (let x = 0; x < pbm.width; ++x) {
      row += (pbm.bits[y * pbm.stride + (x >> 3)] >> (7 - (x & 7))) & 1;
      sums[(y + 1) * w + x + 1] = sums[y * w + x + 1] + row;
    }
  }
  return sums;
}

// Black pixels in [0, x) x [0, y) for real x and y: within a pixel the count grows linearly in
// each direction, so interpolating the corner sums bilinearly is exact.
function inkBelow(sums, pbm, x, y) {
  x = Math.min(Math.max(x, 0), pbm.width);
  y = Math.min(Math.max(y, 0), pbm.height);
  const w = pbm.width + 1;
  const x0 = Math.min(Math.floor(x), pbm.width - 1);
  const y0 = Math.min(Math.floor(y), pbm.height - 1);
  const fx = x - x0;
  const fy = y - y0;
  const at = (xx, yy) => sums[yy * w + xx];
  return at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) +
      at(x0, y0 + 1) * (1 - fx) * fy + at(x0 + 1, y0 + 1) * fx * fy;
}

// An 8-bit PNG (grey, grey + alpha, RGB or RGBA, not interlaced) as luminance 0..1 a pixel.
function readPngLuminance(buffer) {
  if (buffer.readUInt32BE(0) !== 0x89504e47) {
    fail('screenshot: not a PNG');
  }
  let offset = 8;
  let width = 0;
  let height = 0;
  let colorType = 0;
  const idat = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const chunk = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = chunk.readUInt32BE(0);
      height = chunk.readUInt32BE(4);
      colorType = chunk[9];
      if (chunk[8] !== 8 || chunk[12] !== 0) {
        fail(`screenshot: PNG of bit depth ${chunk[8]}, interlace ${chunk[12]} not read here`);
      }
    } else if (type === 'IDAT') {
      idat.push(chunk);
    }
    offset += 12 + length;
  }
  const channels = {0: 1, 2: 3, 4: 2, 6: 4}[colorType];
  if (!channels) {
    fail(`screenshot: PNG colour type ${colorType} not read here`);
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let predicted = 0;
      if (filter === 1) {
        predicted = a;
      } else if (filter === 2) {
        predicted = b;
      } else if (filter === 3) {
        predicted = (a + b) >> 1;
      } else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  const luminance = new Float32Array(width * height);
  for (let i = 0; i < width * height; ++i) {
    const p = pixels.subarray(i * channels, i * channels + channels);
    luminance[i] =
        channels >= 3 ? (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255 : p[0] / 255;
  }
  return {width, height, luminance};
}

// --- The server ----------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function serverLog() {
  try {
    return fs.readFileSync(path.join(work, 'serve.log'), 'utf8');
  } catch {
    return '';
  }
}

async function startServer(root) {
  // Another program may take the port between the probe and the server's bind: try again.
  for (let attempt = 0; attempt < 3; ++attempt) {
    const port = await freePort();
    const log = fs.openSync(path.join(work, 'serve.log'), 'w');
    const serveArgs = ['serve', root, '--bind', '127.0.0.1', '--port', String(port)];
    if (args['viewer-assets']) {
      serveArgs.push('--viewer-assets', args['viewer-assets']);
    }
    server = spawn(args.mirl, serveArgs, {stdio: ['pipe', log, log]});
    server.stdin.end();
    fs.closeSync(log);
    const base = `http://127.0.0.1:${port}`;
    for (let wait = 0; wait < 100 && server.exitCode === null; ++wait) {
      try {
        const response = await fetch(`${base}/`);
        await response.arrayBuffer();
        return base;
      } catch {
        await new Promise(resolve => setTimeout(resolve, 100));
      }
    }
    if (server.exitCode === null) {
      fail(`mirl serve did not answer on ${base} within 10 s; its log:\n${serverLog()}`);
    }
    if (!/in use|EADDRINUSE/i.test(serverLog())) {
      fail(`mirl serve exited with status ${server.exitCode}; its log:\n${serverLog()}`);
    }
  }
  fail(`mirl serve found no free port; its log:\n${serverLog()}`);
}

// Stops the server as a service manager would, and expects a clean exit.
async function stopServer() {
  const exited =
      new Promise(resolve => server.once('exit', (code, signal) => resolve({code, signal})));
  server.kill('SIGTERM');
  const timeout = new Promise(resolve => setTimeout(() => resolve(null), 5000));
  const result = await Promise.race([exited, timeout]);
  if (!result) {
    fail('mirl serve did not stop within 5 s of SIGTERM');
  }
  if (result.code !== 0 && result.code !== 143) {
    fail(
        `mirl serve ended with status ${result.code} (signal ${result.signal}) on SIGTERM; ` +
        `its log:\n${serverLog()}`);
  }
}

// --- The browser ---------------------------------------------------------------------------

function findChromium() {
  if (process.env.MIRL_CHROMIUM) {
    return process.env.MIRL_CHROMIUM;
  }
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

async function launchBrowser() {
  const executablePath = findChromium();
  if (!executablePath) {
    skip(
        'no Chromium found (chromium on PATH, or MIRL_CHROMIUM): the viewer page was not ' +
        'tried in a browser');
  }
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch (error) {
    fail(`puppeteer-core cannot be loaded (${error.message}): run scripts/install-deps`);
  }
  const chromiumArgs = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    `--window-size=${VIEWPORT.width},${VIEWPORT.height}`
  ];
  // Chromium refuses to start as root inside its sandbox; ordinary users keep the sandbox.
  if (process.getuid?.() === 0) {
    chromiumArgs.push('--no-sandbox');
  }
  try {
    return await puppeteer.launch({
      executablePath,
      headless: true,
      args: chromiumArgs,
      userDataDir: path.join(work, 'profile'),
      timeout: 20_000,
    });
  } catch (error) {
    skip(`${executablePath} cannot be started here: ${error.message.split('\n')[0]}`);
  }
}

// Waits until the page's viewer has its page open and every tile it wants drawn, and the
// viewport has stopped moving.
async function settle(page, what) {
  try {
    await page.waitForFunction(() => {
      const viewer = window.mirlTestViewer();
      const item = viewer?.world.getItemAt(0);
      const viewport = viewer?.viewport;
      return item && item.getFullyLoaded() &&
          Math.abs(viewport.getZoom(true) - viewport.getZoom(false)) < 1e-9 &&
          viewport.getCenter(true).distanceTo(viewport.getCenter(false)) < 1e-9;
    }, {timeout: 20_000, polling: 50});
    // One more frame, so that what was loaded last is on the screen.
    await page.evaluate(
        () => new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  } catch (error) {
    fail(`${what}: the viewer's tiles did not all load within 20 s (${error.message})`);
  }
}

// Where the viewer shows the page: the page pixels at the corners of its element, the zoom, and
// the boxes of the buttons (and navigator) drawn over it.
async function viewerState(page) {
  return page.evaluate(() => {
    const viewer = window.mirlTestViewer();
    const item = viewer.world.getItemAt(0);
    const box = viewer.element.getBoundingClientRect();
    const topLeft = item.viewerElementToImageCoordinates(new OpenSeadragon.Point(0, 0), true);
    const bottomRight =
        item.viewerElementToImageCoordinates(new OpenSeadragon.Point(box.width, box.height), true);
    const size = item.getContentSize();
    return {
      zoom: viewer.viewport.getZoom(true),
      box: {left: box.left, top: box.top, width: box.width, height: box.height},
      topLeft: {x: topLeft.x, y: topLeft.y},
      bottomRight: {x: bottomRight.x, y: bottomRight.y},
      size: {x: size.x, y: size.y},
      controls: viewer.controls
                    .map(control => {
                      const r = control.element.getBoundingClientRect();
                      return {
                        left: r.left - box.left,
                        top: r.top - box.top,
                        right: r.right - box.left,
                        bottom: r.bottom - box.top
                      };
                    })
                    .filter(r => r.right > r.left && r.bottom > r.top),
      rotation: viewer.viewport.getRotation(),
      flipped: viewer.viewport.getFlip(),
    };
  });
}

// Takes a screenshot and compares the page area with the page as mirl convert decodes it: each
// block of BLOCK x BLOCK screen pixels wholly on the page and clear of the viewer's controls
// must be as grey as the share of white page pixels under it. Returns the viewer's state.
async function compareView(page, pbm, sums, what, screenshotFile) {
  const view = await viewerState(page);
  if (view.size.x !== pbm.width || view.size.y !== pbm.height) {
    fail(`${what}: the viewer's page is ${view.size.x} x ${view.size.y}, mirl convert's ${
        pbm.width} x ${pbm.height}`);
  }
  if (view.rotation !== 0 || view.flipped) {
    fail(
        `${what}: the viewer shows the page rotated ${view.rotation} or flipped (${view.flipped})`);
  }
  const shot = await page.screenshot({type: 'png'});
  if (screenshotFile) {
    fs.writeFileSync(screenshotFile, shot);
  }
  const screen = readPngLuminance(shot);

  // Screen pixel (x, y) of the viewer's element shows the page's pixels around
  // (topLeft + (x, y) * scale).
  const scaleX = (view.bottomRight.x - view.topLeft.x) / view.box.width;
  const scaleY = (view.bottomRight.y - view.topLeft.y) / view.box.height;
  const blocks = [];
  for (let by = 0; by + BLOCK <= view.box.height; by += BLOCK) {
    for (let bx = 0; bx + BLOCK <= view.box.width; bx += BLOCK) {
      const x0 = view.topLeft.x + bx * scaleX;
      const y0 = view.topLeft.y + by * scaleY;
      const x1 = x0 + BLOCK * scaleX;
      const y1 = y0 + BLOCK * scaleY;
      // Only blocks wholly on the page: the rest show the viewer's background.
      if (x0 < 0 || y0 < 0 || x1 > pbm.width || y1 > pbm.height) {
        continue;
      }
      if (view.controls.some(
              r => bx < r.right && bx + BLOCK > r.left && by < r.bottom && by + BLOCK > r.top)) {
        continue;
      }
      const ink = inkBelow(sums, pbm, x1, y1) - inkBelow(sums, pbm, x0, y1) -
          inkBelow(sums, pbm, x1, y0) + inkBelow(sums, pbm, x0, y0);
      const expected = 1 - ink / ((x1 - x0) * (y1 - y0));
      let seen = 0;
      for (let y = 0; y < BLOCK; ++y) {
        const row =
            (Math.round(view.box.top) + by + y) * screen.width + Math.round(view.box.left) + bx;
        for (let x = 0; x < BLOCK; ++x) {
          seen += screen.luminance[row + x];
        }
      }
      blocks.push({bx, by, expected, seen: seen / (BLOCK * BLOCK)});
    }
  }
  // The view must show enough of the page, and enough ink, for the comparison to mean
  // something.
  const inked = blocks.filter(b => b.expected < 0.9).length;
  if (blocks.length < 400 || inked < 40) {
    fail(`${what}: ${blocks.length} blocks of the page, ${inked} with ink: too few to compare`);
  }
  let sumError = 0;
  let worst = blocks[0];
  for (const b of blocks) {
    b.error = Math.abs(b.seen - b.expected);
    sumError += b.error;
    if (b.error > worst.error) {
      worst = b;
    }
  }
  const meanError = sumError / blocks.length;
  const mean = f => blocks.reduce((s, b) => s + f(b), 0) / blocks.length;
  const me = mean(b => b.expected);
  const ms = mean(b => b.seen);
  const covariance = mean(b => (b.expected - me) * (b.seen - ms));
  const correlation =
      covariance / Math.sqrt(mean(b => (b.expected - me) ** 2) * mean(b => (b.seen - ms) ** 2));
  const pixels = (scaleX * BLOCK).toFixed(1);
  console.log(
      `${what}: ${blocks.length} blocks of ${BLOCK} x ${BLOCK} screen pixels (${pixels} page ` +
      `pixels across, ${inked} with ink), page ${view.topLeft.x.toFixed(0)},${
          view.topLeft.y.toFixed(0)} to ${view.bottomRight.x.toFixed(0)},${
          view.bottomRight.y.toFixed(
              0)}: mean error ${meanError.toFixed(4)}, worst ${worst.error.toFixed(3)} at screen ${
          worst.bx},${worst.by}, correlation ${correlation.toFixed(4)}`);
  // Tiles drawn two page pixels off fail each of these.
  if (meanError > 0.01 || worst.error > 0.1 || correlation < 0.99) {
    fail(
        `${what}: the screenshot does not show the page as mirl convert decodes it ` +
        '(allowed: mean error 0.01, worst block 0.1, correlation 0.99)');
  }
  return view;
}

// --- The test ------------------------------------------------------------------------------

async function main() {
  // The archive: the sample one folder down, so that the identifier holds an encoded slash.
  const root = path.join(work, 'archive');
  fs.mkdirSync(path.join(root, 'letters'), {recursive: true});
  fs.copyFileSync(args.sample, path.join(root, 'letters', 'sample.mirl'));
  const identifier = encodeURIComponent('letters/sample');

  const reference = path.join(work, 'reference.pbm');
  const convert =
      spawnSync(args.mirl, ['convert', '-q', args.sample, '-o', reference], {encoding: 'utf8'});
  if (convert.status !== 0) {
    fail(`mirl convert ${args.sample} failed (${convert.status}): ${convert.stderr}`);
  }
  const pbm = readPbm(reference);
  const sums = inkSums(pbm);

  browser = await launchBrowser();
  const base = await startServer(root);

  const page = await browser.newPage();
  await page.setViewport({...VIEWPORT, deviceScaleFactor: 1});
  const problems = [];
  const served = [];
  page.on('pageerror', error => problems.push(`page error: ${error.message}`));
  page.on('console', message => {
    // A browser asks for /favicon.ico by itself; whether there is one is no matter here.
    if (message.type() === 'error' && !message.location()?.url?.endsWith('/favicon.ico')) {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on(
      'requestfailed',
      request =>
          problems.push(`request failed: ${request.url()} (${request.failure()?.errorText})`));
  page.on('response', response => {
    const url = new URL(response.url());
    if (url.origin === base) {
      served.push({path: url.pathname + url.search, status: response.status()});
    }
  });
  // The viewer the page made: the page names it mirlViewer; failing that, OpenSeadragon keeps
  // every viewer by its element.
  await page.evaluateOnNewDocument(() => {
    window.mirlTestViewer = () => window.mirlViewer ??
        (window.OpenSeadragon?._viewers ? [...window.OpenSeadragon._viewers.values()][0] :
                                          undefined);
  });

  const viewUrl = `${base}/view/${identifier}`;
  const response = await page.goto(viewUrl, {waitUntil: 'load', timeout: 20_000});
  if (response.status() !== 200) {
    fail(`${viewUrl}: status ${response.status()}`);
  }
  await settle(page, viewUrl);
  const home = await compareView(page, pbm, sums, 'home view');

  // Zoom in twice as a reader would, with the viewer's own button.
  const zoomIn = await page.$('div[title="Zoom in"]');
  if (!zoomIn) {
    fail(`${viewUrl}: the viewer shows no "Zoom in" button`);
  }
  for (let click = 1; click <= 2; ++click) {
    await zoomIn.click();
    await settle(page, `zoom ${click}`);
  }
  const zoomed = await compareView(page, pbm, sums, 'zoomed in twice', args.screenshot);
  const zoomRatio = zoomed.zoom / home.zoom;
  if (Math.abs(zoomRatio - 4) > 0.01) {
    fail(`two clicks on "Zoom in" zoomed ${zoomRatio.toFixed(3)} times, not 4`);
  }

  // Every request the page made was answered, and the server logged it.
  await page.close();
  await browser.close();
  browser = null;
  await stopServer();
  const log = serverLog();
  const infos = served.filter(r => r.path.endsWith('/info.json'));
  const tiles =
      served.filter(r => /\/(full|square|\d+,\d+,\d+,\d+)\/[^/]+\/!?\d+\/\w+\.\w+$/.test(r.path));
  if (infos.length === 0 || tiles.length < 4) {
    fail(
        `the page asked for ${infos.length} info.json and ${tiles.length} tiles: ` +
        `${served.map(r => r.path).join(' ')}`);
  }
  for (const r of served) {
    if (r.status !== 200 && r.status !== 304 && !r.path.endsWith('/favicon.ico')) {
      problems.push(`${r.path}: status ${r.status}`);
    }
  }
  for (const r of [...infos, ...tiles]) {
    // The server logs METHOD TARGET STATUS BYTES MILLISECONDS.
    const logged = log.split('\n').some(line => {
      const [method, target, status] = line.split(' ');
      return method === 'GET' && (target === r.path || target === decodeURIComponent(r.path)) &&
          status === String(r.status);
    });
    if (!logged) {
      problems.push(`${r.path} (${r.status}) is not in the server's log`);
    }
  }
  if (problems.length > 0) {
    fail(`${problems.join('\n')}\nthe server's log:\n${log}`);
  }
  console.log(
      `the page asked for ${infos.length} info.json and ${tiles.length} tiles, ` +
      'each answered and logged by the server');
  clearTimeout(deadline);
  cleanup();
  console.log('PASSED');
}

main().catch(error => fail(error.stack || String(error)));
