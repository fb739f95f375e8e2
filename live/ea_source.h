// The expert advisor QuambrixelBridge.mq5, shipped inside the program as text.
#pragma once
#include <string_view>

namespace qb {
extern const std::string_view kEaSourceText;
}
