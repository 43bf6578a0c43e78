/*
 * Represents errors as immutable shared nodes that form a tree: Wrap adds a node with one cause
 * and Join adds a node with several. Is and Name walk that tree depth first, using an explicit
 * stack. Identity is the node pointer, so a sentinel such as Canceled() stays recognisable through
 * any wrapping.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error::Error(std::string text, std::string name)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(name), {}})) {}

std::optional<std::string> Error::Name() const {
    std::vector<const Node*> pending{node_.get()};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (!node->name.empty()) {
            return node->name;
        }
        // Reversed, so that the first cause is looked at first.
        for (auto it = node->causes.rbegin(); it != node->causes.rend(); ++it) {
            pending.push_back(it->get());
        }
    }
    return std::nullopt;
}

bool Error::Is(const Error& target) const {
    std::vector<const Node*> pending{node_.get()};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        // Compares node pointers, never texts; visiting order does not matter, since any match
        // returns true.
        if (node == target.node_.get()) {
            return true;
        }
        for (const auto& cause : node->causes) {
            pending.push_back(cause.get());
        }
    }
    return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    // Wrapping a cause whose text is "closed" with the prefix "subscribe" gives "subscribe:
    // closed", while Is() still finds the cause through the kept node pointer.
    text += ": ";
    text += cause.Text();
    return Error(
        std::make_shared<const Error::Node>(Error::Node{std::move(text), {}, {cause.node_}}));
}

MaybeError Join(const std::vector<MaybeError>& errors) {
    Error::Node joined;
    for (const auto& err : errors) {
        if (!err) {
            continue;
        }
        // A line feed goes only between members that are present: Join({a, nullopt, b}) gives the
        // text "a\nb" and two causes.
        if (!joined.causes.empty()) {
            joined.text += '\n';
        }
        joined.text += err->Text();
        joined.causes.push_back(err->node_);
    }
    if (joined.causes.empty()) {
        return std::nullopt;
    }
    return Error(std::make_shared<const Error::Node>(std::move(joined)));
}

// Never destroyed: the timer thread and other detached work may still end a
// context while the process exits.
const Error& Canceled() {
    static const Error* err = new Error("context canceled");
    return *err;
}

const Error& DeadlineExceeded() {
    static const Error* err = new Error("context deadline exceeded");
    return *err;
}

bool IsContextError(const Error& err) {
    return err.Is(Canceled()) || err.Is(DeadlineExceeded());
}

}  // namespace base
