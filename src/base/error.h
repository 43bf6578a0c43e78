#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// An error value: a text, plus the errors it wraps or joins. Copies share one
// identity, so a sentinel (a process-wide error such as a "closed" error) can
// be recognised by Is() after any number of wraps and joins.
class Error {
  public:
    // A new error with an identity of its own.
    explicit Error(std::string text);
    // The same, also carrying a machine-readable name for its kind (a D-Bus
    // error name, say), so that callers can tell kinds apart without reading
    // the text.
    Error(std::string text, std::string name);

    const std::string& Text() const { return node_->text; }

    // The name of this error or, failing that, of the first named error it
    // wraps or joins (depth first); nullopt if none has one.
    std::optional<std::string> Name() const;

    // True if this is `target`, or wraps or joins it at any depth.
    bool Is(const Error& target) const;

    // Identity, not text: two errors made apart are different even with equal texts.
    bool operator==(const Error& other) const { return node_ == other.node_; }

  private:
    struct Node {
        std::string text;
        std::string name;  // empty: unnamed
        std::vector<std::shared_ptr<const Node>> causes;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    friend Error Wrap(std::string_view prefix, const Error& cause);
    friend std::optional<Error> Join(const std::vector<std::optional<Error>>& errors);

    std::shared_ptr<const Node> node_;
};

// Null on success.
using MaybeError = std::optional<Error>;

template <class T>
using Result = std::expected<T, Error>;

// "prefix: cause", still recognisable as the cause.
Error Wrap(std::string_view prefix, const Error& cause);

// Drops the null members; null if none is left, else one error whose text is the
// members' texts separated by line feeds and which is each of them for Is().
MaybeError Join(const std::vector<MaybeError>& errors);

// The reasons an ended context reports.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// True if err is or wraps either context reason.
bool IsContextError(const Error& err);

}  // namespace base
