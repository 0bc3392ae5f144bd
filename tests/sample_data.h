// Test data that compresses unevenly: lines of text mixed with noise.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kuvtest {

inline std::string mixedPayload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (rng() % 3) {
      s += "entry " + std::to_string(rng() % 10000) + " of a listing\n";
    } else {
      for (int i = 0; i < 64; i++) s += static_cast<char>(rng());
    }
  }
  s.resize(n);
  return s;
}

}  // namespace kuvtest
