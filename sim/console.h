#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sim {

// toh-sim's output. Lines from several threads (story steps, the daemon's log lines, the
// live view) never interleave. On a terminal the status is one line kept at the bottom
// and redrawn in place; elsewhere each new status becomes a plain line of its own.
class Console {
  public:
    Console(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

    // Prints `text` and a line feed, above the status line.
    void Line(std::string_view text);
    // Shows `text` as the status; an empty text hides it. A plain console prints a changed
    // status as a line and skips an empty one.
    void Status(std::string_view text);

    bool terminal() const { return terminal_; }

  private:
    void EraseStatusLocked();
    void DrawStatusLocked();

    std::FILE* const out_;
    const bool terminal_;
    std::mutex mu_;
    std::string status_;  // guarded by mu_
};

}  // namespace sim
