#pragma once
#include <stdexcept>
#include <string>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/runtime.hpp"

namespace ruvo_vedez_ov {

// A condition that ends the process with status 101 and this message.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What async_main leaves for the process entry to release after it returns.
struct RunState {
  vavodez_evur::rt::Runtime* runtime = nullptr;  // spreads connections over the workers
  vavodez_evur::logger::Logger logger;
};

// Start-up, then serving until SIGINT or SIGTERM. Throws Fatal; an error is the text printed
// after "Error: ".
vavodez_evur::rt::Task<vavodez_evur::Expected<void, std::string>> async_main(RunState& run);

// The log filter from ZUVO_LOG plus the service's fixed directives; bad pieces are reported on
// standard error.
vavodez_evur::log::Filter build_log_filter(const char* env_value);

}  // namespace ruvo_vedez_ov
