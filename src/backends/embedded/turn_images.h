#pragma once

#include "runtime/chat/chat_types.h"

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>

#include <vector>

namespace qm {

// The size every image of a turn is brought to before the model's own preprocessing.
inline constexpr QSize turnImageSize{512, 512};

// Decodes the stored images of a user turn, in order, each scaled to `size` as 8-bit RGB
// (transparency composited over white). Data that does not decode, or whose pixels would not fit the reader's memory limit,
// is skipped with a logged warning. The reader scales while decoding where the format allows, so
// a large JPEG never exists at full size.
std::vector<chat::ChatImage> decodeTurnImages(const QList<QByteArray>& imageData, QSize size = turnImageSize);

// The text a reply starts with when a model that cannot see is sent `count` images.
QString imagesNotReadNotice(qsizetype count);

} // namespace qm
