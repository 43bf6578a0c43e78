/*
 * All output goes through mu_, so lines from different threads never mix. On a terminal, Line
 * erases the status, prints its text and redraws the status, which keeps the status last; Status
 * replaces the status in place, with no line feed. On other outputs, erasing and drawing do
 * nothing, so each changed status is printed as a plain line.
 */
#include "sim/console.h"

namespace sim {
namespace {

// Back to the start of the line, and clear it.
constexpr char kEraseLine[] = "\r\033[K";

}  // namespace

void Console::Line(std::string_view text) {
    std::lock_guard lock(mu_);
    EraseStatusLocked();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    DrawStatusLocked();
    std::fflush(out_);
}

void Console::Status(std::string_view text) {
    std::lock_guard lock(mu_);
    // An unchanged status is neither redrawn nor printed again.
    if (text == status_) {
        return;
    }
    if (!terminal_) {
        status_ = text;
        if (!text.empty()) {
            std::fwrite(text.data(), 1, text.size(), out_);
            std::fputc('\n', out_);
            std::fflush(out_);
        }
        return;
    }
    EraseStatusLocked();
    status_ = text;
    DrawStatusLocked();
    std::fflush(out_);
}

void Console::EraseStatusLocked() {
    if (terminal_ && !status_.empty()) {
        std::fputs(kEraseLine, out_);
    }
}

void Console::DrawStatusLocked() {
    if (terminal_ && !status_.empty()) {
        std::fwrite(status_.data(), 1, status_.size(), out_);
    }
}

}  // namespace sim
