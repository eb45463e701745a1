#pragma once

#include <filesystem>
#include <string>

namespace qm::bench {

// The shape of a qwen2 model folder as published 4-bit (group size 64).
struct ModelShape
{
    std::string name;
    int hidden = 0;
    int intermediate = 0;
    int layers = 0;
    int heads = 0;
    int kvHeads = 0;
    int vocab = 0;
    int maxWindowLayers = 0;
    bool tied = false;
};

ModelShape qwen25Coder7B();
ModelShape qwen25Coder15B();

// Writes config.json (the published keys), model.safetensors and model.safetensors.index.json
// with random codes and small scales into `folder`, streaming (little memory).
void writeSyntheticModel(const std::filesystem::path &folder, const ModelShape &shape);

} // namespace qm::bench
