#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Cuts a byte stream into lines ending in LF, CRLF or CR, before any decoding, so that a CR never
// stays at the end of a line. A CRLF split between two pieces counts as one line ending. A line
// longer than the limit is never held whole: the splitter stops and reports it (a server that
// streams without line endings would otherwise fill memory).
class SseLineSplitter final {
public:
    static constexpr std::size_t kDefaultMaxLineBytes = std::size_t(32) << 20;

    explicit SseLineSplitter(std::size_t maxLineBytes = kDefaultMaxLineBytes)
        : m_maxLineBytes(maxLineBytes)
    {
    }

    // True once a line grew past the limit; nothing more is split then.
    bool overflowed() const { return m_overflowed; }
    std::size_t maxLineBytes() const { return m_maxLineBytes; }

    // Calls onLine(std::string_view) for every line that `bytes` completes, without its ending.
    // Stops early and returns false when onLine returns false or a line grows past the limit.
    template<class OnLine>
    bool feed(std::string_view bytes, OnLine&& onLine)
    {
        if (m_overflowed)
            return false;
        if (m_skipLineFeed && !bytes.empty()) {
            m_skipLineFeed = false;
            if (bytes.front() == '\n')
                bytes.remove_prefix(1);
        }
        while (!bytes.empty()) {
            const std::size_t end = bytes.find_first_of("\r\n");
            const std::size_t lineBytes = m_partial.size() + (end == std::string_view::npos ? bytes.size() : end);
            if (lineBytes > m_maxLineBytes) {
                m_overflowed = true;
                m_partial = std::string();
                return false;
            }
            if (end == std::string_view::npos) {
                m_partial.append(bytes);
                return true;
            }
            bool keepGoing = true;
            if (m_partial.empty()) {
                keepGoing = onLine(bytes.substr(0, end));
            } else {
                m_partial.append(bytes.substr(0, end));
                keepGoing = onLine(std::string_view(m_partial));
                m_partial.clear();
            }
            const bool carriageReturn = bytes[end] == '\r';
            bytes.remove_prefix(end + 1);
            if (carriageReturn) {
                if (bytes.empty())
                    m_skipLineFeed = true;
                else if (bytes.front() == '\n')
                    bytes.remove_prefix(1);
            }
            if (!keepGoing)
                return false;
        }
        return true;
    }

    // Whether bytes of a line without its ending are held (the stream so far ends mid-line).
    bool holdsPartialLine() const { return !m_partial.empty(); }

    // The end of the stream: a last line without an ending is still a line.
    template<class OnLine>
    bool finish(OnLine&& onLine)
    {
        m_skipLineFeed = false;
        if (m_overflowed || m_partial.empty())
            return true;
        const std::string last = std::move(m_partial);
        m_partial.clear();
        return onLine(std::string_view(last));
    }

private:
    std::size_t m_maxLineBytes;
    bool m_overflowed = false;
    std::string m_partial;       // bytes of a line not yet ended
    bool m_skipLineFeed = false; // the last piece ended in CR: a leading LF belongs to it
};

} // namespace qm
