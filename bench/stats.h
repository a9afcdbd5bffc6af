/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Order statistics for small samples. */
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace stw::bench {

/* Nearest-rank percentile, p in [0, 100]; 0 for an empty sample. */
inline double percentile (std::vector<double> v, double p)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  size_t rank = size_t (std::ceil (p / 100.0 * double (v.size ())));
  return v[rank ? rank - 1 : 0];
}

inline double median (const std::vector<double> &v)
{
  if (v.empty ())
    return 0;
  std::vector<double> s = v;
  std::sort (s.begin (), s.end ());
  size_t n = s.size ();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

inline double maximum (const std::vector<double> &v)
{
  return v.empty () ? 0 : *std::max_element (v.begin (), v.end ());
}

} // namespace stw::bench
