#include "runtime/engine/config_reader.h"
#include "runtime/engine/vision/qwen2_5_vl_vision.h"

#include <algorithm>

namespace qm::engine {

VisionTowerConfig VisionTowerConfig::fromJson(const nlohmann::ordered_json &config, const std::string &source)
{
    const ConfigReader reader = ConfigReader::top(config, source).object("vision_config");
    constexpr int kMaxSide = 1 << 20; // widths and depths
    constexpr int kMaxPatch = 1024;   // patch sides, channels, frames per patch, merge side
    VisionTowerConfig c;
    c.depth = reader.requiredInt("depth", 1, kMaxSide);
    c.hiddenSize = reader.requiredInt("hidden_size", 1, kMaxSide);
    c.intermediateSize = reader.requiredInt("intermediate_size", 1, kMaxSide);
    c.headCount = reader.requiredInt("num_heads", 1, kMaxSide);
    c.outHiddenSize = reader.requiredInt("out_hidden_size", 1, kMaxSide);
    c.inChannels = reader.optionalInt("in_chans", reader.optionalInt("in_channels", 3, 1, kMaxPatch), 1, kMaxPatch);
    c.patchSize =
        reader.optionalInt("patch_size", reader.optionalInt("spatial_patch_size", 14, 1, kMaxPatch), 1, kMaxPatch);
    c.temporalPatchSize = reader.optionalInt("temporal_patch_size", 2, 1, kMaxPatch);
    c.mergeSize = reader.optionalInt("spatial_merge_size", 2, 1, kMaxPatch);
    c.windowSize = reader.optionalInt("window_size", 112, 1, kMaxSide);
    c.fullAttentionBlocks = reader.requiredIntList("fullatt_block_indexes", 0, c.depth - 1);
    if (reader.optionalString("hidden_act", "silu") != "silu")
        reader.fail("hidden_act", "\"" + reader.requiredString("hidden_act") + "\" is not supported (only \"silu\")");
    if (c.hiddenSize % c.headCount != 0 || c.headDim() % 4 != 0)
        reader.fail("num_heads", "must split hidden_size into heads of a multiple of 4 values");
    if (std::int64_t(c.inChannels) * c.temporalPatchSize * c.patchSize * c.patchSize > ConfigReader::kMaxSize)
        reader.fail("patch_size", "a patch of in_chans × temporal_patch_size × patch_size² values is too large");
    if (c.windowSize % (c.mergeSize * c.patchSize) != 0)
        reader.fail("window_size", "must be a multiple of spatial_merge_size × patch_size (" +
                                       std::to_string(c.mergeSize * c.patchSize) + ")");
    return c;
}

} // namespace qm::engine
