// The unit box of n continuous inputs p0, p1, ...
#pragma once
#include <string>
#include <vector>

#include "records/types.h"

namespace qb {

inline std::vector<ParamReq> cube(size_t n) {
  std::vector<ParamReq> s;
  for (size_t i = 0; i < n; ++i) s.push_back({"p" + std::to_string(i), 0, 1, 0});
  return s;
}

}  // namespace qb
