// fake_voice_service <socket path>: serves the fake voice service until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <exception>

#include "fake_voice_service/fake_voice_service.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_voice_service <socket path>\n");
    return 2;
  }
  // Blocked before the service's thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fake_voice_service::FakeVoiceService service;
  try {
    service.start(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("fake_voice_service listening on %s\n", argv[1]);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
