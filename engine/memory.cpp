// Node memory: zero-filled, 16-byte aligned blocks, released in one batch at
// the end of a render block. Every live block is linked into one list so that
// ShutdownEngine can return all of them (tests and tools build many engines).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/engine.h"

namespace exm {
namespace {

struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader live_blocks = {&live_blocks, &live_blocks};
std::vector<BlockHeader*> deferred_frees;

void release(BlockHeader* h) {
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
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

}  // namespace

void* AllocateBlock(size_t size) {
  static const bool tuned = (keep_freed_memory(), true);
  (void)tuned;
  // calloc clears only memory that was in use before: pages fresh from the
  // system are zero already, which spares most of a large block's clearing.
  void* raw = std::calloc(1, sizeof(BlockHeader) + size);
  if (raw == nullptr || reinterpret_cast<uintptr_t>(raw) % 16 != 0) std::abort();
  auto* h = static_cast<BlockHeader*>(raw);
  h->prev = &live_blocks;
  h->next = live_blocks.next;
  live_blocks.next->prev = h;
  live_blocks.next = h;
  return h + 1;
}

void DeferFree(void* block) {
  // Reserve once so that a normal block never allocates on the render path.
  if (deferred_frees.capacity() == 0) deferred_frees.reserve(65536);
  deferred_frees.push_back(static_cast<BlockHeader*>(block) - 1);
}

void FlushDeferredFrees() {
  while (!deferred_frees.empty()) {
    release(deferred_frees.back());
    deferred_frees.pop_back();
  }
}

size_t DeferredFreeCount() { return deferred_frees.size(); }

// Returns every block still held, scheduled or not.
void ReleaseAllBlocks() {
  deferred_frees.clear();
  while (live_blocks.next != &live_blocks) release(live_blocks.next);
}

}  // namespace exm
