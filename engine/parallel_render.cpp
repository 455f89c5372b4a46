#include "engine/parallel_render.h"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/aligned.h"
#include "engine/atomic_wait.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/graph_period.h"
#include "engine/graph_plan.h"
#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

// How long a thread with nothing to do polls for work before it sleeps: at
// first with pauses, then giving the core to any thread that waits for it
// (on a busy machine, often the very thread whose work it waits for).
constexpr int64_t kPauseNs = 5'000;
constexpr int64_t kSpinNs = 50'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Deletes memory from AllocateAligned16.
struct FreeMemory {
  void operator()(void* p) const { std::free(p); }
};

struct ParallelRenderer::Shared {
  // One channel set, rendered a block at a time by one thread at a time: the
  // thread it is assigned to, or another that would otherwise wait for it.
  struct alignas(64) Unit {
    std::vector<StreamRef> streams;  // in stream order
    std::vector<Node*> calls;
    GraphPlan plan;                         // of the pull from `calls`, when plans are on
    std::unique_ptr<GraphPeriods> periods;  // the same a control period at a time, or null
    std::vector<Node*> entries;
    std::vector<uint32_t> controllers;  // entries of the master's Controllers the set writes
    // Per ring slot, frame and entry: out and aux, written before the master
    // reads them, so not cleared (megabytes of page faults at start-up). Per
    // ring slot: the controllers.
    std::unique_ptr<StereoValue[], FreeMemory> kept;
    std::vector<StereoValue> kept_controllers;
    EngineLane lane;
    int64_t estimate = 0;  // the plan's weight
    double cost = 0;       // nanoseconds per block, smoothed; the balancer's own
    int64_t total_ns = 0;  // time spent up to the last balance

    alignas(64) std::atomic<int64_t> done{0};  // blocks rendered
    std::atomic<bool> held{false};             // a thread renders it
    std::atomic<int> thread{0};                // the thread it is assigned to
    std::atomic<int64_t> window_ns{0};         // time spent since the last balance
    std::atomic<int64_t> window_blocks{0};
  };
  struct Proxy {
    Node* node;
    int unit;
    int entry;
  };
  // A master node's input that a stand-in takes the place of.
  struct Rewired {
    Node* consumer;
    int input;
    Node* original;
  };

  EngineState* engine = nullptr;
  std::vector<std::unique_ptr<Unit>> units;
  std::vector<Proxy> proxies;
  std::vector<Rewired> rewired;
  std::vector<ParallelRenderer::ThreadUse> use;  // per thread, written by it only
  int thread_count = 0;
  StereoValue master_controllers[kChannels * kControllers];
  GraphPlan master_plan;
  const GraphPlan* master_plan_used = nullptr;   // null without plans
  std::unique_ptr<GraphPeriods> master_periods;  // null without plans
  int64_t blocks = 0;                            // of the whole song
  int32_t block = 0;
  int32_t first_stamp = 0;
  // The caller's buffer and the block its first frame belongs to, set by the
  // render call before it raises `target`.
  float* out = nullptr;
  int64_t out_block = 0;
  ParallelRenderer::Schedule schedule;
  int64_t reassignments = 0;  // by the master section only

  alignas(64) std::atomic<int64_t> master_done{0};
  // The master section runs on the calling thread (thread 0) alone, so that
  // its nodes (the reverb's lines, the compressors) stay in that core's
  // caches; the balancer counts its cost there. Written by thread 0 only.
  int64_t master_window_ns = 0;
  double master_cost = 0;          // nanoseconds per block, smoothed
  std::atomic<int64_t> target{0};  // blocks the current render call ends at
  std::atomic<bool> quit{false};   // the helper threads end
  std::atomic<int> bound{0};       // helper threads bound to the engine
  std::atomic<bool> go{false};     // every unit assigned to a thread
  alignas(64) std::atomic<uint32_t> epoch{0};
  std::atomic<int> sleepers{0};

  size_t slot_index(int64_t n) const { return static_cast<size_t>(n % schedule.ring_blocks); }

  // Wakes the threads that sleep for want of work.
  void finished_job() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) == 0) return;
    epoch.fetch_add(1, std::memory_order_release);
    WakeAll(epoch);
  }

  // One block of a unit, on the thread that holds it.
  void run_unit(Unit& u) {
    const int64_t n = u.done.load(std::memory_order_relaxed);
    const int64_t b = n * block;
    const size_t slot = slot_index(n);
    EngineState& e = *engine;
    engine_detail::bound_lane = &u.lane;
    SequencerPass(b, u.streams);
    for (size_t k = 0; k < u.controllers.size(); ++k)
      u.kept_controllers[slot * u.controllers.size() + k] = e.ControllerTable[u.controllers[k]];
    const size_t width = 2 * u.entries.size();
    StereoValue* kept = u.kept.get() + slot * block * width;
    for (int32_t f = 0; f < block;) {
      const int32_t first = first_stamp + static_cast<int32_t>(b) + f;
      if (u.periods && u.periods->run(first)) {
        for (int j = 0; j < kPeriodFrames; ++j) {
          for (size_t k = 0; k < u.entries.size(); ++k) {
            kept[0] = u.periods->out(k)[j];
            kept[1] = u.periods->aux(k)[j];
            kept += 2;
          }
        }
        f += kPeriodFrames;
        continue;
      }
      const int32_t end = u.periods ? f + kPeriodFrames : block;
      for (; f < end; ++f) {
        const int32_t stamp = first_stamp + static_cast<int32_t>(b) + f;
        engine_detail::bound_stamp = stamp;
        if (GraphPlansOn()) {
          RunGraphPlan(u.plan, stamp);
        } else {
          for (Node* node : u.calls) node->tick(node);
        }
        for (Node* node : u.entries) {
          kept[0] = node->out;
          kept[1] = node->aux;
          kept += 2;
        }
      }
    }
    FlushDeferredFrees();
    engine_detail::bound_lane = &e.lane;
    u.done.store(n + 1, std::memory_order_release);
  }

  // What the sets kept for frame f of ring slot `slot`, in the stand-ins.
  void put_proxies(size_t slot, int32_t f) {
    for (const Proxy& p : proxies) {
      const Unit& u = *units[p.unit];
      const StereoValue* kept =
          u.kept.get() + ((slot * block + f) * u.entries.size() + p.entry) * 2;
      p.node->out = kept[0];
      p.node->aux = kept[1];
    }
  }
  // The frames of a master period from frame `first` of a block on.
  struct MasterFrames {
    Shared* shared;
    size_t slot;
    int32_t first;
    static void put(void* context, int frame) {
      auto* m = static_cast<MasterFrames*>(context);
      m->shared->put_proxies(m->slot, m->first + frame);
    }
    static void fill(void* context, const Node* stand_in, StereoValue* out, StereoValue* aux) {
      auto* m = static_cast<MasterFrames*>(context);
      const Shared& s = *m->shared;
      for (const Proxy& p : s.proxies) {
        if (p.node != stand_in) continue;
        const Unit& u = *s.units[p.unit];
        const size_t stride = 2 * u.entries.size();
        const StereoValue* kept =
            u.kept.get() + (m->slot * s.block + m->first) * stride + 2 * p.entry;
        for (int j = 0; j < kPeriodFrames; ++j, kept += stride) {
          out[j] = kept[0];
          aux[j] = kept[1];
        }
        return;
      }
    }
  };

  // One block of the master section, once every unit has rendered it.
  void run_master() {
    const int64_t n = master_done.load(std::memory_order_relaxed);
    const int64_t b = n * block;
    const size_t slot = slot_index(n);
    EngineState& e = *engine;
    for (const auto& u : units) {
      for (size_t k = 0; k < u->controllers.size(); ++k)
        master_controllers[u->controllers[k]] =
            u->kept_controllers[slot * u->controllers.size() + k];
    }
    engine_detail::bound_controllers = master_controllers;
    set_sample_stamp(first_stamp + static_cast<int32_t>(b));
    float* const w = out + 2 * (n - out_block) * block;
    for (int32_t f = 0; f < block;) {
      MasterFrames frames{this, slot, f};
      if (master_periods &&
          master_periods->run(e.SampleStamp(), &MasterFrames::put, &frames, &MasterFrames::fill)) {
        for (int j = 0; j < kPeriodFrames; ++j)
          StoreFrame(master_periods->out(0)[j], w + 2 * (f + j));
        set_sample_stamp(e.SampleStamp() + kPeriodFrames);
        f += kPeriodFrames;
        continue;
      }
      const int32_t end = master_periods ? f + kPeriodFrames : block;
      for (; f < end; ++f) {
        put_proxies(slot, f);
        RenderFrame(e, master_plan_used, w + 2 * f);
      }
    }
    FlushDeferredFrees();
    engine_detail::bound_controllers = e.ControllerTable;
    e.block_start = b + block;
    if ((n + 1) % schedule.balance_blocks == 0) balance();
    master_done.store(n + 1, std::memory_order_release);
  }

  // Assigns the units to threads by their measured cost, heaviest first, each
  // to the thread with the least so far; keeps the assignment unless the new
  // one is clearly more even, since a unit that moves leaves its memory in the
  // other core's caches.
  void balance() {
    if (master_window_ns > 0) {
      const double per_block =
          static_cast<double>(master_window_ns) / static_cast<double>(schedule.balance_blocks);
      master_cost = master_cost == 0 ? per_block : 0.5 * master_cost + 0.5 * per_block;
      master_window_ns = 0;
    }
    for (const auto& u : units) {
      const int64_t ns = u->window_ns.exchange(0, std::memory_order_relaxed);
      const int64_t count = u->window_blocks.exchange(0, std::memory_order_relaxed);
      u->total_ns += ns;
      if (count == 0) continue;
      const double per_block = static_cast<double>(ns) / static_cast<double>(count);
      u->cost = u->cost == 0 ? per_block : 0.5 * u->cost + 0.5 * per_block;
    }
    if (schedule.move_every_set) {
      for (const auto& u : units)
        u->thread.store((u->thread.load(std::memory_order_relaxed) + 1) % thread_count,
                        std::memory_order_relaxed);
      ++reassignments;
      return;
    }
    std::vector<double> current(thread_count, 0.0);
    current[0] = master_cost;
    for (const auto& u : units) current[u->thread.load(std::memory_order_relaxed)] += u->cost;
    std::vector<size_t> order(units.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return units[a]->cost > units[b]->cost; });
    std::vector<double> load(thread_count, 0.0);
    load[0] = master_cost;
    std::vector<int> target(units.size(), 0);
    for (size_t k : order) {
      const int t = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
      target[k] = t;
      load[t] += units[k]->cost;
    }
    const double before = *std::max_element(current.begin(), current.end());
    const double after = *std::max_element(load.begin(), load.end());
    if (after >= 0.9 * before) return;
    for (size_t k = 0; k < units.size(); ++k)
      units[k]->thread.store(target[k], std::memory_order_relaxed);
    ++reassignments;
  }

  bool master_ready() const {
    const int64_t n = master_done.load(std::memory_order_acquire);
    if (n >= target.load(std::memory_order_acquire)) return false;
    for (const auto& u : units)
      if (u->done.load(std::memory_order_acquire) <= n) return false;
    return true;
  }

  // Holds `u` if it has a block to render below `limit`.
  static bool hold(Unit& u, int64_t limit) {
    if (u.held.load(std::memory_order_relaxed) || u.done.load(std::memory_order_acquire) >= limit)
      return false;
    if (u.held.exchange(true, std::memory_order_acquire)) return false;
    if (u.done.load(std::memory_order_relaxed) < limit) return true;
    u.held.store(false, std::memory_order_release);
    return false;
  }

  // The unit furthest behind among those assigned to `thread` (or, for -1,
  // those the master section waits for), if it has a block below `limit`.
  Unit* furthest_behind(int thread, int64_t limit) {
    Unit* best = nullptr;
    int64_t best_done = limit;
    for (const auto& u : units) {
      if (thread >= 0 && u->thread.load(std::memory_order_relaxed) != thread) continue;
      const int64_t d = u->done.load(std::memory_order_relaxed);
      if (d < best_done && !u->held.load(std::memory_order_relaxed)) {
        best = u.get();
        best_done = d;
      }
    }
    return best;
  }

  // Takes one job that is ready: on thread 0 the master section's block
  // first (every set waits on it to move its ring on), then the block of the
  // thread's own unit furthest behind, then a block of another thread's unit
  // that the master waits for. False when there was none.
  bool take_job(int thread, int64_t& clock) {
    ThreadUse& mine = use[thread];
    if (thread == 0 && master_ready()) {
      run_master();
      finished_job();
      const int64_t t = now_ns();
      mine.master_ns += t - clock;
      mine.busy_ns += t - clock;
      master_window_ns += t - clock;
      clock = t;
      return true;
    }
    const int64_t master = master_done.load(std::memory_order_acquire);
    const int64_t end = target.load(std::memory_order_acquire);
    const int64_t limit = std::min(end, master + schedule.ring_blocks);
    Unit* u = furthest_behind(thread, limit);
    bool stolen = false;
    if (u == nullptr || !hold(*u, limit)) {
      u = furthest_behind(-1, std::min(end, master + 1));
      if (u == nullptr || !hold(*u, std::min(end, master + 1))) return false;
      stolen = true;
    }
    run_unit(*u);
    u->held.store(false, std::memory_order_release);
    finished_job();
    const int64_t t = now_ns();
    u->window_ns.fetch_add(t - clock, std::memory_order_relaxed);
    u->window_blocks.fetch_add(1, std::memory_order_relaxed);
    mine.busy_ns += t - clock;
    mine.stolen += stolen ? 1 : 0;
    clock = t;
    return true;
  }

  // The calling thread works until the call's last block is done; a helper
  // thread until it is told to end.
  bool over(int thread) const {
    if (thread != 0) return quit.load(std::memory_order_acquire);
    return master_done.load(std::memory_order_acquire) >= target.load(std::memory_order_relaxed);
  }

  // Whether a job may be ready for `thread`, by a look that changes nothing.
  bool may_have_job(int thread) {
    const int64_t master = master_done.load(std::memory_order_acquire);
    const int64_t end = target.load(std::memory_order_acquire);
    const int64_t limit = std::min(end, master + schedule.ring_blocks);
    return furthest_behind(thread, limit) != nullptr || (thread == 0 && master_ready()) ||
           furthest_behind(-1, std::min(end, master + 1)) != nullptr;
  }

  // Thread 0 is the calling thread of a render call, the others the helper
  // threads, which sleep between calls.
  void work(int thread) {
    int64_t clock = now_ns();
    const int64_t start = clock;
    while (!over(thread)) {
      if (take_job(thread, clock)) continue;
      const int64_t spin_end = clock + kSpinNs;
      bool found = false;
      for (int64_t t = clock; t < spin_end && !over(thread); t = now_ns()) {
        if (t < clock + kPauseNs) {
          for (int k = 0; k < 16; ++k) _mm_pause();
        } else {
          std::this_thread::yield();
        }
        if (may_have_job(thread)) {
          found = true;
          break;
        }
      }
      if (!found && !over(thread)) {
        const uint32_t seen = epoch.load(std::memory_order_acquire);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!may_have_job(thread) && !over(thread)) {
          const int64_t before = now_ns();
          WaitWhileEqual(epoch, seen, std::memory_order_acquire);
          use[thread].asleep_ns += now_ns() - before;
        }
        sleepers.fetch_sub(1, std::memory_order_relaxed);
      }
      clock = now_ns();
    }
    use[thread].wall_ns += now_ns() - start;
    // Wake the others, who may sleep on an epoch that no job will change.
    epoch.fetch_add(1, std::memory_order_release);
    WakeAll(epoch);
  }
};

ParallelRenderer::ParallelRenderer(EngineState& state, int threads, StartThread start_thread)
    : state_(state), start_thread_(std::move(start_thread)), requested_(std::max(1, threads)) {
  EngineState& e = state_;
  Song song;
  song.graph = e.graph;
  song.first_constant_word = e.first_constant_word;
  song.first_stereo_word = e.first_stereo_word;
  song.end_word = e.end_word;
  plan_ = PlanChannelSets(song);
  if (requested_ == 1) {
    serial_reason_ = "one thread";
  } else if (!start_thread_) {
    serial_reason_ = "no threads to start";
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

ParallelRenderer::~ParallelRenderer() { end_threads(); }

std::string ParallelRenderer::describe() const {
  std::string text;
  if (threads_ > 1) {
    text = fmt::format("threads: {}, channel sets", threads_);
    for (const ChannelSetPlan::Set& set : plan_.sets) {
      text += " [";
      // Appended piece by piece here and below: GCC 12 warns falsely
      // (-Wrestrict) about `const char* + std::string` at -O3.
      for (size_t k = 0; k < set.channels.size(); ++k) {
        if (k > 0) text += ' ';
        text += std::to_string(set.channels[k]);
      }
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

std::string ParallelRenderer::usage() const {
  if (use_.empty()) return {};
  std::string text = "thread use:";
  for (size_t t = 0; t < use_.size(); ++t) {
    const ThreadUse& u = use_[t];
    const double wall = static_cast<double>(std::max<int64_t>(u.wall_ns, 1));
    text += fmt::format("{} {}: busy {:.0f} % (master {:.0f} %), asleep {:.0f} %", t > 0 ? "," : "",
                        t + 1, 100.0 * static_cast<double>(u.busy_ns) / wall,
                        100.0 * static_cast<double>(u.master_ns) / wall,
                        100.0 * static_cast<double>(u.asleep_ns) / wall);
  }
  int64_t stolen = 0;
  for (const ThreadUse& u : use_) stolen += u.stolen;
  text += fmt::format("; sets reassigned {} times, {} blocks taken over\n", reassignments_, stolen);
  // Where the time went, the largest share first: no set can take less than
  // its share on any number of threads.
  int64_t master = 0;
  for (const ThreadUse& u : use_) master += u.master_ns;
  const int64_t total = std::accumulate(set_ns_.begin(), set_ns_.end(), master);
  std::vector<std::pair<int64_t, std::string>> shares = {{master, "master"}};
  for (size_t k = 0; k < set_ns_.size() && k < plan_.sets.size(); ++k) {
    std::string name = "[";
    for (const int ch : plan_.sets[k].channels) {
      if (name.size() > 1) name += ' ';
      name += std::to_string(ch);
    }
    shares.push_back({set_ns_[k], name + "]"});
  }
  std::stable_sort(shares.begin(), shares.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  text += "time spent:";
  for (size_t k = 0; k < shares.size(); ++k)
    text += fmt::format("{} {} {:.0f} %", k > 0 ? "," : "", shares[k].second,
                        100.0 * static_cast<double>(shares[k].first) /
                            static_cast<double>(std::max<int64_t>(total, 1)));
  text += "\n";
  return text;
}

// Everything a parallel render needs before its first block: a unit per set,
// stand-ins where the master section reads the sets, the plans, and the
// helper threads, each bound to the engine.
void ParallelRenderer::start() {
  EngineState& e = state_;
  shared_ = std::make_unique<Shared>();
  Shared& s = *shared_;
  s.engine = &e;
  s.block = e.SamplesPerBlock;
  s.first_stamp = e.SampleStamp();
  s.schedule = schedule_;
  s.schedule.balance_blocks = std::max<int64_t>(1, s.schedule.balance_blocks);
  s.schedule.ring_blocks = std::max<int64_t>(1, s.schedule.ring_blocks);
  s.blocks = e.TotalSamples <= 0 ? 0 : (int64_t{e.TotalSamples} + s.block - 1) / s.block;
  s.master_done.store(e.block_start / s.block, std::memory_order_relaxed);
  s.target.store(e.block_start / s.block, std::memory_order_relaxed);
  std::copy(std::begin(e.ControllerTable), std::end(e.ControllerTable), s.master_controllers);

  // Periods of the global graph need plans and blocks that start on ControlTicks.
  const bool periods_fit =
      GraphPlansOn() && s.block % kPeriodFrames == 0 && (s.first_stamp & 15) == 1;
  std::vector<int> unit_of_channel(kChannels, 0);
  std::vector<std::pair<int, int>> entry_place(e.end_word, {-1, -1});  // word -> unit, entry
  for (const ChannelSetPlan::Set& set : plan_.sets) {
    const int index = static_cast<int>(s.units.size());
    auto u = std::make_unique<Shared::Unit>();
    u->estimate = std::max<int64_t>(set.weight, 1);
    for (int ch : set.channels) unit_of_channel[ch] = index;
    for (uint32_t w : set.calls) u->calls.push_back(e.NodeTable[w]);
    for (uint32_t w : set.entries) {
      entry_place[w] = {index, static_cast<int>(u->entries.size())};
      u->entries.push_back(e.NodeTable[w]);
    }
    u->plan = RecordGraphPlan(u->calls);
    if (periods_fit) u->periods = std::make_unique<GraphPeriods>(u->calls, u->entries);
    s.units.push_back(std::move(u));
  }
  for (const StreamRef& stream : ListStreams())
    s.units[unit_of_channel[StreamChannel(stream)]]->streams.push_back(stream);
  for (uint32_t entry : plan_.master_controllers)
    s.units[unit_of_channel[entry / kControllers]]->controllers.push_back(entry);
  for (const auto& u : s.units) {
    const size_t kept = s.schedule.ring_blocks * s.block * 2 * u->entries.size();
    u->kept.reset(static_cast<StereoValue*>(AllocateAligned16((kept + 1) * sizeof(StereoValue))));
    if (!u->kept) throw std::bad_alloc();
    u->kept_controllers.resize(s.schedule.ring_blocks * u->controllers.size());
  }

  // Stand-ins for the sets' nodes where the master section reads them, until
  // the render ends.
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
    s.rewired.push_back({consumer, read.input, original});
  }
  Node* const root = e.NodeTable[kRootWord];
  s.master_plan = RecordGraphPlan(std::span<Node* const>(&root, 1));
  s.master_plan_used = GraphPlansOn() ? &s.master_plan : nullptr;
  if (periods_fit) {
    s.master_periods = std::make_unique<GraphPeriods>(std::span<Node* const>(&root, 1),
                                                      std::span<Node* const>(&root, 1));
  }

  // Binding reads the engine's render position, which the master section
  // writes: every helper binds before any thread renders.
  for (int t = 1; t < threads_; ++t) {
    std::function<void()> join = start_thread_([&s, t] {
      RenderFpMode thread_mode;
      EngineBinding bind(*s.engine);
      s.bound.fetch_add(1, std::memory_order_release);
      WakeOne(s.bound);
      WaitWhileEqual(s.go, false, std::memory_order_acquire);
      s.work(t);
    });
    if (!join) break;  // the render goes on with the threads it has
    joins_.push_back(std::move(join));
  }
  const int helpers = static_cast<int>(joins_.size());
  for (int n = s.bound.load(std::memory_order_acquire); n < helpers;
       n = s.bound.load(std::memory_order_acquire))
    WaitWhileEqual(s.bound, n, std::memory_order_acquire);
  s.thread_count = helpers + 1;
  s.use.resize(static_cast<size_t>(s.thread_count));

  // Until the first costs are measured, the sets go by falling estimate each
  // to the thread with the least so far.
  std::vector<size_t> order(s.units.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return s.units[a]->estimate > s.units[b]->estimate; });
  std::vector<int64_t> load(static_cast<size_t>(s.thread_count), 0);
  for (size_t k : order) {
    const auto t = std::min_element(load.begin(), load.end()) - load.begin();
    load[t] += s.units[k]->estimate;
    s.units[k]->thread.store(static_cast<int>(t), std::memory_order_relaxed);
  }
  s.go.store(true, std::memory_order_release);
  WakeAll(s.go);
}

int64_t ParallelRenderer::render(float* out, int64_t blocks) {
  if (finished_) return 0;
  if (!shared_) start();
  Shared& s = *shared_;
  const int64_t first = s.master_done.load(std::memory_order_relaxed);
  const int64_t end = first + std::clamp<int64_t>(blocks, 0, s.blocks - first);
  if (end > first) {
    s.out = out;
    s.out_block = first;
    s.target.store(end, std::memory_order_release);
    s.epoch.fetch_add(1, std::memory_order_release);
    WakeAll(s.epoch);
    s.work(0);
  }
  if (end >= s.blocks) finish();
  return (end - first) * s.block;
}

void ParallelRenderer::end_threads() {
  if (shared_ && !finished_) finish();
}

// Ends the helper threads and gives the engine back its graph and the memory
// the sets' threads hold.
void ParallelRenderer::finish() {
  finished_ = true;
  Shared& s = *shared_;
  s.quit.store(true, std::memory_order_release);
  s.epoch.fetch_add(1, std::memory_order_release);
  WakeAll(s.epoch);
  for (std::function<void()>& join : joins_) join();
  joins_.clear();
  EngineState& e = state_;
  for (const Shared::Rewired& r : s.rewired) r.consumer->inputs[r.input] = r.original;
  for (const auto& u : s.units) MergeLane(u->lane, e.lane);
  set_ns_.clear();
  for (const auto& u : s.units)
    set_ns_.push_back(u->total_ns + u->window_ns.load(std::memory_order_relaxed));
  use_ = s.use;
  reassignments_ = s.reassignments;
}

}  // namespace exm
