#pragma once
#include <memory>

#include "ruvo_vedez_ov/http.hpp"
#include "ruvo_vedez_ov/router.hpp"

namespace ruvo_vedez_ov {

// Serves HTTP/1.x on one accepted connection until it ends; never throws and logs nothing.
// Must run on the socket's own executor, which must not run two of its handlers at once (a
// single-threaded context or a strand). The task itself returns once the connection waits for
// its first request: the connection goes on in tasks of its own on that executor, and between
// requests it holds no task at all.
vavodez_evur::rt::Task<void> serve_connection_task(http::UnixSocket socket,
                                                   std::shared_ptr<const Router> router);

}  // namespace ruvo_vedez_ov
