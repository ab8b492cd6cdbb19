// The live voice session's cost and latency, and the OGG converter against oggenc.
//   ws_session_bench [frame samples]
//   ws_session_bench --memory [sessions]   resident memory after one session, with that many
//                                          sessions open at once, and after they closed
// 1. Streams 76 s of espeak-ng speech with pauses into one /ws session of the real binary as
//    fast as the socket takes it (recognition answered at once by a fake cloud provider), and
//    reports the service's CPU time per second of audio: voice-activity detection and WAV
//    writing, plus the small cost of the stubbed recognition calls.
// 2. Feeds four spoken phrases (three pauses between them, three takes) in real time, in the
//    browser's 1365-sample chunks, and prints for each phrase the time from its last sound to
//    its transcript, and their median.
// 3. A client that never reads streams speech as fast as the service takes it for 20 s, with
//    recognition answering after 100 ms: the audio the service took, its memory before and
//    after, and the recognitions it still ran once the client had gone.
// 4. Converts the 76 s of audio as a WAV with convert_wav_to_ogg and with `oggenc -q 4`.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "fake_provider.hpp"
#include "speech_fixture.hpp"
#include "vodi_zozed/audio.hpp"
#include "vodi_zozed/convert.hpp"
#include "ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::size_t close = stat.rfind(')');
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double children_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

std::vector<std::int16_t> speech_of(double seconds) {
  std::vector<std::int16_t> out;
  for (std::uint32_t seed = 1; out.size() < seconds * 16000; ++seed) {
    auto scene = vodi_zozed::testing::make_scene({.snr_db = 20.0f, .seed = seed});
    out.insert(out.end(), scene.samples.begin(), scene.samples.end());
  }
  out.resize(static_cast<std::size_t>(seconds * 16000));
  return out;
}

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// The resident set once it has stopped falling (conversions finish in the background).
std::size_t settled_rss(pid_t pid) {
  std::size_t last = status_bytes(pid, "VmRSS");
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now = status_bytes(pid, "VmRSS");
    if (now + 64 * 1024 >= last && i >= 4) return now;
    last = now;
  }
  return last;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The real binary on temporary directories, recognition answered by `provider`.
zuvo_test::ServiceProcess start_service(const zazizuz_od::testing::FakeProvider& provider,
                                        const zuvo_test::TempDir& dirs) {
  return zuvo_test::ServiceProcess({.env = {{"ZUVO_SOCKET_DIR", (dirs.path / "s").string()},
                                            {"VODI_ZOZED_DATA", (dirs.path / "d").string()},
                                            {"GROQ_API_ORIGIN", provider.origin()},
                                            {"GROQ_API_KEY", "k"},
                                            {"VODI_ZOZED_STT_LOCAL", std::nullopt}}});
}


double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Four phrases with pauses of 0.8 to 1.2 s, faint noise throughout; `ends` are the positions just
// past each phrase's last sound.
struct Phrases {
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> ends;
};

Phrases four_phrases() {
  using vodi_zozed::testing::kRate;
  static const std::pair<const char*, const char*> said[] = {
      {"Please remind me to call the garage tomorrow morning", "en-us"},
      {"Seven hundred and forty two", "en+f3"},
      {"She sells sea shells by the sea shore", "en-us+m3"},
      {"Add milk bread and coffee to the shopping list", "en-us+f2"},
  };
  static const double pauses[] = {0.8, 1.0, 1.2};
  std::vector<float> clean(kRate / 2, 0.0f);
  Phrases p;
  for (std::size_t i = 0; i < std::size(said); ++i) {
    const auto s = vodi_zozed::testing::speak(said[i].first, said[i].second);
    clean.insert(clean.end(), s.begin(), s.end());
    p.ends.push_back(clean.size());
    const double pause = i < std::size(pauses) ? pauses[i] : 1.5;
    clean.resize(clean.size() + static_cast<std::size_t>(pause * kRate), 0.0f);
  }
  const auto noise =
      vodi_zozed::testing::make_noise(vodi_zozed::testing::Noise::white, clean.size(), 5);
  p.samples.resize(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i)
    p.samples[i] = static_cast<std::int16_t>(
        std::clamp(std::lround((clean[i] * 0.5 + noise[i] * 0.001) * 32768.0), -32768L, 32767L));
  return p;
}

void phrase_latency(const zuvo_test::ServiceProcess& svc) {
  constexpr int kTakes = 3;
  constexpr std::size_t kChunk = 1365;
  const Phrases take = four_phrases();
  std::vector<std::int16_t> audio;
  std::vector<double> ends_s;  // stream time of each phrase's end
  for (int t = 0; t < kTakes; ++t) {
    for (std::size_t e : take.ends) ends_s.push_back((audio.size() + e) / 16000.0);
    audio.insert(audio.end(), take.samples.begin(), take.samples.end());
  }
  zuvo_test::WsClient ws(svc.socket());
  ws.next_text();
  ws.send_text(R"({"type":"start"})");
  ws.next_text();
  // A chunk goes out once its last sample would have been captured.
  const auto t0 = Clock::now();
  std::vector<std::atomic<double>> sent_s((audio.size() + kChunk - 1) / kChunk);
  for (auto& s : sent_s) s = 1e9;
  std::thread sender([&] {
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, audio.size() - at);
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>((at + n) / 16000.0)));
      ws.send_pcm(std::span(audio).subspan(at, n));
      sent_s[at / kChunk] = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ws.send_text(R"({"type":"stop"})");
  });
  std::vector<double> arrivals_s;
  for (std::string m; (m = ws.next_text(120000)).find("Recording stopped.") == std::string::npos;)
    if (m.find("transcription") != std::string::npos)
      arrivals_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  sender.join();
  std::printf("phrase latency: %d takes of 4 phrases in real time, %zu-sample chunks\n", kTakes,
              kChunk);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < ends_s.size(); ++i) {
    if (i >= arrivals_s.size()) {
      std::printf("  phrase %zu: no transcript\n", i + 1);
      continue;
    }
    const double l = arrivals_s[i] - ends_s[i];
    latencies.push_back(l);
    // The service's share: from the last chunk sent before the transcript came.
    double last_sent = 0;
    for (const auto& s : sent_s)
      if (s < arrivals_s[i]) last_sent = std::max(last_sent, s.load());
    std::printf(
        "  phrase %zu: ends at %.2f s, transcript after %.0f ms (%.0f ms after the last chunk)\n",
        i + 1, ends_s[i], l * 1000, (arrivals_s[i] - last_sent) * 1000);
  }
  if (arrivals_s.size() != ends_s.size())
    std::printf("  %zu transcripts for %zu phrases: the pairing above is off\n", arrivals_s.size(),
                ends_s.size());
  std::printf("  median %.0f ms\n", median(latencies) * 1000);
}

void never_reading_client(const zuvo_test::ServiceProcess& svc,
                          zazizuz_od::testing::FakeProvider& provider,
                          const std::vector<std::int16_t>& speech) {
  auto slow = zazizuz_od::testing::Reply::json(R"({"text":"stub"})");
  slow.delay_head = std::chrono::milliseconds(100);
  provider.set_default(slow);
  std::optional<zuvo_test::WsClient> ws(std::in_place, svc.socket());
  ws->next_text();
  ws->send_text(R"({"type":"start"})");
  ws->next_text();
  const double rss0 = mb(status_bytes(svc.pid(), "VmRSS"));
  const auto t0 = Clock::now();
  constexpr auto kFor = std::chrono::seconds(20);
  constexpr std::size_t kFrame = 4096;
  std::size_t sent = 0;  // samples of frames sent in full
  for (std::size_t at = 0; Clock::now() - t0 < kFor; at = (at + kFrame) % speech.size()) {
    const auto part = std::span(speech).subspan(at, std::min(kFrame, speech.size() - at));
    std::string bytes(part.size() * 2, '\0');
    std::memcpy(bytes.data(), part.data(), bytes.size());
    const std::string frame = zuvo_test::encode_frame(zuvo_test::kBinary, bytes);
    std::size_t off = 0;
    while (off < frame.size() && Clock::now() - t0 < kFor) {
      const ssize_t n =
          ::send(ws->fd(), frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else {
        pollfd p{ws->fd(), POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
    if (off == frame.size()) sent += part.size();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rss1 = mb(status_bytes(svc.pid(), "VmRSS"));
  const std::size_t asked = provider.request_count();
  const double cpu_at_leave = process_cpu_seconds(svc.pid());
  ws.reset();
  // Until the provider has heard nothing for 2 s, for at most a minute.
  const auto left = Clock::now();
  std::size_t last = provider.request_count();
  auto quiet_since = Clock::now();
  while (Clock::now() - quiet_since < std::chrono::seconds(2) &&
         Clock::now() - left < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const std::size_t now = provider.request_count(); now != last) {
      last = now;
      quiet_since = Clock::now();
    }
  }
  std::printf("never-reading client, recognition after 100 ms:\n");
  std::printf("  the service took %.0f s of audio in %.1f s; RSS %.1f -> %.1f MB (%+.2f MB/s)\n",
              sent / 16000.0, wall, rss0, rss1, (rss1 - rss0) / wall);
  std::printf("  after it left: %zu more recognitions, %.2f s of service CPU%s\n", last - asked,
              process_cpu_seconds(svc.pid()) - cpu_at_leave,
              Clock::now() - left >= std::chrono::seconds(60) ? " (still going after 60 s)" : "");
}


using Sessions = std::vector<std::unique_ptr<zuvo_test::WsClient>>;

// Every session records the speech, side by side, and stops; "Recording stopped." comes once
// its segments are transcribed and the recording is handed off.
void record(Sessions& sessions, std::span<const std::int16_t> speech) {
  for (auto& ws : sessions) ws->next_text();
  for (auto& ws : sessions) ws->send_text(R"({"type":"start"})");
  for (auto& ws : sessions) ws->next_text();
  for (std::size_t at = 0; at < speech.size(); at += 4096)
    for (auto& ws : sessions)
      ws->send_pcm(speech.subspan(at, std::min<std::size_t>(4096, speech.size() - at)));
  for (auto& ws : sessions) ws->send_text(R"({"type":"stop"})");
  for (auto& ws : sessions)
    while (ws->next_text(120000).find("Recording stopped.") == std::string::npos) {
    }
}

void close_all(Sessions& sessions) {
  for (auto& ws : sessions) ws->send_close();
  for (auto& ws : sessions) ws->ends_within(30000);
  sessions.clear();
}

int memory(int count) {
  const auto speech = speech_of(3);
  zazizuz_od::testing::FakeProvider provider;
  provider.set_default(zazizuz_od::testing::Reply::json(R"({"text":"stub"})"));
  zuvo_test::TempDir dirs;
  const zuvo_test::ServiceProcess svc = start_service(provider, dirs);
  zuvo_test::request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  const pid_t pid = svc.pid();
  const std::size_t start = settled_rss(pid);
  Sessions sessions;
  sessions.push_back(std::make_unique<zuvo_test::WsClient>(svc.socket()));
  record(sessions, speech);
  close_all(sessions);
  const std::size_t one = settled_rss(pid);
  std::printf("one session (3 s recorded): RSS %.1f MB -> %.1f MB after it closed (%+.1f MB)\n",
              mb(start), mb(one), mb(one) - mb(start));
  for (int i = 0; i < count; ++i)
    sessions.push_back(std::make_unique<zuvo_test::WsClient>(svc.socket()));
  record(sessions, speech);
  const std::size_t open = status_bytes(pid, "VmRSS");
  close_all(sessions);
  const std::size_t after = settled_rss(pid);
  std::printf(
      "%d sessions at once: RSS %.1f MB at their stop, peak %.1f MB (%.2f MB per session over "
      "one session), %.1f MB after they closed\n",
      count, mb(open), mb(status_bytes(pid, "VmHWM")),
      (mb(status_bytes(pid, "VmHWM")) - mb(one)) / count, mb(after));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--memory")
    return memory(argc > 2 ? std::stoi(argv[2]) : 100);
  const std::size_t frame = argc > 1 ? std::stoul(argv[1]) : 4096;
  constexpr double kSeconds = 76;
  std::printf("making %.0f s of speech with espeak-ng...\n", kSeconds);
  const auto samples = speech_of(kSeconds);

  zazizuz_od::testing::FakeProvider provider;
  provider.set_default(zazizuz_od::testing::Reply::json(R"({"text":"stub"})"));
  zuvo_test::TempDir dirs;
  const zuvo_test::ServiceProcess svc = start_service(provider, dirs);
  zuvo_test::WsClient ws(svc.socket());
  ws.next_text();
  ws.send_text(R"({"type":"start"})");
  ws.next_text();
  const double cpu0 = process_cpu_seconds(svc.pid());
  const auto t0 = Clock::now();
  std::size_t transcripts = 0;
  for (std::size_t at = 0; at < samples.size(); at += frame)
    ws.send_pcm(std::span(samples).subspan(at, std::min(frame, samples.size() - at)));
  // Frames are handled in order: the answer to `listen` comes once every frame was taken. The
  // stop comes after the measurement, so that the background conversion is not counted.
  ws.send_text(R"({"type":"listen"})");
  for (std::string m; (m = ws.next_text(120000)).find("Listening") == std::string::npos;)
    transcripts += m.find("transcription") != std::string::npos;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_seconds(svc.pid()) - cpu0;
  ws.send_text(R"({"type":"stop"})");
  for (std::string m; (m = ws.next_text(120000)).find("Recording stopped.") == std::string::npos;)
    transcripts += m.find("transcription") != std::string::npos;
  std::printf("session: %.0f s of audio in %zu-sample frames, %zu transcripts\n", kSeconds, frame,
              transcripts);
  std::printf(
      "  wall %.3f s (%.0fx real time), service CPU %.3f s = %.2f ms per audio second "
      "(%.0fx real time per core)\n",
      wall, kSeconds / wall, cpu, cpu / kSeconds * 1000, kSeconds / cpu);

  phrase_latency(svc);
  never_reading_client(svc, provider, samples);

  const auto wav = dirs.path / "bench.wav";
  {
    auto bytes = vodi_zozed::audio::segment_to_wav_16k(samples);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Each encoder three times; the fastest run counts.
  double ours_wall = 1e9, ours_cpu = 1e9, theirs_wall = 1e9, theirs_cpu = 1e9;
  vavodez_evur::Expected<std::filesystem::path, std::string> ogg =
      vavodez_evur::unexpected(std::string("not run"));
  const auto theirs_out = dirs.path / "oggenc.ogg";
  for (int round = 0; round < 3; ++round) {
    double cpu_before = own_cpu_seconds();
    auto c0 = Clock::now();
    ogg = vodi_zozed::convert::convert_wav_to_ogg(wav);
    ours_wall = std::min(ours_wall, std::chrono::duration<double>(Clock::now() - c0).count());
    ours_cpu = std::min(ours_cpu, own_cpu_seconds() - cpu_before);
    if (!ogg) {
      std::fprintf(stderr, "conversion failed: %s\n", ogg.error().c_str());
      return 1;
    }
    cpu_before = children_cpu_seconds();
    c0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("oggenc", "oggenc", "-Q", "-q", "4", "-o", theirs_out.c_str(), wav.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    theirs_wall = std::min(theirs_wall, std::chrono::duration<double>(Clock::now() - c0).count());
    theirs_cpu = std::min(theirs_cpu, children_cpu_seconds() - cpu_before);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "oggenc failed (is vorbis-tools installed?)\n");
      return 1;
    }
  }
  std::printf("convert %.0f s WAV (%ju bytes), best of 3:\n", kSeconds,
              static_cast<std::uintmax_t>(std::filesystem::file_size(wav)));
  std::printf("  convert_wav_to_ogg  wall %.3f s, CPU %.3f s, %ju bytes\n", ours_wall, ours_cpu,
              static_cast<std::uintmax_t>(std::filesystem::file_size(*ogg)));
  std::printf("  oggenc -q 4         wall %.3f s, CPU %.3f s, %ju bytes\n", theirs_wall, theirs_cpu,
              static_cast<std::uintmax_t>(std::filesystem::file_size(theirs_out)));
  return 0;
}
