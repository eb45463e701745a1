#include "platform/http_response_parser.h"

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

constexpr qsizetype kMaxChunkLineBytes = 4096;
constexpr int kMaxChunkSizeDigits = 15; // keeps the size inside qint64

QString malformedChunksText()
{
    return QStringLiteral("The server's answer is not valid chunked data.");
}

bool isDigits(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

QString cutBodyText(qint64 received, qint64 declared)
{
    return QStringLiteral("The connection ended after %1 of the %2 bytes the server announced.").arg(received).arg(declared);
}

QByteArray HttpResponseParser::Head::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpResponseParser::HttpResponseParser(bool headRequest)
    : m_headRequest(headRequest)
{
}

bool HttpResponseParser::fail(const QString& text)
{
    if (m_state != State::failed) {
        m_state = State::failed;
        m_error = text;
        m_pending.clear();
        m_at = 0;
    }
    return false;
}

std::optional<QByteArray> HttpResponseParser::takeLine(qsizetype limit, const QString& tooLong)
{
    const qsizetype found = m_pending.indexOf('\n', m_at);
    const qsizetype length = (found < 0 ? m_pending.size() : found) - m_at;
    if (length > limit) {
        fail(tooLong);
        return std::nullopt;
    }
    if (found < 0)
        return std::nullopt;
    QByteArray line = m_pending.mid(m_at, length);
    m_at = found + 1;
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool HttpResponseParser::feed(const char* data, qsizetype size, QByteArray& body)
{
    if (m_state == State::failed)
        return false;
    if (m_state == State::done)
        return true; // anything after the answer is not read
    // Body bytes with nothing pending before them go straight to `body`.
    if (m_pending.isEmpty()) {
        const qint64 left = m_state == State::lengthBody ? m_declaredLength - m_received
                            : m_state == State::chunkData ? m_chunkLeft
                            : m_state == State::closeBody ? size
                                                          : 0;
        const qsizetype take = qsizetype(std::min<qint64>(left, size));
        body.append(data, take);
        if (m_state == State::lengthBody)
            m_received += take;
        else if (m_state == State::chunkData)
            m_chunkLeft -= take;
        data += take;
        size -= take;
    }
    m_pending.append(data, size);
    const bool ok = parsePending(body);
    // What was parsed goes at once, so that the next bytes are never moved more than once.
    if (m_state != State::failed) {
        m_pending.remove(0, m_at);
        m_at = 0;
    }
    return ok;
}

bool HttpResponseParser::parsePending(QByteArray& body)
{
    for (;;) {
        const qsizetype available = m_pending.size() - m_at;
        switch (m_state) {
        case State::head:
            if (!readHead())
                return false;
            if (m_state == State::head)
                return true;
            break;
        case State::lengthBody: {
            const qsizetype take = qsizetype(std::min<qint64>(available, m_declaredLength - m_received));
            body.append(m_pending.constData() + m_at, take);
            m_received += take;
            m_at += take;
            if (m_received < m_declaredLength)
                return true;
            m_state = State::done;
            break;
        }
        case State::closeBody:
            body.append(m_pending.constData() + m_at, available);
            m_at += available;
            return true;
        case State::chunkSize: {
            const std::optional<QByteArray> line = takeLine(kMaxChunkLineBytes, malformedChunksText());
            if (!line)
                return m_state != State::failed;
            if (!readChunkSize(*line))
                return false;
            break;
        }
        case State::chunkData: {
            const qsizetype take = qsizetype(std::min<qint64>(available, m_chunkLeft));
            body.append(m_pending.constData() + m_at, take);
            m_chunkLeft -= take;
            m_at += take;
            if (m_chunkLeft > 0)
                return true;
            m_state = State::chunkDataEnd;
            break;
        }
        case State::chunkDataEnd: {
            const std::optional<QByteArray> line = takeLine(2, malformedChunksText());
            if (!line)
                return m_state != State::failed;
            if (!line->isEmpty())
                return fail(malformedChunksText());
            m_state = State::chunkSize;
            break;
        }
        case State::trailers: {
            const qsizetype before = m_at;
            const std::optional<QByteArray> line = takeLine(kMaxHeadBytes, malformedChunksText());
            if (!line)
                return m_state != State::failed;
            m_framingBytes += m_at - before;
            if (m_framingBytes > kMaxHeadBytes)
                return fail(malformedChunksText());
            if (line->isEmpty())
                m_state = State::done;
            break;
        }
        case State::done:
            m_at = m_pending.size();
            return true;
        case State::failed:
            return false;
        }
    }
}

bool HttpResponseParser::readHead()
{
    for (;;) {
        // Empty lines before a head (after an interim answer, say) are skipped.
        while (m_at < m_pending.size() && (m_pending[m_at] == '\n' ||
                                           (m_pending[m_at] == '\r' && m_at + 1 < m_pending.size() && m_pending[m_at + 1] == '\n')))
            m_at += m_pending[m_at] == '\n' ? 1 : 2;
        qsizetype end = m_pending.indexOf("\n\r\n", m_at);
        qsizetype endSize = 3;
        if (const qsizetype bare = m_pending.indexOf("\n\n", m_at); bare >= 0 && (end < 0 || bare < end)) {
            end = bare;
            endSize = 2;
        }
        if ((end < 0 ? m_pending.size() : end) - m_at > kMaxHeadBytes)
            return fail(QStringLiteral("The server's answer has a head of more than %1 KB.").arg(kMaxHeadBytes / 1024));
        if (end < 0)
            return true;
        const QList<QByteArray> lines = m_pending.mid(m_at, end - m_at).split('\n');
        m_at = end + endSize;

        if (lines.size() > kMaxHeadLines + 1)
            return fail(QStringLiteral("The server's answer has more than %1 head lines.").arg(kMaxHeadLines));
        Head head;
        const QByteArray statusLine = lines.first().trimmed();
        const QList<QByteArray> parts = statusLine.split(' ');
        if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.") || parts[1].size() != 3 || !isDigits(parts[1]))
            return fail(QStringLiteral("The server's answer is not HTTP."));
        head.status = parts[1].toInt();
        head.reason = statusLine.mid(parts[0].size() + 5).trimmed();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines[i];
            if (line.endsWith('\r'))
                line.chop(1);
            if ((line.startsWith(' ') || line.startsWith('\t')) && !head.headers.isEmpty()) {
                head.headers.last().second += ' ' + line.trimmed(); // a folded line continues the last value
                continue;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return fail(QStringLiteral("The server's answer has a malformed head."));
            head.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        if (head.status == 101)
            return fail(QStringLiteral("The server switched to another protocol instead of answering."));
        if (head.status >= 100 && head.status < 200) {
            if (++m_interimAnswers > kMaxInterimAnswers)
                return fail(QStringLiteral("The server sent more than %1 interim answers.").arg(kMaxInterimAnswers));
            continue;
        }
        if (head.status < 100)
            return fail(QStringLiteral("The server's answer is not HTTP."));
        m_head = std::move(head);
        return startBody();
    }
}

bool HttpResponseParser::startBody()
{
    if (m_headRequest || m_head->status == 204 || m_head->status == 304) {
        m_state = State::done;
        return true;
    }
    const QByteArray transferEncoding = m_head->header("Transfer-Encoding").trimmed().toLower();
    if (!transferEncoding.isEmpty()) {
        m_state = transferEncoding.split(',').last().trimmed() == "chunked" ? State::chunkSize : State::closeBody;
        return true;
    }
    std::optional<qint64> length;
    for (const auto& [key, value] : m_head->headers) {
        if (key.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& item : value.split(',')) {
            const QByteArray digits = item.trimmed();
            bool ok = isDigits(digits) && digits.size() <= 18;
            const qint64 number = ok ? digits.toLongLong(&ok) : 0;
            if (!ok || (length && *length != number))
                return fail(QStringLiteral("The server's answer has an invalid length."));
            length = number;
        }
    }
    if (!length) {
        m_state = State::closeBody;
    } else if (*length == 0) {
        m_state = State::done;
    } else {
        m_declaredLength = *length;
        m_state = State::lengthBody;
    }
    return true;
}

bool HttpResponseParser::readChunkSize(const QByteArray& line)
{
    const auto digits = qsizetype(std::find_if_not(line.begin(), line.end(), [](char c) { return std::isxdigit(uchar(c)); }) -
                                  line.begin());
    const QByteArray rest = line.mid(digits).trimmed();
    if (digits == 0 || digits > kMaxChunkSizeDigits || (!rest.isEmpty() && !rest.startsWith(';')))
        return fail(malformedChunksText());
    const qint64 size = line.left(digits).toLongLong(nullptr, 16);
    if (size == 0) {
        m_state = State::trailers;
    } else {
        m_chunkLeft = size;
        m_state = State::chunkData;
    }
    return true;
}

bool HttpResponseParser::connectionClosed()
{
    switch (m_state) {
    case State::closeBody:
        m_state = State::done;
        return true;
    case State::done:
        return true;
    case State::failed:
        return false;
    case State::head:
        return fail(QStringLiteral("The server closed the connection without answering."));
    case State::lengthBody:
        return fail(cutBodyText(m_received, m_declaredLength));
    default:
        return fail(QStringLiteral("The connection to the server ended before the whole answer arrived."));
    }
}

} // namespace qm
