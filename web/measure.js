// Measures a web player page's render against the native program's.
//   node web/measure.js PAGE.html OUT.wav [MUTED [FRAMES]]
//     renders the page's song with the engine module the page carries, under
//     node (the same WebAssembly semantics as in a browser), channels whose bits
//     are set in MUTED muted, and writes the WAV; prints the render time. With
//     FRAMES, renders only about that many frames and writes nothing.
//   node web/measure.js --compare A.wav B.wav
//     prints the largest sample difference in dBFS and where it is, and compares
//     the frames where sound starts and ends after silence (64 frames or more
//     of exact zeros): a note that starts or ends on another frame shows there.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

function scriptText(page, id) {
  const open = `<script id="${id}" type="text/plain">`;
  const start = page.indexOf(open) + open.length;
  return page.slice(start, page.indexOf('</script>', start));
}

async function render(pagePath, outPath, muted, frames) {
  const page = fs.readFileSync(pagePath, 'utf8');
  const enginePath = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'exm-web-')), 'engine.js');
  fs.writeFileSync(enginePath, scriptText(page, 'exm-engine'));
  const engine = await require(enginePath)();
  const payload = Buffer.from(scriptText(page, 'exm-song').trim(), 'base64');
  const at = engine._malloc(payload.length);
  engine.HEAPU8.set(payload, at);
  if (!engine._exm_load(at, payload.length)) throw new Error(engine.UTF8ToString(engine._exm_error()));
  const started = process.hrtime.bigint();
  engine._exm_start(muted);
  const total = frames ? Math.min(frames, engine._exm_total_frames()) : engine._exm_total_frames();
  while (engine._exm_render(256) < total);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (!frames) fs.writeFileSync(outPath, engine.HEAPU8.subarray(engine._exm_wav(), engine._exm_wav() + engine._exm_wav_bytes()));
  console.log(`${total} frames in ${seconds.toFixed(2)} s: ${(total / 44100 / seconds).toFixed(1)} times real time`);
}

// Frames where sound starts after, or ends before, 64 or more zero frames.
function edges(samples) {
  const starts = [], ends = [];
  let zeros = 64, last = -1;
  for (let f = 0; f < samples.length / 2; ++f) {
    const silent = samples[2 * f] === 0 && samples[2 * f + 1] === 0;
    if (silent) {
      if (++zeros === 64 && last >= 0) ends.push(last);
    } else {
      if (zeros >= 64) starts.push(f);
      zeros = 0;
      last = f;
    }
  }
  return {starts, ends};
}

function compare(aPath, bPath) {
  const read = (p) => { const b = fs.readFileSync(p); return new Float32Array(b.buffer.slice(b.byteOffset + 44, b.byteOffset + b.length)); };
  const a = read(aPath), b = read(bPath);
  let largest = 0, at = -1, differing = 0;
  for (let k = 0; k < Math.min(a.length, b.length); ++k) {
    const d = Math.abs(a[k] - b[k]);
    if (d > largest) { largest = d; at = k; }
    if (a[k] !== b[k]) ++differing;
  }
  const ea = edges(a), eb = edges(b);
  const same = (x, y) => x.length === y.length && x.every((v, k) => v === y[k]);
  console.log(JSON.stringify({
    samples: [a.length, b.length],
    differing,
    largest_dbfs: largest ? Number((20 * Math.log10(largest)).toFixed(1)) : null,
    at_frame: at >> 1,
    starts: ea.starts.length, same_starts: same(ea.starts, eb.starts),
    ends: ea.ends.length, same_ends: same(ea.ends, eb.ends),
  }));
}

const args = process.argv.slice(2);
if (args[0] === '--compare') compare(args[1], args[2]);
else render(args[0], args[1], Number(args[2] || 0), Number(args[3] || 0)).catch((e) => { console.error(e); process.exit(1); });
