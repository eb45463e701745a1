#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace qm {

// The bytes of a line not yet ended. Grown with realloc, which moves a large buffer by remapping
// its pages rather than copying them, so a line of tens of megabytes that arrives in small pieces
// costs about one copy of its bytes. A large buffer is given back once its line has ended.
class PartialLine final {
public:
    PartialLine() = default;
    ~PartialLine() { std::free(m_data); }
    PartialLine(const PartialLine&) = delete;
    PartialLine& operator=(const PartialLine&) = delete;

    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }
    std::string_view view() const { return {m_data, m_size}; }

    void append(std::string_view bytes)
    {
        if (bytes.empty())
            return;
        if (bytes.size() > m_capacity - m_size)
            grow(m_size + bytes.size());
        std::memcpy(m_data + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
    }

    void clear()
    {
        m_size = 0;
        if (m_capacity > kKeptBytes) {
            std::free(std::exchange(m_data, nullptr));
            m_capacity = 0;
        }
    }

private:
    static constexpr std::size_t kKeptBytes = std::size_t(1) << 20;

    void grow(std::size_t needed)
    {
        const std::size_t capacity = std::max({needed, m_capacity * 2, std::size_t(4096)});
        char* data = static_cast<char*>(std::realloc(m_data, capacity));
        if (!data)
            throw std::bad_alloc();
        m_data = data;
        m_capacity = capacity;
    }

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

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
            const std::size_t end = lineEnd(bytes);
            const std::size_t lineBytes = m_partial.size() + (end == std::string_view::npos ? bytes.size() : end);
            if (lineBytes > m_maxLineBytes) {
                m_overflowed = true;
                m_partial.clear();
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
                keepGoing = onLine(m_partial.view());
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
        const bool keepGoing = onLine(m_partial.view());
        m_partial.clear();
        return keepGoing;
    }

private:
    // The first CR or LF of `bytes`, or npos. Two memchr scans, the CR one only up to the LF, so
    // each byte is looked at a bounded number of times (find_first_of calls memchr per byte).
    static std::size_t lineEnd(std::string_view bytes)
    {
        const void* lineFeed = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t lineFeedAt =
            lineFeed ? std::size_t(static_cast<const char*>(lineFeed) - bytes.data()) : bytes.size();
        const void* carriageReturn = std::memchr(bytes.data(), '\r', lineFeedAt);
        if (carriageReturn)
            return std::size_t(static_cast<const char*>(carriageReturn) - bytes.data());
        return lineFeed ? lineFeedAt : std::string_view::npos;
    }

    std::size_t m_maxLineBytes;
    bool m_overflowed = false;
    PartialLine m_partial;       // bytes of a line not yet ended
    bool m_skipLineFeed = false; // the last piece ended in CR: a leading LF belongs to it
};

} // namespace qm
