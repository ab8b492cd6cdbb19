// What a tool call holds, watched through the allocations made on the runtime's thread alone:
// its request parts are moved along, not copied, and its result is never held as a dynamic value.
// Copying a string allocates exactly its size and its terminator; the reader, which grows a
// string with escapes as it decodes it, does not. The counting replaces the global allocation
// functions of this test program, so it is left out under the sanitizers, which bring their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "fake_voice_service/voice_service_fixture.hpp"
#include "ruvo_vedez_ov/mcp.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUVO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZUVO_TEST_SANITIZED 1
#endif

namespace {

struct Watch {
  std::atomic<std::size_t> size{0};
  std::atomic<int> hits{0};
};
Watch watches[2];
thread_local bool counting = false;

// Bytes allocated while counting and not yet freed, wherever they are freed, and their peak.
std::atomic<std::size_t> live{0}, peak{0};

[[maybe_unused]] void note(std::size_t n) noexcept {
  if (!counting) return;
  for (auto& w : watches)
    if (n == w.size.load(std::memory_order_relaxed)) w.hits.fetch_add(1);
}

// Each block starts with the number of its bytes that were counted (0 when not counting), in a
// header that keeps malloc's alignment.
constexpr std::size_t kHeader = 16;

[[maybe_unused]] void* allocate(std::size_t n) noexcept {
  note(n);
  auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (block == nullptr) return nullptr;
  const std::size_t counted = counting ? n : 0;
  std::memcpy(block, &counted, sizeof counted);
  const std::size_t now = live.fetch_add(counted) + counted;
  for (std::size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
  }
  return block + kHeader;
}

[[maybe_unused]] void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t counted = 0;
  std::memcpy(&counted, block, sizeof counted);
  live.fetch_sub(counted);
  std::free(block);
}

}  // namespace

#ifndef ZUVO_TEST_SANITIZED
void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif

namespace rt = vavodez_evur::rt;
using nlohmann::json;

class McpCopiesTest : public VoiceServiceTest {
 protected:
  rt::Runtime single_{1};
};

TEST_F(McpCopiesTest, AToolCallMovesItsIdAndArgumentsAlong) {
#ifdef ZUVO_TEST_SANITIZED
  GTEST_SKIP() << "allocation counting is off under the sanitizers";
#endif
  // Sizes that no growing string reaches exactly.
  auto text = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(i % 100 == 99 ? '\n' : 'a' + i % 26);
    return t;
  };
  const std::string argument = text(300007), id = text(200003);
  const json arguments = {{"content", argument}};
  json request = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", "rpc_health"}, {"arguments", arguments}}}};
  std::string body = request.dump();
  ASSERT_GT(body.size(), 250'000u);

  watches[0].size = argument.size() + 1;
  watches[1].size = id.size() + 1;
  const std::string answer =
      single_.block_on([](std::filesystem::path socket, std::string text) -> rt::Task<std::string> {
        counting = true;
        auto out = co_await ruvo_vedez_ov::mcp_dispatch(std::move(socket), std::move(text));
        counting = false;
        co_return out;
      }(socket_, std::move(body)));
  watches[0].size = watches[1].size = 0;

  json expected = {
      {"id", id},
      {"jsonrpc", "2.0"},
      {"result", {{"content", {{{"text", "{\n  \"status\": \"ok\"\n}"}, {"type", "text"}}}}}}};
  EXPECT_EQ(json::parse(answer), expected);
  ASSERT_EQ(fake_.calls().size(), 2u);
  EXPECT_EQ(fake_.calls()[1]["params"], arguments);
  EXPECT_EQ(watches[0].hits.load(), 0) << "copies of the arguments";
  EXPECT_EQ(watches[1].hits.load(), 0) << "copies of the id";
}

TEST_F(McpCopiesTest, AToolsLargeResultIsNeverHeldAsADynamicValue) {
#ifdef ZUVO_TEST_SANITIZED
  GTEST_SKIP() << "allocation counting is off under the sanitizers";
#endif
  // 250,000 small objects: 2 MB of compact text, tens of MB as a dynamic value.
  std::string reply = R"({"jsonrpc":"2.0","id":1,"result":[)";
  for (int i = 0; i < 250'000; ++i) reply += i ? R"(,{"b":2,"a":1})" : R"({"b":2,"a":1})";
  reply += "]}";
  fake_.set_discover_methods(json::array({{{"name", "big.items"}}}));
  fake_.set_behaviour("big.items", fake_voice_service::Behaviour::http(200, reply));

  live = peak = 0;
  const std::string answer =
      single_.block_on([](std::filesystem::path socket) -> rt::Task<std::string> {
        counting = true;
        auto out = co_await ruvo_vedez_ov::mcp_dispatch(
            std::move(socket),
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"big_items"}})");
        counting = false;
        co_return out;
      }(socket_));

  const json expected = {
      {"id", 5},
      {"jsonrpc", "2.0"},
      {"result",
       {{"content", {{{"text", json::parse(reply)["result"].dump(2)}, {"type", "text"}}}}}}};
  ASSERT_EQ(answer, expected.dump());
  // The reply's text, the tool's text and the answer, which are about the answer's size each,
  // are never all held at once.
  EXPECT_LE(peak.load(), 3 * answer.size()) << "answer of " << answer.size() << " bytes";
}
