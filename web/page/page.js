// The page: the banner, Play/Pause, Stop, the progress of playing and
// rendering, and "Download WAV". The engine renders in a worker (worker.js),
// the audio plays through an AudioWorklet (worklet.js), fed a few seconds
// ahead of the position it plays. window.exemusicRender() renders the whole
// song without audio and resolves to the bytes of the WAV file.
'use strict';
(() => {
  const rate = 44100;
  const aheadFrames = 3 * rate;  // what the worklet is given beyond its position
  const startFrames = 1 * rate;  // what must be rendered before playing starts
  const $ = (id) => document.getElementById(id);
  const text = (id) => $(id).textContent;
  const blobUrl = (parts, type) => URL.createObjectURL(new Blob(parts, {type}));
  const workerUrl = blobUrl([text('exm-engine'), '\n', text('exm-worker')], 'text/javascript');
  // A page opened from a file has no origin that a worklet's blob: URL could
  // share; a data: URL loads everywhere.
  const workletUrl = 'data:text/javascript;base64,' +
                     btoa(unescape(encodeURIComponent(text('exm-worklet'))));

  function songPayload() {
    const base64 = text('exm-song').trim();
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let k = 0; k < binary.length; ++k) bytes[k] = binary.charCodeAt(k);
    return bytes;
  }
  const payload = songPayload();

  // "m:ss" of a frame count, to the nearest second, as the program's banner.
  function length(frames) {
    const seconds = Math.floor((Math.max(frames, 0) + rate / 2) / rate);
    const s = seconds % 60;
    return `${Math.floor(seconds / 60)}:${s < 10 ? '0' : ''}${s}`;
  }

  // A worker with the song loaded; resolves to [worker, info].
  function startWorker() {
    return new Promise((resolve, reject) => {
      const worker = new Worker(workerUrl);
      worker.onmessage = (event) => {
        if (event.data.type === 'info') resolve([worker, event.data]);
        if (event.data.type === 'error') reject(new Error(event.data.text));
      };
      worker.onerror = (event) => reject(new Error(event.message));
      worker.postMessage({type: 'load', payload});
    });
  }

  // The automation hook: the WAV file "Download WAV" saves, rendered without audio.
  window.exemusicRender = async () => {
    const [worker] = await startWorker();
    try {
      return await new Promise((resolve) => {
        worker.onmessage = (event) => {
          if (event.data.type === 'done') resolve(event.data.wav);
        };
        worker.postMessage({type: 'render', stream: false});
      });
    } finally {
      worker.terminate();
    }
  };

  const state = {
    info: null,
    idle: null,       // a worker with the song loaded, not rendering yet
    worker: null,     // the render's worker, once started
    song: null,       // every rendered frame, interleaved
    rendered: 0,
    wav: null,
    context: null,
    node: null,
    playing: false,   // Play pressed and neither paused nor stopped
    position: 0,      // frames played
    given: 0,         // frames handed to the worklet
  };

  function setStatus(message) { $('status').textContent = message; }

  function draw() {
    const total = Math.max(state.info ? state.info.total : 0, 1);
    const played = Math.min(state.position / total, 1);
    const rendered = Math.min(state.rendered / total, 1);
    $('played').style.width = `${(played * 100).toFixed(2)}%`;
    $('rendered').style.width = `${(rendered * 100).toFixed(2)}%`;
    const bar = $('progress');
    bar.setAttribute('aria-valuenow', Math.round(played * 100));
    bar.setAttribute('aria-valuetext',
                     `played ${length(state.position)} of ${length(total)}, ${Math.floor(rendered * 100)}% rendered`);
    $('times').textContent = `${length(state.position)} / ${length(total)} · rendered ${Math.floor(rendered * 100)}%`;
    $('play').textContent = state.playing ? 'Pause' : 'Play';
    $('play').setAttribute('aria-pressed', String(state.playing));
  }

  // Hands the worklet the rendered frames up to a few seconds past its position.
  function feed() {
    if (!state.node) return;
    const until = Math.min(state.rendered, state.position + aheadFrames);
    if (until <= state.given) return;
    const samples = state.song.slice(2 * state.given, 2 * until);
    state.node.port.postMessage({type: 'frames', from: state.given, samples}, [samples.buffer]);
    state.given = until;
  }

  function startRender() {
    if (state.worker) return;
    const ready = state.idle ? Promise.resolve([state.idle]) : startWorker();
    state.idle = null;
    state.worker = ready;
    ready.then(([worker]) => {
      state.worker = worker;
      worker.onmessage = (event) => {
        const message = event.data;
        if (message.type === 'frames') state.song.set(message.samples, 2 * message.from);
        if (message.type === 'progress') {
          state.rendered = message.rendered;
          if (state.playing && state.context.state !== 'running' &&
              state.rendered >= Math.min(state.info.total, state.position + startFrames)) {
            state.context.resume();
            setStatus('Playing');
          }
          feed();
          draw();
        }
        if (message.type === 'done') {
          state.wav = message.wav;
          $('download').hidden = false;
          setStatus(state.playing ? 'Playing; the render is complete' : 'Rendered');
        }
      };
      worker.postMessage({type: 'render', stream: true});
    }, (error) => setStatus(`Cannot render: ${error.message}`));
  }

  async function openAudio() {
    if (state.context) return;
    const context = new AudioContext({sampleRate: rate, latencyHint: 'playback'});
    await context.audioWorklet.addModule(workletUrl);
    const node = new AudioWorkletNode(context, 'exemusic-player', {
      numberOfInputs: 0,
      outputChannelCount: [2],
      processorOptions: {total: state.info.total},
    });
    node.port.onmessage = (event) => {
      state.position = event.data.position;
      if (event.data.ended) {
        stop();
        setStatus('Played to the end');
      }
      feed();
      draw();
    };
    node.connect(context.destination);
    state.context = context;
    state.node = node;
  }

  async function play() {
    state.playing = true;
    draw();
    await openAudio();
    startRender();
    if (!state.playing) return;
    if (state.rendered >= Math.min(state.info.total, state.position + startFrames)) {
      await state.context.resume();
      setStatus('Playing');
    } else {
      await state.context.suspend();
      setStatus('Rendering ahead…');
    }
  }

  function pause() {
    state.playing = false;
    if (state.context) state.context.suspend();
    setStatus('Paused');
    draw();
  }

  // Ends playing and goes back to the start; the render goes on.
  function stop() {
    state.playing = false;
    if (state.context) state.context.suspend();
    if (state.node) state.node.port.postMessage({type: 'seek', to: 0});
    state.position = 0;
    state.given = 0;
    setStatus(state.wav ? 'Stopped; the render is complete' : 'Stopped');
    feed();
    draw();
  }

  function toggle() { if (state.playing) pause(); else play(); }

  function download() {
    const name = decodeURIComponent(location.pathname.split('/').pop() || 'exemusic.html');
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([state.wav], {type: 'audio/wav'}));
    link.download = name.replace(/\.html?$/i, '') + '.wav';
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('play').addEventListener('click', toggle);
    $('stop').addEventListener('click', stop);
    $('download').addEventListener('click', download);
    // Space plays and pauses wherever the focus is (a focused button would
    // otherwise be pressed as well); ESC stops.
    document.addEventListener('keydown', (event) => {
      if (!state.info) return;
      if (event.key === ' ') {
        event.preventDefault();
        if (!event.repeat) toggle();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        stop();
      }
    });
    document.addEventListener('keyup', (event) => { if (event.key === ' ') event.preventDefault(); });

    startWorker().then(([worker, info]) => {
      state.idle = worker;  // the worker that renders when Play is first pressed
      state.info = info;
      state.song = new Float32Array(2 * info.total);
      document.title = `${info.title} - exemusic`;
      $('title').textContent = info.title;
      $('author').textContent = info.author;
      $('length').textContent = length(info.total);
      $('play').disabled = false;
      $('stop').disabled = false;
      setStatus('Press Play (or space)');
      draw();
    }, (error) => setStatus(`This page cannot play its song: ${error.message}`));
  });
})();
