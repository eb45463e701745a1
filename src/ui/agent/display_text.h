#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>

namespace qm {

// The first `count` user-perceived characters (extended grapheme clusters) of a text, never
// splitting a cluster; the whole text when it is shorter. No ellipsis is added.
QString firstGraphemes(const QString& text, int count);

// A user bubble shows at most this many user-perceived characters of its text.
inline constexpr int kBubbleTextCharacters = 2000;

// The text a user bubble shows: the whole text, or for a longer one its first `count`
// user-perceived characters and a line that says how much more there is (the message itself
// keeps all of it).
QString bubbleText(const QString& text, int count = kBubbleTextCharacters);

// A date relative to `now` in words: "now", "5 seconds ago", "1 minute ago", "3 hours ago",
// "yesterday", "4 days ago", "last week", "2 weeks ago", "last month", "last year", and the same
// forwards ("in 2 hours", "tomorrow", "next week") for dates after `now`.
QString relativeDateText(const QDateTime& date, const QDateTime& now);

// The working indicator's line after `elapsedSeconds`: "Thinking… m:ss", minutes uncapped.
QString workingElapsedText(std::int64_t elapsedSeconds);

// A line longer than this many blocks is cut into blocks too.
inline constexpr qsizetype kLongLineBlocks = 8;

// Where a block of a line too long to lay out at once ends when it starts at `start`: the index
// of its last character, at most `blockChars` on. It ends after the last space or tab in the
// block's second half when there is one (so a word is not split across two blocks), and never
// between the halves of a surrogate pair.
qsizetype longLineCut(QStringView text, qsizetype start, qsizetype blockChars);

// A long text cut into blocks at line breaks, each at most about `blockChars` long (a longer line
// stays whole unless it is longer than kLongLineBlocks blocks, for example a minified file, which
// is cut into blocks of `blockChars`), so a view lays out one small block at a time. Joined, the
// blocks are the text.
QStringList splitTextBlocks(const QString& text, qsizetype blockChars = 2000);

// A resume-menu entry's second line: "N messages · <relative date>".
QString sessionDetailText(std::int64_t messageCount, const QDateTime& updatedAt, const QDateTime& now);

} // namespace qm
