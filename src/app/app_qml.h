#pragma once

#include <QUrl>

class QQmlEngine;

namespace qm {

class AppState;

// Registers every type of the "Quillmoor" QML module: the views' (registerUiQmlTypes()), the
// AppState singleton and the session types. Safe to call more than once.
void registerAppQmlTypes();

// Makes `state` the AppState singleton of the engine's QML ("import Quillmoor", then AppState.x).
// Call before the engine loads anything; `state` must outlive the engine's objects. Each window
// the engine then creates paces the looping animations by its renderer (followWindowRenderers()).
void installAppState(QQmlEngine& engine, AppState& state);

// The main window's QML file.
QUrl mainWindowUrl();

} // namespace qm
