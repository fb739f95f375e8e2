// The SDK's copy of the exchange-block constants equals the host's, name by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include "runner/abi.h"
#include "sdk/sdk_text.h"

namespace {

TEST(AbiMirror, SdkConstantsEqualTheHostsCopy) {
  using namespace qb::abi;
  const std::map<std::string, uint64_t> host = {
      {"ABI_VERSION", ABI_VERSION}, {"ABI_BYTES", ABI_BYTES}, {"NAME_BYTES", NAME_BYTES},
      {"INPUT_BYTES", INPUT_BYTES}, {"REQ_BYTES", REQ_BYTES}, {"INTENT_BYTES", INTENT_BYTES},
      {"PLOT_BYTES", PLOT_BYTES}, {"MSG_BYTES", MSG_BYTES}, {"LOG_BYTES", LOG_BYTES},
      {"LOG_MSG", LOG_MSG}, {"DRAW_BYTES", DRAW_BYTES}, {"DRAW_HEAD", DRAW_HEAD},
      {"DRAW_TEXT", DRAW_TEXT}, {"MAX_INPUTS", MAX_INPUTS}, {"MAX_REQS", MAX_REQS},
      {"MAX_SLOTS", MAX_SLOTS}, {"MAX_INTENTS", MAX_INTENTS}, {"MAX_PLOTS", MAX_PLOTS},
      {"MAX_PARTS", MAX_PARTS}, {"MAX_RING", MAX_RING}, {"OFF_VERSION", OFF_VERSION},
      {"OFF_N_INPUTS", OFF_N_INPUTS}, {"OFF_N_REQS", OFF_N_REQS}, {"OFF_N_INTENTS", OFF_N_INTENTS},
      {"OFF_FRAME_LEN", OFF_FRAME_LEN}, {"OFF_RING_LEN", OFF_RING_LEN}, {"OFF_RING", OFF_RING},
      {"OFF_MSG_LEN", OFF_MSG_LEN}, {"OFF_N_SET", OFF_N_SET}, {"OFF_SET_VALS", OFF_SET_VALS},
      {"OFF_SET_NAMES", OFF_SET_NAMES}, {"OFF_INPUTS", OFF_INPUTS}, {"OFF_REQS", OFF_REQS},
      {"OFF_INTENTS", OFF_INTENTS}, {"OFF_MSG", OFF_MSG}, {"OFF_LOG", OFF_LOG},
      {"OFF_LOG_LEN", OFF_LOG_LEN}, {"OFF_LOG_DROP", OFF_LOG_DROP}, {"OFF_N_PLOTS", OFF_N_PLOTS},
      {"OFF_PLOTS", OFF_PLOTS}, {"OFF_PLOT_VALS", OFF_PLOT_VALS}, {"OFF_DRAW", OFF_DRAW},
      {"OFF_DRAW_LEN", OFF_DRAW_LEN}, {"OFF_DRAW_DROP", OFF_DRAW_DROP}, {"F_TS", F_TS},
      {"F_O", F_O}, {"F_H", F_H}, {"F_L", F_L}, {"F_C", F_C}, {"F_V", F_V}, {"F_POS", F_POS},
      {"F_AVG", F_AVG}, {"F_EQ", F_EQ}, {"F_DAY", F_DAY}, {"F_FLAGS", F_FLAGS},
      {"F_ENTRY_BAR", F_ENTRY_BAR}, {"F_IND", F_IND}, {"FLAG_NEW_DAY", FLAG_NEW_DAY},
      {"IN_INT", IN_INT}, {"IN_FLOAT", IN_FLOAT}, {"IN_BOOL", IN_BOOL}, {"A_LONG", A_LONG},
      {"A_SHORT", A_SHORT}, {"A_CLOSE_LONG", A_CLOSE_LONG}, {"A_CLOSE_SHORT", A_CLOSE_SHORT},
      {"A_FLAT", A_FLAT}, {"A_CANCEL", A_CANCEL}, {"A_SET_STOP", A_SET_STOP},
      {"A_SET_TARGET", A_SET_TARGET}, {"A_TRAIL", A_TRAIL}, {"A_TP_PART", A_TP_PART},
      {"O_MARKET", O_MARKET}, {"O_LIMIT", O_LIMIT}, {"O_STOP", O_STOP}, {"TIF_GTC", TIF_GTC},
      {"TIF_DAY", TIF_DAY}, {"TIF_FOK", TIF_FOK}, {"TIF_GTD", TIF_GTD}, {"SRC_OPEN", SRC_OPEN},
      {"SRC_HIGH", SRC_HIGH}, {"SRC_LOW", SRC_LOW}, {"SRC_CLOSE", SRC_CLOSE},
      {"SRC_VOLUME", SRC_VOLUME}, {"SRC_HL2", SRC_HL2}, {"SRC_HLC3", SRC_HLC3},
      {"SRC_OHLC4", SRC_OHLC4}, {"SRC_HLCC4", SRC_HLCC4}, {"SRC_IND", SRC_IND}, {"D_BOX", D_BOX},
      {"D_LINE", D_LINE}, {"D_ABOVE", D_ABOVE}, {"D_BELOW", D_BELOW}};

  const std::string sdk(qb::sdk_text());
  const std::regex decl(R"(pub const ([A-Z0-9_]+): [a-z0-9]+ = ([0-9_]+);)");
  std::map<std::string, uint64_t> guest;
  for (auto it = std::sregex_iterator(sdk.begin(), sdk.end(), decl); it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[2];
    std::erase(v, '_');
    guest[(*it)[1]] = std::stoull(v);
  }
  EXPECT_EQ(guest, host);
}

}  // namespace
