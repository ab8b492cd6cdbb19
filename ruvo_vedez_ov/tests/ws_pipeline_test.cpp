/*
 * Exercises the streaming pipeline on a one-thread runtime. A bounded MessageQueue of
 * ServerMessages is fed through Sender handles and read with pop() until it yields nullopt. A
 * Recognizer runs a blocking Transcribe callback, caps how many run at once, and posts results to
 * the queue in submission order. The tests use the call order start(), submit() for each segment,
 * then drain() and close(), then pop until empty. A helper thread drives blocking callbacks
 * through promises, and log lines are captured and checked.
 */
#include "ruvo_vedez_ov/ws_pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "vavodez_evur/log_capture.hpp"

using namespace ruvo_vedez_ov::ws;
using vavodez_evur::rt::Task;

namespace {

// Each post re-queues the coroutine behind other ready work on the single thread, so eight rounds
// let spawned coroutines advance without sleeping.
Task<void> yield_a_few() {
  for (int i = 0; i < 8; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

TEST(MessageQueue, ProducersWaitAt32AndTheWriterEndsWithTheLastSender) {
  vavodez_evur::rt::Runtime runtime(1);
  runtime.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<MessageQueue>(ex);
    auto pushed = std::make_shared<int>(0);
    {
      // The only producer handle lives in this block and in the coroutine's capture. Once the 40th
      // send completes, no sender remains, which is what lets pop() finish with nullopt.
      Sender producer(q);
      asio::co_spawn(
          ex,
          [producer, pushed]() mutable -> Task<void> {
            for (int i = 0; i < 40; ++i) {
              ServerMessage m = Status{std::to_string(i)};
              // send suspends while the queue already holds 32 messages.
              co_await producer.send(std::move(m));
              ++*pushed;
            }
          },
          asio::detached);
    }
    co_await yield_a_few();
    // Items 0 to 31 fit; the send of item 32 is suspended.
    EXPECT_EQ(*pushed, 32);  // the 33rd waits for room
    auto first = co_await q->pop();
    co_await yield_a_few();
    // One pop frees one slot, so exactly one more send completes.
    EXPECT_EQ(*pushed, 33);
    EXPECT_EQ(serialize(*first), R"({"type":"status","message":"0"})");
    int received = 1;
    // Messages come out in FIFO order, 1 through 39 after the "0" taken above.
    while (auto m = co_await q->pop()) {
      EXPECT_EQ(std::get<Status>(*m).message, std::to_string(received));
      ++received;
    }
    EXPECT_EQ(received, 40);  // nullopt only once every sender is gone and the queue is empty

    // Once the writer has gone, sending fails without waiting.
    Sender late(q);
    // After close_receiver, sending on a handle made earlier returns false straight away instead
    // of suspending.
    q->close_receiver();
    ServerMessage m = Status{"x"};
    EXPECT_FALSE(co_await late.send(std::move(m)));
  }());
}

// Three segments: the second finishes first and the third may only start then; the client
// still gets them in the order they were cut, and never more than two run at once.
TEST(Recognizer, AtMostTwoAtOnceDeliveredInSegmentOrder) {
  // Collects log lines while in scope; messages() filters them by the "ruvo_vedez_ov::ws" target.
  vavodez_evur::log::CaptureLog log;
  std::promise<void> release[3];
  std::promise<void> started[3];
  // Shared futures let each callback wait on its own release promise, which the conductor thread
  // fulfils.
  std::shared_future<void> gates[3] = {release[0].get_future().share(),
                                       release[1].get_future().share(),
                                       release[2].get_future().share()};
  std::promise<void> third_ended;
  // running counts callbacks in progress, and most records the highest count seen.
  std::atomic<int> running{0}, most{0};
  Recognizer::Transcribe transcribe = [&](std::span<const std::uint8_t> wav) {
    // Each segment's WAV is a single byte holding its index, so the callback knows which segment
    // it serves.
    const int id = wav[0];
    const int now = ++running;
    // compare_exchange_weak reloads m on failure, so the loop raises most to now unless another
    // thread has already stored a larger value.
    for (int m = most.load(); m < now && !most.compare_exchange_weak(m, now);) {
    }
    started[id].set_value();
    gates[id].wait();
    --running;
    // On failure the callback returns an error; the client message adds one more "Transcription
    // failed: " prefix, while the log line keeps the callback's text.
    if (id == 1)
      return TranscribeResult(vavodez_evur::unexpected(std::string("Transcription failed: x")));
    if (id == 2) third_ended.set_value();
    // The surrounding whitespace is trimmed before delivery: " text 0\n" reaches the client as
    // "text 0".
    return TranscribeResult(" text " + std::to_string(id) + "\n");
  };
  // Segments 0 and 1 must both have started before anything is released, which proves two
  // callbacks run at once. Segment 2 can start only after segment 1 ends. Because most reaches 2
  // on a one-thread runtime, the callbacks run off the executor thread.
  std::thread conductor([&] {
    started[0].get_future().wait();
    started[1].get_future().wait();
    release[1].set_value();          // the second ends first...
    started[2].get_future().wait();  // ...which lets the third start
    release[2].set_value();
    // Segment 2 finishes before segment 0, yet its result must still wait behind segment 0.
    third_ended.get_future().wait();  // the third ends before the first
    release[0].set_value();
  });
  std::vector<std::string> got;
  vavodez_evur::rt::Runtime runtime(1);
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<MessageQueue>(ex);
    auto r = std::make_shared<Recognizer>(ex, transcribe, Sender(q));
    r->start();
    for (std::uint8_t id = 0; id < 3; ++id) r->submit(Recognizer::Kind::segment, WavBytes{id});
    // drain waits for the submitted segments. After close, pop ends once the queue is empty,
    // because the Recognizer's Sender was the queue's last one.
    co_await r->drain();
    r->close();
    while (auto m = co_await q->pop()) got.push_back(serialize(*m));
  }());
  conductor.join();
  // The cap of two is reached and never exceeded.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                R"({"type":"transcription","text":"text 0","is_final":true})",
                R"({"type":"error","message":"Transcription failed: Transcription failed: x"})",
                R"({"type":"transcription","text":"text 2","is_final":true})"}));
  // Log lines also follow segment order rather than finish order.
  EXPECT_EQ(log.messages("ruvo_vedez_ov::ws"),
            (std::vector<std::string>{"Transcribed: text 0",
                                      "Transcription error: Transcription failed: x",
                                      "Transcribed: text 2"}));
}

// Segment results are trimmed, logged and sent, while blank text yields nothing. Tail results are
// sent but not logged as transcribed, and a tail failure is only logged. Wake results send
// wake_word only when the phrase is heard. A throw is caught and logged as a task error, and no
// message is sent.
TEST(Recognizer, WhatEachKindOfSegmentYields) {
  struct Case {
    Recognizer::Kind kind;
    std::optional<std::string> text;  // nullopt: the transcriber fails; "throw": it throws
    std::vector<std::string> messages;
    std::vector<std::string> lines;
  } cases[] = {
      {Recognizer::Kind::segment,
       "  Hello world  ",
       {R"({"type":"transcription","text":"Hello world","is_final":true})"},
       {"Transcribed: Hello world"}},
      {Recognizer::Kind::segment, " \t\n", {}, {}},
      {Recognizer::Kind::segment,
       "bad \xC3 byte",
       {"{\"type\":\"transcription\",\"text\":\"bad \xEF\xBF\xBD byte\",\"is_final\":true}"},
       {"Transcribed: bad \xEF\xBF\xBD byte"}},
      {Recognizer::Kind::segment, "throw", {}, {"Transcription task error: task "}},
      {Recognizer::Kind::tail,
       " last words ",
       {R"({"type":"transcription","text":"last words","is_final":true})"},
       {}},
      {Recognizer::Kind::tail, std::nullopt, {}, {"Transcription error: Transcription failed: e"}},
      {Recognizer::Kind::wake,
       "Hey Zuvo, open my notes.",
       {R"({"type":"wake_word","word":"hey zuvo","command":", open my notes."})"},
       {"Wake word detected! command: Some(\", open my notes.\")"}},
      {Recognizer::Kind::wake,
       "ZUVO",
       {R"({"type":"wake_word","word":"hey zuvo","command":null})"},
       {"Wake word detected! command: None"}},
      {Recognizer::Kind::wake, "I asked zuvo", {}, {}},
      {Recognizer::Kind::wake,
       std::nullopt,
       {},
       {"Wake listen transcription error: Transcription failed: e"}},
      {Recognizer::Kind::wake, "throw", {}, {"Wake listen task error: task "}},
  };
  for (const auto& c : cases) {
    vavodez_evur::log::CaptureLog log;
    // Each case gets a new runtime, queue, Recognizer and log capture, so no state carries over
    // between rows.
    Recognizer::Transcribe transcribe = [&c](std::span<const std::uint8_t>) -> TranscribeResult {
      if (!c.text) return vavodez_evur::unexpected(std::string("Transcription failed: e"));
      if (*c.text == "throw") throw std::runtime_error("boom");
      return *c.text;
    };
    std::vector<std::string> got;
    vavodez_evur::rt::Runtime runtime(1);
    runtime.block_on([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto q = std::make_shared<MessageQueue>(ex);
      auto r = std::make_shared<Recognizer>(ex, transcribe, Sender(q));
      r->start();
      r->submit(c.kind, WavBytes{1, 2});
      // close comes right after submit without drain, yet the result still arrives, so the queue
      // ends only after the submitted segment is handled.
      r->close();
      while (auto m = co_await q->pop()) got.push_back(serialize(*m));
    }());
    const std::string label = c.text.value_or("(error)");
    EXPECT_EQ(got, c.messages) << label;
    auto lines = log.messages("ruvo_vedez_ov::ws");
    ASSERT_EQ(lines.size(), c.lines.size()) << label;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << label << ": " << lines[i];
  }
}

// With eight segments waiting the session is held until one has been delivered; once the client
// is gone, the segments not yet under recognition are dropped unrecognised, and so are later ones.
TEST(Recognizer, EightWaitingSegmentsHoldTheSessionUntilOneIsDelivered) {
  std::promise<void> release[2];
  std::shared_future<void> gates[2] = {release[0].get_future().share(),
                                       release[1].get_future().share()};
  std::atomic<int> calls{0};
  Recognizer::Transcribe transcribe = [&](std::span<const std::uint8_t> wav) {
    ++calls;
    // Segment 0 has its own gate; every later segment shares the second gate.
    gates[wav[0] == 0 ? 0 : 1].wait();
    return TranscribeResult("text " + std::to_string(wav[0]));
  };
  std::vector<std::string> got;
  vavodez_evur::rt::Runtime runtime(1);
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<MessageQueue>(ex);
    auto r = std::make_shared<Recognizer>(ex, transcribe, Sender(q));
    r->start();
    // This fills the waiting limit, with segments 0 and 1 taking the two recognition slots.
    for (std::uint8_t id = 0; id < kMaxWaitingSegments; ++id)
      r->submit(Recognizer::Kind::segment, WavBytes{id});
    auto room = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [r, room]() -> Task<void> {
          // wait_for_room suspends while the number of waiting segments is at the limit.
          co_await r->wait_for_room();
          *room = true;
        },
        asio::detached);
    co_await yield_a_few();
    EXPECT_FALSE(*room);
    // Once segment 0 is delivered, room opens, and segment 2 takes its recognition slot, making
    // the third call.
    release[0].set_value();
    while (!*room) co_await yield_a_few();
    EXPECT_EQ(serialize(*co_await q->pop()),
              R"({"type":"transcription","text":"text 0","is_final":true})");

    // After abandon, segments 3 to 7 and the later segment 9 are dropped without calling the
    // callback. Segments 1 and 2, already running, still finish and are delivered.
    r->abandon();
    r->submit(Recognizer::Kind::segment, WavBytes{9});
    release[1].set_value();
    co_await r->drain();
    r->close();
    while (auto m = co_await q->pop()) got.push_back(serialize(*m));
  }());
  // The first three were recognised (two at once, the third after the first); the rest never.
  EXPECT_EQ(calls.load(), 3);
  // Only segments 1 and 2 remain to be delivered after text 0, which was popped above.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"transcription","text":"text 1","is_final":true})",
                     R"({"type":"transcription","text":"text 2","is_final":true})"}));
}
