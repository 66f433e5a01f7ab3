#pragma once
// Request routing, in four parts:
//   - checkTarget: what dispatch makes of a request target before any route is tried;
//   - requestHost: the host that host templates are matched against;
//   - sendPlainError, sendNotFound and sendRedirect: the replies every handler shares;
//   - Router: ordered routes, each a list of conditions (path prefix, exact path, host
//     template) and a handler or a subrouter.
// Every router, subrouters included, dispatches alike:
//
//   1. a target that cannot be split, or whose path holds a malformed %-escape, gets 400 with
//      the plain text "400 Bad Request";
//   2. a path whose canonical form differs from its decoded form gets 301 with Location set to
//      the canonical path (escaped, query kept, scheme and host kept for an absolute-form
//      target) and an empty body;
//   3. the first route whose conditions all hold handles the request; none gives the not-found
//      reply (404 "404 page not found").
// No route looks at the method.
//
// Routes may be added while other threads dispatch: each router publishes its route list whole.
// Routers never give up memory before they are destroyed, and must outlive every server and
// handler that refers to them.

#include "platform/router/hostTemplate.h"
#include "platform/server/server.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::http {

// What dispatch makes of a request target before any route is tried. Pure; the target is read
// by url::decodeTarget, as the static file server reads it.
struct CheckedTarget {
  enum class Outcome { badRequest, redirect, route };
  Outcome result = Outcome::badRequest;
  std::string path;      // route: the decoded path, already canonical
  std::string location;  // redirect: the Location header value, free of control bytes
};
CheckedTarget checkTarget(std::string_view target);

// The host that host templates are matched against: the authority of an absolute-form target
// (a target with userinfo is refused before any route is tried), otherwise the Host header
// value.
std::string_view requestHost(std::string_view target, std::string_view hostHeader);
std::string_view requestHost(const Request& request);

// Sends `status` with "text\n" as a plain-text body, with the headers of the not-found reply
// ("Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"). `text` must
// stay valid until the returned awaitable has completed.
boost::asio::awaitable<std::error_code> sendPlainError(Reply& reply, unsigned status,
                                                       std::string_view text);
// The not-found reply: 404 with "404 page not found\n".
boost::asio::awaitable<std::error_code> sendNotFound(Reply& reply);
// A redirect: 301 with Location set to `location` and an empty body.
boost::asio::awaitable<std::error_code> sendRedirect(Reply& reply, std::string_view location);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route that matches every decoded canonical path beginning with `prefix`.
  void addPrefix(std::string prefix, Handler handler);
  // Adds a route that matches the decoded canonical path `path` exactly: letter case counts, a
  // trailing "/" is not tolerated, the query plays no part.
  void addPath(std::string path, Handler handler);
  // Adds a host route with `hostTemplate` and returns its subrouter, owned by this router.
  // The subrouter starts with a copy of this route's conditions (the ones this router carries
  // itself, then the host condition) and puts them in front of every route added to it, so it
  // checks the host also when a server uses it directly. The host route matches when its
  // conditions hold and the subrouter has a matching route, which then handles the request.
  //   An invalid template: the host route never matches; the subrouter gets no host condition and
  //     its routes match on their path alone.
  //   An unsupported template: the caller is expected to refuse it; until then the host route and
  //     the subrouter match nothing.
  Router& addHostRouter(std::string hostTemplate);
  // For a router made by addHostRouter, the compiled template (see its error and message);
  // null for a router made directly.
  const HostTemplate* hostTemplate() const;

  // Add* may run on one thread while serve runs on others.
  boost::asio::awaitable<void> serve(Request& request, Reply& reply);
  // A handler for a server that calls serve() on this router.
  Handler handler();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::http
