/*
 * Maps risk levels, capabilities, schemas and model descriptions to JSON and back. Enumerations
 * travel as their raw text, structs as objects with one key per field, and lists through the two
 * helpers below. Readers pass the coding path down and extend it on the way, so an error can name
 * the exact spot. Each key is spelled in both the writer and the reader, and the two must agree.
 */
#include "model/value_json.h"

#include "model/base64.h"

namespace qm {

namespace {

// Starts from an explicit array, so an empty list is written as [] and not as null.
template<class Item, class Write>
Json arrayToJson(const QList<Item>& items, Write write)
{
    Json array = Json::array();
    for (const Item& item : items)
        array.push_back(write(item));
    return array;
}

// The item type is whatever `read` returns. Items keep their order, and the third tag is read
// under the path of "tags" plus "2".
template<class Read>
auto arrayFromJson(const JsonObjectReader& reader, const char* key, Read read)
{
    const Json& array = reader.array(key);
    const QStringList path = reader.pathOf(key);
    QList<decltype(read(array, path))> items;
    for (std::size_t i = 0; i < array.size(); ++i)
        items.append(read(array[i], path + QStringList{QString::number(i)}));
    return items;
}

} // namespace

Json toJson(RiskLevel level)
{
    return qStringToJson(riskLevelText(level));
}

// The enumeration is deduced from the lookup function; the name string serves only the error text.
RiskLevel riskLevelFromJson(const Json& value, const QStringList& codingPath)
{
    return enumFromJson(value, codingPath, "RiskLevel", &riskLevelFromText);
}

Json toJson(ModelCapability capability)
{
    return qStringToJson(modelCapabilityText(capability));
}

ModelCapability modelCapabilityFromJson(const Json& value, const QStringList& codingPath)
{
    return enumFromJson(value, codingPath, "ModelCapability", &modelCapabilityFromText);
}

Json toJson(const JSONSchema& schema)
{
    Json object = Json::object();
    // Base64 keeps the schema's bytes exactly; parsing and writing them again as JSON would lose
    // their spacing.
    object["raw"] = encodeBase64(schema.raw).toStdString();
    return object;
}

JSONSchema jsonSchemaFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    // Checks the base64 only, not that the bytes are a JSON Schema.
    return JSONSchema{requireBase64(reader.value("raw"), reader.pathOf("raw"))};
}

Json toJson(const ModelInfo& info)
{
    Json object = Json::object();
    object["displayName"] = qStringToJson(info.displayName);
    object["family"] = qStringToJson(info.family);
    object["publisher"] = qStringToJson(info.publisher);
    object["parameterCount"] = info.parameterCount;
    object["downloadSizeBytes"] = info.downloadSizeBytes;
    object["contextLength"] = info.contextLength;
    object["quantization"] = qStringToJson(info.quantization);
    object["format"] = qStringToJson(info.format);
    object["huggingFaceRepo"] = qStringToJson(info.huggingFaceRepo);
    object["tags"] = arrayToJson(info.tags, qStringToJson);
    object["blurb"] = qStringToJson(info.blurb);
    // toJson is overloaded, so its bare name cannot be passed as `write`; the lambda picks the
    // overload.
    object["capabilities"] = arrayToJson(info.capabilities, [](ModelCapability c) { return toJson(c); });
    return object;
}

ModelInfo modelInfoFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    // Filled field by field, but a bad field throws before the return, so a caller never gets a
    // partly read value.
    ModelInfo info;
    info.displayName = reader.string("displayName");
    info.family = reader.string("family");
    info.publisher = reader.string("publisher");
    info.parameterCount = reader.integer("parameterCount");
    info.downloadSizeBytes = reader.integer("downloadSizeBytes");
    info.contextLength = reader.integer("contextLength");
    info.quantization = reader.string("quantization");
    info.format = reader.string("format");
    info.huggingFaceRepo = reader.string("huggingFaceRepo");
    info.tags = arrayFromJson(reader, "tags", [](const Json& item, const QStringList& path) {
        return requireString(item, path);
    });
    info.blurb = reader.string("blurb");
    info.capabilities = arrayFromJson(reader, "capabilities", [](const Json& item, const QStringList& path) {
        return modelCapabilityFromJson(item, path);
    });
    return info;
}

} // namespace qm
