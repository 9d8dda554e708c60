#pragma once
// Shared helpers of the tests, one file a job, and our application object
// around Qt Test.
#include "Background.h"
#include "BusyWindowManager.h"
#include "DBusFakes.h"
#include "Design.h"
#include "FramesWatch.h"
#include "ModalBoxes.h"
#include "Pattern.h"
#include "Processes.h"
#include "TitleReading.h"
#include "UserInput.h"
#include "WaitTimeout.h"
#include "XServer.h"
#include "XWindowManager.h"
#include "forms/Application.h"

#include <QTest>
#include <cstdio>

// Runs the test object inside our application object instead of QTest's own.
#define KF_TEST_MAIN(TestObject)                                                                   \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        TApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

// The same, on a session bus of the test's own that is there before the
// application object.
#define KF_TEST_MAIN_ON_OWN_BUS(TestObject)                                                        \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        kt::SessionBus bus;                                                                        \
        if (!bus.running()) {                                                                      \
            std::fputs("dbus-daemon gave no session bus\n", stderr);                               \
            return 1;                                                                              \
        }                                                                                          \
        TApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
