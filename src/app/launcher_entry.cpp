/*
 * Tells the desktop how far the program's work has got. shown_ holds the last percentage given, so
 * a repeated one ends before any platform call, and -1 stands for nothing shown. One send is
 * compiled in per platform: the task-bar button on Windows, a session-bus signal where D-Bus is
 * built in, and nothing elsewhere.
 */
#include "app/launcher_entry.h"

#include <QWidget>

#include "app/app_description.h"
#include "app/qt_path.h"

#if defined(_WIN32)
#include <shobjidl.h>
#include <windows.h>
#elif defined(VELMORA_HAS_DBUS)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#endif

namespace velmora::app {

LauncherEntry::LauncherEntry(QWidget* window) : window_(window) {}

LauncherEntry::~LauncherEntry() { clear(); }

void LauncherEntry::show_progress(int percent) {
    if (percent == shown_) return;
    shown_ = percent;
    // The percentage travels as a fraction: 37 is sent as 0.37.
    send(percent / 100.0, true);
}

void LauncherEntry::clear() {
    // With nothing shown there is nothing to take back, so the destructor sends no second message
    // after an earlier clear.
    if (shown_ < 0) return;
    shown_ = -1;
    send(0, false);
}

#if defined(_WIN32)

void LauncherEntry::send(double progress, bool visible) {
    ITaskbarList3* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&taskbar)))) return;
    const HWND window = reinterpret_cast<HWND>(window_->winId());
    if (SUCCEEDED(taskbar->HrInit())) {
        taskbar->SetProgressState(window, visible ? TBPF_NORMAL : TBPF_NOPROGRESS);
        // Set only while visible, since giving a value would put the button back into its normal
        // progress state. A fraction of 0.5 becomes 500 of 1000.
        if (visible) taskbar->SetProgressValue(window, static_cast<ULONGLONG>(progress * 1000), 1000);
    }
    // Reached when HrInit fails too, so the reference from CoCreateInstance is given back either
    // way.
    taskbar->Release();
}

#elif defined(VELMORA_HAS_DBUS)

void LauncherEntry::send(double progress, bool visible) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Docks match the entry by the desktop file's name, so the object path is ours to choose.
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/io/velmora/Upscaler"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    const QVariantMap properties{{QStringLiteral("progress"), progress},
                                 {QStringLiteral("progress-visible"), visible}};
    signal << QStringLiteral("application://%1.desktop").arg(qstring_from_utf8(app_id)) << properties;
    bus.send(signal);
    if (!visible) {
        // A round trip to the bus: the signal is out before the program may end.
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
                 QDBus::Block, 1000);
    }
}

#else

void LauncherEntry::send(double, bool) {}

#endif

}  // namespace velmora::app
