#pragma once

#include "ui/workspace/tab_list_model.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qmtest {

// Tabs as text, left to right: the file name, "~" before a diff tab, "*" after the active one.
inline QString describeTabs(const qm::TabListModel& tabs)
{
    QStringList parts;
    for (int row = 0; row < tabs.rowCount(); ++row) {
        const QModelIndex at = tabs.index(row);
        QString part = tabs.data(at, qm::TabListModel::NameRole).toString();
        if (tabs.data(at, qm::TabListModel::IsDiffRole).toBool())
            part.prepend(QLatin1Char('~'));
        if (tabs.data(at, qm::TabListModel::IsActiveRole).toBool())
            part.append(QLatin1Char('*'));
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

// The test name of a table row: its `name` with every other character than letters and digits
// made an underscore.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

} // namespace qmtest
