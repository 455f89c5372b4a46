// The audio worklet: plays the frames the page hands it, from a position, and
// reports the position it has played. It waits (in silence, without moving on)
// for frames it has not been given yet.
//   {type: 'frames', from, samples}   interleaved stereo frames starting at frame `from`
//   {type: 'seek', to}                drops every frame held, plays from frame `to`
// It posts {position} now and then, and {position, ended: true} at `total`.
class ExemusicPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.total = options.processorOptions.total;
    this.chunks = [];  // {from, samples}, in order
    this.position = 0;
    this.calls = 0;
    this.ended = false;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'frames') this.chunks.push(message);
      if (message.type === 'seek') {
        this.chunks = [];
        this.position = message.to;
        this.ended = false;
      }
    };
  }

  process(inputs, outputs) {
    const [left, right] = outputs[0];
    for (let k = 0; k < left.length && this.position < this.total; ++k) {
      while (this.chunks.length && this.chunks[0].from + this.chunks[0].samples.length / 2 <= this.position)
        this.chunks.shift();
      const chunk = this.chunks[0];
      if (!chunk || chunk.from > this.position) break;
      const at = 2 * (this.position - chunk.from);
      left[k] = chunk.samples[at];
      if (right) right[k] = chunk.samples[at + 1];
      ++this.position;
    }
    if (this.position >= this.total && !this.ended) {
      this.ended = true;
      this.port.postMessage({position: this.position, ended: true});
    } else if (++this.calls % 8 === 0) {
      this.port.postMessage({position: this.position});
    }
    return true;
  }
}
registerProcessor('exemusic-player', ExemusicPlayer);
