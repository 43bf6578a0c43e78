/*
 * Renders a Timeline as one SVG string. Geometry maps time to x across the plot and brightness to
 * y within three stacked lanes. TimelineSvg writes, in order, a white background, a shaded band
 * per loan, then per lane a label, a baseline and one step path per loan, then dashed mark lines
 * with labels spread over four rows, and last a seconds axis. Each channel path samples
 * ChannelBrightnessAfter every 5 ms within a loan, so a change that reverts inside one step leaves
 * no trace.
 */
#include "sim/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Layout in SVG user units. The plot runs from kLeft to kWidth - kRight, so it is 1000 - 70 - 20 =
// 910 wide.
constexpr double kWidth = 1000;
constexpr double kLeft = 70;
constexpr double kRight = 20;
constexpr double kTop = 20;
// Four rows of mark labels sit above the lanes, so the first lane starts at 20 + 4 * 14 = 76.
constexpr double kLabelRows = 4;
constexpr double kLabelRowHeight = 14;
// Each lane is 70 high with 14 between lanes. The three lanes end at 76 + 3 * 84 - 14 = 314, and
// the picture is 314 + 34 = 348 high.
constexpr double kLaneHeight = 70;
constexpr double kLaneGap = 14;
constexpr double kAxisHeight = 34;
// Fine enough to show every edge of the call pattern's 281 ms halves.
constexpr auto kSampleStep = std::chrono::milliseconds(5);

// Indexed by channel 0 to 2, one colour per lane.
constexpr const char* kChannelColours[3] = {"#d62728", "#2ca02c", "#1f77b4"};

// Every coordinate is printed with one decimal, so 123.456 becomes "123.5".
std::string Number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

// Replaces the characters that would break SVG text or a double-quoted attribute. Mark labels pass
// through it; single quotes are left as they are.
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

class Geometry {
  public:
    // The span is at least 1 ms, so a timeline whose end is at or before its start never divides
    // by zero in X.
    explicit Geometry(const Timeline& t)
        : start_(t.start),
          span_(std::max(std::chrono::duration<double>(t.end - t.start).count(), 1e-3)) {}

    // Times outside the span are clamped to the plot edges. For example, with a 10 s span, 2.5 s
    // maps to 70 + 0.25 * 910 = 297.5.
    double X(Clock::time_point at) const {
        const double s = std::chrono::duration<double>(at - start_).count();
        return kLeft + std::clamp(s / span_, 0.0, 1.0) * PlotWidth();
    }
    static double PlotWidth() { return kWidth - kLeft - kRight; }
    static double LanesTop() { return kTop + kLabelRows * kLabelRowHeight; }
    static double LaneTop(int channel) { return LanesTop() + channel * (kLaneHeight + kLaneGap); }
    static double LanesBottom() { return LaneTop(3) - kLaneGap; }
    static double Height() { return LanesBottom() + kAxisHeight; }
    // Brightness 255 is the lane's top and 0 its bottom. For example, 128 lands at top + 70 * (1 -
    // 128/255), about top + 34.9.
    static double Y(int channel, uint8_t brightness) {
        return LaneTop(channel) + kLaneHeight * (1.0 - brightness / 255.0);
    }
    double span() const { return span_; }

  private:
    Clock::time_point start_;
    double span_;
};

// The brightness of one channel during one loan as a step line: a point only where the
// value changes, so a steady stretch costs two points however long it lasts.
std::string ChannelPath(const Geometry& g, const TimelineLoan& loan, int channel) {
    std::string path;
    auto add = [&](Clock::time_point at, uint8_t b) {
        path += path.empty() ? "M" : " L";
        path += Number(g.X(at)) + "," + Number(Geometry::Y(channel, b));
    };
    // Starts from the value already in effect when the loan begins.
    uint8_t last = ChannelBrightnessAfter(loan.writes, channel, loan.from);
    add(loan.from, last);
    for (Clock::time_point at = loan.from + kSampleStep; at < loan.until; at += kSampleStep) {
        const uint8_t b = ChannelBrightnessAfter(loan.writes, channel, at);
        if (b != last) {
            // Both the old and the new value are added at the same x, so the line steps vertically
            // instead of sloping between samples.
            add(at, last);
            add(at, b);
            last = b;
        }
    }
    // Closes the line at the loan's end. A loan shorter than 5 ms draws as one flat segment at its
    // starting value.
    add(loan.until, last);
    return path;
}

}  // namespace

std::string TimelineSvg(const Timeline& timeline) {
    const Geometry g(timeline);
    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kWidth) + "\" height=\"" +
           Number(Geometry::Height()) + "\" viewBox=\"0 0 " + Number(kWidth) + " " +
           Number(Geometry::Height()) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    for (const TimelineLoan& loan : timeline.loans) {
        // Loan bands are drawn before the lanes so the lines sit on top of them. The width is at
        // least 0.5, so a very short loan still shows.
        svg += "<rect x=\"" + Number(g.X(loan.from)) + "\" y=\"" + Number(Geometry::LanesTop()) +
               "\" width=\"" + Number(std::max(g.X(loan.until) - g.X(loan.from), 0.5)) +
               "\" height=\"" + Number(Geometry::LanesBottom() - Geometry::LanesTop()) +
               "\" fill=\"#f3efe0\"><title>LEDs lent to the daemon</title></rect>\n";
    }

    for (int ch = 0; ch < 3; ++ch) {
        const double top = Geometry::LaneTop(ch);
        svg += "<text x=\"" + Number(kLeft - 8) + "\" y=\"" + Number(top + kLaneHeight / 2 + 4) +
               "\" text-anchor=\"end\">LED " + std::to_string(ch) + "</text>\n";
        svg += "<line x1=\"" + Number(kLeft) + "\" y1=\"" + Number(top + kLaneHeight) + "\" x2=\"" +
               Number(kWidth - kRight) + "\" y2=\"" + Number(top + kLaneHeight) +
               "\" stroke=\"#999999\"/>\n";
        // One separate path per loan. Between loans only the baseline is drawn.
        for (const TimelineLoan& loan : timeline.loans) {
            svg += "<path d=\"" + ChannelPath(g, loan, ch) + "\" fill=\"none\" stroke=\"" +
                   kChannelColours[ch] + "\" stroke-width=\"1.2\"/>\n";
        }
    }

    for (size_t i = 0; i < timeline.marks.size(); ++i) {
        const TimelineMark& mark = timeline.marks[i];
        const double x = g.X(mark.at);
        // Labels cycle over the four rows, so the mark at index 4 shares the first row with index
        // 0. label_y is the text baseline, 10 below its row's top, and the dashed line starts 3
        // below it.
        const double label_y =
            kTop + static_cast<double>(i % static_cast<size_t>(kLabelRows)) * kLabelRowHeight + 10;
        svg += "<line x1=\"" + Number(x) + "\" y1=\"" + Number(label_y + 3) + "\" x2=\"" +
               Number(x) + "\" y2=\"" + Number(Geometry::LanesBottom()) +
               "\" stroke=\"#555555\" stroke-dasharray=\"3,3\"/>\n";
        // Labels in the right half end at their line, so that they stay inside the picture.
        const bool right = x > kLeft + Geometry::PlotWidth() / 2;
        svg += "<text x=\"" + Number(right ? x - 3 : x + 3) + "\" y=\"" + Number(label_y) +
               (right ? "\" text-anchor=\"end\">" : "\">") + Escape(mark.label) + "</text>\n";
    }

    const double axis_y = Geometry::LanesBottom() + 4;
    // One tick per whole second, from 0 up to floor(span). With a 3.7 s span, ticks fall at 0, 1,
    // 2 and 3 s.
    const int seconds = static_cast<int>(std::floor(g.span()));
    for (int s = 0; s <= seconds; ++s) {
        const double x = kLeft + s / g.span() * Geometry::PlotWidth();
        svg += "<line x1=\"" + Number(x) + "\" y1=\"" + Number(axis_y) + "\" x2=\"" + Number(x) +
               "\" y2=\"" + Number(axis_y + 5) + "\" stroke=\"#333333\"/>\n";
        svg += "<text x=\"" + Number(x) + "\" y=\"" + Number(axis_y + 17) +
               "\" text-anchor=\"middle\">" + std::to_string(s) + " s</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace sim
