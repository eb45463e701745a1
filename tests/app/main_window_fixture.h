#pragma once

#include "app/app_qml.h"
#include "app_state_fixture.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <memory>

namespace qmtest {

// The real main window over a real AppState on the offscreen platform. The engine goes before
// the state it shows.
class MainWindowFixture : public AppStateFixture {
protected:
    void TearDown() override
    {
        engine.reset();
        AppStateFixture::TearDown();
    }

    // Starts the state with real server backends and loads the main window until it is exposed.
    void loadMainWindow()
    {
        realServers = true;
        start();
        engine = std::make_unique<QQmlApplicationEngine>();
        installAppState(*engine, *state);
        engine->load(mainWindowUrl());
        ASSERT_FALSE(engine->rootObjects().isEmpty()) << "the main window loads";
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
    }

    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

} // namespace qmtest
