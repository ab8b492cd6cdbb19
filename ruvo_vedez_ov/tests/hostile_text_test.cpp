// Text from a client, the voice service or the environment that becomes a path, a file name or a
// C string, through the real binary. Each row is one place where that happens, given the text
// that a system call or a C library would read differently from our own check (an embedded
// NUL, a path longer than a buffer on the other side): it is refused with a clear error and
// never cut short, and nothing is written outside the data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fake_provider.hpp"
#include "fake_voice_service/fake_voice_service.hpp"
#include "kokoro_fixture.hpp"
#include "wav_builder.hpp"
#include "ws_client.hpp"

using namespace zuvo_test;
using namespace std::string_literals;
using fake_voice_service::Behaviour;
using fake_voice_service::FakeVoiceService;
using nlohmann::json;
using zazizuz_od::testing::FakeProvider;
using zazizuz_od::testing::Reply;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const std::string kConnected = R"({"type":"status","message":"Connected. Click Record to start."})";
const std::string kStopped = R"({"type":"status","message":"Recording stopped."})";

// Bytes that no log line may carry raw: control characters other than tab and line breaks.
bool holds_raw_control(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
  return false;
}

std::string post(const std::string& socket, const std::string& target, const std::string& type,
                 const std::string& body) {
  auto r =
      request(socket, "POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-type: " + type +
                          "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

class HostileText : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data() / "audio/s1");
    std::ofstream(data() / "audio/s1/a.wav") << "RIFF";
    voice_.start(sockets_.path / "vodi_zozed" / "rpc.sock");
    provider_.set_default(Reply::json(R"({"text":"heard"})"));
  }

  fs::path data() const { return sockets_.path / "data"; }

  // The service with the test's variables and `env`; the running one when it has the same.
  ServiceProcess& service(const Env& env = {}, bool wait_for_socket = true) {
    if (svc_ && env == env_) return *svc_;
    svc_.reset();
    ServiceProcess::Options o;
    o.wait_for_socket = wait_for_socket;
    o.env = {{"ZUVO_SOCKET_DIR", sockets_.path.string()},
             {"VODI_ZOZED_DATA", data().string()},
             {"GROQ_API_ORIGIN", provider_.origin()},
             {"GROQ_API_KEY", "k"},
             {"VODI_ZOZED_STT_LOCAL", std::nullopt},
             {"PIPER_ESPEAKNG_DATA_DIRECTORY", std::nullopt},
             {"KOKORO_MODEL_URL", std::nullopt},
             {"KOKORO_VOICES_URL", std::nullopt},
             {"ORT_DYLIB_PATH", std::nullopt},
             {"TZ", "UTC"}};
    for (auto& [k, v] : env) o.env[k] = v;
    env_ = env;
    svc_.emplace(o);
    return *svc_;
  }

  // Starts a recording, sends a tenth of a second of silence and stops; the answer to `start`.
  std::string record(const json& start) {
    WsClient ws(service().socket());
    if (ws.next_text() != kConnected) return "no greeting";
    ws.send_text(start.dump());
    const std::string answer = ws.next_text();
    ws.send_pcm(std::vector<std::int16_t>(1600, 0));
    ws.send_text(R"({"type":"stop"})");
    while (ws.next_text() != kStopped) {
    }
    return answer;
  }

  std::vector<json> registrations() const {
    std::vector<json> out;
    for (auto& c : voice_.calls())
      if (c.is_object() && c.value("method", "") == "voiceservice.register_audio")
        out.push_back(c["params"]);
    return out;
  }

  TempDir sockets_;
  TempDir outside_;
  FakeVoiceService voice_;
  FakeProvider provider_;
  Env env_;
  std::optional<ServiceProcess> svc_;
};

TEST_F(HostileText, EveryPlaceWhereItBecomesAPathRefusesWhatACallWouldReadDifferently) {
  // "..\0x" once per component of the data directory climbs to "/", as openat() reads it.
  std::string climb = data().string();
  const fs::path below_slash = data().relative_path();
  for (auto n = std::distance(below_slash.begin(), below_slash.end()); n > 0; --n)
    climb += "/..\0x"s;
  climb += (outside_.path / "escaped").string();
  const std::string in_the_answer = data().string() + "/t\0x"s;
  const std::string topic = "t\0x\x1b[2J"s;
  // 200 bytes that hold espeak-ng-data (empty: espeak-ng could not start from it), longer
  // than the 160 bytes in which espeak-ng keeps its data path.
  const fs::path espeak_dir = outside_.path / std::string(200 - outside_.path.string().size(), 'e');
  fs::create_directories(espeak_dir / "espeak-ng-data");
  // Over PATH_MAX bytes that name the directory of a real model.
  std::string models = fs::path(VODI_ZOZED_WHISPER_FIXTURES) / "word";
  while (models.size() <= PATH_MAX) models += "/.";
  const std::string refused_dir = R"(holds a NUL character"})";

  struct Row {
    std::string place;
    std::function<std::string()> answer;  // what the service made of the text
    std::vector<std::string> holds;       // parts of that answer
  };
  const Row rows[] = {
      {"/ws start: an audio_dir that climbs out of the data directory",
       [&] {
         return record({{"type", "start"}, {"topic", "t1"}, {"audio_dir", climb}});
       },
       {R"({"type":"error","message":"Failed to start audio recorder: audio_dir \")",
        R"(/..\\0x/..\\0x/)", refused_dir}},
      {"/ws start: an audio_dir beside the data directory",
       [&] {
         return record({{"type", "start"}, {"audio_dir", data().string() + "/..\0x/b"s}});
       },
       {refused_dir}},
      {"/ws start: an audio_dir whose component is cut at the NUL",
       [&] {
         return record({{"type", "start"}, {"audio_dir", data().string() + "/s\0x/y"s}});
       },
       {refused_dir}},
      {"the get_audio_path answer, relayed by /rpc and sent back by the page as audio_dir",
       [&] {
         voice_.set_behaviour("voiceservice.get_audio_path", Behaviour::with_result(in_the_answer));
         const std::string relayed =
             post(service().socket(), "/rpc", "application/json",
                  R"({"jsonrpc":"2.0","method":"voiceservice.get_audio_path",)"
                  R"("params":{"topic_sid":"t1"},"id":1})");
         return relayed + "\n" + record({{"type", "start"}, {"audio_dir", in_the_answer}});
       },
       {"200 ", json(in_the_answer).dump(), refused_dir}},
      {"/ws start: a topic, and the recording's name beside it",
       [&] {
         // Taken for any topic, so that the service logs the registration with its topic.
         voice_.set_behaviour("voiceservice.register_audio", Behaviour::with_result(true));
         if (record({{"type", "start"}, {"topic", topic}}).find("Recording started") ==
             std::string::npos)
           return std::string("not started");
         // The WAV's and the OGG's, before the rows below restart the service.
         std::vector<json> of_topic;
         if (!wait_until([&] {
               of_topic.clear();
               for (auto& r : registrations())
                 if (r.value("topic_sid", "") == topic) of_topic.push_back(r);
               return of_topic.size() == 2;
             }))
           return std::string("none");
         const json first = of_topic.front();
         EXPECT_TRUE(std::regex_match(first.value("filename", ""),
                                      std::regex(R"([0-9]{8}_[0-9]{6}_[0-9]{9}\.wav)")))
             << first;
         return first.dump();
       },
       {R"("topic_sid":"t\u0000x\u001b[2J")"}},
      {"log messages: the topic in the line of the registration",
       [&] {
         std::string line;
         wait_until([&] {
           const std::string log = read_text(service().log_file());
           const auto at = log.find("Registered audio ");
           if (at == std::string::npos) return false;
           line = log.substr(at, log.find('\n', at) - at);
           return true;
         });
         const std::string console = service().stdout_text() + service().stderr_text();
         EXPECT_FALSE(holds_raw_control(read_text(service().log_file())));
         EXPECT_FALSE(holds_raw_control(console));
         EXPECT_NE(console.find(R"(for topic t\0x\u{1b}[2J)"), std::string::npos) << console;
         return line;
       },
       {R"( for topic t\0x\u{1b}[2J)"}},
      {"/files trees: a name cut at the NUL",
       [&] {
         std::string statuses;
         for (const char* target : {"/files/audio/s1%00/a.wav", "/files/audio/s1/a.wav%00.txt"}) {
           auto r = request(service().socket(), "GET "s + target + " HTTP/1.1\r\nhost: x\r\n\r\n");
           statuses += r ? std::to_string(r->status) + (r->body.empty() ? "" : " body") : "none";
           statuses += ";";
         }
         return statuses;
       },
       {"404;404;"}},
      {"/tts: a voice name cut at the NUL",
       [&] {
         const fs::path cache = fs::path(service().home()) / ".cache/k";
         fs::create_directories(cache);
         fs::copy_file(kokoro_test::fixture("models/standin.onnx"), cache / "0.onnx");
         fs::copy_file(kokoro_test::fixture("voices/good.npz"), cache / "0.bin");
         return post(service().socket(), "/tts", "application/json",
                     json{{"text", "Hello"}, {"voice", "af_sky\0x"s}}.dump());
       },
       {R"(500 {"error":"TTS failed: Voice not found: af_sky\u0000x"})"}},
      {"PIPER_ESPEAKNG_DATA_DIRECTORY longer than espeak-ng holds",
       [&] {
         auto& svc = service({{"PIPER_ESPEAKNG_DATA_DIRECTORY", espeak_dir.string()}});
         const fs::path cache = fs::path(svc.home()) / ".cache/k";
         fs::create_directories(cache);
         fs::copy_file(kokoro_test::fixture("models/standin.onnx"), cache / "0.onnx");
         fs::copy_file(kokoro_test::fixture("voices/good.npz"), cache / "0.bin");
         return post(svc.socket(), "/tts", "application/json", R"({"text":"Hello"})");
       },
       {"500 ", espeak_dir.string(), "longer than espeak-ng"}},
      {"VODI_ZOZED_MODELS_DIR longer than any system call reads",
       [&] {
         auto& svc = service({{"VODI_ZOZED_STT_LOCAL", "1"}, {"VODI_ZOZED_MODELS_DIR", models}});
         const auto wav = vodi_zozed::testing::make_wav({}, std::vector<std::uint8_t>(3200, 0));
         const std::string answer = post(svc.socket(), "/api/transcribe?provider=whisper_local",
                                         "audio/wav", std::string(wav.begin(), wav.end()));
         return answer + "\n" + svc.stdout_text() + svc.stderr_text();
       },
       {R"("text":"heard")", "Whisper model not found at " + models + "/ggml-tiny.en.bin."}},
      {"ZUVO_SOCKET_DIR longer than a socket address holds",
       [&] {
         const std::string dir = sockets_.path.string() + "/" + std::string(120, 's');
         auto& svc = service({{"ZUVO_SOCKET_DIR", dir}}, false);
         const int status = svc.wait_exit();
         return "exit " + std::to_string(status) + ": " + svc.stderr_text();
       },
       {"exit 1: Error: path must be shorter than SUN_LEN"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.place);
    const std::string answer = row.answer();
    for (const auto& part : row.holds)
      EXPECT_NE(answer.find(part), std::string::npos) << "missing: " << part << "\nin: " << answer;
  }
  EXPECT_EQ(files_below(outside_.path), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(sockets_.path / "b"));
  EXPECT_FALSE(fs::exists(data() / "s"));
  // Only the recording of the topic row was handed on, once as WAV and once as OGG.
  EXPECT_EQ(registrations().size(), 2u);
  for (const auto& r : registrations()) EXPECT_EQ(r.value("topic_sid", ""), topic) << r;
}

}  // namespace
