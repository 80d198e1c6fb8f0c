#pragma once

// Both sides of a comparison measured in the same run, round after round (the order
// alternating), so that a loaded machine weighs on both alike; reported as min and median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quorvix::bench {

class Rounds {
public:
    void add(const std::string &side, double value) { m_values[side].push_back(value); }

    static double min(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t mid = v.size() / 2;
        return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    }

    // <side>_min and <side>_median for every side, and for each ratio side/base the ratio of
    // the minima, of the medians, and the median of the per-round ratios.
    void report(benchmark::State &state, const std::vector<std::pair<std::string, std::string>> &ratios) const
    {
        for (const auto &[side, values] : m_values) {
            state.counters[side + "_min"] = min(values);
            state.counters[side + "_median"] = median(values);
        }
        for (const auto &[side, base] : ratios) {
            const auto &a = m_values.at(side);
            const auto &b = m_values.at(base);
            std::vector<double> perRound;
            for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
                perRound.push_back(b[i] > 0 ? a[i] / b[i] : 0);
            const std::string name = side + "/" + base;
            state.counters[name + "_of_min"] = min(b) > 0 ? min(a) / min(b) : 0;
            state.counters[name + "_of_median"] = median(b) > 0 ? median(a) / median(b) : 0;
            state.counters[name + "_median_per_round"] = median(perRound);
        }
    }

private:
    std::map<std::string, std::vector<double>> m_values;
};

} // namespace quorvix::bench
