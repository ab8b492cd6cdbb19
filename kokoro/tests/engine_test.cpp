/*
 * Tests model downloads and engine construction against loopback HTTP and HTTPS servers inside a
 * temporary HOME. The download tests cover status handling, the redirect limit, stall detection,
 * trust stores chosen from the environment, and the refusal of redirects that leave HTTPS; each
 * one also checks that a failure leaves no file behind. The EngineBuild tests run build_engine
 * through build_in, which sets the environment and captures standard error, and compare the exact
 * notices, cache contents and request counts. The last tests load the engine in child processes so
 * that each can point ORT_DYLIB_PATH at a different runtime library.
 */
#include "kokoro/engine.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kokoro/download.hpp"
#include "kokoro/synth.hpp"
#include "kokoro_fixture.hpp"
#include "loopback_http.hpp"
#include "test_tls.hpp"
#include "vavodez_evur/log_capture.hpp"
#include "zuvo_test/env.hpp"

namespace kokoro {
namespace {

using kokoro_test::Home;
using kokoro_test::LoopbackHttp;
using kokoro_test::Reply;
using zuvo_test::ScopedEnv;

// Builds with HOME at `home`, the given addresses and KOKORO_DEBUG=1; returns the result and
// what went to standard error.
struct Built {
  vavodez_evur::Expected<KokoroEngine, std::string> engine;
  std::string notices;
};
Built build_in(const Home& home, std::optional<std::string> model_url,
               std::optional<std::string> voices_url) {
  // The proxy variables are cleared with nullopt so that requests go straight to the loopback
  // server.
  ScopedEnv env({{"HOME", home.path.string()},
                 {"KOKORO_MODEL_URL", model_url},
                 {"KOKORO_VOICES_URL", voices_url},
                 {"KOKORO_DEBUG", "1"},
                 {"http_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"all_proxy", std::nullopt},
                 {"ALL_PROXY", std::nullopt}});
  // Capture starts just before build_engine, so notices holds only what the build writes.
  testing::internal::CaptureStderr();
  auto e = build_engine();
  return {std::move(e), testing::internal::GetCapturedStderr()};
}

// The two lines expected before any download notice on a first run.
const std::string kFirstRun =
    "🎤 First time setup - downloading voice model...\n"
    "   (This only happens once, files will be cached in ~/.cache/k)\n";

TEST(Download, StatusRedirectsAndStalls) {
  LoopbackHttp server;
  server.route("/ok", {200, "model bytes"});
  server.route("/missing", {404, "nope"});
  server.route("/empty", {200, ""});
  // Each /hopN redirects to /hopN+1 and /hop11 answers, so /hop1 takes ten redirects and /hop0
  // eleven. The cases below show that ten are accepted and eleven refused.
  for (int i = 0; i < 11; ++i)
    server.route("/hop" + std::to_string(i), {302, "", server.url("/hop" + std::to_string(i + 1))});
  server.route("/hop11", {200, "far away"});
  server.route("/stall", {200, "", "", true});
  ScopedEnv env({{"http_proxy", std::nullopt}, {"all_proxy", std::nullopt}});

  struct Case {
    std::string path;
    bool ok;
    std::string body_or_error;  // the file's content, or a piece of the error text
  };
  const Case cases[] = {
      {"/ok", true, "model bytes"},  {"/empty", true, ""},
      {"/hop1", true, "far away"},    // ten redirects
      {"/hop0", false, "redirects"},  // eleven
      {"/missing", false, "404"},    {"/stall", false, "stalled"},
  };
  Home home;
  // A short stall limit for the stalled transfer only: on a crowded machine a healthy transfer
  // may well pause for a second.
  DownloadOptions fast;
  fast.stall_seconds = 1;
  for (const auto& c : cases) {
    const auto target = home.path / "file";
    auto r = download_model_file(server.url(c.path), target.string(),
                                 c.path == "/stall" ? fast : DownloadOptions{});
    EXPECT_EQ(r.has_value(), c.ok) << c.path << ": " << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(kokoro_test::read_all(target), c.body_or_error) << c.path;
    } else {
      EXPECT_NE(r.error().find(c.body_or_error), std::string::npos) << c.path << ": " << r.error();
    }
    // Nothing but the completed file: no temporary is left behind.
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(home.path))
      left.push_back(e.path().filename());
    EXPECT_EQ(left, c.ok ? std::vector<std::string>{"file"} : std::vector<std::string>{}) << c.path;
    std::filesystem::remove(target);
  }
  // The 404 answer is requested once, with no retry.
  EXPECT_EQ(server.requests("/missing"), 1);
  const auto heads = server.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads[0].find("\r\nAccept: */*"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
}

TEST(Download, HttpsWithoutTlsFailsAndLeavesNothing) {
  LoopbackHttp server;
  server.route("/x", {200, "plain"});
  Home home;
  const auto target = home.path / "x";
  // The https address uses the plain server's port, so the TLS handshake meets plain HTTP and
  // fails; the directory must stay empty afterwards.
  auto r =
      download_model_file("https://127.0.0.1:" + server.url("").substr(17) + "/x", target.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_empty(home.path)) << r.error();
}

// Certificates are checked against the system's trust store, or against the one that curl's
// usual variables name; the test authority is in none of the system's.
TEST(Download, TrustStoreFromTheSystemOrTheEnvironment) {
  Home home;
  const kokoro_test::TestCa ca(home.path);
  const auto ctx = ca.server_context();
  LoopbackHttp server(ctx.get());
  server.route("/m", {200, "secure bytes"});
  struct Case {
    const char* name;
    std::optional<std::string> bundle, file, dir;
    bool ok;
  };
  // The system store alone lacks the test authority. The last case shows that CURL_CA_BUNDLE is
  // consulted before SSL_CERT_FILE, so an empty bundle fails even though SSL_CERT_FILE alone would
  // succeed.
  const Case cases[] = {
      {"system store", std::nullopt, std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", std::nullopt, ca.ca_pem(), std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, std::nullopt, ca.hashed_dir(), true},
      {"CURL_CA_BUNDLE", ca.ca_pem(), std::nullopt, std::nullopt, true},
      {"CURL_CA_BUNDLE first", "/dev/null", ca.ca_pem(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"CURL_CA_BUNDLE", c.bundle},
                     {"SSL_CERT_FILE", c.file},
                     {"SSL_CERT_DIR", c.dir},
                     {"https_proxy", std::nullopt},
                     {"HTTPS_PROXY", std::nullopt},
                     {"all_proxy", std::nullopt},
                     {"ALL_PROXY", std::nullopt}});
    const auto target = home.path / "model";
    auto r = download_model_file(server.url("/m"), target.string());
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(kokoro_test::read_all(target), "secure bytes") << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
    std::filesystem::remove(target);
  }
  EXPECT_EQ(server.requests("/m"), 3);  // refused certificates see no request
}

TEST(Download, NoHopLeavesHttpsOnceTaken) {
  Home home;
  const kokoro_test::TestCa ca(home.path);
  const auto ctx = ca.server_context();
  LoopbackHttp plain;
  LoopbackHttp tls(ctx.get());
  // /start goes from http to https and back to http, /up goes from http to https and stays on
  // https, and /to-ftp leaves HTTP altogether.
  plain.route("/start", {302, "", tls.url("/back-to-plain")});
  tls.route("/back-to-plain", {302, "", plain.url("/model")});
  plain.route("/model", {200, "over plain http"});
  plain.route("/up", {301, "", tls.url("/hop")});
  tls.route("/hop", {307, "", tls.url("/model")});
  tls.route("/model", {200, "over https"});
  plain.route("/to-ftp", {302, "", "ftp://127.0.0.1/model"});
  ScopedEnv env({{"SSL_CERT_FILE", ca.ca_pem()},
                   {"CURL_CA_BUNDLE", std::nullopt},
                   {"http_proxy", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt}});
  struct Case {
    std::string url;
    std::optional<std::string> body;  // nullopt: refused
  };
  const Case cases[] = {
      {plain.url("/start"), std::nullopt},        // http -> https -> http
      {tls.url("/back-to-plain"), std::nullopt},  // https -> http
      {plain.url("/up"), "over https"},           // http -> https -> https
      {plain.url("/to-ftp"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = home.path / "model";
    auto r = download_model_file(c.url, target.string());
    ASSERT_EQ(r.has_value(), c.body.has_value()) << c.url << ": " << (r ? "" : r.error());
    if (c.body) {
      EXPECT_EQ(kokoro_test::read_all(target), *c.body) << c.url;
    } else {
      EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
      EXPECT_FALSE(std::filesystem::exists(target)) << c.url;
    }
    std::filesystem::remove(target);
  }
  // The downgrade is refused before any request reaches plain /model.
  EXPECT_EQ(plain.requests("/model"), 0);
}

TEST(EngineBuild, DownloadPhaseNotices) {
  LoopbackHttp server;
  // The fixture files are served as the model and voices bodies.
  server.route("/model", {200, kokoro_test::read_all(kokoro_test::fixture("models/standin.onnx"))});
  server.route("/voices", {200, kokoro_test::read_all(kokoro_test::fixture("voices/good.npz"))});
  // 404 for every other path.

  {  // the model address answers 404: one request, no file, no voices attempt, fallback
    Home home;
    auto b = build_in(home, server.url("/gone"), server.url("/voices"));
    ASSERT_TRUE(b.engine) << b.engine.error();
    EXPECT_TRUE(b.engine->fallback);
    EXPECT_EQ(list_voices(*b.engine), std::vector<std::string>{"fallback"});
    EXPECT_EQ(server.requests("/gone"), 1);
    EXPECT_EQ(server.requests("/voices"), 0);
    // The failed model download leaves no cache entry, not even a temporary file.
    EXPECT_EQ(home.cache_entries(), std::vector<std::string>{});
    EXPECT_EQ(b.notices,
              kFirstRun +
                  "   📥 Downloading model (310MB)...\n"
                  "   ❌ Failed to download model: HTTP status 404 for " +
                  server.url("/gone") +
                  "\n\n⚠️  Using fallback mode. The model files are not available at:\n"
                  "   - " +
                  server.url("/gone") + "\n   - " + server.url("/voices") +
                  "\n\n💡 Please manually download the model files to ~/.cache/k/\n");
  }
  {  // only the voices file missing
    Home home;
    // Only the model is placed in the cache, so only the voices are fetched.
    home.fill("standin", "");
    auto b = build_in(home, std::nullopt, server.url("/voices"));
    ASSERT_TRUE(b.engine) << b.engine.error();
    EXPECT_FALSE(b.engine->fallback);
    // good.npz holds four voices.
    EXPECT_EQ(b.engine->voices.size(), 4u);
    EXPECT_EQ(b.notices, kFirstRun +
                             "   📥 Downloading voices (27MB)...\n"
                             "   ✅ Voice model downloaded successfully!\n");
    // The cache holds 0.onnx for the model and 0.bin for the voices.
    EXPECT_EQ(home.cache_entries(), (std::vector<std::string>{"0.bin", "0.onnx"}));
  }
  {  // model downloaded, voices refused: the model stays
    Home home;
    auto b = build_in(home, server.url("/model"), server.url("/no-voices"));
    ASSERT_TRUE(b.engine);
    EXPECT_TRUE(b.engine->fallback);
    // The downloaded model stays even though the voices fetch fails and the engine falls back.
    EXPECT_EQ(home.cache_entries(), std::vector<std::string>{"0.onnx"});
  }
  {  // no addresses configured: no request at all, and the notices say so
    Home home;
    const int before = server.requests();
    // An empty voices address is reported the same way as an unset one.
    auto b = build_in(home, std::nullopt, "");
    ASSERT_TRUE(b.engine);
    EXPECT_TRUE(b.engine->fallback);
    EXPECT_EQ(server.requests(), before);
    EXPECT_NE(b.notices.find("   ❌ Failed to download model: KOKORO_MODEL_URL is not set\n"),
              std::string::npos)
        << b.notices;
    EXPECT_NE(b.notices.find("   - KOKORO_VOICES_URL is not set\n"), std::string::npos);
  }
  {  // both present: no notice and no request, even with addresses set
    Home home;
    home.fill("standin");
    const int before = server.requests();
    auto b = build_in(home, server.url("/model"), server.url("/voices"));
    ASSERT_TRUE(b.engine) << b.engine.error();
    EXPECT_EQ(b.notices, "");
    EXPECT_EQ(server.requests(), before);
  }
}

TEST(EngineBuild, FailuresLeaveNoEngine) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> setup;
    std::string prefix;
  };
  // Each case breaks the cache or HOME, and the build must fail with an error that starts with
  // prefix.
  const Case cases[] = {
      {"garbage model",
       [](const Home& h) {
         h.fill("", "good.npz");
         std::ofstream(h.cache() / "0.onnx") << "this is not an onnx model";
       },
       "Failed to load model: "},
      {"model is a directory",
       [](const Home& h) {
         h.fill("", "good.npz");
         std::filesystem::create_directories(h.cache() / "0.onnx");
       },
       "Failed to read model file: Is a directory (os error 21)"},
      {"bad voices", [](const Home& h) { h.fill("standin", "not_zip.npz"); },
       "Failed to create NPZ reader: zip file error: invalid Zip archive: Could not find EOCD"},
      {"cache cannot be made",
       [](const Home& h) { std::ofstream(h.path / ".cache") << "a file in the way"; },
       "Failed to create cache directory: Not a directory (os error 20)"},
  };
  LoopbackHttp server;
  for (const auto& c : cases) {
    Home home;
    c.setup(home);
    auto b = build_in(home, server.url("/model"), server.url("/voices"));
    ASSERT_FALSE(b.engine) << c.name;
    // rfind from position 0 can only match at the start, so this checks that the error begins with
    // prefix.
    EXPECT_EQ(b.engine.error().rfind(c.prefix, 0), 0u) << c.name << ": " << b.engine.error();
  }
  EXPECT_EQ(server.requests(), 0);  // present files are never fetched again
}

// A download killed part-way leaves its temporary file; the next build removes those whose
// process is gone and keeps those of live ones.
TEST(EngineBuild, StalePartFilesAreRemoved) {
  // A child that exits at once and is reaped gives the id of a process that no longer runs.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());
  Home home;
  home.fill("standin");
  const std::vector<std::string> removed = {"0.onnx.part-" + dead + "-0",
                                            "0.bin.part-" + dead + "-12"};
  // Kept are this process's own temporary, a live process's one, and names that lack a counter,
  // have an empty counter or pid, a non-numeric pid, pid 0, or another base name.
  const std::vector<std::string> kept = {
      "0.onnx.part-" + self + "-1",  // a download of this process
      "0.onnx.part-1-0",             // a live process that is not ours
      "0.onnx.part-" + dead,
      "0.onnx.part-" + dead + "-",
      "0.onnx.part--" + dead,
      "0.onnx.part-x-1",
      "0.onnx.part-0-1",
      "other.part-" + dead + "-0",
      "notes.txt"};
  for (const auto& names : {removed, kept})
    for (const auto& n : names) std::ofstream(home.cache() / n) << "partial";
  // With both addresses unset, the cached files are used and no download runs.
  auto b = build_in(home, std::nullopt, std::nullopt);
  ASSERT_TRUE(b.engine) << b.engine.error();
  std::vector<std::string> expect = kept;
  expect.insert(expect.end(), {"0.onnx", "0.bin"});
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(home.cache_entries(), expect);
}

TEST(EngineBuild, CacheDirectoryHomeRule) {
  struct Case {
    std::optional<std::string> home, userprofile;
    std::string dir;
    bool notice;
  };
  // A set HOME wins even when empty, which gives a relative path, and a trailing slash adds no
  // extra separator. USERPROFILE is used only when HOME is unset. With neither, or with a HOME
  // that is not UTF-8, the current directory is used and a notice is printed.
  const Case cases[] = {
      {"/h", "/u", "/h/.cache/k", false},
      {"/h/", std::nullopt, "/h/.cache/k", false},
      {"", "/u", ".cache/k", false},
      {std::nullopt, "/u", "/u/.cache/k", false},
      {std::nullopt, std::nullopt, "./.cache/k", true},
      {"\xff", std::nullopt, "./.cache/k", true},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HOME", c.home}, {"USERPROFILE", c.userprofile}, {"KOKORO_DEBUG", "1"}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_dir(), c.dir);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        c.notice ? "⚠️  Could not determine HOME directory, using current directory\n" : "");
  }
}

TEST(EngineBuild, DebugNoticesOnlyForExactlyOne) {
  // None of these values is exactly 1, so notify stays silent for each of them.
  for (const char* v : {"true", "01", "1 ", "", "0"}) {
    ScopedEnv env({{"KOKORO_DEBUG", v}});
    testing::internal::CaptureStderr();
    notify("x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
  }
}

// Runs init_tts_engine twice on the same slot and records each error, or an empty string on
// success.
vavodez_evur::rt::Task<void> init_twice(EngineSlot& slot, std::vector<std::string>& errors) {
  for (int i = 0; i < 2; ++i) {
    auto r = co_await init_tts_engine(slot);
    errors.push_back(r ? "" : r.error());
  }
}

TEST(EngineBuild, SlotIsFilledOnceAndEventsLogged) {
  Home home;
  home.fill("standin");
  ScopedEnv env({{"HOME", home.path.string()}});
  vavodez_evur::log::CaptureLog log;
  vavodez_evur::rt::Runtime rt(2);
  EngineSlot slot;
  std::vector<std::string> errors;
  rt.block_on(init_twice(slot, errors));
  // Both calls succeed, but the log shows a single initialization, so the second call reuses the
  // filled slot.
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(
      log.messages("vodi_zozed::tts"),
      (std::vector<std::string>{"Initializing Kokoro TTS engine (downloading model if needed)...",
                                "Kokoro TTS engine ready (4 voices)"}));
}

// Loads the stand-in model and checks a run through it; used for each runtime.
int standin_runs() {
  // Returns 0 on success and 2 to 5 to show which step failed, since it runs in a child whose only
  // outputs are its exit code and standard error.
  auto e = load_engine(kokoro_test::fixture("models/standin.onnx"),
                       kokoro_test::fixture("voices/good.npz"));
  if (!e) {
    fprintf(stderr, "%s\n", e.error().c_str());
    return 2;
  }
  auto s = synthesize_chunk(*e, "af_sky", "", 0.65f);
  if (!s) {
    fprintf(stderr, "%s\n", s.error().c_str());
    return 3;
  }
  auto r = kokoro_test::reveal(*s);
  // Synthesizing empty text with af_sky must give the tokens {0, 0}, element 5 of the style equal
  // to kokoro_test::style_value(1, 2, 5), and the speed that was passed in.
  if (!r || r->tokens != std::vector<std::int64_t>{0, 0} ||
      r->style[5] != kokoro_test::style_value(1, 2, 5) || std::abs(r->speed - 0.65f) > 1e-6f)
    return 4;
  // The session must report three inputs, the first an int64 tensor named tokens.
  const auto& in = e->session->inputs;
  if (in.size() != 3 || in[0].name != "tokens" ||
      in[0].element != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
    return 5;
  return 0;
}

TEST(EngineBuild, BothRuntimes) {
  // The threadsafe style runs each child in a freshly started process, so every child loads its
  // runtime from scratch.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same checks run once for each runtime library; std::_Exit hands back standin_runs' code
  // without running destructors.
  for (const char* lib : {ZUVO_ORT_LIBRARY, ZUVO_ORT_LIBRARY_1_31}) {
    EXPECT_EXIT(
        {
          setenv("ORT_DYLIB_PATH", lib, 1);
          std::_Exit(standin_runs());
        },
        ::testing::ExitedWithCode(0), "")
        << lib;
  }
}

TEST(EngineBuild, MissingRuntimeIsAnErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only when loading fails and the error names the missing library path.
  EXPECT_EXIT(
      {
        setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
        auto e = load_engine(kokoro_test::fixture("models/standin.onnx"),
                             kokoro_test::fixture("voices/good.npz"));
        std::_Exit(!e && e.error().find("/nonexistent/libonnxruntime.so") != std::string::npos ? 0
                                                                                               : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kokoro
