/*
 * Loads a file's text on the global thread pool and shows it through a block model on the GUI
 * thread. A new url and a changed write count both end in read(), which numbers each read; its
 * continuations compare that number with the latest one and drop a result that has been overtaken.
 * The setters compare first and stay silent when the value is the same.
 */
#include "ui/workspace/code_view_model.h"

#include "platform/logging.h"
#include "ui/workspace/background.h"

#include <QLocale>
#include <QThreadPool>

namespace qm {
namespace {

// A file read and split off the GUI thread.
struct LoadedText {
    bool readable = false;
    std::vector<TextBlock> blocks;
    bool cut = false;
    qint64 fileSize = 0;
};

LoadedText loadText(const QString& path)
{
    FileText file = readFileText(path);
    LoadedText loaded{file.readable, {}, file.cut, file.fileSize};
    if (file.readable)
        loaded.blocks = splitIntoBlocks(file.text);
    return loaded;
}

QString cutNotice(qint64 fileSize)
{
    // The C locale keeps the figures in one format whatever the system's language: the limit of 4
    // << 20 bytes is divided by 1024 twice and reads "4.0 MB".
    const QLocale locale = QLocale::c();
    return QStringLiteral("Showing the first %1 of %2; the rest of the file is not shown.")
        .arg(locale.formattedDataSize(kCodeViewByteLimit, 1, QLocale::DataSizeTraditionalFormat),
             locale.formattedDataSize(fileSize, 1, QLocale::DataSizeTraditionalFormat));
}

} // namespace

CodeViewModel::CodeViewModel(QObject* parent)
    : QObject(parent)
    , m_blocks(std::make_unique<TextBlocksModel>())
{
    m_blocks->setBlocks({TextBlock{}});
}

CodeViewModel::~CodeViewModel() = default;

bool CodeViewModel::isPreviewable(const QUrl& url)
{
    return qm::isPreviewable(url);
}

void CodeViewModel::setUrl(const QUrl& url)
{
    if (url == m_url)
        return;
    m_url = url;
    emit urlChanged();
    // The text of the file before must not stand under the new file's name while it loads.
    m_blocks->setBlocks({TextBlock{}});
    setNotice({});
    // The face depends on m_url through isPreviewable(), so this must come after the assignment
    // above.
    setMode(isPreviewable() ? Mode::Preview : Mode::Code);
    read(false);
}

void CodeViewModel::setFileWriteCount(qint64 count)
{
    const auto update = m_fileWriteCount.set(count);
    if (update == WatchedValue<qint64>::Update::unchanged)
        return;
    emit fileWriteCountChanged();
    if (update == WatchedValue<qint64>::Update::changed && !m_url.isEmpty())
        read(true);
}

void CodeViewModel::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

void CodeViewModel::read(bool isReload)
{
    // Say read 1 is still on the pool when a new url starts read 2: the result of 1 then fails the
    // comparison with m_readSequence and returns before setLoading(false), so the view stays in
    // its loading state until 2 ends.
    const quint64 sequence = ++m_readSequence;
    // Set before the work starts, because a continuation attached to finished work can run at
    // once, and its setLoading(false) must come last.
    setLoading(true);
    runInBackground(*QThreadPool::globalInstance(), [path = m_url.toLocalFile()] { return loadText(path); })
        .then(this,
              [this, sequence, isReload](LoadedText loaded) {
                  if (sequence != m_readSequence)
                      return;
                  setLoading(false);
                  if (loaded.readable) {
                      m_blocks->setBlocks(std::move(loaded.blocks));
                      setNotice(loaded.cut ? cutNotice(loaded.fileSize) : QString());
                  } else if (!isReload) {
                      m_blocks->setBlocks({TextBlock{QString::fromLatin1(kUnreadableFileText)}});
                      setNotice({});
                  }
                  // Comes after blocks, notice and loading are set, so a listener finds them
                  // settled. An overtaken read never gets here.
                  emit textSettled();
              })
        .onFailed(this, [this, sequence, isReload](const std::exception& error) {
            qCWarning(lcApp) << "a file could not be shown:" << error.what();
            if (sequence != m_readSequence)
                return;
            setLoading(false);
            if (!isReload)
                m_blocks->setBlocks({TextBlock{QString::fromLatin1(kUnreadableFileText)}});
            emit textSettled();
        });
}

void CodeViewModel::setLoading(bool loading)
{
    if (loading == m_loading)
        return;
    m_loading = loading;
    emit loadingChanged();
}

void CodeViewModel::setNotice(const QString& notice)
{
    if (notice == m_notice)
        return;
    m_notice = notice;
    emit noticeChanged();
}

} // namespace qm
