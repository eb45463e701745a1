#pragma once

#include "backends/embedded/coding_model.h"

#include <QList>
#include <QString>

namespace qm {

// The on-device catalog as the settings window lists it: one section per tier that has entries.
struct CatalogSection {
    ModelTier tier = ModelTier::primary;
    QString heading; // the tier's word with a capital first letter: "Primary"
    QList<CodingModel> models;
};

// Tiers in their fixed order (primary, balanced, fast, ultra), entries in catalog order; a tier
// without entries is left out altogether.
QList<CatalogSection> catalogSections(const QList<CodingModel>& catalog);

} // namespace qm
