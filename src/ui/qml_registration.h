#pragma once

namespace qm {

// Registers the view types of the main window's columns (the palette, the agent panel's and the
// workspace's view-models) in the "Quillmoor" QML module. Called once, before the first engine loads.
void registerUiQmlTypes();

} // namespace qm
