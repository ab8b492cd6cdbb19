// POST /api/transcribe through the real binary, with a fake cloud provider on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fake_provider.hpp"
#include "fake_voice_service/fake_voice_service.hpp"
#include "speech_fixture.hpp"
#include "ws_client.hpp"
#include "zuvo_test/service_process.hpp"
#include "zuvo_test/threads.hpp"

using namespace zuvo_test;
using fake_voice_service::FakeVoiceService;
using zazizuz_od::testing::FakeProvider;
using zazizuz_od::testing::Reply;

namespace {

std::string post(const std::string& socket, const std::string& target, const std::string& body,
                 HttpResponse* out = nullptr) {
  auto r = request(socket, "POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!r) throw std::runtime_error("no response");
  if (out) *out = *r;
  return std::to_string(r->status) + " " + r->body;
}

std::string fake_wav() { return std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(40, '\0'); }

// A 16 kHz mono WAV of a tone: the test models' text does not depend on the audio.
std::string tone_wav() {
  std::vector<std::int16_t> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  std::string wav = "RIFF";
  auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  u32(36 + 32000);
  wav += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  wav += "data";
  u32(32000);
  wav.append(reinterpret_cast<const char*>(pcm.data()), 32000);
  return wav;
}

std::string post_request(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace

TEST(TranscribeEndpoint, CloudPathSendsTheMultipartRequest) {
  FakeProvider fake;
  fake.set_default(Reply::json(R"({"text":"  hello there\n"})"));
  ServiceProcess svc(
      {.env = {{"GROQ_API_ORIGIN", fake.origin()}, {"GROQ_API_KEY", "sk-test-123"}}});
  HttpResponse res;
  std::string wav = fake_wav();
  post(svc.socket(), "/api/transcribe?provider=groq_whisper", wav, &res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_TRUE(res.body.starts_with("{\"duration_ms\":")) << res.body;
  EXPECT_TRUE(res.body.ends_with(",\"provider\":\"groq_whisper\",\"text\":\"hello there\"}"))
      << res.body;

  ASSERT_EQ(fake.request_count(), 1u);
  auto req = fake.requests()[0];
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test-123");
  ASSERT_TRUE(req.multipart_ok);
  ASSERT_EQ(req.parts.size(), 3u);
  EXPECT_EQ(req.parts[0].name, "file");
  EXPECT_EQ(req.parts[0].value, wav);
  EXPECT_EQ(req.parts[1].name, "model");
  EXPECT_EQ(req.parts[1].value, "whisper-large-v3-turbo");
  // The key appears nowhere but the request header.
  EXPECT_EQ((svc.stdout_text() + svc.stderr_text() + read_text(svc.log_file())).find("sk-test-123"),
            std::string::npos);
}

TEST(TranscribeEndpoint, QueryDecodingPicksTheTranscriber) {
  FakeProvider fake;
  fake.set_default(Reply::json(R"({"text":"ok"})"));
  // The local path falls back to the cloud with the same key; only the echoed provider differs.
  ServiceProcess svc({.env = {{"GROQ_API_ORIGIN", fake.origin()}, {"GROQ_API_KEY", "k"}}});
  struct Case {
    std::string query, provider;
  } cases[] = {
      {"", "whisper_local"},
      {"?provider=GROQ_WHISPER", "GROQ_WHISPER"},
      {"?provider=groq_whisper%20", "groq_whisper "},
      {"?provider=", ""},
      {"?provider=groq%5Fwhisper", "groq_whisper"},
      {"?provider=groq+whisper&other=1", "groq whisper"},
      {"?x&&provider=%FF", "\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    HttpResponse res;
    post(svc.socket(), "/api/transcribe" + c.query, fake_wav(), &res);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_NE(res.body.find(",\"provider\":\"" + c.provider + "\",\"text\":\"ok\"}"),
              std::string::npos)
        << c.query << " -> " << res.body;
  }
  EXPECT_NE(svc.stdout_text().find("Local STT disabled"), std::string::npos);
}

TEST(TranscribeEndpoint, RefusalsAndTheNoKeyFailure) {
  ServiceProcess svc({.env = {{"GROQ_API_KEY", std::nullopt}}});
  HttpResponse res;
  EXPECT_EQ(post(svc.socket(), "/api/transcribe?provider=a&provider=b", fake_wav(), &res),
            "400 Failed to deserialize query string: duplicate field `provider`");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post(svc.socket(), "/api/transcribe", ""), "400 {\"error\":\"Empty audio body\"}");
  EXPECT_EQ(svc.stdout_text().find("Initializing AI transcriber"),
            std::string::npos);  // nothing built

  {
    // Refused from the declared length, before the body is sent.
    RawClient c(svc.socket());
    c.send("POST /api/transcribe HTTP/1.1\r\nhost: x\r\ncontent-length: 2097153\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(svc.socket(), "/api/transcribe?provider=groq_whisper", fake_wav()),
            "500 {\"error\":\"Transcription failed: Transcription failed: Model Whisper Large V3 "
            "Turbo not "
            "available on any configured provider\"}");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(TranscribeEndpoint, LocalWhisperAndItsCloudFallback) {
  FakeProvider fake;
  fake.set_default(Reply::json(R"({"text":"from the cloud"})"));
  auto service = [&](const char* variant) {
    return std::make_unique<ServiceProcess>(ServiceProcess::Options{
        .env = {{"VODI_ZOZED_STT_LOCAL", "1"},
                {"VODI_ZOZED_MODELS_DIR", std::string(VODI_ZOZED_WHISPER_FIXTURES) + "/" + variant},
                {"GROQ_API_ORIGIN", fake.origin()},
                {"GROQ_API_KEY", "k"}}});
  };
  const std::string wav = tone_wav();

  {
    auto svc = service("word");  // the model answers a word: no cloud call
    HttpResponse res;
    post(svc->socket(), "/api/transcribe", wav, &res);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.ends_with(R"(,"provider":"whisper_local","text":"mmb"})")) << res.body;
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(svc->stop(), 0);  // the log is complete once the service has stopped
    std::string log = read_text(svc->log_file());
    EXPECT_NE(log.find("Local Whisper STT initialized from " +
                       std::string(VODI_ZOZED_WHISPER_FIXTURES) + "/word/ggml-tiny.en.bin"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("whisper_model_load"),
              std::string::npos);  // the library's lines are filtered out
  }
  {
    auto svc = service("silent");  // no text: the same bytes go to the cloud
    HttpResponse res;
    post(svc->socket(), "/api/transcribe", wav, &res);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.ends_with(R"(,"text":"from the cloud"})")) << res.body;
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].parts[0].value, wav);
  }
}

// A 20 KB compressed answer that decodes to 20 MiB the client cannot read: the answer, the log
// and standard error each carry only a few KiB of it per attempt.
TEST(TranscribeEndpoint, AnUnreadableHugeAnswerIsEchoedCut) {
  FakeProvider fake;
  Reply reply = Reply::json(std::string(20u << 20, '\x01'));
  reply.gzip = true;
  fake.set_default(reply);
  ServiceProcess svc({.env = {{"GROQ_API_ORIGIN", fake.origin()}, {"GROQ_API_KEY", "k"}}});
  HttpResponse res;
  post(svc.socket(), "/api/transcribe?provider=groq_whisper", fake_wav(), &res);
  EXPECT_EQ(res.status, 500);
  EXPECT_LT(res.body.size(), 64u << 10);
  EXPECT_NE(res.body.find(" [... 20967424 more bytes left out]"), std::string::npos)
      << res.body.substr(0, 300);
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_LT(read_text(svc.log_file()).size(), 256u << 10);
  EXPECT_LT(svc.stderr_text().size(), 256u << 10);
}

// The model file is a pipe that the test fills only after /health has been answered: with a
// single async worker, /health is served while the first local requests wait for the load,
// and both share that one load.
TEST(TranscribeEndpoint, TheModelLoadsOffTheAsyncWorkers) {
  TempDir models;
  const fs::path model = models.path / "ggml-tiny.en.bin";
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  ServiceProcess svc({.env = {{"VODI_ZOZED_STT_LOCAL", "1"},
                              {"VODI_ZOZED_MODELS_DIR", models.path.string()},
                              {"ZUVO_WORKERS", "1"},
                              {"GROQ_API_KEY", std::nullopt}}});
  RawClient first(svc.socket()), second(svc.socket());
  first.send(post_request("/api/transcribe", tone_wav()));
  second.send(post_request("/api/transcribe?provider=whisper_local", tone_wav()));

  // Opening the write end succeeds once the loader has the pipe open for reading; holding it
  // open without writing keeps the load waiting.
  int writer = -1;
  ASSERT_TRUE(wait_until([&] {
    writer = ::open(model.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << "the model was never opened";

  std::optional<HttpResponse> health;
  try {
    health = request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "/health during the model load: " << e.what();
  }
  if (health) {
    EXPECT_EQ(health->status, 200);
  }

  const std::string bytes =
      read_text(fs::path(VODI_ZOZED_WHISPER_FIXTURES) / "word/ggml-tiny.en.bin");
  ASSERT_EQ(::fcntl(writer, F_SETFL, 0), 0);  // blocking writes from here on
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(writer, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(writer);

  for (RawClient* c : {&first, &second}) {
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.ends_with(R"(,"text":"mmb"})")) << r->body;
  }
  EXPECT_EQ(svc.stop(), 0);
  const std::string log = read_text(svc.log_file());
  std::size_t loads = 0;
  for (std::size_t at = 0;
       (at = log.find("Local Whisper STT initialized from", at)) != std::string::npos; ++at)
    ++loads;
  EXPECT_EQ(loads, 1u);
}

// The service may use two CPUs and gets four requests at once: whisper.cpp's threads wait for
// each other by spinning, so recognitions never run more threads together than those CPUs
// (the others wait their turn), and every request is answered.
TEST(TranscribeEndpoint, RecognitionsAtOnceKeepToTheCpusTheServiceMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t given;
  CPU_ZERO(&given);
  int cpus = 0;
  for (int c = 0; c < CPU_SETSIZE && cpus < 2; ++c)
    if (CPU_ISSET(c, &mine)) CPU_SET(c, &given), ++cpus;
  FakeProvider fake;
  fake.set_default(Reply::json(R"({"text":"from the cloud"})"));
  // The service inherits the mask of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof given, &given), 0);
  std::optional<ServiceProcess> svc;
  try {
    svc.emplace(ServiceProcess::Options{
        .env = {{"VODI_ZOZED_STT_LOCAL", "1"},
                {"VODI_ZOZED_MODELS_DIR", std::string(VODI_ZOZED_WHISPER_FIXTURES) + "/noise"},
                {"GROQ_API_ORIGIN", fake.origin()},
                {"GROQ_API_KEY", "k"}}});
  } catch (...) {
    ::sched_setaffinity(0, sizeof mine, &mine);
    throw;
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);

  const std::string wav = tone_wav();
  EXPECT_EQ(post(svc->socket(), "/api/transcribe", wav).substr(0, 3), "200");  // loads the model
  std::vector<std::future<std::optional<HttpResponse>>> answers;
  for (int i = 0; i < 4; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      return request(svc->socket(), post_request("/api/transcribe", wav));
    }));
  int samples = 0, over = 0, most = 0;
  auto all_answered = [&] {
    for (auto& a : answers)
      if (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  };
  while (!all_answered()) {
    const int running = runnable_threads(svc->pid(), "zuvo-blocking");
    ++samples;
    if (running > cpus) ++over;
    most = std::max(most, running);
  }
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // A caller decoding its WAV before it queues may be caught beside a run now and then.
  EXPECT_LE(over * 20, samples) << over << " of " << samples << " looks saw more than " << cpus
                                << " recognition threads running, at most " << most;
}

// Local recognition with a broken model: every request and every live segment still gets the
// cloud's transcript, whatever is wrong with the model file.
namespace {

const fs::path kWordModel = fs::path(VODI_ZOZED_WHISPER_FIXTURES) / "word/ggml-tiny.en.bin";
const fs::path kSpacelessModel =
    fs::path(VODI_ZOZED_WHISPER_FIXTURES) / "spaceless/ggml-tiny.en.bin";

const std::string kStarted = R"({"type":"status","message":"Recording started..."})";
const std::string kStopped = R"({"type":"status","message":"Recording stopped."})";
const std::string kCloudTranscript =
    R"({"type":"transcription","text":"from the cloud","is_final":true})";

// The first `bytes` bytes of the word model.
void write_cut(const fs::path& to, std::size_t bytes) {
  const std::string whole = read_text(kWordModel);
  std::ofstream(to, std::ios::binary).write(whole.data(), static_cast<std::streamsize>(bytes));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

struct Case {
  std::string name;
  std::function<void(const fs::path&)> make;  // writes the model file at the given path
  // A fragment of the load's WARN line, or empty when the model loads and each recognition
  // fails instead; then `failure` is the fallback WARN's error text.
  std::string refusal;
  std::string failure;
};

std::vector<Case> cases() {
  const std::size_t size = fs::file_size(kWordModel);
  return {
      {"cut at 4 KiB", [](const fs::path& p) { write_cut(p, 4096); },
       "Model file cut short: it holds 4096 bytes, its mel filter bank needs ", ""},
      {"cut in half", [size](const fs::path& p) { write_cut(p, size / 2); },
       "Model file cut short: it holds " + std::to_string(size / 2) + " bytes, its tensor '", ""},
      {"all but 100 bytes", [size](const fs::path& p) { write_cut(p, size - 100); },
       "Model file cut short: it holds " + std::to_string(size - 100) +
           " bytes, its tensor 'decoder.blocks.0.mlp.2.bias' needs " + std::to_string(size),
       ""},
      {"empty", [](const fs::path& p) { write_cut(p, 0); },
       "Model file cut short: it holds 0 bytes, its header needs 48", ""},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, " is a directory", ""},
      {"a library that throws", [](const fs::path& p) { fs::copy_file(kSpacelessModel, p); }, "",
       "map::at"},
  };
}

}  // namespace

// The endpoint answers with the cloud's text, and so does every segment of a live recording;
// a refused model is named once per load with its reason, a throwing library once per
// recognition, and nothing dies.
TEST(TranscribeLocalFaults, EveryBrokenModelEndsInTheCloudTranscript) {
  const std::vector<std::int16_t> speech =
      vodi_zozed::testing::make_scene({.snr_db = 30.0f}).samples;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path models = dir.path / "models";
    fs::create_directories(models);
    c.make(models / "ggml-tiny.en.bin");
    FakeVoiceService voice;
    voice.start(dir.path / "sockets" / "vodi_zozed" / "rpc.sock");
    FakeProvider cloud;
    cloud.set_default(Reply::json(R"({"text":"from the cloud"})"));
    ServiceProcess svc({.env = {{"VODI_ZOZED_STT_LOCAL", "1"},
                                {"VODI_ZOZED_MODELS_DIR", models.string()},
                                {"ZUVO_SOCKET_DIR", (dir.path / "sockets").string()},
                                {"VODI_ZOZED_DATA", (dir.path / "data").string()},
                                {"GROQ_API_ORIGIN", cloud.origin()},
                                {"GROQ_API_KEY", "k"}}});

    const std::string wav = tone_wav();
    auto r = request(svc.socket(), "POST /api/transcribe HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                                       std::to_string(wav.size()) + "\r\n\r\n" + wav);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(r->body.ends_with(R"(,"provider":"whisper_local","text":"from the cloud"})"))
        << r->body;

    std::size_t transcripts = 0;
    {
      WsClient ws(svc.socket());
      (void)ws.next_text();  // connected
      ws.send_text(R"({"type":"start"})");
      EXPECT_EQ(ws.next_text(), kStarted);
      for (std::size_t at = 0; at < 16000 * 5; at += 1600)
        ws.send_pcm(std::span(speech).subspan(at, 1600));
      ws.send_text(R"({"type":"stop"})");
      for (std::string m; (m = ws.next_text(60000)) != kStopped; ++transcripts)
        EXPECT_EQ(m, kCloudTranscript);
    }
    EXPECT_GE(transcripts, 1u);
    EXPECT_EQ(cloud.request_count(), 1 + transcripts);

    EXPECT_EQ(svc.stop(), 0);
    const std::string log = read_text(svc.log_file());
    EXPECT_EQ(log.find("panicked"), std::string::npos) << log;
    EXPECT_EQ(log.find("Transcription task error"), std::string::npos) << log;
    if (!c.refusal.empty()) {
      // The endpoint's transcriber and the session's each try the load.
      EXPECT_EQ(occurrences(log, "Failed to load Whisper model: "), 2u) << log;
      const std::size_t at = log.find("Failed to load Whisper model: ");
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(". Using cloud fallback.")) << line;
      EXPECT_EQ(log.find("Local Whisper STT initialized"), std::string::npos) << log;
      EXPECT_EQ(log.find("Local transcription failed"), std::string::npos) << log;
    } else {
      EXPECT_EQ(occurrences(
                    log, "Local transcription failed, falling back to cloud: " + c.failure + "\n"),
                1 + transcripts)
          << log;
    }
  }
}
