#include "engine/parallel_render.h"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

// Blocks a group may run ahead of the master section.
constexpr int64_t kRingBlocks = 32;
// Polls of the work before a thread with nothing to do sleeps.
constexpr int kSpins = 500;

}  // namespace

struct ParallelRenderer::Shared {
  struct Group {
    std::vector<int> channels;
    std::vector<StreamRef> streams;  // in stream order
    std::vector<Node*> calls;
    std::vector<Node*> entries;
    std::vector<uint32_t> controllers;  // entries of the master's Controllers the group writes
    // Per ring slot, frame and entry: out and aux. Per ring slot: the controllers.
    std::vector<StereoValue> kept;
    std::vector<StereoValue> kept_controllers;
    EngineLane lane;
    int64_t weight = 0;
    std::atomic<int64_t> done{0};  // blocks rendered
  };
  struct Proxy {
    Node* node;
    int group;
    int entry;
  };

  EngineState* engine = nullptr;
  std::vector<std::unique_ptr<Group>> groups;
  std::vector<Proxy> proxies;
  StereoValue master_controllers[kChannels * kControllers];
  float* out = nullptr;
  int64_t blocks = 0;
  int32_t block = 0;
  int32_t first_stamp = 0;
  int64_t end_frame = 0;
  const std::function<bool(int64_t)>* after_block = nullptr;

  std::atomic<int64_t> master_done{0};
  std::atomic<bool> master_busy{false};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> epoch{0};

  size_t slot_index(int64_t n) const { return static_cast<size_t>(n % kRingBlocks); }

  void finished_job() {
    epoch.fetch_add(1, std::memory_order_release);
    epoch.notify_all();
  }

  // One block of a group, on the thread that holds it.
  void run_group(Group& g) {
    const int64_t n = g.done.load(std::memory_order_relaxed);
    const int64_t b = n * block;
    const size_t slot = slot_index(n);
    EngineState& e = *engine;
    engine_detail::bound_lane = &g.lane;
    SequencerPass(b, g.streams);
    for (size_t k = 0; k < g.controllers.size(); ++k)
      g.kept_controllers[slot * g.controllers.size() + k] = e.ControllerTable[g.controllers[k]];
    const size_t width = 2 * g.entries.size();
    StereoValue* kept = g.kept.data() + slot * block * width;
    for (int32_t f = 0; f < block; ++f) {
      engine_detail::bound_stamp = first_stamp + static_cast<int32_t>(b) + f;
      for (Node* node : g.calls) node->tick(node);
      for (Node* node : g.entries) {
        kept[0] = node->out;
        kept[1] = node->aux;
        kept += 2;
      }
    }
    FlushDeferredFrees();
    engine_detail::bound_lane = &e.lane;
    g.done.store(n + 1, std::memory_order_release);
  }

  // One block of the master section, once every group has rendered it.
  void run_master() {
    const int64_t n = master_done.load(std::memory_order_relaxed);
    const int64_t b = n * block;
    const size_t slot = slot_index(n);
    EngineState& e = *engine;
    for (const auto& g : groups) {
      for (size_t k = 0; k < g->controllers.size(); ++k)
        master_controllers[g->controllers[k]] =
            g->kept_controllers[slot * g->controllers.size() + k];
    }
    engine_detail::bound_controllers = master_controllers;
    set_sample_stamp(first_stamp + static_cast<int32_t>(b));
    for (int32_t f = 0; f < block; ++f) {
      for (const Proxy& p : proxies) {
        const Group& g = *groups[p.group];
        const StereoValue* kept =
            g.kept.data() + ((slot * block + f) * g.entries.size() + p.entry) * 2;
        p.node->out = kept[0];
        p.node->aux = kept[1];
      }
      RenderFrame(e, out + 2 * (b + f));
    }
    FlushDeferredFrees();
    engine_detail::bound_controllers = e.ControllerTable;
    e.block_start = b + block;
    master_done.store(n + 1, std::memory_order_release);
    if (!(*after_block)(std::min(end_frame, b + block))) stop.store(true);
  }

  bool master_ready() const {
    const int64_t n = master_done.load(std::memory_order_acquire);
    if (n >= blocks) return false;
    for (const auto& g : groups)
      if (g->done.load(std::memory_order_acquire) <= n) return false;
    return true;
  }

  // Takes one job that is ready, the next block of the thread's own group
  // first, then the master's; false when there was none. A group stays on its
  // thread, with its memory in that core's caches.
  bool take_job(size_t thread) {
    if (thread < groups.size()) {
      Group& g = *groups[thread];
      const int64_t limit =
          std::min(blocks, master_done.load(std::memory_order_acquire) + kRingBlocks);
      if (g.done.load(std::memory_order_relaxed) < limit) {
        run_group(g);
        finished_job();
        return true;
      }
    }
    if (master_ready() && !master_busy.exchange(true, std::memory_order_acquire)) {
      const bool ready = master_ready();
      if (ready) run_master();
      master_busy.store(false, std::memory_order_release);
      finished_job();
      return ready;
    }
    return false;
  }

  bool over() const {
    return stop.load(std::memory_order_relaxed) ||
           master_done.load(std::memory_order_acquire) >= blocks;
  }

  void work(size_t thread) {
    while (!over()) {
      const uint32_t seen = epoch.load(std::memory_order_acquire);
      if (take_job(thread)) continue;
      int spins = 0;
      while (epoch.load(std::memory_order_acquire) == seen && !over() && spins++ < kSpins)
        _mm_pause();
      if (epoch.load(std::memory_order_acquire) == seen && !over())
        epoch.wait(seen, std::memory_order_acquire);
    }
    // Wake the others, who may sleep on an epoch that no job will change.
    finished_job();
  }
};

ParallelRenderer::ParallelRenderer(int threads) : requested_(std::max(1, threads)) {
  EngineState& e = engine();
  Song song;
  song.graph = e.graph;
  song.first_constant_word = e.first_constant_word;
  song.first_stereo_word = e.first_stereo_word;
  song.end_word = e.end_word;
  plan_ = PlanChannelSets(song);
  if (requested_ == 1) {
    serial_reason_ = "one thread";
  } else if (!plan_.parallel()) {
    serial_reason_ = plan_.serial_reason;
  } else {
    for (const ChannelSetPlan::Set& set : plan_.sets) {
      for (uint32_t w : set.entries)
        if (e.NodeTable[w] == nullptr) serial_reason_ = fmt::format("word {} has no node", w);
    }
    for (const ChannelSetPlan::Read& read : plan_.master_reads)
      if (e.NodeTable[read.consumer] == nullptr)
        serial_reason_ = fmt::format("word {} has no node", read.consumer);
  }
  threads_ = serial_reason_.empty() ? requested_ : 1;
}

ParallelRenderer::~ParallelRenderer() = default;

std::string ParallelRenderer::describe() const {
  std::string text;
  if (threads_ > 1) {
    text = fmt::format("threads: {}, channel sets", threads_);
    for (const ChannelSetPlan::Set& set : plan_.sets) {
      text += " [";
      for (size_t k = 0; k < set.channels.size(); ++k)
        text += (k > 0 ? " " : "") + std::to_string(set.channels[k]);
      text += "]";
    }
  } else {
    text = fmt::format("threads: 1 (serial: {})", serial_reason_);
  }
  text += "\n";
  if (requested_ > 1) {
    for (const std::string& join : plan_.joins) text += "  one set: " + join + "\n";
  }
  return text;
}

bool ParallelRenderer::render_serial(float* out, int64_t end_frame,
                                     const std::function<bool(int64_t)>& after) {
  RenderFpMode mode;
  BlockRenderer renderer;
  const int64_t block = engine().SamplesPerBlock;
  for (int64_t done = 0; done < end_frame && !renderer.done(); done += block) {
    renderer.render_block(out + 2 * done);
    if (!after(std::min(end_frame, done + block))) return false;
  }
  return true;
}

bool ParallelRenderer::render(float* out, int64_t end_frame,
                              const std::function<bool(int64_t)>& after_block) {
  if (threads_ == 1) return render_serial(out, end_frame, after_block);

  EngineState& e = engine();
  RenderFpMode mode;
  BlockRenderer renderer;
  Shared s;
  s.engine = &e;
  s.out = out;
  s.block = e.SamplesPerBlock;
  s.first_stamp = e.SampleStamp();
  s.end_frame = end_frame;
  s.after_block = &after_block;
  const int64_t frames = std::min<int64_t>(end_frame, e.TotalSamples);
  s.blocks = frames <= 0 ? 0 : (frames + s.block - 1) / s.block;
  std::copy(std::begin(e.ControllerTable), std::end(e.ControllerTable), s.master_controllers);

  // Groups, one per thread: the sets by falling weight, each to the lightest
  // group so far.
  const size_t group_count = std::min(plan_.sets.size(), static_cast<size_t>(threads_));
  for (size_t k = 0; k < group_count; ++k) s.groups.push_back(std::make_unique<Shared::Group>());
  std::vector<const ChannelSetPlan::Set*> order;
  for (const ChannelSetPlan::Set& set : plan_.sets) order.push_back(&set);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->weight > b->weight; });
  std::vector<int> group_of_channel(kChannels, 0);
  std::vector<std::pair<int, int>> entry_place(e.end_word, {-1, -1});  // word -> group, entry
  for (const ChannelSetPlan::Set* set : order) {
    const auto lightest =
        std::min_element(s.groups.begin(), s.groups.end(),
                         [](const auto& a, const auto& b) { return a->weight < b->weight; });
    Shared::Group& g = **lightest;
    const int index = static_cast<int>(lightest - s.groups.begin());
    g.weight += std::max<int64_t>(set->weight, 1);
    for (int ch : set->channels) {
      g.channels.push_back(ch);
      group_of_channel[ch] = index;
    }
    for (uint32_t w : set->calls) g.calls.push_back(e.NodeTable[w]);
    for (uint32_t w : set->entries) {
      entry_place[w] = {index, static_cast<int>(g.entries.size())};
      g.entries.push_back(e.NodeTable[w]);
    }
  }
  for (const StreamRef& stream : ListStreams())
    s.groups[group_of_channel[StreamChannel(stream)]]->streams.push_back(stream);
  for (uint32_t entry : plan_.master_controllers)
    s.groups[group_of_channel[entry / kControllers]]->controllers.push_back(entry);
  for (const auto& g : s.groups) {
    g->kept.resize(kRingBlocks * s.block * 2 * g->entries.size());
    g->kept_controllers.resize(kRingBlocks * g->controllers.size());
  }

  // Stand-ins for the groups' nodes where the master section reads them.
  struct Rewired {
    Node* consumer;
    int input;
    Node* original;
  };
  std::vector<Rewired> rewired;
  std::vector<Node*> stand_in(e.end_word, nullptr);
  for (const ChannelSetPlan::Read& read : plan_.master_reads) {
    Node* consumer = e.NodeTable[read.consumer];
    Node* original = consumer->inputs[read.input];
    const uint32_t w = static_cast<uint32_t>(original->index);
    if (stand_in[w] == nullptr) {
      auto* proxy = static_cast<Node*>(AllocateBlock(sizeof(Node)));
      proxy->tick = OpcodeTable[op::kConstant].tick;
      proxy->opcode = op::kConstant;
      proxy->index = original->index;
      proxy->is_global = 1;
      proxy->out = original->out;
      proxy->aux = original->aux;
      stand_in[w] = proxy;
      s.proxies.push_back({proxy, entry_place[w].first, entry_place[w].second});
    }
    consumer->inputs[read.input] = stand_in[w];
    rewired.push_back({consumer, read.input, original});
  }

  std::vector<std::thread> pool;
  for (int t = 1; t < threads_; ++t) {
    pool.emplace_back([&s, t] {
      RenderFpMode thread_mode;
      EngineBinding bind(*s.engine);
      s.work(static_cast<size_t>(t));
    });
  }
  s.work(0);
  for (std::thread& t : pool) t.join();

  for (const Rewired& r : rewired) r.consumer->inputs[r.input] = r.original;
  for (const auto& g : s.groups) MergeLane(g->lane, e.lane);
  return !s.stop.load();
}

}  // namespace exm
