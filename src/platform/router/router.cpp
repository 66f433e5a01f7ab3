#include "platform/router/router.h"

#include "platform/url/url.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace platform::http {

namespace {

struct PrefixCondition {
  std::string prefix;
};
struct PathCondition {
  std::string path;
};
struct HostCondition {
  HostTemplate hostTemplate;
};
// Stands for a host template that must match nothing.
struct NeverCondition {};
using Condition = std::variant<PrefixCondition, PathCondition, HostCondition, NeverCondition>;

// What the conditions of one request are decided on.
struct Facts {
  std::string_view path;  // decoded, canonical
  std::string_view host;
};

bool holds(const Condition& condition, const Facts& facts) {
  struct Visitor {
    const Facts& facts;
    bool operator()(const PrefixCondition& c) const { return facts.path.starts_with(c.prefix); }
    bool operator()(const PathCondition& c) const { return facts.path == c.path; }
    bool operator()(const HostCondition& c) const { return c.hostTemplate.matches(facts.host); }
    bool operator()(const NeverCondition&) const { return false; }
  };
  return std::visit(Visitor{facts}, condition);
}

struct Route {
  std::vector<Condition> conditions;
  Handler handle;               // a plain route
  Router* subrouter = nullptr;  // a host route
};

using RouteList = std::vector<const Route*>;

}  // namespace

struct Router::State {
  // Conditions copied from the host route this router was made from, put in front of every
  // route added here.
  std::vector<Condition> inherited;
  std::optional<HostTemplate> fromTemplate;

  // Everything below is written only under `addMutex`. Routes and lists are never changed or
  // freed once published, so a reader may keep using a list that has since been replaced.
  std::mutex addMutex;
  std::vector<std::unique_ptr<const Route>> routes;
  std::vector<std::unique_ptr<Router>> subrouters;
  std::vector<std::unique_ptr<const RouteList>> lists;
  std::atomic<const RouteList*> current{nullptr};

  State() { current.store(lists.emplace_back(std::make_unique<const RouteList>()).get()); }

  // Caller holds `addMutex`.
  void publish(Route route) {
    const Route* added = routes.emplace_back(std::make_unique<const Route>(std::move(route))).get();
    auto next = std::make_unique<RouteList>(*current.load(std::memory_order_relaxed));
    next->push_back(added);
    current.store(lists.emplace_back(std::move(next)).get(), std::memory_order_release);
  }

  void add(Condition own, Handler handler) {
    Route route;
    route.conditions = inherited;
    route.conditions.push_back(std::move(own));
    route.handle = std::move(handler);
    std::lock_guard lock(addMutex);
    publish(std::move(route));
  }

  // The route that handles the request: a plain route of this router or, through a host
  // route, of its subrouter.
  const Route* find(const Facts& facts) const {
    for (const Route* route : *current.load(std::memory_order_acquire)) {
      bool all = true;
      for (const Condition& condition : route->conditions) {
        if (!holds(condition, facts)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      if (route->subrouter == nullptr) return route;
      if (const Route* inner = route->subrouter->state_->find(facts)) return inner;
    }
    return nullptr;
  }
};

CheckedTarget checkTarget(std::string_view target) {
  CheckedTarget out;
  std::optional<url::DecodedTarget> decoded = url::decodeTarget(target);
  if (!decoded) return out;
  std::string canonical = url::cleanPath(decoded->path);
  if (canonical == decoded->path) {
    out.result = CheckedTarget::Outcome::route;
    out.path = std::move(canonical);
    return out;
  }
  out.result = CheckedTarget::Outcome::redirect;
  // Scheme and host come from the request line as sent; they get the same header-safe escaping
  // as the query, so no control byte reaches the header.
  const url::Target& parts = decoded->parts;
  if (parts.absolute) {
    out.location = url::escapeQuery(parts.scheme) + "://" + url::escapeQuery(parts.host);
  }
  out.location += url::escapePath(canonical);
  if (parts.hasQuery) out.location += "?" + url::escapeQuery(parts.rawQuery);
  return out;
}

std::string_view requestHost(std::string_view target, std::string_view hostHeader) {
  // RFC 9112, section 3.2.2: the authority of an absolute-form target replaces the Host header.
  url::Target parts;
  if (url::splitTarget(target, parts) && parts.absolute) return parts.host;
  return hostHeader;
}

std::string_view requestHost(const Request& request) {
  return requestHost(request.target(), request.header("Host"));
}

boost::asio::awaitable<std::error_code> sendPlainError(Reply& reply, unsigned status,
                                                       std::string_view text) {
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  memory::Text body(text);
  body += '\n';
  co_return co_await reply.send(status, std::move(body));
}

boost::asio::awaitable<std::error_code> sendNotFound(Reply& reply) {
  return sendPlainError(reply, 404, "404 page not found");
}

// The header is set at once, so the reply's own coroutine is the only one.
boost::asio::awaitable<std::error_code> sendRedirect(Reply& reply, std::string_view location) {
  reply.setHeader("Location", location);
  return reply.send(301, {});
}

Router::Router() : state_(std::make_unique<State>()) {}

Router::~Router() = default;

void Router::addPrefix(std::string prefix, Handler handler) {
  state_->add(PrefixCondition{std::move(prefix)}, std::move(handler));
}

void Router::addPath(std::string path, Handler handler) {
  state_->add(PathCondition{std::move(path)}, std::move(handler));
}

Router& Router::addHostRouter(std::string hostTemplate) {
  HostTemplate compiled = HostTemplate::compile(hostTemplate);
  auto subrouter = std::make_unique<Router>();
  subrouter->state_->inherited = state_->inherited;

  Route route;
  route.conditions = state_->inherited;
  if (!compiled.error()) {
    route.conditions.push_back(HostCondition{compiled});
    subrouter->state_->inherited.push_back(HostCondition{compiled});
  } else if (compiled.error() == TemplateError::invalid) {
    route.conditions.push_back(NeverCondition{});
  } else {
    // Refused by the caller; should it carry on anyway, nothing answers on this template.
    route.conditions.push_back(NeverCondition{});
    subrouter->state_->inherited.push_back(NeverCondition{});
  }
  subrouter->state_->fromTemplate = std::move(compiled);
  route.subrouter = subrouter.get();

  std::lock_guard lock(state_->addMutex);
  Router& made = *state_->subrouters.emplace_back(std::move(subrouter));
  state_->publish(std::move(route));
  return made;
}

const HostTemplate* Router::hostTemplate() const {
  return state_->fromTemplate ? &*state_->fromTemplate : nullptr;
}

boost::asio::awaitable<void> Router::serve(Request& request, Reply& reply) {
  CheckedTarget checked = checkTarget(request.target());
  switch (checked.result) {
    case CheckedTarget::Outcome::badRequest:
      co_await sendPlainError(reply, 400, "400 Bad Request");
      co_return;
    case CheckedTarget::Outcome::redirect:
      co_await sendRedirect(reply, checked.location);
      co_return;
    case CheckedTarget::Outcome::route:
      break;
  }
  const Route* route = state_->find(Facts{checked.path, requestHost(request)});
  if (route == nullptr) {
    co_await sendNotFound(reply);
    co_return;
  }
  // The handler (the file server) reads the path from here rather than decoding it again.
  request.setRoutedPath(std::move(checked.path));
  co_await route->handle(request, reply);
}

Handler Router::handler() {
  return [this](Request& request, Reply& reply) { return serve(request, reply); };
}

}  // namespace platform::http
