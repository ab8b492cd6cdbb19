// A tool call's request parts are moved along, not copied: watched through the allocations of
// one exact size, on the runtime's thread alone. Copying a string allocates exactly its size and
// its terminator; the reader, which grows a string with escapes as it decodes it, does not.
// The counting replaces the global allocation functions of this test program, so it is left out
// under the sanitizers, which bring their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

[[maybe_unused]] void note(std::size_t n) noexcept {
  if (!counting) return;
  for (auto& w : watches)
    if (n == w.size.load(std::memory_order_relaxed)) w.hits.fetch_add(1);
}

}  // namespace

#ifndef ZUVO_TEST_SANITIZED
// Every replaced allocation function takes its memory from malloc, so free() is its match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  note(n);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note(n);
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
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
