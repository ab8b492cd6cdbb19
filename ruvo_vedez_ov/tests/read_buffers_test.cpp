#include "../src/read_buffers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ruvo_vedez_ov::ConnectionAllocator;
using ruvo_vedez_ov::ConnectionSlabs;

struct Slot {
  void* p;
  std::size_t bytes;
  unsigned char mark;
};

// Slots of every size hold their bytes apart, aligned, and the slabs of many slots go back to
// the system once those slots are free. Per size at most two stay mapped: the one kept empty and
// the one holding the slot this thread keeps.
TEST(ConnectionSlabs, SlotsHoldTheirBytesApartAndTheirSlabsAreUnmappedWhenFree) {
  const std::size_t before = ConnectionSlabs::slabs_mapped();
  const std::size_t sizes[] = {1, 16, 17, 192, 544, 1000, ConnectionSlabs::kLargest};
  std::vector<Slot> slots;
  unsigned char mark = 0;
  for (std::size_t bytes : sizes)
    for (int i = 0; i < 300; ++i) {
      void* p = ConnectionSlabs::allocate(bytes);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % ConnectionSlabs::kGrain, 0u) << bytes;
      std::memset(p, ++mark, bytes);
      slots.push_back({p, bytes, mark});
    }
  EXPECT_GT(ConnectionSlabs::slabs_mapped(), before + 100);
  for (const Slot& s : slots) {
    const auto* b = static_cast<const unsigned char*>(s.p);
    for (std::size_t i = 0; i < s.bytes; ++i) ASSERT_EQ(b[i], s.mark) << s.bytes << " at " << i;
  }
  for (const Slot& s : slots) ConnectionSlabs::deallocate(s.p, s.bytes);
  EXPECT_LE(ConnectionSlabs::slabs_mapped(), before + 2 * std::size(sizes));

  // Taken again, the same number of slots maps nothing new beyond what was unmapped.
  const std::size_t settled = ConnectionSlabs::slabs_mapped();
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> again;
    for (int i = 0; i < 20; ++i) again.push_back(ConnectionSlabs::allocate(544));
    for (void* p : again) ConnectionSlabs::deallocate(p, 544);
    EXPECT_EQ(ConnectionSlabs::slabs_mapped(), settled);
  }
}

// Slots freed on other threads go back to their slabs (a thread that only frees a size keeps
// none of it), and so does the slot a thread keeps, when it ends.
TEST(ConnectionSlabs, SlotsFreedOnOtherThreadsAndThoseOfEndedThreadsGoBack) {
  const std::size_t before = ConnectionSlabs::slabs_mapped();
  std::vector<void*> taken;
  for (int i = 0; i < 500; ++i) taken.push_back(ConnectionSlabs::allocate(208));
  std::size_t while_freeing_thread_lives = 0;
  std::thread([&] {
    for (void* p : taken) ConnectionSlabs::deallocate(p, 208);
    while_freeing_thread_lives = ConnectionSlabs::slabs_mapped();
  }).join();
  EXPECT_LE(while_freeing_thread_lives, before + 1);
  std::thread([] {
    // One slot taken and freed: this thread keeps it until it ends.
    void* p = ConnectionSlabs::allocate(304);
    ConnectionSlabs::deallocate(p, 304);
    std::vector<void*> more;
    for (int i = 0; i < 100; ++i) more.push_back(ConnectionSlabs::allocate(304));
    for (void* q : more) ConnectionSlabs::deallocate(q, 304);
  }).join();
  EXPECT_LE(ConnectionSlabs::slabs_mapped(), before + 2);  // at most one kept empty per size
}

// Through the allocator: what fits a slot goes into the slabs, larger arrays to the heap.
TEST(ConnectionAllocator, ObjectsFittingASlotGoIntoTheSlabsAndLargerOnesToTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build keeps connections on the heap, where it watches them";
#endif
  struct Big {
    char bytes[600];
  };
  std::vector<std::shared_ptr<Big>> objects;
  const std::size_t before = ConnectionSlabs::slabs_mapped();
  for (int i = 0; i < 40; ++i) {
    objects.push_back(std::allocate_shared<Big>(ConnectionAllocator<Big>()));
    objects.back()->bytes[599] = static_cast<char>(i);
  }
  EXPECT_GT(ConnectionSlabs::slabs_mapped(), before);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(objects[i]->bytes[599], static_cast<char>(i));
  objects.clear();
  EXPECT_LE(ConnectionSlabs::slabs_mapped(), before + 2);

  const std::size_t heap_only = ConnectionSlabs::slabs_mapped();
  std::vector<char, ConnectionAllocator<char>> large(ConnectionSlabs::kLargest + 1, 'x');
  EXPECT_EQ(ConnectionSlabs::slabs_mapped(), heap_only);
  EXPECT_EQ(large.back(), 'x');
}

}  // namespace
