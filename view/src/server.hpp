// The HTTP side: the page's files, the event stream of each page, and the few requests
// a page sends (a raw capture; with --allow-control, ranges and lasers), each behind the guard.
#pragma once

#include <memory>

#include "guard.hpp"
#include "hub.hpp"
#include "watch.hpp"

namespace httplib {
class Server;
}

namespace kestrix::view {

// Sets up the routes on the server; the hub and the watcher outlive it.
void install_routes(httplib::Server& server, const GuardConfig& guard, Hub& hub, CardWatch& watch);

}  // namespace kestrix::view
