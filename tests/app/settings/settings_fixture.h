#pragma once

#include "app/app_state_fixture.h"
#include "app/settings/embedded_model_rows.h"
#include "app/settings/models_settings_model.h"
#include "backends/model_manager/hub_fixture.h"

#include <optional>

namespace qmtest {

using qm::test::HubFile;
using qm::test::Reply;
using qm::test::TestHub;

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

// An AppState whose model manager downloads from a scripted hub, and the Models tab over it.
class SettingsFixture : public AppStateFixture {
protected:
    void startWithTab(MemoryBudget memory = {64 * GiB})
    {
        hubBaseUrl = hub.baseUrl();
        start();
        models = std::make_unique<ModelsSettingsModel>();
        models->setAppState(state.get());
        models->setMemoryBudget(memory);
    }

    void TearDown() override
    {
        models.reset();
        AppStateFixture::TearDown();
    }

    // A catalog entry by its display name.
    static CodingModel catalogModel(const QString& displayName)
    {
        for (const CodingModel& model : CodingModel::catalog()) {
            if (model.info.displayName == displayName)
                return model;
        }
        ADD_FAILURE() << "no catalog model " << displayName.toStdString();
        return {};
    }

    std::optional<EmbeddedModelRowState> row(const QString& repo) const { return models->rows()->row(repo); }

    // The value of one role of a model's row in the list the view shows.
    QVariant rowValue(const QString& repo, int role) const
    {
        EmbeddedModelRows& rows = *models->rows();
        for (int i = 0; i < rows.rowCount(); ++i) {
            const QModelIndex index = rows.index(i);
            if (rows.data(index, EmbeddedModelRows::RepoRole).toString() == repo)
                return rows.data(index, role);
        }
        ADD_FAILURE() << "no row for " << repo.toStdString();
        return {};
    }

    TestHub hub;
    std::unique_ptr<ModelsSettingsModel> models;
};

} // namespace qmtest
