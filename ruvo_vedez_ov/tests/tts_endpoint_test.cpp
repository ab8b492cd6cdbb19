// POST /tts and GET /tts/voices through the real binary, with the stand-in model in the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "kokoro/synth.hpp"
#include "kokoro_fixture.hpp"
#include "loopback_http.hpp"
#include "ruvo_vedez_ov/tts_handler.hpp"
#include "speech_fixture.hpp"
#include "ws_client.hpp"
#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;
using kokoro_test::LoopbackHttp;
using kokoro_test::style_value;

namespace {

// Sends a JSON POST to /tts over the service socket and throws when no response arrives, so
// callers can use the result directly.
HttpResponse post_tts(const std::string& socket, const std::string& body) {
  auto r = request(socket,
                   "POST /tts HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                   "content-length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!r) throw std::runtime_error("no response");
  return *r;
}

HttpResponse get(const std::string& socket, const std::string& path) {
  auto r = request(socket, "GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
  if (!r) throw std::runtime_error("no response");
  return *r;
}

// Checks the voices listing's status, content type and provider field. It returns the names
// sorted, so comparisons ignore their order.
std::vector<std::string> voices_of(const std::string& socket) {
  auto r = get(socket, "/tts/voices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j.at("provider"), "kokoro");
  auto v = j.at("voices").get<std::vector<std::string>>();
  std::sort(v.begin(), v.end());
  return v;
}

// Reads a 32-bit WAV header field in host order. The offsets used here, 4, 24, 28 and 40, are the
// RIFF size, sample rate, byte rate and data size.
std::uint32_t u32_at(const std::string& s, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

// The stand-in model's inputs read back from the 16-bit samples.
struct Heard {
  std::vector<std::int64_t> tokens;
  std::vector<float> style;
  float speed = 0;
};
// Converts the 16-bit samples after the 44-byte header back to floats and splits them. The last
// 257 samples are 256 style values followed by speed divided by 4, and each earlier sample is a
// token id divided by 1000. For example, a final sample of 0.1625 reads back as speed 0.65.
Heard hear(const std::string& wav) {
  std::vector<float> samples;
  for (std::size_t off = 44; off + 1 < wav.size(); off += 2) {
    std::int16_t v;
    std::memcpy(&v, wav.data() + off, 2);
    samples.push_back(static_cast<float>(v) / 32767.0f);
  }
  Heard h;
  // Fewer samples than the style and speed need means the layout is absent. An empty Heard comes
  // back, and the callers' size checks then fail.
  if (samples.size() < 257) return h;
  const std::size_t t = samples.size() - 257;
  // lround undoes the 1/1000 scaling despite quantisation. Token 42, stored as 1376/32767 ≈
  // 0.041993, reads back as 41.99 and rounds to 42.
  for (std::size_t i = 0; i < t; ++i) h.tokens.push_back(std::lround(samples[i] * 1000.0f));
  h.style.assign(samples.begin() + static_cast<std::ptrdiff_t>(t), samples.end() - 1);
  h.speed = samples.back() * 4.0f;
  return h;
}

constexpr float kStep = 2.0f / 32767.0f;  // quantisation of the WAV writer, with margin

// Puts the named model fixture and voice file into the service's cache as 0.onnx and 0.bin, so no
// download is needed. For "garbage", a text file is written in place of the model.
void fill_cache(const ServiceProcess& svc, const std::string& model,
                const std::string& voices = "good.npz") {
  const auto cache = std::filesystem::path(svc.home()) / ".cache" / "k";
  std::filesystem::create_directories(cache);
  if (model == "garbage") {
    std::ofstream(cache / "0.onnx") << "not a model";
  } else {
    std::filesystem::copy_file(kokoro_test::fixture("models/" + model + ".onnx"), cache / "0.onnx");
  }
  std::filesystem::copy_file(kokoro_test::fixture("voices/" + voices), cache / "0.bin");
}

// Keeps the proxy, Kokoro URL, runtime path and debug variables from reaching the service through
// the test's own environment. Extra entries override these defaults.
ServiceProcess::Options quiet_env(std::map<std::string, std::optional<std::string>> extra = {}) {
  ServiceProcess::Options o;
  o.env = {{"http_proxy", std::nullopt},       {"all_proxy", std::nullopt},
           {"KOKORO_MODEL_URL", std::nullopt}, {"KOKORO_VOICES_URL", std::nullopt},
           {"ORT_DYLIB_PATH", std::nullopt},   {"KOKORO_DEBUG", std::nullopt}};
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

TEST(TtsEndpoint, SpeaksWithTheStandInModel) {
  // The loopback URLs are configured so that any download attempt would be counted. The test later
  // requires zero.
  LoopbackHttp server;
  ServiceProcess svc(
      quiet_env({{"KOKORO_MODEL_URL", server.url("/m")}, {"KOKORO_VOICES_URL", server.url("/v")}}));
  fill_cache(svc, "standin");

  auto r = post_tts(svc.socket(), R"({"text":"Hello world","voice":"af_sky"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "audio/wav");
  // The WAV must be 24 kHz, and its data size field must equal everything after the 44-byte
  // header.
  EXPECT_EQ(u32_at(r.body, 24), 24000u);
  EXPECT_EQ(u32_at(r.body, 40), r.body.size() - 44);
  // The expected tokens come from the same phonemiser and vocabulary the service uses. A match
  // shows the text reached the model unchanged.
  const auto phonemes = kokoro::phoneme_text("Hello world");
  const auto tokens = kokoro::token_ids(kokoro::build_vocab(), *phonemes);
  Heard h = hear(r.body);
  EXPECT_EQ(h.tokens, tokens);
  ASSERT_EQ(h.style.size(), 256u);
  for (int i = 0; i < 256; ++i)
    ASSERT_NEAR(h.style[i], style_value(1, static_cast<int>(tokens.size()), i), kStep) << i;
  // Request speed 1 reaches the model as 0.65. Speed is the last sample times 4, so the tolerance
  // is four steps.
  EXPECT_NEAR(h.speed, 0.65f, 4 * kStep);

  // A blend is the weighted sum of the rows; the speed is mapped and kept in range.
  r = post_tts(svc.socket(), R"({"text":"Hello world","voice":"af_sky.5+af_bella.5","speed":10})");
  ASSERT_EQ(r.status, 200) << r.body;
  h = hear(r.body);
  for (int i = 0; i < 256; ++i) {
    const int row = static_cast<int>(tokens.size());
    // Weights .5 and .5 give an even sum of the two voices' rows for the same token count.
    ASSERT_NEAR(h.style[i], 0.5f * style_value(1, row, i) + 0.5f * style_value(2, row, i), kStep);
  }
  // With the 0.65 factor the cases below show, speed 10 would give 6.5, but the model receives
  // 2.2.
  EXPECT_NEAR(h.speed, 2.2f, 4 * kStep);

  struct Speed {
    std::string body;
    float model;
  };
  // The model speed is 0.65 times the request speed: 2 gives 1.3 and 1.5 gives 0.975, while -1
  // ends up at 0.35.
  const Speed speeds[] = {
      {R"({"text":"Hi","speed":"2"})", 0.65f},  // a string counts as absent
      {R"({"text":"Hi","speed":2})", 1.3f},
      {R"({"text":"Hi","speed":-1})", 0.35f},
      {R"({"text":"Hi","speed":1.5,"voice":7})", 0.975f},  // a number voice: the default
  };
  for (const auto& s : speeds) {
    r = post_tts(svc.socket(), s.body);
    ASSERT_EQ(r.status, 200) << s.body << r.body;
    EXPECT_NEAR(hear(r.body).speed, s.model, 4 * kStep) << s.body;
  }

  // The listing comes from the cached voice file. The blend above used two of these names.
  EXPECT_EQ(voices_of(svc.socket()),
            (std::vector<std::string>{"af_bella", "af_sky", "one_row", "tiny"}));
  EXPECT_EQ(server.requests(), 0);
  const std::string log = svc.stdout_text();
  // Log lines show the request speed, not the model's, without trailing zeros. A voice left unset
  // or given as a number is logged as default.
  for (const char* line : {"[INFO] TTS request: 11 chars, voice=af_sky, speed=1\n",
                           "[INFO] TTS request: 2 chars, voice=default, speed=1\n",
                           "[INFO] TTS request: 2 chars, voice=default, speed=1.5\n",
                           "[INFO] TTS generated 572 bytes of audio\n"})
    EXPECT_NE(log.find(line), std::string::npos)
        << line << log;  // both files present: nothing fetched
  // All three outputs are searched, so a synthesis failure logged to any of them is caught.
  const std::string out = svc.stdout_text() + svc.stderr_text() + read_text(svc.log_file());
  EXPECT_EQ(out.find("TTS synthesis failed"), std::string::npos) << out;
}

TEST(TtsEndpoint, RefusalsAndErrors) {
  ServiceProcess svc(quiet_env());
  fill_cache(svc, "standin");
  // Missing, empty or non-string text, a body that is not an object and a wrongly cased key all
  // get the same 400 answer.
  for (const char* body :
       {R"({"text":""})", "{}", R"({"text":42})", "[1]", R"("Hello")", R"({"Text":"x"})"}) {
    auto r = post_tts(svc.socket(), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"No text provided"})") << body;
  }
  // Voice strings are parsed as written. A name may carry one dot and a weight; names are split on
  // + without trimming spaces and are case-sensitive; weights that are not finite floats are
  // refused. Each failure is a 500 whose message also appears as a WARN on stderr.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"text":"Hi","voice":""})", "Voice not found: "},
      {R"({"text":"Hi","voice":"af_sky.0.5"})", "Invalid voice format: af_sky.0.5"},
      {R"({"text":"Hi","voice":"af_sky. 5"})", "Invalid weight:  5"},
      {R"({"text":"Hi","voice":"af_sky.inf"})", "Invalid weight: inf"},
      {R"({"text":"Hi","voice":"af_sky.nan"})", "Invalid weight: nan"},
      {R"({"text":"Hi","voice":"af_sky.1e39"})", "Invalid weight: 1e39"},
      {R"({"text":"Hi","voice":"af_sky+"})", "Voice not found: "},
      {R"({"text":"Hi","voice":"af_sky + af_sky"})", "Voice not found: af_sky "},
      {R"({"text":"Hi","voice":"AF_SKY"})", "Voice not found: AF_SKY"},
      {R"({"text":"\n\n\n\n"})", "No text provided for synthesis"},
  };
  for (const auto& [body, error] : failures) {
    auto r = post_tts(svc.socket(), body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, nlohmann::json({{"error", "TTS failed: " + error}}).dump()) << body;
    EXPECT_NE(svc.stderr_text().find("[WARN] TTS synthesis failed: " + error + "\n"),
              std::string::npos)
        << error;
  }
  // A blank-only short text is spoken as it is.
  EXPECT_EQ(post_tts(svc.socket(), R"({"text":"   "})").status, 200);
  // The framework's refusals come first.
  auto r = request(svc.socket(), "POST /tts HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}");
  // Without a content-type the request is refused with 415, before any JSON is read.
  EXPECT_EQ(r->status, 415);
}

TEST(TtsEndpoint, SilentModelGivesAnEmptyWav) {
  ServiceProcess svc(quiet_env());
  fill_cache(svc, "silent");
  auto r = post_tts(svc.socket(), R"({"text":"Hi"})");
  ASSERT_EQ(r.status, 200);
  // A model that returns no samples still yields a valid WAV: only the 44-byte header, with RIFF
  // size 36 and data size 0.
  ASSERT_EQ(r.body.size(), 44u);
  EXPECT_EQ(u32_at(r.body, 4), 36u);
  EXPECT_EQ(u32_at(r.body, 40), 0u);
  // In long form, no samples at all is an error.
  r = post_tts(svc.socket(), nlohmann::json({{"text", std::string(121, 'a')}}).dump());
  EXPECT_EQ(r.body, R"({"error":"TTS failed: Failed to synthesize combined audio"})");
}

TEST(TtsEndpoint, FallbackWhenTheModelCannotBeFetched) {
  LoopbackHttp server;  // every path answers 404
  ServiceProcess svc(quiet_env({{"KOKORO_MODEL_URL", server.url("/model")},
                                {"KOKORO_VOICES_URL", server.url("/voices")},
                                {"KOKORO_DEBUG", "1"}}));
  // Two requests, yet the server sees one. The failed download is not retried by the second
  // request, and the voices URL is never asked for.
  for (int i = 0; i < 2; ++i) {
    auto r = post_tts(svc.socket(), R"({"text":"anything","voice":"nobody","speed":3})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "audio/wav");
    // Voice and speed are ignored here: every reply is the same WAV at 22050 Hz with byte rate
    // 44100, and its RIFF size is 8 less than the file.
    ASSERT_EQ(r.body.size(), 167920u);
    EXPECT_EQ(u32_at(r.body, 4), 167912u);
    EXPECT_EQ(u32_at(r.body, 24), 22050u);
    EXPECT_EQ(u32_at(r.body, 28), 44100u);
  }
  // In this mode the only voice listed is fallback.
  EXPECT_EQ(voices_of(svc.socket()), std::vector<std::string>{"fallback"});
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.requests("/model"), 1);
  // The cache directory is created but left empty, so nothing from the failed download is kept.
  const auto cache = std::filesystem::path(svc.home()) / ".cache" / "k";
  EXPECT_TRUE(std::filesystem::is_directory(cache));
  EXPECT_TRUE(std::filesystem::is_empty(cache));
  const std::string err = svc.stderr_text();
  // With KOKORO_DEBUG set, the detailed download messages go to stderr and name both URLs.
  EXPECT_NE(err.find("   ❌ Failed to download model: HTTP status 404"), std::string::npos) << err;
  EXPECT_NE(err.find("⚠️  Using fallback mode. The model files are not available at:\n   - " +
                     server.url("/model") + "\n   - " + server.url("/voices") + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("🎤 Playing fallback message while downloading voice model...\n"),
            std::string::npos);
}

// Without KOKORO_DEBUG the failed download is still said, with its address and its reason.
TEST(TtsEndpoint, FailedDownloadIsAWarningAtTheDefaultLevel) {
  LoopbackHttp server;  // every path answers 404
  ServiceProcess svc(quiet_env(
      {{"KOKORO_MODEL_URL", server.url("/model")}, {"KOKORO_VOICES_URL", server.url("/voices")}}));
  EXPECT_EQ(post_tts(svc.socket(), R"({"text":"Hi"})").status, 200);
  // The warning names the HTTP status and the model URL. The check polls stderr, since the line
  // need not be there when the response arrives.
  const std::string warning = "[WARN] Failed to download the Kokoro model: HTTP status 404 for " +
                              server.url("/model") + "; speech uses the fallback notice";
  EXPECT_TRUE(wait_until([&] { return svc.stderr_text().find(warning) != std::string::npos; }))
      << svc.stderr_text();
}

// A page or other garbage served with 200 is not kept as the model: the file goes, the log says
// which one and why, and the next request downloads again. A good file beside it stays.
TEST(TtsEndpoint, DownloadedFileThatCannotBeLoadedIsRemoved) {
  LoopbackHttp server;
  // The model URL answers 200 with an HTML page, and the voices URL with a real voice file.
  server.route("/model", {200, "<!DOCTYPE html><html><body>Sign in</body></html>"});
  server.route("/voices", {200, read_text(kokoro_test::fixture("voices/good.npz"))});
  ServiceProcess svc(quiet_env(
      {{"KOKORO_MODEL_URL", server.url("/model")}, {"KOKORO_VOICES_URL", server.url("/voices")}}));
  const auto cache = std::filesystem::path(svc.home()) / ".cache" / "k";
  auto r = post_tts(svc.socket(), R"({"text":"Hi"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(R"({"error":"TTS failed: Failed to load model: )", 0), 0u) << r.body;
  // The downloaded model is deleted because it cannot load. The voice file fetched beside it is
  // kept.
  EXPECT_FALSE(std::filesystem::exists(cache / "0.onnx"));
  EXPECT_TRUE(std::filesystem::exists(cache / "0.bin"));
  const std::string removed = "[WARN] Removed downloaded file " + (cache / "0.onnx").string() +
                              " (from " + server.url("/model") +
                              "): it cannot be loaded (Failed to load model: ";
  EXPECT_TRUE(wait_until([&] { return svc.stderr_text().find(removed) != std::string::npos; }))
      << svc.stderr_text();

  // Garbage voices: only that file goes, the model it came with stays.
  server.route("/model", {200, read_text(kokoro_test::fixture("models/standin.onnx"))});
  std::filesystem::remove(cache / "0.bin");
  server.route("/voices", {200, "<html>moved</html>"});
  r = post_tts(svc.socket(), R"({"text":"Hi"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(std::filesystem::exists(cache / "0.onnx"));
  EXPECT_FALSE(std::filesystem::exists(cache / "0.bin"));
  EXPECT_TRUE(wait_until([&] {
    return svc.stderr_text().find("[WARN] Removed downloaded file " + (cache / "0.bin").string()) !=
           std::string::npos;
  })) << svc.stderr_text();

  server.route("/voices", {200, read_text(kokoro_test::fixture("voices/good.npz"))});
  r = post_tts(svc.socket(), R"({"text":"Hi"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The counts trace the three requests. /model is fetched in the first and second, since the
  // first copy was removed. /voices is fetched in all three: it was kept after the first, deleted
  // by the test, then removed after the second.
  EXPECT_EQ(server.requests("/model"), 2);
  EXPECT_EQ(server.requests("/voices"), 3);
}

TEST(TtsEndpoint, BrokenModelOrRuntimeFailsEveryRequest) {
  LoopbackHttp server;
  {
    ServiceProcess svc(quiet_env({{"KOKORO_MODEL_URL", server.url("/model")}}));
    fill_cache(svc, "garbage");
    // Both requests fail with the load error. A cached model that cannot load does not start a
    // download, as the zero request count below shows.
    for (int i = 0; i < 2; ++i) {
      auto r = post_tts(svc.socket(), R"({"text":"Hi"})");
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body.rfind(R"({"error":"TTS failed: Failed to load model: )", 0), 0u) << r.body;
    }
    // Without a loadable model, no voices are listed.
    EXPECT_EQ(voices_of(svc.socket()), std::vector<std::string>{});
    // A file a person put there is never removed, whatever it holds.
    EXPECT_EQ(read_text(std::filesystem::path(svc.home()) / ".cache" / "k" / "0.onnx"),
              "not a model");
  }
  EXPECT_EQ(server.requests(), 0);
  {
    // A runtime library path that does not exist fails the synthesis with that path in the error,
    // while /health still answers.
    ServiceProcess svc(quiet_env({{"ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so"}}));
    fill_cache(svc, "standin");
    auto r = post_tts(svc.socket(), R"({"text":"Hi"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("TTS failed: Failed to load ONNX Runtime from "
                          "/nonexistent/libonnxruntime.so"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(get(svc.socket(), "/health").status, 200);
  }
}

TEST(TtsEndpoint, SecondRuntime) {
  // ZUVO_ORT_LIBRARY_1_31 names another ONNX Runtime library. The only check is that the same
  // token count reaches the model.
  ServiceProcess svc(quiet_env({{"ORT_DYLIB_PATH", ZUVO_ORT_LIBRARY_1_31}}));
  fill_cache(svc, "standin");
  auto r = post_tts(svc.socket(), R"({"text":"Hello world"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hear(r.body).tokens.size(),
            kokoro::token_ids(kokoro::build_vocab(), *kokoro::phoneme_text("Hello world")).size());
}

}  // namespace

TEST(TtsHandler, SpeedInTheLogLine) {
  // format_speed writes plain decimals with no exponent and no trailing zeros. 1e20f prints all
  // the integer digits of its stored value.
  const std::pair<float, const char*> cases[] = {{1.0f, "1"},
                                                 {0.8f, "0.8"},
                                                 {1.5f, "1.5"},
                                                 {-1.0f, "-1"},
                                                 {1e20f, "100000002004087734272"},
                                                 {1e-7f, "0.0000001"}};
  for (auto [v, text] : cases) EXPECT_EQ(ruvo_vedez_ov::tts::format_speed(v), text);
}

TEST(TtsEndpoint, OtherRoutesAnswerDuringALongSynthesis) {
  // One async worker: were synthesis run on it, /health would wait for the speech to finish.
  ServiceProcess svc(quiet_env({{"ZUVO_WORKERS", "1"}}));
  fill_cache(svc, "standin");
  // A first synthesis runs to completion before the long request, so model loading is out of the
  // way before the timing-sensitive part.
  ASSERT_EQ(post_tts(svc.socket(), R"({"text":"warm up"})").status, 200);
  std::string text;
  while (text.size() < 150000) text += "This sentence is one of very many in a long text. ";
  const std::string body = nlohmann::json({{"text", text}}).dump();
  RawClient speech(svc.socket());
  speech.send(
      "POST /tts HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // Once the first request has reached its handler, a second speech request waits for the
  // first one's WAV: syntheses run one at a time.
  const std::string logged = "TTS request: " + std::to_string(text.size()) + " chars";
  // Waiting for the handler's log line shows the first request has reached synthesis before the
  // second is sent.
  ASSERT_TRUE(wait_until([&] { return svc.stdout_text().find(logged) != std::string::npos; }));
  const std::string short_body = R"({"text":"Hi"})";
  RawClient second(svc.socket());
  second.send(
      "POST /tts HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "content-length: " +
      std::to_string(short_body.size()) + "\r\n\r\n" + short_body);
  // Both health checks must answer while the long synthesis runs, with only one async worker.
  EXPECT_EQ(get(svc.socket(), "/health").status, 200);
  EXPECT_EQ(get(svc.socket(), "/health").status, 200);
  // A poll with zero timeout reports whether any reply bytes have arrived yet; a result of 0 means
  // none have.
  pollfd p2{second.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p2, 1, 0), 0) << "the second speech was answered before the first";
  pollfd p{speech.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the speech was answered before /health";
  // Both speech requests end with 200, the first one's reply being read first.
  auto r = speech.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto r2 = second.read_response();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
}

namespace {

// Lists every path below dir, relative to it and sorted. The error_code form gives an empty list
// for a missing directory instead of throwing.
std::vector<std::string> entries_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(OnnxRuntimeTelemetry, ALiveSessionAndASynthesisLeaveNoTraceOfIt) {
  // Each case runs the session and a synthesis under a different ONNX Runtime library: the one on
  // the run path and the 1.31 build.
  struct Case {
    const char* runtime;
    std::optional<std::string> path;  // nullopt: the one found through the run path
  } cases[] = {{"1.29", std::nullopt}, {"1.31", ZUVO_ORT_LIBRARY_1_31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    TempDir tmp;
    // A file of that name older than the service is a stale one of an earlier process that had
    // the same pid.
    const auto started = std::filesystem::file_time_type::clock::now();
    std::optional<ServiceProcess> svc;
    // The switch is not inherited: this test program may have set it for itself.
    svc.emplace(quiet_env({{"ORT_DYLIB_PATH", c.path},
                           {"TMPDIR", tmp.path.string()},
                           {"ORT_DISABLE_TELEMETRY", std::nullopt}}));
    fill_cache(*svc, "standin");
    const std::filesystem::path home = svc->home();
    // The pid is taken while the service runs because the telemetry log name contains it, and it
    // is used after the service has stopped.
    const pid_t pid = svc->pid();

    // The live session runs the voice-activity model on speech; then one synthesis.
    {
      WsClient ws(svc->socket());
      EXPECT_EQ(ws.next_text(),
                R"({"type":"status","message":"Connected. Click Record to start."})");
      ws.send_text(R"({"type":"start"})");
      EXPECT_EQ(ws.next_text(), R"({"type":"status","message":"Recording started..."})");
      const auto scene = vodi_zozed::testing::make_scene({.snr_db = 30.0f}).samples;
      const std::span<const std::int16_t> samples(scene);
      // Up to three seconds of speech at 16 kHz, in 0.1 s frames, for the voice-activity model to
      // run on.
      for (std::size_t at = 0; at < 48000 && at < samples.size(); at += 1600)
        ws.send_pcm(samples.subspan(at, 1600));
      ws.send_text(R"({"type":"stop"})");
      // Frames are drained and ignored until the stopped status. Only the model run matters here.
      for (std::string m;
           (m = ws.next_text()) != R"({"type":"status","message":"Recording stopped."})";) {
      }
    }
    ASSERT_EQ(post_tts(svc->socket(), R"({"text":"Hello world"})").status, 200);
    EXPECT_EQ(svc->stop(SIGTERM), 0);
    const std::string log = svc->stdout_text() + svc->stderr_text();
    // The VAD must have run, not been skipped, for the absence of telemetry files to mean
    // anything.
    EXPECT_EQ(log.find("Silero VAD unavailable"), std::string::npos) << log;

    // No log of the telemetry client, in the temporary directory or in /tmp, and no device id
    // or event queue under the home directory.
    const std::string mat_log = "mat-debug-" + std::to_string(pid) + ".log";
    for (const auto& entry : entries_below(tmp.path))
      EXPECT_FALSE(entry.starts_with("mat-debug-")) << entry;
    std::error_code ec;
    // A /tmp file of that name passes only if it is absent, which sets ec, or was last written
    // before this service started.
    const auto written = std::filesystem::last_write_time("/tmp/" + mat_log, ec);
    EXPECT_TRUE(ec || written < started) << mat_log;
    // No runtime directory may appear under the home cache, and no entry below home may name
    // onnxruntime.
    EXPECT_FALSE(std::filesystem::exists(home / ".cache" / "Microsoft"));
    for (const auto& entry : entries_below(home))
      EXPECT_EQ(entry.find("onnxruntime"), std::string::npos) << entry;
  }
}
