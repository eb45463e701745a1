#include "app/settings/catalog_sections.h"

namespace qm {

QList<CatalogSection> catalogSections(const QList<CodingModel>& catalog)
{
    QList<CatalogSection> sections;
    for (const ModelTier tier : allModelTiers()) {
        CatalogSection section;
        section.tier = tier;
        for (const CodingModel& model : catalog) {
            if (model.tier == tier)
                section.models.append(model);
        }
        if (section.models.isEmpty())
            continue;
        const QString word = modelTierText(tier);
        section.heading = word.left(1).toUpper() + word.mid(1);
        sections.append(section);
    }
    return sections;
}

} // namespace qm
