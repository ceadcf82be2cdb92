// Errors as values: a message plus an optional cause that stays reachable.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qos {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text, the cause's text already folded in by whoever wrapped it.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& text() const { return text_; }
  // The wrapped cause, or nullptr. Ownership stays with this error.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  // True when this error or one of its causes has exactly this text.
  bool HasInChain(const std::string& text) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->text_ == text) return true;
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. An operation that only
// succeeds or fails returns Result<void>: true when it succeeded, as for every
// other Result. A remembered failure (a session that broke, a stream that
// stopped) is kept as std::optional<Error>: true when there is one.
template <class T>
using Result = std::expected<T, Error>;

// Success value for Result<void>.
inline Result<void> Ok() { return {}; }

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace qos
