// Node memory: zero-filled, 16-byte aligned blocks, released in one batch at
// the end of a render block. Every live block is linked into its engine's list
// so that ShutdownEngine, or the engine's end, can return all of them (tests
// and tools build many engines).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/engine.h"

namespace exm {
namespace {

// The link sits in front of the block and keeps the block 16-byte aligned.
struct alignas(16) BlockHeader : BlockLink {};
static_assert(sizeof(BlockHeader) == 16);

void release(BlockLink* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  std::free(h);
}

}  // namespace

namespace {

// Voices come and go with megabytes of delay lines each. Left to itself the C
// library maps such blocks fresh and hands them back to the system when they are
// freed, so every voice start pays a page fault per 4 KiB of buffer (about 20 ms
// for four delay lines on a loaded machine). Fixed thresholds keep them in the
// heap and keep the heap's freed top, so a new voice reuses resident pages.
void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

}  // namespace

void* TryAllocateBlock(size_t size) {
  static const bool tuned = (keep_freed_memory(), true);
  (void)tuned;
  // calloc clears only memory that was in use before: pages fresh from the
  // system are zero already, which spares most of a large block's clearing.
  if (size > SIZE_MAX - sizeof(BlockHeader) - 15) return nullptr;
#if defined(__wasm__)
  // The C library of WebAssembly aligns its blocks to 8 bytes only.
  const size_t bytes = (sizeof(BlockHeader) + size + 15) & ~size_t{15};
  void* raw = std::aligned_alloc(16, bytes);
  if (raw != nullptr) std::memset(raw, 0, bytes);
#else
  void* raw = std::calloc(1, sizeof(BlockHeader) + size);
#endif
  if (raw == nullptr) return nullptr;
  if (reinterpret_cast<uintptr_t>(raw) % 16 != 0) std::abort();
  auto* h = static_cast<BlockHeader*>(raw);
  BlockLink& live = engine_lane().live_blocks;
  h->prev = &live;
  h->next = live.next;
  live.next->prev = h;
  live.next = h;
  return h + 1;
}

void* AllocateBlock(size_t size) {
  void* block = TryAllocateBlock(size);
  if (block == nullptr) std::abort();
  return block;
}

void DeferFree(void* block) {
  std::vector<BlockLink*>& deferred = engine_lane().deferred_frees;
  // Reserve once so that a normal block never allocates on the render path.
  if (deferred.capacity() == 0) deferred.reserve(65536);
  deferred.push_back(static_cast<BlockHeader*>(block) - 1);
}

void FlushDeferredFrees() {
  std::vector<BlockLink*>& deferred = engine_lane().deferred_frees;
  while (!deferred.empty()) {
    release(deferred.back());
    deferred.pop_back();
  }
}

size_t DeferredFreeCount() { return engine_lane().deferred_frees.size(); }

size_t LiveBlockCount() {
  const BlockLink& live = engine_lane().live_blocks;
  size_t count = 0;
  for (const BlockLink* h = live.next; h != &live; h = h->next) ++count;
  return count;
}

// Returns every block `e` still holds, scheduled or not.
void ReleaseAllBlocks(EngineState& e) {
  e.lane.deferred_frees.clear();
  while (e.lane.live_blocks.next != &e.lane.live_blocks) release(e.lane.live_blocks.next);
}

void MergeLane(EngineLane& from, EngineLane& into) {
  into.voice_frames_by_period += from.voice_frames_by_period;
  into.voice_frames_by_frame += from.voice_frames_by_frame;
  into.voice_frames_split += from.voice_frames_split;
  into.graph_periods_stepped += from.graph_periods_stepped;
  into.graph_periods_framed += from.graph_periods_framed;
  from.voice_frames_by_period = from.voice_frames_by_frame = from.voice_frames_split = 0;
  from.graph_periods_stepped = from.graph_periods_framed = 0;
  for (BlockLink* h : from.deferred_frees) into.deferred_frees.push_back(h);
  from.deferred_frees.clear();
  BlockLink& a = from.live_blocks;
  if (a.next == &a) return;
  BlockLink& b = into.live_blocks;
  a.prev->next = b.next;
  b.next->prev = a.prev;
  b.next = a.next;
  a.next->prev = &b;
  a.next = a.prev = &a;
}

}  // namespace exm
