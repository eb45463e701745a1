#pragma once

#include "model/app_settings.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace qm {

class AppState;

// The Agent tab of the settings window: four switches and the read-only warning threshold.
// Each switch copies the settings, changes its one field and hands the whole value to
// AppState::updateSettings(), which applies it, saves it and passes it to the active session.
//
// Threading: GUI thread.
class AgentSettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(qm::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(bool autoApproveReads READ autoApproveReads WRITE setAutoApproveReads NOTIFY settingsChanged)
    Q_PROPERTY(bool requireTypedConfirmForDestructive READ requireTypedConfirmForDestructive WRITE
                   setRequireTypedConfirmForDestructive NOTIFY settingsChanged)
    Q_PROPERTY(bool turnByTurnMode READ turnByTurnMode WRITE setTurnByTurnMode NOTIFY settingsChanged)
    Q_PROPERTY(bool autoCompact READ autoCompact WRITE setAutoCompact NOTIFY settingsChanged)
    Q_PROPERTY(QString warningThresholdText READ warningThresholdText NOTIFY settingsChanged)

public:
    explicit AgentSettingsModel(QObject* parent = nullptr);

    AppState* appState() const { return m_appState; }
    void setAppState(AppState* state);

    bool autoApproveReads() const { return read(&AppSettings::autoApproveReads); }
    void setAutoApproveReads(bool on) { write(&AppSettings::autoApproveReads, on); }
    bool requireTypedConfirmForDestructive() const { return read(&AppSettings::requireTypedConfirmForDestructive); }
    void setRequireTypedConfirmForDestructive(bool on) { write(&AppSettings::requireTypedConfirmForDestructive, on); }
    bool turnByTurnMode() const { return read(&AppSettings::turnByTurnMode); }
    void setTurnByTurnMode(bool on) { write(&AppSettings::turnByTurnMode, on); }
    bool autoCompact() const { return read(&AppSettings::autoCompact); }
    void setAutoCompact(bool on) { write(&AppSettings::autoCompact, on); }
    QString warningThresholdText() const;

signals:
    void appStateChanged();
    void settingsChanged();

private:
    // One switch's field of the current settings (the defaults without an AppState).
    bool read(bool AppSettings::*field) const;
    // Copies the settings, sets the field and hands the whole value on.
    void write(bool AppSettings::*field, bool value);

    QPointer<AppState> m_appState;
    QMetaObject::Connection m_settingsConnection;
};

} // namespace qm
