#pragma once
// Memory of connections: read buffers pooled so that an idle connection holds none (small blocks
// kept per thread, one thread-wide scratch string for response heads), and the objects an idle
// connection does hold kept apart from the heap.
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace ruvo_vedez_ov {

inline constexpr std::size_t kSmallRead = 2048;  // the first read of a head

// Blocks of the first read's size, kept per thread: a connection holds one only while bytes
// are ready, so an idle connection holds none and taking one seldom reaches the allocator.
// Blocks given back on another thread join that thread's cache.
class SmallReadBlocks {
 public:
  static constexpr std::size_t kLargest = kSmallRead;
  static constexpr bool holds(std::size_t bytes, std::size_t align) {
    return bytes == kSmallRead && align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
  static void* allocate(std::size_t) {
    Cache& c = cache();
    if (!cache_gone && c.count > 0) return c.blocks[--c.count];
    return ::operator new(kSmallRead);
  }
  static void deallocate(void* p, std::size_t) noexcept {
    if (!cache_gone) {
      Cache& c = cache();
      if (c.count < kKept) {
        c.blocks[c.count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kKept = 64;
  struct Cache {
    std::array<void*, kKept> blocks{};
    std::size_t count = 0;
    ~Cache() {
      cache_gone = true;
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };
  static Cache& cache() {
    thread_local Cache c;
    return c;
  }
  // Outlives the cache: blocks freed during the thread's exit go straight to the allocator.
  static inline thread_local bool cache_gone = false;
};

// Room for objects that live as long as a connection (the connection itself, its waiting read,
// its hand-over to a worker), in slabs of their own: pages of equal slots, mapped from the system
// and unmapped once all their slots are free. Among heap blocks, a thousand such objects freed
// together would leave pages pinned by the few blocks the allocator's thread caches keep. One
// empty slab per size is kept, and each thread keeps one free slot per size, so a lone connection
// opening and closing maps nothing and a kept-alive one's read takes no lock. Thread-safe.
class ConnectionSlabs {
 public:
  static constexpr std::size_t kSlab = 4096;     // one page, page-aligned by the system
  static constexpr std::size_t kGrain = 16;      // slot sizes and alignment
  static constexpr std::size_t kLargest = 1024;  // larger objects come from the heap
  // What the allocator below puts here. Under AddressSanitizer nothing: on the heap it sees a
  // connection used after it was freed, in a slab it would not.
  static constexpr bool holds(std::size_t bytes, std::size_t align) {
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes, (void)align;
    return false;
#else
    return bytes <= kLargest && align <= kGrain;
#endif
  }

  // `bytes` at most kLargest; throws std::bad_alloc when nothing can be mapped.
  static void* allocate(std::size_t bytes);
  // Gives back a slot of `bytes` taken from allocate(), on any thread.
  static void deallocate(void* p, std::size_t bytes) noexcept;
  // Slabs mapped now, the kept empty ones included.
  static std::size_t slabs_mapped() noexcept;
};

// Blocks its pool holds come from the pool (SmallReadBlocks, ConnectionSlabs), others from the
// heap.
template <class T, class Pool>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U, Pool>&) noexcept {}
  static constexpr bool pooled(std::size_t n) {
    return n <= Pool::kLargest / sizeof(T) && Pool::holds(n * sizeof(T), alignof(T));
  }
  T* allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(Pool::allocate(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n)) return Pool::deallocate(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const PoolAllocator&, const PoolAllocator&) { return true; }
};
template <class T>
using ReadBufferAllocator = PoolAllocator<T, SmallReadBlocks>;
template <class T>
using ConnectionAllocator = PoolAllocator<T, ConnectionSlabs>;
using ReadBuffer = boost::beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// Response heads are built here, one buffer per thread: a connection keeps no head of its own
// between requests, and copies out only what a full socket did not take.
inline std::string& head_scratch() {
  thread_local std::string head;
  return head;
}

}  // namespace ruvo_vedez_ov
