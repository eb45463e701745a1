#include "runtime/text/tokenizer/nfc.h"

#include "runtime/text/tokenizer/nfc_tables.h"
#include "runtime/text/utf8_text.h"

#include <algorithm>

namespace qm::runtime {

namespace {

constexpr char32_t kHangulBase = 0xAC00;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kTrailBase = 0x11A7;
constexpr int kVowelCount = 21;
constexpr int kTrailCount = 28;
constexpr int kSyllableCount = 11172;

bool isUnstable(char32_t cp)
{
    if (cp < 0x300)
        return false;
    const auto* end = nfc::kUnstableRanges + nfc::kUnstableRangeCount;
    const auto* it = std::upper_bound(nfc::kUnstableRanges, end, cp,
                                      [](char32_t value, const nfc::Range& r) { return value < r.first; });
    return it != nfc::kUnstableRanges && cp <= (it - 1)->last;
}

int combiningClass(char32_t cp)
{
    if (cp < 0x300)
        return 0;
    const auto* end = nfc::kCombiningClasses + nfc::kCombiningClassCount;
    const auto* it = std::lower_bound(nfc::kCombiningClasses, end, cp,
                                      [](const nfc::CombiningClass& c, char32_t value) { return c.codePoint < value; });
    return it != end && it->codePoint == cp ? it->value : 0;
}

void decompose(char32_t cp, std::u32string& out)
{
    if (cp >= kHangulBase && cp < kHangulBase + kSyllableCount) {
        const char32_t index = cp - kHangulBase;
        out += kLeadBase + index / (kVowelCount * kTrailCount);
        out += kVowelBase + (index % (kVowelCount * kTrailCount)) / kTrailCount;
        if (index % kTrailCount != 0)
            out += kTrailBase + index % kTrailCount;
        return;
    }
    const auto* end = nfc::kDecompositions + nfc::kDecompositionCount;
    const auto* it = std::lower_bound(nfc::kDecompositions, end, cp,
                                      [](const nfc::Decomposition& d, char32_t value) { return d.codePoint < value; });
    if (it != end && it->codePoint == cp)
        out.append(nfc::kDecompositionData + it->offset, it->length);
    else
        out += cp;
}

// The primary composite of a starter and the next character, or 0.
char32_t compose(char32_t first, char32_t second)
{
    if (first >= kLeadBase && first < kLeadBase + 19 && second >= kVowelBase && second < kVowelBase + kVowelCount)
        return kHangulBase + ((first - kLeadBase) * kVowelCount + (second - kVowelBase)) * kTrailCount;
    if (first >= kHangulBase && first < kHangulBase + kSyllableCount && (first - kHangulBase) % kTrailCount == 0
        && second > kTrailBase && second < kTrailBase + kTrailCount)
        return first + (second - kTrailBase);
    const auto* end = nfc::kCompositions + nfc::kCompositionCount;
    const auto* it = std::lower_bound(nfc::kCompositions, end, std::pair{first, second},
                                      [](const nfc::Composition& c, const std::pair<char32_t, char32_t>& key) {
                                          return c.first != key.first ? c.first < key.first : c.second < key.second;
                                      });
    return it != end && it->first == first && it->second == second ? it->composite : 0;
}

// Full NFC of one region: decompose, order marks canonically, compose.
void normalizeRegion(std::u32string_view region, std::string& out)
{
    std::u32string chars;
    for (const char32_t cp : region)
        decompose(cp, chars);

    // Canonical ordering: a stable sort of each run of non-starters by combining class.
    for (std::size_t i = 0; i < chars.size();) {
        if (combiningClass(chars[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < chars.size() && combiningClass(chars[j]) != 0)
            ++j;
        std::stable_sort(chars.begin() + i, chars.begin() + j,
                         [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }

    std::u32string composed;
    std::size_t starter = std::u32string::npos;
    int lastClass = -1;
    for (const char32_t cp : chars) {
        const int cls = combiningClass(cp);
        if (starter != std::u32string::npos) {
            const bool blocked = lastClass != -1 && (lastClass == 0 || lastClass >= cls);
            const char32_t composite = blocked ? 0 : compose(composed[starter], cp);
            if (composite != 0) {
                composed[starter] = composite;
                continue;
            }
        }
        if (cls == 0) {
            starter = composed.size();
            lastClass = -1;
        } else {
            lastClass = cls;
        }
        composed += cp;
    }
    // lastClass == -1 marks "directly after the starter"; a starter after a starter blocks.
    for (const char32_t cp : composed)
        utf8::append(out, cp);
}

} // namespace

std::string toNfc(std::string_view text)
{
    std::size_t pos = 0;
    bool anyUnstable = false;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0xCC) {
            ++pos;
            continue;
        }
        const utf8::Step step = utf8::decodeAt(text, pos);
        if (step.status == utf8::Status::Valid && isUnstable(step.codePoint)) {
            anyUnstable = true;
            break;
        }
        pos += step.length;
    }
    if (!anyUnstable)
        return std::string(text);

    const std::u32string cps = utf8::toCodePoints(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < cps.size()) {
        // Copy the stable run, keeping its last character as the start of the next region.
        std::size_t j = i;
        while (j < cps.size() && !isUnstable(cps[j]))
            ++j;
        if (j == cps.size()) {
            for (std::size_t k = i; k < j; ++k)
                utf8::append(out, cps[k]);
            break;
        }
        const std::size_t regionStart = j > i ? j - 1 : j;
        for (std::size_t k = i; k < regionStart; ++k)
            utf8::append(out, cps[k]);
        std::size_t regionEnd = j;
        while (regionEnd < cps.size() && isUnstable(cps[regionEnd]))
            ++regionEnd;
        normalizeRegion(std::u32string_view(cps).substr(regionStart, regionEnd - regionStart), out);
        i = regionEnd;
    }
    return out;
}

} // namespace qm::runtime
