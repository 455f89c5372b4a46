// The render worker: runs the engine module (above this text in the same
// script) on the song the page sends, a slice of blocks at a time, so that a
// stop message is heard between slices.
//   {type: 'load', payload}        -> {type: 'info', title, author, total} | {type: 'error', text}
//   {type: 'render', stream}       -> {type: 'frames', from, samples} (when streaming),
//                                     {type: 'progress', rendered}, at the end {type: 'done', wav}
//   {type: 'stop'}                 ends a render between two slices
'use strict';
let engine = null;
let rendering = 0;  // the number of the render in progress (0: none)
const sliceMs = 40;

// A zero-delay turn of the event loop (nested timeouts would be clamped to 4 ms).
const turn = (() => {
  const channel = new MessageChannel();
  const queue = [];
  channel.port1.onmessage = () => queue.shift()();
  return (callback) => { queue.push(callback); channel.port2.postMessage(0); };
})();

async function load(payload) {
  engine = engine || await ExemusicEngine();
  const at = engine._malloc(payload.length);
  engine.HEAPU8.set(payload, at);
  const ok = engine._exm_load(at, payload.length);
  engine._free(at);
  if (!ok) {
    postMessage({type: 'error', text: engine.UTF8ToString(engine._exm_error())});
    return;
  }
  postMessage({
    type: 'info',
    title: engine.UTF8ToString(engine._exm_title()),
    author: engine.UTF8ToString(engine._exm_author()),
    total: engine._exm_total_frames(),
  });
}

function render(stream) {
  const id = ++rendering;
  engine._exm_start(0);
  const total = engine._exm_total_frames();
  let rendered = 0;
  let blocks = 1;
  const slice = () => {
    if (id !== rendering) return;
    const start = performance.now();
    let done = rendered;
    while (done < total && performance.now() - start < sliceMs) {
      done = engine._exm_render(blocks);
      if (performance.now() - start < sliceMs / 4) blocks *= 2;
    }
    if (stream && done > rendered) {
      // HEAPF32 is replaced when memory grows: read it after the render.
      const from = engine._exm_samples() / 4;
      const samples = engine.HEAPF32.slice(from + 2 * rendered, from + 2 * done);
      postMessage({type: 'frames', from: rendered, samples}, [samples.buffer]);
    }
    rendered = done;
    postMessage({type: 'progress', rendered});
    if (rendered < total) {
      turn(slice);
      return;
    }
    const wav = engine.HEAPU8.slice(engine._exm_wav(), engine._exm_wav() + engine._exm_wav_bytes());
    rendering = 0;
    postMessage({type: 'done', wav}, [wav.buffer]);
  };
  slice();
}

onmessage = (event) => {
  const message = event.data;
  if (message.type === 'load') load(message.payload);
  if (message.type === 'render') render(message.stream);
  if (message.type === 'stop') rendering = 0;
};
