// The nearest-rank percentile of the window benchmarks' samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// `share` of 0.5 is the median, 0.99 the p99; 0 for no samples.
inline double percentile(std::vector<double> v, double share)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t rank =
        std::min(v.size(), std::size_t(std::max(1.0, share * double(v.size()) + 0.999999)));
    return v[rank - 1];
}
