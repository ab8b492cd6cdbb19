// A canned provider for manual checks: prints its port, then answers every request with
// {"text": <text>} until interrupted.
//   fake_provider [--text TEXT]
#include <csignal>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_provider.hpp"

int main(int argc, char** argv) {
  std::string text = "hello from the fake provider";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
      text = argv[++i];
    } else {
      std::cerr << "usage: fake_provider [--text TEXT]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit this

  zazizuz_od::testing::FakeProvider server;
  server.set_default(zazizuz_od::testing::Reply::json(nlohmann::json{{"text", text}}.dump()));
  std::cout << server.port() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
