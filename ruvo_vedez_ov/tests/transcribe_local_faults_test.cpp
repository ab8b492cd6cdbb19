// Local recognition with a broken model, through the real binary: every request and every live
// segment still gets the cloud's transcript, whatever is wrong with the model file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_provider.hpp"
#include "fake_voice_service/fake_voice_service.hpp"
#include "speech_fixture.hpp"
#include "ws_client.hpp"
#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;
using fake_voice_service::FakeVoiceService;
using zazizuz_od::testing::FakeProvider;
using zazizuz_od::testing::Reply;

namespace {

// Both fixture paths end in ggml-tiny.en.bin. Each case writes its own broken copy under that name
// in a fresh models directory, and VODI_ZOZED_MODELS_DIR points the service at that directory.
const fs::path kWordModel = fs::path(VODI_ZOZED_WHISPER_FIXTURES) / "word/ggml-tiny.en.bin";
const fs::path kSpacelessModel =
    fs::path(VODI_ZOZED_WHISPER_FIXTURES) / "spaceless/ggml-tiny.en.bin";

// These are the exact status frames the live session sends after start and at the end of stop. The
// segment loop below counts every frame between them.
const std::string kStarted = R"({"type":"status","message":"Recording started..."})";
const std::string kStopped = R"({"type":"status","message":"Recording stopped."})";
// Every live segment must arrive as this final transcription frame. Its text matches the fake
// cloud's reply to each request.
const std::string kCloudTranscript =
    R"({"type":"transcription","text":"from the cloud","is_final":true})";

// Builds one second of a 16 kHz mono 16-bit sine tone as a complete WAV: a 44-byte RIFF header
// followed by 32000 bytes of samples (16000 samples times 2 bytes).
std::string tone_wav() {
  std::vector<std::int16_t> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  std::string wav = "RIFF";
  auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF chunk size counts everything after this field: 36 header bytes plus the 32000 data
  // bytes.
  u32(36 + 32000);
  wav += "WAVEfmt ";
  // The fmt chunk holds size 16, PCM format 1, one channel, 16000 Hz, byte rate 32000 (16000 × 2),
  // block align 2 and 16 bits per sample. The comma operator keeps the appends in this order.
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  wav += "data";
  u32(32000);
  wav.append(reinterpret_cast<const char*>(pcm.data()), 32000);
  return wav;
}

// The first `bytes` bytes of the word model.
void write_cut(const fs::path& to, std::size_t bytes) {
  // The whole model is read first and only its head is written, so bytes must not exceed the
  // model's size. A count of 0 produces an empty file.
  const std::string whole = read_text(kWordModel);
  std::ofstream(to, std::ios::binary).write(whole.data(), static_cast<std::streamsize>(bytes));
}

// Counts non-overlapping matches by restarting the search just past each hit. For example, "aa"
// occurs twice in "aaaaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// One broken-model scenario. make writes the file, and whichever of refusal and failure is
// non-empty decides which log checks the test runs.
struct Case {
  std::string name;
  std::function<void(const fs::path&)> make;  // writes the model file at the given path
  // A fragment of the load's WARN line, or empty when the model loads and each recognition
  // fails instead; then `failure` is the fallback WARN's error text.
  std::string refusal;
  std::string failure;
};

std::vector<Case> cases() {
  // The size is read from the real fixture, so the cut points and the byte counts in the expected
  // messages follow it. For N bytes, the middle case keeps N/2 and the next keeps N-100, whose
  // last tensor then needs all N. The last case copies the spaceless model, which loads but fails
  // each recognition with map::at.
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
  // Speech at a 30 dB signal-to-noise setting, reused for the live session of every case.
  const std::vector<std::int16_t> speech =
      vodi_zozed::testing::make_scene({.snr_db = 30.0f}).samples;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh temporary tree, so models, sockets, data and logs never carry over
    // between cases.
    TempDir dir;
    const fs::path models = dir.path / "models";
    fs::create_directories(models);
    c.make(models / "ggml-tiny.en.bin");
    // The fake voice service listens inside the same sockets directory that ZUVO_SOCKET_DIR later
    // gives the service, and it is started first.
    FakeVoiceService voice;
    voice.start(dir.path / "sockets" / "vodi_zozed" / "rpc.sock");
    FakeProvider cloud;
    // Every cloud request gets the same reply, so the endpoint and every live segment should both
    // come back as "from the cloud".
    cloud.set_default(Reply::json(R"({"text":"from the cloud"})"));
    // Local recognition is switched on and aimed at the broken model. GROQ_API_ORIGIN sends the
    // cloud fallback to the fake provider.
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
    // The provider is reported as whisper_local, as requested, even though the text came from the
    // cloud fallback.
    EXPECT_TRUE(r->body.ends_with(R"(,"provider":"whisper_local","text":"from the cloud"})"))
        << r->body;

    std::size_t transcripts = 0;
    {
      WsClient ws(svc.socket());
      (void)ws.next_text();  // connected
      ws.send_text(R"({"type":"start"})");
      EXPECT_EQ(ws.next_text(), kStarted);
      // Five seconds at 16 kHz are sent in 1600-sample chunks: fifty frames of 0.1 s each.
      for (std::size_t at = 0; at < 16000 * 5; at += 1600)
        ws.send_pcm(std::span(speech).subspan(at, 1600));
      ws.send_text(R"({"type":"stop"})");
      // Every frame before the stopped status must be a cloud transcript. Their count is the
      // number of recognised segments.
      for (std::string m; (m = ws.next_text(60000)) != kStopped; ++transcripts)
        EXPECT_EQ(m, kCloudTranscript);
    }
    EXPECT_GE(transcripts, 1u);
    // One cloud request for the endpoint call plus one per segment, so the fallback is used every
    // time, not only once.
    EXPECT_EQ(cloud.request_count(), 1 + transcripts);

    // A zero exit status after stop shows the service survived every failure.
    EXPECT_EQ(svc.stop(), 0);
    const std::string log = read_text(svc.log_file());
    EXPECT_EQ(log.find("panicked"), std::string::npos) << log;
    EXPECT_EQ(log.find("Transcription task error"), std::string::npos) << log;
    if (!c.refusal.empty()) {
      // The endpoint's transcriber and the session's each try the load.
      EXPECT_EQ(occurrences(log, "Failed to load Whisper model: "), 2u) << log;
      // Only the first load WARN line is examined. It must carry the case's reason and end with
      // the fallback notice.
      const std::size_t at = log.find("Failed to load Whisper model: ");
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(". Using cloud fallback.")) << line;
      // A refused model means local recognition never starts, so no per-recognition failure is
      // logged either.
      EXPECT_EQ(log.find("Local Whisper STT initialized"), std::string::npos) << log;
      EXPECT_EQ(log.find("Local transcription failed"), std::string::npos) << log;
    } else {
      // A model that loads throws on each recognition and logs once per attempt: the endpoint's
      // attempt plus one per segment. Each line ends exactly with the library's error text.
      EXPECT_EQ(occurrences(
                    log, "Local transcription failed, falling back to cloud: " + c.failure + "\n"),
                1 + transcripts)
          << log;
    }
  }
}
