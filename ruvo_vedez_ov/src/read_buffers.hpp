#pragma once
// Read buffers of connections, pooled so that an idle connection holds none: small blocks kept
// per thread, and one thread-wide scratch string for response heads.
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
  static void* take() {
    Cache& c = cache();
    if (!cache_gone && c.count > 0) return c.blocks[--c.count];
    return ::operator new(kSmallRead);
  }
  static void give(void* p) noexcept {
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

template <class T>
struct ReadBufferAllocator {
  using value_type = T;
  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) == kSmallRead) return static_cast<T*>(SmallReadBlocks::take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == kSmallRead) return SmallReadBlocks::give(p);
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) { return true; }
};
using ReadBuffer = boost::beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// Response heads are built here, one buffer per thread: a connection keeps no head of its own
// between requests, and copies out only what a full socket did not take.
inline std::string& head_scratch() {
  thread_local std::string head;
  return head;
}

}  // namespace ruvo_vedez_ov
