/*
 * Checks that VisibleStreamText, which follows a reply as it grows, finds the same visible range
 * as textBeforeToolCall() does by looking at the text from its start. Each update() is given the
 * whole text so far, not just the new piece, and begin() and end() are offsets into that text.
 * After reset() the same object must serve a new reply.
 */
#include "backends/postprocess/tool_call_markup.h"
#include "ui/agent/visible_stream_text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Fed in pieces of every size from one character to the whole text, the visible range after
// each piece is what textBeforeToolCall() gives for the text so far, markers split across
// pieces included.
TEST(VisibleStreamTextTest, MatchesTheWholeTextCutAfterEveryPiece)
{
    const char16_t* const texts[] = {
        u"plain words\nand a second line",
        u"  \n  leading and trailing space  \n ",
        u"   \t\n  ",
        u"Reading now. <tool_call>{\"name\":\"read_file\"}</tool_call> after",
        u"Here:\n```json\n{\"name\": \"x\"}\n```",
        u"call {\"name\": \"read_file\"} late",
        u"a {{ b ``` c",
        u"text [TOOL_CALLS] [{\"name\":\"x\"}]",
        u"stop here <|im_end|> hidden",
        u"<tool_call> at the very start",
        u"space before the marker    \n   <tool_call>x",
        u"{ lone brace, then } and { \" spaced",
        u"nearly [TOOL_CALL] but not, then <|",
    };
    for (const char16_t* raw : texts) {
        const QString text = QString::fromUtf16(raw);
        for (qsizetype piece = 1; piece <= text.size(); ++piece) {
            SCOPED_TRACE(text.toStdString() + " in pieces of " + std::to_string(piece));
            VisibleStreamText visible;
            // With pieces of 4 a text of 10 is checked at 4, 8 and 10: the last step is shortened
            // to the end. The break comes after the check, so the full text is compared too, once.
            for (qsizetype end = std::min(piece, text.size());; end = std::min(end + piece, text.size())) {
                const QStringView sofar = QStringView(text).first(end);
                visible.update(sofar);
                ASSERT_EQ(sofar.sliced(visible.begin(), visible.end() - visible.begin()).toString(),
                          textBeforeToolCall(sofar))
                    << "after " << end << " characters";
                if (end == text.size())
                    break;
            }
        }
    }
}

TEST(VisibleStreamTextTest, StartsOverAfterReset)
{
    VisibleStreamText visible;
    visible.update(u"first <tool_call>");
    visible.reset();
    const QStringView next(u"  second turn ");
    visible.update(next);
    EXPECT_EQ(next.sliced(visible.begin(), visible.end() - visible.begin()), u"second turn");
    // seenSize() counts the 14 characters fed in, outer spaces included, although the visible
    // range covers just the 11 of "second turn".
    EXPECT_EQ(visible.seenSize(), next.size());
}

} // namespace
} // namespace qm
