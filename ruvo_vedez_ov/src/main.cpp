// Process entry of the service: no arguments, configuration from the environment only.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "kokoro/ort.hpp"
#include "ruvo_vedez_ov/app.hpp"
#include "vavodez_evur/runtime.hpp"
#include "vodi_zozed/convert.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::string line = "fatal: " + message + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(101);
}

// Descriptors 0-2 that are closed are reopened on /dev/null, so that no socket or file we open
// later lands on a standard stream.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

int error_number(const std::exception& e) {
  if (auto* b = dynamic_cast<const boost::system::system_error*>(&e)) return b->code().value();
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().value();
  return 0;
}

// What a person needs when the worker count they set cannot be built: the setting, the limit
// that stopped it, and the count used without the setting.
std::string worker_count_note(std::size_t workers, int err) {
  std::string note = "; ZUVO_WORKERS=" + std::to_string(workers) + " asks for " +
                     std::to_string(workers) + " worker threads";
  rlimit files{};
  if ((err == EMFILE || err == ENFILE) && ::getrlimit(RLIMIT_NOFILE, &files) == 0)
    note += ", each with descriptors of its own, and the open-file limit (RLIMIT_NOFILE) is " +
            std::to_string(files.rlim_cur);
  return note + "; without ZUVO_WORKERS the service starts one per CPU it may use (" +
         std::to_string(vavodez_evur::rt::available_cpus()) + ")";
}

}  // namespace

int main() {
  ensure_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  kokoro::ort::keep_telemetry_off();  // before any thread starts

  namespace rt = vavodez_evur::rt;
  rt::fix_heap_thresholds();
  auto workers = rt::parse_worker_count(std::getenv("ZUVO_WORKERS"));
  if (!workers) fatal("ZUVO_WORKERS " + workers.error());

  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(workers->value_or(rt::available_cpus()));
  } catch (const std::exception& e) {
    std::string message = std::string("Failed building the Runtime: ") + e.what();
    if (*workers) message += worker_count_note(**workers, error_number(e));
    fatal(message);
  }

  ruvo_vedez_ov::RunState run;
  run.runtime = &*runtime;
  vavodez_evur::Expected<void, std::string> result;
  std::optional<std::string> fatal_message;
  try {
    result = runtime->block_on(ruvo_vedez_ov::async_main(run));
  } catch (const ruvo_vedez_ov::Fatal& f) {
    fatal_message = f.what();
  } catch (const std::exception& e) {
    result = vavodez_evur::unexpected(std::string(e.what()));
  }
  runtime.reset();  // open connections are cancelled here, not awaited
  // Conversions still running are not awaited either: their temporary files go, their WAVs stay.
  vodi_zozed::convert::stop_conversions();
  // Everything queued reaches the log file before the process ends.
  if (run.logger) (void)vavodez_evur::logger::logger_shutdown(*run.logger);
  if (fatal_message) fatal(*fatal_message);
  if (!result) {
    std::string line = "Error: " + result.error() + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  }
  return 0;
}
