#pragma once
// Failures travel as values: an Error carries the kind of failure a caller branches on and one
// line of text for the process log.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quenlor {

// What failed, so a caller can answer for it without knowing which call returned it.
enum class ErrorKind {
  broker,  // the broker could not be asked, or its response was not a listing
  // The broker at that address did not respond: no connection, no TLS handshake, the connection
  // closed before a response, or it said it cannot serve now (502, 503, 504). Another address of
  // the same cluster may.
  unreachable,
  logger,     // the system logger could not be reached or written
  cancelled,  // the work was stopped because nobody waits for it any more
  timedOut,   // the work was stopped at the deadline of whoever waits for it
  listing,    // the listing's bytes did not decode (a syntax or type error)
  config,     // a command line, file or setting the operator gave is unusable
  server,     // the HTTP server's own failure (listen, accept, a connection)
};

struct [[nodiscard]] Error {
  ErrorKind kind;
  std::string message;
};

// A value or the Error that prevented it (std::expected is C++23). Expected<void>, below, is the
// outcome of work that gives nothing back.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(state_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// Done, or the Error that stopped it. `return {};` is success.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace quenlor
