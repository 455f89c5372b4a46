// Opens a web player page in headless chromium, speaking the DevTools protocol
// over a pipe, and checks it:
//   node page_check.js CHROMIUM PAGE.html NATIVE.wav BOUND BANNER [SCREENSHOT.png]
// - the banner shows the song's title, author and length: BANNER, a JSON array
//   of the three texts;
// - window.exemusicRender() resolves to a WAV whose header is the native one's
//   byte for byte and whose samples differ from the native render's by at most
//   BOUND dBFS, or not at all when BOUND is "exact" (the largest difference is
//   printed);
// - space starts playing (the button then reads "Pause"), ESC stops;
// - with SCREENSHOT, a phone-sized screenshot of the page while it plays.
// Exit code 0 when every check passes, 1 otherwise.
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [chromium, pagePath, nativePath, boundText, bannerText, screenshotPath] = process.argv.slice(2);
const exact = boundText === 'exact';
const bound = exact ? -Infinity : Number(boundText);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// Chromium speaking the DevTools protocol over a pipe (file descriptors 3 and
// 4, each message JSON ended by a NUL byte), with a session on a new page.
async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'exm-chromium-'));
  const browser = spawn(chromium, [
    '--headless', '--disable-gpu', '--no-sandbox', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--mute-audio',
    '--autoplay-policy=no-user-gesture-required', '--remote-debugging-pipe',
    `--user-data-dir=${profile}`, 'about:blank',
  ], {stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe']});
  const exited = new Promise((resolve) => browser.on('exit', resolve));
  const ended = exited.then((code) => { throw new Error(`chromium ended (exit code ${code})`); });
  ended.catch(() => {});
  let next = 0, received = '';
  const pending = new Map();
  const listeners = [];
  browser.stdio[4].on('data', (chunk) => {
    received += chunk;
    let end;
    while ((end = received.indexOf('\0')) >= 0) {
      const message = JSON.parse(received.slice(0, end));
      received = received.slice(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const {resolve, reject} = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      } else {
        listeners.forEach((listener) => listener(message));
      }
    }
  });
  const command = (method, params = {}, sessionId = undefined) => Promise.race([ended, new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, {resolve, reject});
    browser.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + '\0');
  })]);
  const {targetId} = await command('Target.createTarget', {url: 'about:blank'});
  const {sessionId} = await command('Target.attachToTarget', {targetId, flatten: true});
  const send = (method, params = {}) => command(method, params, sessionId);
  const evaluate = async (expression) => {
    const {result, exceptionDetails} = await send('Runtime.evaluate',
                                                  {expression, awaitPromise: true, returnByValue: true});
    if (exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(exceptionDetails)}`);
    return result.value;
  };
  // Ends chromium, and removes its profile once it has stopped writing there.
  const close = async () => {
    browser.kill();
    await Promise.race([exited, sleep(10000)]);
    // Chromium's helper processes may still be writing there for a moment
    // after the browser process has ended: retry, and leave a profile that
    // cannot be removed with a notice rather than fail the check over it.
    try {
      fs.rmSync(profile, {recursive: true, force: true, maxRetries: 20, retryDelay: 250});
    } catch (error) {
      console.log(`could not remove the browser profile ${profile}: ${error.message}`);
    }
  };
  return {send, evaluate, listeners, close};
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function waitFor(session, expression, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    // Before the page has loaded, its elements are missing.
    if (await session.evaluate(expression).catch(() => false)) return true;
    await sleep(100);
  }
  return false;
}

async function key(session, key, code, keyCode) {
  for (const type of ['keyDown', 'keyUp'])
    await session.send('Input.dispatchKeyEvent', {type, key, code, windowsVirtualKeyCode: keyCode});
}

// The samples of a WAV file as float32 (its 44-byte header checked elsewhere).
const samplesOf = (bytes) => new Float32Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length));

async function main() {
  const session = await launch();
  try {
    session.listeners.push((message) => {
      if (message.method === 'Runtime.exceptionThrown')
        failures.push(`the page threw: ${JSON.stringify(message.params.exceptionDetails)}`);
    });
    await session.send('Runtime.enable');
    await session.send('Page.enable');
    await session.send('Emulation.setDeviceMetricsOverride',
                       {width: 390, height: 640, deviceScaleFactor: 1, mobile: true});
    await session.send('Page.navigate', {url: 'file://' + path.resolve(pagePath)});
    check(await waitFor(session, "!document.getElementById('play').disabled", 30000),
          'the page did not load its song');
    const banner = await session.evaluate(
        "['title', 'author', 'length'].map((id) => document.getElementById(id).textContent)");
    console.log(`banner: ${JSON.stringify(banner)}`);
    check(JSON.stringify(banner) === JSON.stringify(JSON.parse(bannerText)),
          `the banner shows ${JSON.stringify(banner)}, not ${bannerText}`);

    const started = Date.now();
    const wav = Buffer.from(await session.evaluate(`window.exemusicRender().then((wav) => {
      let text = '';
      for (let k = 0; k < wav.length; k += 0x8000)
        text += String.fromCharCode.apply(null, wav.subarray(k, k + 0x8000));
      return btoa(text);
    })`), 'base64');
    console.log(`exemusicRender: ${wav.length} bytes in ${Date.now() - started} ms`);
    fs.writeFileSync(pagePath.replace(/\.html$/, '') + '.page.wav', wav);

    const native = fs.readFileSync(nativePath);
    check(wav.length === native.length, `the WAV has ${wav.length} bytes, the native one ${native.length}`);
    check(wav.subarray(0, 44).equals(native.subarray(0, 44)), 'the WAV header differs from the native one');
    const a = samplesOf(wav), b = samplesOf(native);
    let largest = 0, at = -1, differing = 0;
    for (let k = 0; k < Math.min(a.length, b.length); ++k) {
      const d = Math.abs(a[k] - b[k]);
      if (!(d <= largest)) { largest = d; at = k; }
      if (a[k] !== b[k]) ++differing;
    }
    const dbfs = largest === 0 ? -Infinity : 20 * Math.log10(largest);
    console.log(`largest difference from the native render: ${dbfs.toFixed(1)} dBFS` +
                (at >= 0 ? ` (frame ${at >> 1}), ${differing} of ${a.length} samples differ` : ''));
    if (exact) check(differing === 0 && wav.equals(native), `${differing} samples differ from the native render`);
    else check(!(dbfs > bound), `the render differs from the native one by ${dbfs.toFixed(1)} dBFS, more than ${bound}`);

    // The keyboard: space plays, ESC stops.
    await key(session, ' ', 'Space', 32);
    check(await waitFor(session, "document.getElementById('play').textContent === 'Pause'", 5000),
          'space did not start playing');
    if (screenshotPath) {
      await waitFor(session, "document.getElementById('times').textContent.includes('rendered 100%') && " +
                    "!document.getElementById('download').hidden", 60000);
      await sleep(1500);
      const {data} = await session.send('Page.captureScreenshot', {format: 'png'});
      fs.writeFileSync(screenshotPath, Buffer.from(data, 'base64'));
    }
    await key(session, 'Escape', 'Escape', 27);
    check(await waitFor(session, "document.getElementById('play').textContent === 'Play' && " +
                        "document.getElementById('times').textContent.startsWith('0:00 /')", 5000),
          'ESC did not stop playing');
  } finally {
    await session.close();
  }
}

main().then(() => {
  failures.forEach((failure) => console.log(`FAILED: ${failure}`));
  process.exit(failures.length ? 1 : 0);
}, (error) => {
  console.log(`FAILED: ${error.stack || error}`);
  process.exit(1);
});
