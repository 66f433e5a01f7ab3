#pragma once
// The preconditions of a request on a representation whose only validator is its modification
// time (RFC 9110, sections 8.8.2 and 13); dates are read by text/httpDate.h. No entity tag is ever
// generated, so an entity-tag list matches nothing and "*" matches because the representation
// exists. Times are whole seconds since the epoch, UTC. Pure functions; nothing here does I/O.

#include <cstdint>
#include <string_view>

namespace platform::http {

// The request fields that make a request conditional; an empty value stands for an absent
// field.
struct Preconditions {
  std::string_view method;
  std::string_view ifMatch;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view ifUnmodifiedSince;
};

enum class Precondition {
  proceed,      // answer as if the request were unconditional
  notModified,  // 304
  failed,       // 412
};

// Evaluates the preconditions in the order of section 13.2.2 against `lastModified` (the value
// sent as Last-Modified). Every method is answered as GET is: If-Modified-Since (when there is
// no If-None-Match) and If-Unmodified-Since (when there is no If-Match) count for all of them.
// The entity-tag fields count except for CONNECT, OPTIONS and TRACE (section 13.2.1), and
// "If-None-Match: *" gives 304 to GET and HEAD and 412 to the others.
Precondition evaluatePreconditions(const Preconditions& request, std::int64_t lastModified,
                                   std::int64_t now);

// The If-Range condition (section 13.1.5): true when the field is absent or is a date equal to
// `lastModified`; an entity tag or anything unreadable makes it false, and the Range field is
// then ignored.
bool rangeConditionHolds(std::string_view ifRange, std::int64_t lastModified, std::int64_t now);

}  // namespace platform::http
