#include "read_buffers.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace ruvo_vedez_ov {

namespace {

constexpr std::size_t kGrain = ConnectionSlabs::kGrain;
constexpr std::size_t kSizes = ConnectionSlabs::kLargest / kGrain;

std::size_t size_index(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }

// A slab's head, at its start; its slots follow, handed out in order until first freed.
struct Slab {
  Slab* next = nullptr;  // among its size's slabs with a free slot
  Slab* prev = nullptr;
  void* freed = nullptr;  // slots given back, each holding the next one's address
  std::uint32_t live = 0, carved = 0, slots = 0, slot = 0;
};
constexpr std::size_t kFirstSlot = (sizeof(Slab) + kGrain - 1) / kGrain * kGrain;

struct SizeClass {
  Slab* with_room = nullptr;
  Slab* kept_empty = nullptr;
};

struct Pool {
  std::mutex mu;
  SizeClass sizes[kSizes];
  std::size_t mapped = 0;
};

Pool& pool() {
  static auto* p = new Pool;  // never freed: connections may end during static destruction
  return *p;
}

void link(SizeClass& c, Slab* s) {
  s->prev = nullptr;
  s->next = c.with_room;
  if (c.with_room) c.with_room->prev = s;
  c.with_room = s;
}

void unlink(SizeClass& c, Slab* s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    c.with_room = s->next;
  if (s->next) s->next->prev = s->prev;
  s->next = s->prev = nullptr;
}

void* take(std::size_t index) {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  SizeClass& c = p.sizes[index];
  Slab* s = c.with_room;
  if (s == nullptr) {
    void* m = ::mmap(nullptr, ConnectionSlabs::kSlab, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    s = new (m) Slab;
    s->slot = static_cast<std::uint32_t>((index + 1) * kGrain);
    s->slots = static_cast<std::uint32_t>((ConnectionSlabs::kSlab - kFirstSlot) / s->slot);
    ++p.mapped;
    link(c, s);
  }
  if (s == c.kept_empty) c.kept_empty = nullptr;
  void* out;
  if (s->freed != nullptr) {
    out = s->freed;
    s->freed = *static_cast<void**>(out);
  } else {
    out = reinterpret_cast<char*>(s) + kFirstSlot + std::size_t{s->carved++} * s->slot;
  }
  if (++s->live == s->slots) unlink(c, s);
  return out;
}

void give(void* ptr, std::size_t index) noexcept {
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(ptr) &
                                    ~(std::uintptr_t{ConnectionSlabs::kSlab} - 1));
  Pool& p = pool();
  {
    std::lock_guard lk(p.mu);
    SizeClass& c = p.sizes[index];
    *static_cast<void**>(ptr) = s->freed;
    s->freed = ptr;
    if (s->live-- == s->slots) link(c, s);
    if (s->live > 0) return;
    if (c.kept_empty == nullptr) {
      c.kept_empty = s;
      return;
    }
    unlink(c, s);
    --p.mapped;
  }
  ::munmap(s, ConnectionSlabs::kSlab);  // unreachable from the pool now: unmapped unlocked
}

// One slot per size kept by each thread that takes slots of that size: a kept-alive connection's
// read, given back when bytes come and taken again once they are served, then needs no lock. A
// kept slot keeps at most its own page mapped; a thread that only frees a size (a worker, the
// hand-overs from the accepting thread) keeps none of it.
struct ThreadSlots {
  void* slot[kSizes] = {};
  bool takes[kSizes] = {};
  ~ThreadSlots() {
    gone = true;
    for (std::size_t i = 0; i < kSizes; ++i)
      if (slot[i] != nullptr) give(slot[i], i);
  }
  static inline thread_local bool gone = false;  // outlives the slots: later frees go straight back
};
ThreadSlots& thread_slots() {
  thread_local ThreadSlots t;
  return t;
}

}  // namespace

void* ConnectionSlabs::allocate(std::size_t bytes) {
  const std::size_t index = size_index(bytes);
  if (!ThreadSlots::gone) {
    ThreadSlots& t = thread_slots();
    t.takes[index] = true;
    if (t.slot[index] != nullptr) return std::exchange(t.slot[index], nullptr);
  }
  return take(index);
}

void ConnectionSlabs::deallocate(void* ptr, std::size_t bytes) noexcept {
  const std::size_t index = size_index(bytes);
  if (!ThreadSlots::gone) {
    ThreadSlots& t = thread_slots();
    if (t.takes[index] && t.slot[index] == nullptr) {
      t.slot[index] = ptr;
      return;
    }
  }
  give(ptr, index);
}

std::size_t ConnectionSlabs::slabs_mapped() noexcept {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  return p.mapped;
}

}  // namespace ruvo_vedez_ov
