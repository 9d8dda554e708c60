#pragma once
// One row of the benchmark table: our figure, its yardstick from the same run,
// and whether the goal on their ratio holds.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

// Wall time of the work in milliseconds.
inline double timeMs(const std::function<void()> &work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// goalMax: the ratio must be at most this; goalMin (if > 0): at least this.
inline void printRow(const std::string &figure, double ours, const std::string &yardstick, double theirs,
                     const std::string &unit, double goalMax, double goalMin = 0)
{
    const double ratio = theirs > 0 ? ours / theirs : 0;
    const bool holds = goalMin > 0 ? ratio <= 1.0 / goalMin : ratio <= goalMax;
    char goal[64];
    if (goalMin > 0)
        std::snprintf(goal, sizeof goal, "<= %.2f (%.0fx faster)", 1.0 / goalMin, goalMin);
    else
        std::snprintf(goal, sizeof goal, "<= %.2f", goalMax);
    std::printf("| %-44s | %10.2f %-3s | %-34s | %10.2f %-3s | %6.2f | %-22s | %-4s |\n", figure.c_str(), ours,
                unit.c_str(), yardstick.c_str(), theirs, unit.c_str(), ratio, goal, holds ? "yes" : "NO");
    std::fflush(stdout);
}

// A row for information, without a goal.
inline void printInfoRow(const std::string &figure, double ours, const std::string &yardstick, double theirs,
                         const std::string &unit)
{
    std::printf("| %-44s | %10.2f %-3s | %-34s | %10.2f %-3s | %6.2f | %-22s | %-4s |\n", figure.c_str(), ours,
                unit.c_str(), yardstick.c_str(), theirs, unit.c_str(), theirs > 0 ? ours / theirs : 0, "(information)", "-");
    std::fflush(stdout);
}
