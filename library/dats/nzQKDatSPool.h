// Storage interface, part: the block pool.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Block pool: fixed-size blocks carved from large chunks.
// ---------------------------------------------------------------------------
class TQKDatSPool {
 public:
  TQKDatSPool() noexcept = default;
  ~TQKDatSPool();
  TQKDatSPool(const TQKDatSPool&) = delete;
  TQKDatSPool& operator=(const TQKDatSPool&) = delete;

  // Sets the block size (rounded up to 8); only while no block is live.
  void Init(size_t blockSize);
  size_t BlockSize() const noexcept { return blockSize_; }
  size_t LiveCount() const noexcept { return live_; }
  size_t BytesReserved() const noexcept { return reserved_; }

  void* Alloc() {
    if (free_) {
      FreeNode* n = free_;
      free_ = n->next;
      ++live_;
      return n;
    }
    // Compared as a distance: before the first chunk both ends are null and
    // adding to a null pointer is undefined.
    if (size_t(bumpEnd_ - bump_) >= blockSize_) {
      void* p = bump_;
      bump_ += blockSize_;
      ++live_;
      return p;
    }
    return AllocSlow();
  }
  void Free(void* p) noexcept {
    auto* n = static_cast<FreeNode*>(p);
    n->next = free_;
    free_ = n;
    --live_;
  }
  // Calls f(block) for every live block (slow: for clean-up only).
  void ForEachLive(const std::function<void(void*)>& f) const;
  // Frees every chunk; the caller guarantees that no block is in use.
  void Release() noexcept;

 private:
  struct FreeNode { FreeNode* next; };
  void* AllocSlow();
  std::vector<std::pair<char*, size_t>> chunks_;
  FreeNode* free_ = nullptr;
  char* bump_ = nullptr;
  char* bumpEnd_ = nullptr;
  size_t blockSize_ = 0;
  size_t live_ = 0;
  size_t reserved_ = 0;
};

// Freed large pool chunks are kept for reuse up to a limit (64 MiB by
// default, none under AddressSanitizer); these set the limit and free them.
void QKDatSSetChunkCacheLimit(size_t bytes);
void QKDatSTrimChunkCache();

}  // namespace qk
