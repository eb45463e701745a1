#pragma once

#include "backends/json_reading.h"

#include <string_view>

namespace qm::wire {

// A strict JSON reader (RFC 8259, a leading byte-order mark allowed) that builds ReadJson values.
// Runs of plain string bytes are copied in bulk and UTF-8 is checked sequence by sequence only
// where a byte is not ASCII, so one huge string costs about a copy. Escaped lone surrogates read
// as U+FFFD; containers nested kMaxJsonDepth deep, bytes that are not UTF-8, control characters
// in strings and numbers too large for a double make the text invalid. Keys `keepKey` refuses are
// checked but not built. Numbers read as nlohmann's own reader reads them: an integer as a signed
// value when negative and unsigned otherwise, a double when it has a fraction or exponent or does
// not fit in 64 bits.
class JsonTextReader final {
public:
    JsonTextReader(std::string_view text, const KeepKey& keepKey);

    // The value, or a discarded value when the text is not valid JSON.
    ReadJson read();

private:
    // Each reads one item at the current position into `out` (only checks it when `out` is null)
    // and says whether it was valid. `depth` counts the containers around it.
    bool value(int depth, ReadJson* out);
    bool object(int depth, ReadJson* out);
    // The items of the container that opens here, up to `close`, each read by `item()`.
    template<class Item>
    bool items(char close, Item&& item);
    bool array(int depth, ReadJson* out);
    bool string(std::string* out);
    bool escape(std::string* out);
    bool number(ReadJson* out);
    bool literal(std::string_view word);
    void skipSpace();

    const char* m_at;
    const char* const m_end;
    const KeepKey& m_keepKey;
};

} // namespace qm::wire
