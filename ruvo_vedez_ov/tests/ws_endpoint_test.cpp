// GET /ws through the real binary, with the project's own WebSocket client over ui.sock, the
// fake voice service and a fake cloud provider for recognition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <tuple>

#include "fake_provider.hpp"
#include "fake_voice_service/fake_voice_service.hpp"
#include "speech_fixture.hpp"
#include "ws_client.hpp"

using namespace zuvo_test;
using fake_voice_service::Behaviour;
using fake_voice_service::FakeVoiceService;
using nlohmann::json;
using zazizuz_od::testing::FakeProvider;
using zazizuz_od::testing::Reply;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

const std::string kConnected = R"({"type":"status","message":"Connected. Click Record to start."})";
const std::string kStarted = R"({"type":"status","message":"Recording started..."})";
const std::string kStopped = R"({"type":"status","message":"Recording stopped."})";
const std::string kListening = R"({"type":"status","message":"Listening for wake word..."})";

// About 13 s of speech in five utterances with pauses, as the service's detector should cut it.
const std::vector<std::int16_t>& speech() {
  static const auto samples = vodi_zozed::testing::make_scene({.snr_db = 30.0f}).samples;
  return samples;
}

void send_in_frames(WsClient& ws, std::span<const std::int16_t> samples, std::size_t frame = 1600) {
  for (std::size_t at = 0; at < samples.size(); at += frame)
    ws.send_pcm(samples.subspan(at, std::min(frame, samples.size() - at)));
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = kHangCeilingMs) {
  return wait_until(done, std::chrono::milliseconds(timeout_ms));
}

std::vector<json> registrations(const FakeVoiceService& fake) {
  std::vector<json> out;
  for (auto& c : fake.calls())
    if (c.is_object() && c.value("method", "") == "voiceservice.register_audio") out.push_back(c);
  return out;
}

// The service with a fake voice service and a fake provider, on directories of the test's own.
class WsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    voice_.start(sockets_.path / "vodi_zozed" / "rpc.sock");
    provider_.set_default(Reply::json(R"({"text":"  hello from the fake  "})"));
  }
  void start_service(std::map<std::string, std::optional<std::string>> extra = {},
                     std::optional<rlim_t> file_size_limit = std::nullopt) {
    ServiceProcess::Options opts;
    opts.file_size_limit = file_size_limit;
    opts.env = {
        {"ZUVO_SOCKET_DIR", sockets_.path.string()}, {"VODI_ZOZED_DATA", data_dir().string()},
        {"GROQ_API_ORIGIN", provider_.origin()},     {"GROQ_API_KEY", "k"},
        {"VODI_ZOZED_STT_LOCAL", std::nullopt},      {"TZ", "UTC"}};
    for (auto& [k, v] : extra) opts.env[k] = v;
    svc_.emplace(opts);
  }
  fs::path data_dir() const { return sockets_.path / "data"; }
  std::string logs() const { return svc_->stdout_text() + svc_->stderr_text(); }
  bool logged(const std::string& line, int timeout_ms = kHangCeilingMs) const {
    return wait_for([&] { return logs().find(line) != std::string::npos; }, timeout_ms);
  }

  TempDir sockets_;
  FakeVoiceService voice_;
  FakeProvider provider_;
  std::optional<ServiceProcess> svc_;
};

// The 16-bit samples of a WAV file written by the service, and its two size fields.
struct WavOnDisk {
  std::uint32_t riff_size = 0, data_size = 0;
  std::vector<std::int16_t> samples;  // every whole sample behind the 44-byte header
};

WavOnDisk read_wav(const fs::path& p) {
  const std::string b = read_text(p);
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]));
  };
  auto le32 = [&](std::size_t at) {
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  };
  WavOnDisk w;
  if (b.size() < 44) return w;
  w.riff_size = le32(4);
  w.data_size = le32(40);
  for (std::size_t at = 44; at + 1 < b.size(); at += 2)
    w.samples.push_back(static_cast<std::int16_t>(byte(at) | byte(at + 1) << 8));
  return w;
}

std::vector<fs::path> files_named(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (auto& f : files_below(dir))
    if (f.filename().string().ends_with(suffix)) out.push_back(f);
  return out;
}

struct Decoded {
  long rate = 0;
  int channels = 0;
  std::int64_t frames = -1;
};

Decoded decode_ogg(const fs::path& p) {
  OggVorbis_File vf;
  Decoded d;
  if (ov_fopen(p.c_str(), &vf) != 0) return d;
  d.rate = ov_info(&vf, -1)->rate;
  d.channels = ov_info(&vf, -1)->channels;
  d.frames = ov_pcm_total(&vf, -1);
  ov_clear(&vf);
  return d;
}

}  // namespace

TEST_F(WsTest, HandshakeRefusalsInTheirOrder) {
  start_service();
  const std::string all =
      "connection: Upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"HEAD /ws HTTP/1.1\r\nhost: x\r\n" + all + "\r\n", 405, ""},
      {"GET /ws HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\n\r\n", 400,
       "Connection header did not include 'upgrade'"},
      {"GET /ws HTTP/1.1\r\nconnection: keep-alive\r\nupgrade: websocket\r\n\r\n", 400,
       "Connection header did not include 'upgrade'"},
      {"GET /ws HTTP/1.1\r\nconnection: upgrade\r\nupgrade: websocket, h2c\r\n\r\n", 400,
       "`Upgrade` header did not include 'websocket'"},
      {"GET /ws HTTP/1.1\r\nconnection: upgrade\r\n\r\n", 400,
       "`Upgrade` header did not include 'websocket'"},
      {"GET /ws HTTP/1.1\r\nconnection: upgrade\r\nupgrade: websocket\r\nsec-websocket-version: "
       "12\r\nsec-websocket-key: a\r\n\r\n",
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET /ws HTTP/1.1\r\nconnection: upgrade\r\nupgrade: websocket\r\nsec-websocket-version: "
       "13\r\n\r\n",
       400, "`Sec-WebSocket-Key` header missing"},
      {"GET /ws HTTP/1.0\r\n" + all + "\r\n", 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"POST /ws HTTP/1.1\r\ncontent-length: 0\r\n" + all + "\r\n", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = request(svc_->socket(), c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    EXPECT_EQ(r->header("x-frame-options"), "ALLOWALL");
  }
}

TEST_F(WsTest, UpgradeAnswersTheRfcExampleWithoutSubprotocolOrExtension) {
  start_service();
  struct Case {
    std::string headers;
  } cases[] = {
      {"sec-websocket-protocol: chat\r\nsec-websocket-extensions: permessage-deflate\r\n"},
      {""},
  };
  for (const auto& c : cases) {
    RawClient raw(svc_->socket());
    std::string req = upgrade_request(c.headers);
    req.replace(req.find("connection: Upgrade"), 19, "Connection: keep-alive, Upgrade");
    req.replace(req.find("upgrade: websocket"), 18, "Upgrade: WebSocket");
    raw.send(req);
    auto r = raw.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    EXPECT_EQ(r->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r->header("upgrade"), "websocket");
    EXPECT_EQ(r->header("connection"), "upgrade");
    EXPECT_EQ(r->count("sec-websocket-protocol"), 0);
    EXPECT_EQ(r->count("sec-websocket-extensions"), 0);
    EXPECT_EQ(r->header("x-frame-options"), "ALLOWALL");
  }
}

// A large text that is no message is named in the log by an excerpt and its length: the log
// grows by a line, not by the text.
TEST_F(WsTest, LargeInvalidTextIsLoggedAsAnExcerpt) {
  start_service();
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  const std::size_t n = 4 * 1024 * 1024;
  ws.send_text('"' + std::string(n, 'a') + '"');
  ws.send_text(R"({"type":")" + std::string(n - 2, 'b') + R"(\u00e9"})");
  ws.send_text(R"({"type":"listen"})");
  EXPECT_EQ(ws.next_text(), kListening);
  EXPECT_TRUE(logged("[WARN] Invalid message: invalid type: string \"" + std::string(64, 'a') +
                     "…\" (4194304 bytes), expected internally tagged enum ClientMessage at line "
                     "1 column "));
  EXPECT_TRUE(logged("[WARN] Invalid message: unknown variant `" + std::string(64, 'b') +
                     "…` (4194304 bytes), expected one of `start`, `stop`, `listen`, `config` "
                     "at line 1 column "));
  EXPECT_LT(logs().size(), 64u * 1024) << logs().substr(0, 4096);
  // Short texts are still quoted whole.
  ws.send_text(R"("é")");
  EXPECT_TRUE(
      logged("[WARN] Invalid message: invalid type: string \"é\", expected internally "
             "tagged enum ClientMessage at line 1 column 4"));
}

// A message of tens of megabytes, in fragments of every size, is read byte for byte: the place
// where reading stops is named by line and column, which count every byte before it. Its room
// is given back after it, and the next one is read as whole.
TEST_F(WsTest, AFragmentedLargeMessageIsReadByteForByte) {
  start_service();
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  auto message = [](std::size_t lines) {
    std::string t = "{";
    for (std::size_t i = 0; i < lines; ++i) t += std::string(1000 + i % 13, ' ') + "\n";
    return t + R"(  "type":"nope"})";
  };
  const std::string refusal =
      "[WARN] Invalid message: unknown variant `nope`, expected one of `start`, `stop`, "
      "`listen`, `config` at line ";
  ws.send_text(message(2));
  ASSERT_TRUE(logged(refusal + "3 column "));
  const std::string l = logs();
  const std::size_t at = l.find(refusal + "3 column ") + refusal.size() + 1;
  const std::string column = l.substr(at, l.find('\n', at) - at);

  const std::size_t pieces[] = {1, 1500, 100 * 1024, 3 << 20, 15 << 20};
  for (std::size_t lines : {40000, 40001}) {
    const std::string text = message(lines);
    std::size_t sent = 0;
    for (std::size_t i = 0; sent < text.size(); ++i) {
      const std::string_view piece = std::string_view(text).substr(sent, pieces[i % 5]);
      sent += piece.size();
      ws.send_raw(encode_frame(i == 0 ? kText : 0, piece, true, std::nullopt, sent == text.size()));
    }
    EXPECT_TRUE(logged(refusal + std::to_string(lines + 1) + column)) << logs().substr(0, 4096);
  }
  ws.send_text(R"({"type":"listen"})");
  EXPECT_EQ(ws.next_text(), kListening);
}

TEST_F(WsTest, ControlFramesBadFramesAndBytesBehindTheHead) {
  start_service();
  {
    // A frame sent in the same write as the request head is not lost.
    WsClient ws(svc_->socket(), "", encode_frame(kText, R"({"type":"listen"})"));
    EXPECT_EQ(ws.next_text(), kConnected);
    EXPECT_EQ(ws.next_text(), kListening);
    ws.send_raw(encode_frame(kPing, "abc"));
    auto pong = ws.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, kPong);
    EXPECT_EQ(pong->payload, "abc");
    ws.send_text(R"({"type":"config","language":"de"})");
    ws.send_text("not json");
    ws.send_close();
    auto close = ws.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_TRUE(ws.ends_within());
  }
  EXPECT_TRUE(logged("[INFO] Client disconnected"));
  EXPECT_TRUE(logged("[WARN] Invalid message: expected ident at line 1 column 2"));
  struct Case {
    std::string frame;
    std::string error;
  } cases[] = {
      {encode_frame(kText, R"({"type":"stop"})", false),
       "[ERROR] WebSocket error: The WebSocket frame was unmasked"},
      {encode_frame(kBinary, "", true, 16 * 1024 * 1024 + 1),
       "[ERROR] WebSocket error: The WebSocket frame exceeded the limit of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    {
      WsClient ws(svc_->socket());
      EXPECT_EQ(ws.next_text(), kConnected);
      ws.send_raw(c.frame);
      EXPECT_TRUE(ws.ends_within());
    }  // closing waits for the client's end of the connection
    EXPECT_TRUE(logged(c.error)) << logs();
  }
  // A frame of exactly the limit passes the frame check.
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_raw(encode_frame(kBinary, std::string(16 * 1024 * 1024, '\0')));
  ws.send_text(R"({"type":"listen"})");
  EXPECT_EQ(ws.next_text(), kListening);
}

TEST_F(WsTest, AMessageOver64MiBEndsTheSession) {
  start_service();
  {
    WsClient ws(svc_->socket());
    EXPECT_EQ(ws.next_text(), kConnected);
    const std::string part(16 * 1024 * 1024, '\0');
    // Four fragments of 16 MiB are taken; the fifth would pass the message limit.
    ws.send_raw(encode_frame(kBinary, part, true, std::nullopt, false));
    for (int i = 0; i < 3; ++i) ws.send_raw(encode_frame(0, part, true, std::nullopt, false));
    ws.send_raw(encode_frame(0, "x", true, std::nullopt, true));
    auto close = ws.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xf1", 2));  // 1009: too big
  }
  EXPECT_TRUE(
      logged("[ERROR] WebSocket error: The WebSocket message exceeded the locally "
             "configured limit"));
}

TEST_F(WsTest, RecordingGivesTranscriptsThenTheHandOffOfWavAndOgg) {
  start_service();
  const std::string topic = voice_.add_topic("notes");
  const auto& samples = speech();
  {
    WsClient ws(svc_->socket());
    EXPECT_EQ(ws.next_text(), kConnected);
    ws.send_pcm(std::vector<std::int16_t>(800, 1000));  // before start: dropped
    ws.send_text(R"({"type":"start","topic":")" + topic + R"("})");
    EXPECT_EQ(ws.next_text(), kStarted);
    send_in_frames(ws, samples);
    ws.send_raw(encode_frame(kBinary, "\x01\x02\x03"));  // one sample and an odd byte
    ws.send_text(R"({"type":"stop"})");
    std::vector<std::string> after;
    for (std::string m; (m = ws.next_text()) != kStopped;) after.push_back(m);
    // Every segment, the flushed remainder included, was answered before the stop.
    ASSERT_GE(after.size(), 2u);
    for (auto& m : after)
      EXPECT_EQ(m, R"({"type":"transcription","text":"hello from the fake","is_final":true})");
    EXPECT_EQ(provider_.request_count(), after.size());
  }
  const std::uint64_t n = samples.size() + 1;
  ASSERT_TRUE(wait_for([&] { return registrations(voice_).size() == 2; })) << logs();
  auto regs = registrations(voice_);
  const std::string wav_name = regs[0]["params"]["filename"];
  EXPECT_TRUE(wav_name.ends_with(".wav"));
  EXPECT_EQ(
      regs[0]["params"],
      (json{
          {"filename", wav_name}, {"format", "wav"}, {"size", 44 + 2 * n}, {"topic_sid", topic}}));
  const std::string ogg_name = wav_name.substr(0, wav_name.size() - 3) + "ogg";
  const fs::path ogg = data_dir() / "audio" / ogg_name;
  EXPECT_EQ(regs[1]["params"], (json{{"filename", ogg_name},
                                     {"format", "ogg"},
                                     {"size", fs::file_size(ogg)},
                                     {"topic_sid", topic}}));
  // The requests as the voice service reads them: params with keys in byte order, compact.
  std::vector<std::string> bodies;
  for (auto& r : voice_.requests())
    if (r.body.find("register_audio") != std::string::npos) bodies.push_back(r.body);
  auto expected_body = [&](const std::string& name, const char* format, std::uint64_t size) {
    return R"({"jsonrpc":"2.0","method":"voiceservice.register_audio","params":{"filename":")" +
           name + R"(","format":")" + format + R"(","size":)" + std::to_string(size) +
           R"(,"topic_sid":")" + topic + R"("},"id":1})";
  };
  EXPECT_EQ(bodies, (std::vector<std::string>{expected_body(wav_name, "wav", 44 + 2 * n),
                                              expected_body(ogg_name, "ogg", fs::file_size(ogg))}));
  auto d = decode_ogg(ogg);
  EXPECT_EQ(d.rate, 16000);
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.frames, static_cast<std::int64_t>(n));
  EXPECT_FALSE(fs::exists(data_dir() / "audio" / wav_name));
  EXPECT_EQ(files_below(data_dir()), std::vector<fs::path>{ogg});

  // The voice service has the request before the service has read the answer and logged it.
  ASSERT_TRUE(logged("[INFO] Registered audio " + ogg_name));
  const std::string log = logs();
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           std::string("[INFO] Recording started"),
           "[INFO] Recording saved: " + (data_dir() / "audio" / wav_name).string(),
           "[INFO] Registered audio " + wav_name + " for topic " + topic,
           "[INFO] Starting background conversion: " + wav_name,
           "[INFO] Conversion complete, deleted original WAV: " + wav_name,
           "[INFO] Registered audio " + ogg_name + " for topic " + topic}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("[INFO] Transcribed: hello from the fake"), std::string::npos);
}

TEST_F(WsTest, AudioDirMustLieInsideTheDataDirectory) {
  TempDir outside;
  fs::create_symlink(outside.path, data_dir() / "link");
  start_service();
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  struct Case {
    std::string dir;
    std::string reason;
  } cases[] = {
      {"/etc", "audio_dir \\\"/etc\\\" lies outside the data directory"},
      {"../x", "audio_dir \\\"../x\\\" is not an absolute path"},
      {"relative", "audio_dir \\\"relative\\\" is not an absolute path"},
      {(data_dir() / "link").string(), "lies outside the data directory"},
      {(data_dir() / "link/sub").string(), "lies outside the data directory"},
  };
  for (const auto& c : cases) {
    ws.send_text(json{{"type", "start"}, {"topic", "t"}, {"audio_dir", c.dir}}.dump());
    const std::string m = ws.next_text();
    EXPECT_TRUE(m.starts_with(R"({"type":"error","message":"Failed to start audio recorder: )"))
        << m;
    EXPECT_NE(m.find(c.reason), std::string::npos) << m;
    send_in_frames(ws, std::span(speech()).subspan(0, 16000));
  }
  ws.send_text(R"({"type":"stop"})");
  EXPECT_EQ(ws.next_text(), kStopped);
  EXPECT_TRUE(files_below(outside.path).empty());
  EXPECT_TRUE(files_below(data_dir()).empty());
  EXPECT_TRUE(registrations(voice_).empty());
  EXPECT_TRUE(logged("[ERROR] Failed to start audio recorder: audio_dir \"/etc\" lies outside"));
  // A directory inside is taken.
  ws.send_text(json{{"type", "start"}, {"audio_dir", (data_dir() / "topics/t1").string()}}.dump());
  EXPECT_EQ(ws.next_text(), kStarted);
}

TEST_F(WsTest, ASecondStartHandsOffTheFirstRecordingUnderItsOwnTopic) {
  voice_.set_behaviour("voiceservice.register_audio", Behaviour::rpc_error(-32001, "busy"));
  start_service();
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_text(R"({"type":"start","topic":"first"})");
  EXPECT_EQ(ws.next_text(), kStarted);
  ws.send_pcm(std::vector<std::int16_t>(3200, 100));
  ws.send_text(R"(["start","second",null])");
  EXPECT_EQ(ws.next_text(), kStarted);
  ws.send_pcm(std::vector<std::int16_t>(1600, 100));
  ws.send_text(R"(["stop"])");
  EXPECT_EQ(ws.next_text(), kStopped);
  ASSERT_TRUE(wait_for([&] { return registrations(voice_).size() == 4; })) << logs();
  std::map<std::string, std::vector<std::string>> by_topic;  // formats registered per topic
  for (auto& r : registrations(voice_))
    by_topic[r["params"]["topic_sid"]].push_back(r["params"]["format"]);
  EXPECT_EQ(by_topic["first"], (std::vector<std::string>{"wav", "ogg"}));
  EXPECT_EQ(by_topic["second"], (std::vector<std::string>{"wav", "ogg"}));
  EXPECT_EQ(registrations(voice_)[0]["params"]["topic_sid"], "first");
  EXPECT_EQ(registrations(voice_)[0]["params"]["size"], 44 + 6400);
  // An error answer is a failed registration, for each of the four.
  EXPECT_TRUE(wait_for([&] { return occurrences(logs(), ": RPC error -32001: busy") == 4; }))
      << logs();
  EXPECT_TRUE(logged("[ERROR] Failed to register audio "));
  EXPECT_EQ(logs().find("[INFO] Registered audio"), std::string::npos);
}

TEST_F(WsTest, SessionsStoppingTogetherRegisterEveryRecordingOnceWithABusyVoiceService) {
  // A backlog of 0 holds one unaccepted connection: the hand-offs find it full.
  voice_.stop();
  voice_.set_listen_backlog(0);
  voice_.start(sockets_.path / "vodi_zozed" / "rpc.sock");
  const std::string topic = voice_.add_topic("notes");
  start_service();
  constexpr std::size_t kSessions = 32;
  std::vector<std::unique_ptr<WsClient>> sessions;
  for (std::size_t i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<WsClient>(svc_->socket()));
    EXPECT_EQ(sessions.back()->next_text(), kConnected);
    sessions.back()->send_text(R"({"type":"start","topic":")" + topic + R"("})");
    EXPECT_EQ(sessions.back()->next_text(), kStarted);
    sessions.back()->send_pcm(std::vector<std::int16_t>(1600, 100));
  }
  for (auto& ws : sessions) ws->send_text(R"({"type":"stop"})");
  for (auto& ws : sessions) EXPECT_EQ(ws->next_text(), kStopped);
  EXPECT_TRUE(wait_for(
      [&] { return occurrences(logs(), "[INFO] Registered audio ") == 2 * kSessions; }, 60000))
      << logs();
  EXPECT_EQ(logs().find("Failed to register audio"), std::string::npos) << logs();
  std::map<std::string, int> per_file;
  for (auto& r : registrations(voice_)) ++per_file[r["params"]["filename"].get<std::string>()];
  EXPECT_EQ(per_file.size(), 2 * kSessions);
  for (auto& [name, count] : per_file) EXPECT_EQ(count, 1) << name;
}

TEST_F(WsTest, SigtermMidRecordingLeavesAWavWithEverySample) {
  start_service();
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_text(R"({"type":"start"})");
  EXPECT_EQ(ws.next_text(), kStarted);
  std::vector<std::int16_t> sent;
  for (int i = 0; i < 7; ++i) {
    std::vector<std::int16_t> frame(1234 + i);
    for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::int16_t>(k * 13 + i);
    ws.send_pcm(frame);
    sent.insert(sent.end(), frame.begin(), frame.end());
  }
  // Frames are handled in order: once this is answered, every sample above was taken.
  ws.send_text(R"({"type":"listen"})");
  EXPECT_EQ(ws.next_text(), kListening);
  EXPECT_EQ(svc_->stop(SIGTERM), 0);
  auto files = files_below(data_dir() / "audio");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(fs::file_size(files[0]), 44 + 2 * sent.size());
  EXPECT_EQ(read_text(files[0]).substr(0, 4), "RIFF");
  const WavOnDisk w = read_wav(files[0]);
  EXPECT_EQ(w.riff_size, 36 + 2 * sent.size());
  EXPECT_EQ(w.data_size, 2 * sent.size());
  ASSERT_EQ(w.samples.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(w.samples[i], sent[i]) << i;
}

TEST_F(WsTest, SigkillMidRecordingLeavesAWavWhoseHeaderCountsEverySampleOnDisk) {
  start_service();
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_text(R"({"type":"start"})");
  EXPECT_EQ(ws.next_text(), kStarted);
  std::vector<std::int16_t> sent;
  while (sent.size() < 79170) {
    std::vector<std::int16_t> frame(std::min<std::size_t>(1234, 79170 - sent.size()));
    for (auto& v : frame) v = static_cast<std::int16_t>(sent.size() * 7 + (&v - frame.data()));
    ws.send_pcm(frame);
    sent.insert(sent.end(), frame.begin(), frame.end());
  }
  ws.send_text(R"({"type":"listen"})");
  EXPECT_EQ(ws.next_text(), kListening);  // every frame above was taken
  svc_->stop(SIGKILL);
  auto files = files_below(data_dir() / "audio");
  ASSERT_EQ(files.size(), 1u);
  const WavOnDisk w = read_wav(files[0]);
  // Only what still sat in the write buffer (under 8 KiB) is gone.
  EXPECT_GE(w.samples.size(), sent.size() - 4096);
  EXPECT_EQ(w.data_size, 2 * w.samples.size());
  EXPECT_EQ(w.riff_size, 36 + 2 * w.samples.size());
  for (std::size_t i = 0; i < w.samples.size(); ++i) ASSERT_EQ(w.samples[i], sent[i]) << i;
}

// RLIMIT_FSIZE stands in for a full disk: the write that passes it fails (EFBIG) while the
// header's fields, inside the file, can still be rewritten.
TEST_F(WsTest, AFullDiskCutsTheRecordingWhichIsStillKeptAndHandedOff) {
  constexpr rlim_t kLimit = 200000;  // room for 99,978 samples behind the header
  const std::string topic = voice_.add_topic("notes");
  start_service({}, kLimit);
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_text(R"({"type":"start","topic":")" + topic + R"("})");
  EXPECT_EQ(ws.next_text(), kStarted);
  for (int i = 0; i < 100; ++i) ws.send_pcm(std::vector<std::int16_t>(1600, 50));  // 10 s
  ws.send_text(R"({"type":"stop"})");
  std::vector<std::string> errors;
  for (std::string m; (m = ws.next_text()) != kStopped;)
    if (m.starts_with(R"({"type":"error")")) errors.push_back(m);
  EXPECT_EQ(errors,
            std::vector<std::string>{
                R"x({"type":"error","message":"Recording error: File too large (os error 27)"})x"});

  ASSERT_TRUE(wait_for([&] { return registrations(voice_).size() == 2; })) << logs();
  auto regs = registrations(voice_);
  EXPECT_EQ(regs[0]["params"]["format"], "wav");
  EXPECT_EQ(regs[0]["params"]["size"], kLimit);
  const std::string wav_name = regs[0]["params"]["filename"];
  const fs::path ogg = data_dir() / "audio" / (wav_name.substr(0, wav_name.size() - 3) + "ogg");
  EXPECT_EQ(regs[1]["params"]["filename"], ogg.filename().string());
  EXPECT_EQ(decode_ogg(ogg).frames, (kLimit - 44) / 2);
  EXPECT_EQ(files_below(data_dir()), std::vector<fs::path>{ogg});
}

TEST_F(WsTest, SigtermDuringAConversionRemovesItsTemporaryFileAndKeepsTheWav) {
  start_service({{"VODI_ZOZED_VAD", "spectral"}});
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_text(R"({"type":"start"})");
  EXPECT_EQ(ws.next_text(), kStarted);
  // Ten minutes of noise: long enough to be caught while it is converted.
  std::mt19937 gen(3);
  std::vector<std::int16_t> second(16000);
  constexpr std::size_t kSeconds = 600;
  for (std::size_t i = 0; i < kSeconds; ++i) {
    for (auto& v : second) v = static_cast<std::int16_t>(gen());
    ws.send_pcm(second);
  }
  ws.send_text(R"({"type":"stop"})");
  ASSERT_TRUE(wait_for([&] { return !files_named(data_dir(), ".part").empty(); }, 120000))
      << logs();
  EXPECT_EQ(svc_->stop(SIGTERM), 0);
  EXPECT_EQ(files_named(data_dir(), ".part"), std::vector<fs::path>{});
  EXPECT_EQ(files_named(data_dir(), ".ogg"), std::vector<fs::path>{});
  auto wavs = files_named(data_dir(), ".wav");
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_EQ(read_wav(wavs[0]).samples.size(), kSeconds * 16000);
}

// Another local user swaps a directory inside the data directory with a link to the outside
// while the client records into it: nothing may land outside.
TEST_F(WsTest, AnAudioDirSwappedForALinkNeverLeadsOutside) {
  TempDir outside;
  fs::create_directories(outside.path / "sub");
  fs::create_directories(data_dir() / "race" / "sub");
  fs::create_symlink(outside.path, data_dir() / "swap");
  start_service();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string a = (data_dir() / "race").string(), b = (data_dir() / "swap").string();
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  const std::string start =
      json{{"type", "start"}, {"audio_dir", (data_dir() / "race" / "sub").string()}}.dump();
  std::size_t started = 0;
  for (int i = 0; i < 200; ++i) {
    ws.send_text(start);
    if (ws.next_text() != kStarted) continue;  // refused: the link was in place
    ++started;
    ws.send_pcm(std::vector<std::int16_t>(1600, 100));
    ws.send_text(R"({"type":"stop"})");
    EXPECT_EQ(ws.next_text(), kStopped);
  }
  done = true;
  swapper.join();
  EXPECT_GT(started, 0u);
  // Every recording ends as an OGG inside, whatever the name of its directory is by now. The WAV
  // goes just after its OGG is in place, so both are waited for.
  EXPECT_TRUE(wait_for([&] {
    return files_named(data_dir(), ".ogg").size() == started &&
           files_named(data_dir(), ".wav").empty();
  })) << logs();
  EXPECT_EQ(files_below(outside.path), std::vector<fs::path>{});
  EXPECT_EQ(files_named(data_dir(), ".wav"), std::vector<fs::path>{});
}

TEST_F(WsTest, WakePhraseAndRecognitionErrors) {
  provider_.push(Reply::json(R"({"text":"Hey Zuvo, open my notes."})"));
  start_service();
  const auto& samples = speech();
  {
    WsClient ws(svc_->socket());
    EXPECT_EQ(ws.next_text(), kConnected);
    ws.send_text(R"({"type":"listen"})");
    EXPECT_EQ(ws.next_text(), kListening);
    send_in_frames(ws, std::span(samples).subspan(0, 16000 * 5));
    EXPECT_EQ(ws.next_text(),
              R"({"type":"wake_word","word":"hey zuvo","command":", open my notes."})");
  }
  EXPECT_TRUE(logged("[INFO] Wake word detected! command: Some(\", open my notes.\")"));

  provider_.set_default(Reply::json(R"({"error":"down"})", 500));
  WsClient ws(svc_->socket());
  EXPECT_EQ(ws.next_text(), kConnected);
  ws.send_text(R"({"type":"start"})");
  EXPECT_EQ(ws.next_text(), kStarted);
  send_in_frames(ws, std::span(samples).subspan(0, 16000 * 5));
  ws.send_text(R"({"type":"stop"})");
  const std::string m = ws.next_text(60000);
  EXPECT_TRUE(
      m.starts_with(R"({"type":"error","message":"Transcription failed: Transcription failed: )"))
      << m;
  for (std::string next; (next = ws.next_text(60000)) != kStopped;)
    EXPECT_TRUE(next.starts_with(R"({"type":"error")")) << next;
  EXPECT_TRUE(logged("[ERROR] Transcription error: Transcription failed: "));
}

// Local recognition: the tiny "word" model answers "mmb" between Unicode spaces for any audio;
// every session shares the process's one model.
TEST_F(WsTest, LocalWhisperTranscribesTheSegmentsOfTwoSessions) {
  start_service({{"VODI_ZOZED_STT_LOCAL", "1"},
                 {"VODI_ZOZED_MODELS_DIR", std::string(VODI_ZOZED_WHISPER_FIXTURES) + "/word"}});
  WsClient a(svc_->socket()), b(svc_->socket());
  for (WsClient* ws : {&a, &b}) {
    EXPECT_EQ(ws->next_text(), kConnected);
    ws->send_text(R"({"type":"start"})");
    EXPECT_EQ(ws->next_text(), kStarted);
  }
  for (WsClient* ws : {&a, &b}) {
    send_in_frames(*ws, std::span(speech()).subspan(0, 16000 * 3));
    ws->send_text(R"({"type":"stop"})");
  }
  for (WsClient* ws : {&a, &b}) {
    std::size_t transcripts = 0;
    for (std::string m; (m = ws->next_text(60000)) != kStopped; ++transcripts)
      EXPECT_EQ(m, R"({"type":"transcription","text":"mmb","is_final":true})");
    EXPECT_GE(transcripts, 1u);
  }
  EXPECT_EQ(provider_.request_count(), 0u);  // nothing went to the cloud
}

// Without ONNX Runtime the sessions fall back to the spectral detector: one WARN line for the
// process, and recordings are still cut into live segments.
TEST_F(WsTest, WithoutOnnxRuntimeSessionsSegmentOnTheSpectralDetector) {
  start_service({{"ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so"}});
  for (int session = 0; session < 2; ++session) {
    WsClient ws(svc_->socket());
    EXPECT_EQ(ws.next_text(), kConnected);
    ws.send_text(R"({"type":"start"})");
    EXPECT_EQ(ws.next_text(), kStarted);
    send_in_frames(ws, speech());
    ws.send_text(R"({"type":"stop"})");
    std::size_t transcripts = 0;
    for (std::string m; (m = ws.next_text()) != kStopped;) ++transcripts;
    // Five utterances: live cuts, not one transcript of the whole recording at stop.
    EXPECT_GE(transcripts, 3u) << "session " << session;
  }
  const std::string log = logs();
  const std::string warning = "[WARN] Silero VAD unavailable (";
  const auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

namespace {

// `scenes` of the speech scenes one after another, each with noise of its own.
std::vector<std::int16_t> long_speech(std::uint32_t scenes) {
  std::vector<std::int16_t> out;
  for (std::uint32_t seed = 1; seed <= scenes; ++seed) {
    const auto s = vodi_zozed::testing::make_scene({.snr_db = 30.0f, .seed = seed}).samples;
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<json> wav_registrations(const FakeVoiceService& fake) {
  std::vector<json> out;
  for (auto& r : registrations(fake))
    if (r["params"]["format"] == "wav") out.push_back(r);
  return out;
}

}  // namespace

// A client that shut its read side: every transcript the service writes fails, and reading goes
// on regardless, up to the client's Close.
TEST_F(WsTest, AFailedWriteLeavesTheReadingAndTheRecordingWhole) {
  start_service();
  const std::string topic = voice_.add_topic("notes");
  const auto audio = long_speech(3);
  {
    WsClient ws(svc_->socket());
    EXPECT_EQ(ws.next_text(), kConnected);
    ws.send_text(R"({"type":"start","topic":")" + topic + R"("})");
    EXPECT_EQ(ws.next_text(), kStarted);
    ws.shutdown_read();
    send_in_frames(ws, audio, 4096);
    ws.send_close();
  }
  EXPECT_TRUE(logged("[INFO] Client disconnected")) << logs();
  ASSERT_TRUE(wait_for([&] { return wav_registrations(voice_).size() == 1; })) << logs();
  EXPECT_EQ(wav_registrations(voice_)[0]["params"]["size"], 44 + 2 * audio.size());
  EXPECT_GE(provider_.request_count(), 1u);  // a transcript was written, and failed
  EXPECT_EQ(logs().find("[ERROR]"), std::string::npos) << logs();
}

// As a closing browser tab does: Close 1001, then the socket is closed at once, with the
// service's messages unread. A normal end, with every sample sent recorded.
TEST_F(WsTest, CloseThenDropIsANormalEndWithTheWholeRecording) {
  start_service();
  const std::string topic = voice_.add_topic("notes");
  const auto& audio = speech();
  constexpr std::size_t kRuns = 5;
  for (std::size_t run = 0; run < kRuns; ++run) {
    {
      WsClient ws(svc_->socket());
      EXPECT_EQ(ws.next_text(), kConnected);
      ws.send_text(R"({"type":"start","topic":")" + topic + R"("})");
      EXPECT_EQ(ws.next_text(), kStarted);
      send_in_frames(ws, audio, 1365);
      ws.send_raw(encode_frame(kClose, std::string("\x03\xe9", 2)));
    }
    ASSERT_TRUE(wait_for([&] { return wav_registrations(voice_).size() == run + 1; })) << logs();
  }
  for (const auto& r : wav_registrations(voice_))
    EXPECT_EQ(r["params"]["size"], 44 + 2 * audio.size());
  EXPECT_TRUE(wait_for([&] { return occurrences(logs(), "[INFO] Client disconnected") == kRuns; }))
      << logs();
  EXPECT_EQ(logs().find("[ERROR]"), std::string::npos) << logs();
}

namespace {

// Bytes the client has written that the service has not read yet, and bytes that the service
// has written that the client has not read.
std::tuple<int, int> unread_both_ways(int fd) {
  int out = 0, in = 0;
  ::ioctl(fd, SIOCOUTQ, &out);
  ::ioctl(fd, SIOCINQ, &in);
  return {out, in};
}

}  // namespace

// A client that never reads and streams as fast as it can: once a few segments wait for
// delivery the service stops reading, so the client's socket holds it back; after it has gone,
// the segments still waiting are not recognised, and the recording keeps every frame it sent.
TEST_F(WsTest, AClientThatNeverReadsIsHeldBackByItsSocket) {
  Reply big = Reply::json(json{{"text", std::string(64 * 1024, 'w')}}.dump());
  big.delay_head = std::chrono::milliseconds(50);
  provider_.set_default(big);
  // One async worker: an answer on another connection shows that the worker has been through
  // everything that was ready, the session's reading included.
  start_service({{"ZUVO_WORKERS", "1"}});
  const std::string topic = voice_.add_topic("notes");
  const auto audio = long_speech(20);
  std::optional<WsClient> ws(std::in_place, svc_->socket());
  EXPECT_EQ(ws->next_text(), kConnected);
  ws->send_text(R"({"type":"start","topic":")" + topic + R"("})");
  EXPECT_EQ(ws->next_text(), kStarted);

  // Held back: the socket is full, no recognition is being answered, and neither direction of
  // the socket moves while the service answers two requests on other connections.
  auto settled = [&] {
    if (provider_.answered_count() != provider_.request_count()) return false;
    const auto before = std::tuple(unread_both_ways(ws->fd()), provider_.request_count());
    for (int i = 0; i < 2; ++i) {
      auto health = request(svc_->socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
      if (!health || health->status != 200) return false;
    }
    pollfd p{ws->fd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0 &&
           std::tuple(unread_both_ways(ws->fd()), provider_.request_count()) == before;
  };
  std::size_t recorded = 0;  // samples of the frames sent in full
  bool held_back = false;
  constexpr std::size_t kFrame = 4096;
  for (std::size_t at = 0; at < audio.size() && !held_back; at += kFrame) {
    const auto part = std::span(audio).subspan(at, std::min(kFrame, audio.size() - at));
    std::string bytes(part.size() * 2, '\0');
    std::memcpy(bytes.data(), part.data(), bytes.size());
    const std::string frame = encode_frame(kBinary, bytes);
    for (std::size_t off = 0; off < frame.size();) {
      const ssize_t n =
          ::send(ws->fd(), frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
      ASSERT_TRUE(wait_until([&] {
        pollfd p{ws->fd(), POLLOUT, 0};
        return ::poll(&p, 1, 0) > 0 || (held_back = settled());
      })) << "the service neither read on nor settled";
      if (held_back) break;
    }
    if (!held_back) recorded += part.size();
  }
  EXPECT_TRUE(held_back) << "the service read all " << audio.size() << " samples";
  const std::size_t before_leaving = provider_.request_count();
  ws.reset();

  ASSERT_TRUE(wait_for([&] { return wav_registrations(voice_).size() == 1; })) << logs();
  EXPECT_EQ(wav_registrations(voice_)[0]["params"]["size"], 44 + 2 * recorded);
  // The session had left its segments behind by then; once the OGG has been handed off as well
  // and every request has been answered, at most the recognitions running when the client left
  // have reached the provider.
  ASSERT_TRUE(wait_for([&] { return registrations(voice_).size() == 2; })) << logs();
  ASSERT_TRUE(wait_for([&] { return provider_.answered_count() == provider_.request_count(); }));
  EXPECT_LE(provider_.request_count(), before_leaving + 2) << before_leaving;
  EXPECT_EQ(logs().find("[ERROR]"), std::string::npos) << logs();
}
