#include "model/value_json.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

ModelInfo sampleInfo()
{
    ModelInfo info;
    info.displayName = QString::fromUtf8("Coder \xe2\x80\x94 7B \xf0\x9f\x98\x80");
    info.family = "qwen";
    info.publisher = "Org / community";
    info.parameterCount = 9007199254740993; // beyond a double's exact integers
    info.downloadSizeBytes = 4300000000;
    info.contextLength = 131072;
    info.quantization = "4bit";
    info.format = "mlx";
    info.huggingFaceRepo = "org/coder-7b";
    info.tags = {"code", "", "tools"};
    info.blurb = "Line one.\nLine \"two\".";
    info.capabilities = {ModelCapability::vision, ModelCapability::chat, ModelCapability::embedding};
    return info;
}

TEST(ValueJsonTest, EnumerationsAreTheirRawValues)
{
    for (const RiskLevel level : {RiskLevel::read, RiskLevel::write, RiskLevel::execute, RiskLevel::destructive}) {
        const Json json = toJson(level);
        EXPECT_EQ(json, riskLevelText(level).toStdString());
        EXPECT_EQ(riskLevelFromJson(json), level);
    }
    for (const ModelCapability capability : {ModelCapability::chat, ModelCapability::tools, ModelCapability::vision,
                                             ModelCapability::reasoning, ModelCapability::embedding}) {
        const Json json = toJson(capability);
        EXPECT_EQ(json, modelCapabilityText(capability).toStdString());
        EXPECT_EQ(modelCapabilityFromJson(json), capability);
    }
    EXPECT_EQ(toJson(RiskLevel::destructive), "destructive");
    EXPECT_EQ(toJson(ModelCapability::reasoning), "reasoning");

    const struct {
        Json value;
        JsonDecodeError::Kind kind;
    } bad[] = {{"Read", JsonDecodeError::Kind::dataCorrupted}, {"", JsonDecodeError::Kind::dataCorrupted},
               {1, JsonDecodeError::Kind::typeMismatch}, {nullptr, JsonDecodeError::Kind::valueNotFound}};
    for (const auto& b : bad) {
        try {
            riskLevelFromJson(b.value, {"riskLevel"});
            ADD_FAILURE() << b.value.dump() << " was read";
        } catch (const JsonDecodeError& error) {
            EXPECT_EQ(error.kind(), b.kind) << b.value.dump();
            EXPECT_EQ(error.codingPath(), QStringList{"riskLevel"});
        }
    }
    EXPECT_THROW(modelCapabilityFromJson("Vision"), JsonDecodeError);
}

TEST(ValueJsonTest, SchemaKeepsItsBytes)
{
    for (const QByteArray& raw : {QByteArray(R"({"type":"object","b":1,"a":2})"), QByteArray(), QByteArray("\xff\x00{", 3)}) {
        const Json json = toJson(JSONSchema{raw});
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(jsonSchemaFromJson(parseJson(dumpJson(json))).raw, raw);
    }
    EXPECT_EQ(dumpJson(toJson(JSONSchema{"{}"})), R"({"raw":"e30="})");
    EXPECT_THROW(jsonSchemaFromJson(Json::object()), JsonDecodeError);
    EXPECT_THROW(jsonSchemaFromJson(Json{{"raw", "not base64!"}}), JsonDecodeError);
}

TEST(ValueJsonTest, ModelInfoRoundTripsWithAllTwelveKeys)
{
    const ModelInfo info = sampleInfo();
    const Json json = toJson(info);
    QStringList keys;
    for (const auto& [key, value] : json.items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, QStringList({"displayName", "family", "publisher", "parameterCount", "downloadSizeBytes",
                                 "contextLength", "quantization", "format", "huggingFaceRepo", "tags", "blurb",
                                 "capabilities"}));
    EXPECT_EQ(json.at("capabilities"), Json({"vision", "chat", "embedding"}));
    EXPECT_EQ(modelInfoFromJson(parseJson(dumpJson(json))), info);
    EXPECT_EQ(modelInfoFromJson(toJson(ModelInfo{})), ModelInfo{});

    struct Broken {
        const char* name;
        std::function<void(Json&)> change;
        QStringList path;
        JsonDecodeError::Kind kind;
    };
    const Broken broken[] = {
        {"no blurb", [](Json& j) { j.erase("blurb"); }, {}, JsonDecodeError::Kind::keyNotFound},
        {"no tags", [](Json& j) { j.erase("tags"); }, {}, JsonDecodeError::Kind::keyNotFound},
        {"a null family", [](Json& j) { j["family"] = nullptr; }, {"family"}, JsonDecodeError::Kind::valueNotFound},
        {"a count as text", [](Json& j) { j["contextLength"] = "8192"; }, {"contextLength"},
         JsonDecodeError::Kind::typeMismatch},
        {"a tag that is not text", [](Json& j) { j["tags"][1] = 5; }, {"tags", "1"}, JsonDecodeError::Kind::typeMismatch},
        {"an unknown capability", [](Json& j) { j["capabilities"][2] = "telepathy"; }, {"capabilities", "2"},
         JsonDecodeError::Kind::dataCorrupted},
        {"capabilities as an object", [](Json& j) { j["capabilities"] = Json::object(); }, {"capabilities"},
         JsonDecodeError::Kind::typeMismatch},
    };
    for (const Broken& b : broken) {
        Json changed = json;
        b.change(changed);
        try {
            modelInfoFromJson(changed);
            ADD_FAILURE() << b.name << " was read";
        } catch (const JsonDecodeError& error) {
            EXPECT_EQ(error.codingPath(), b.path) << b.name;
            EXPECT_EQ(error.kind(), b.kind) << b.name;
        }
    }
}

} // namespace
} // namespace qm
