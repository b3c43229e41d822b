// velmora_upscaler: the desktop program. One window showing the embedded page; every page call
// goes through the same command dispatch as the terminal front end.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/app_description.h"
#include "app/bridge.h"
#include "app/file_scope.h"
#include "app/main_window.h"
#include "app/page_scheme.h"
#include "app/qt_dialogs.h"
#include "app/qt_path.h"
#include "engine/app_context.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using namespace velmora;

[[noreturn]] void fail_start(const QString& error) {
    const std::string text = app::utf8_from_qstring("Error running Velmora Upscaler: " + error + "\n");
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

QByteArray resource(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) fail_start("missing resource " + name);
    return file.readAll();
}

std::filesystem::path fs_path(QStandardPaths::StandardLocation location) {
    return app::path_from_qstring(QStandardPaths::writableLocation(location));
}

// The folders whose files the page may read.
app::FileScope page_scope() {
    return app::FileScope({fs_path(QStandardPaths::TempLocation), fs_path(QStandardPaths::AppDataLocation),
                           fs_path(QStandardPaths::DocumentsLocation), fs_path(QStandardPaths::DownloadLocation),
                           fs_path(QStandardPaths::DesktopLocation), fs_path(QStandardPaths::HomeLocation)});
}

// Qt's messages while the application object is made: a platform plugin that cannot start (a
// display that does not answer) ends in qFatal, which would abort; the program ends with its own
// message instead. Other messages are passed on once the application stands.
QStringList start_messages;

void start_message_handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtFatalMsg) {
        start_messages << text;
        return;
    }
    QString reason = start_messages.join("; ");
    if (reason.isEmpty()) reason = text.section('\n', 0, 0);
    const std::string line =
        app::utf8_from_qstring("Error running Velmora Upscaler: no desktop to show the window on (" + reason + ")\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Half-made, the application object must not be torn down by exit handlers.
    std::_Exit(1);
}

bool has_display() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    const bool x11 = std::getenv("DISPLAY") && *std::getenv("DISPLAY");
    const bool wayland = std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return x11 || wayland || (platform && *platform);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (!has_display()) fail_start("no desktop to show the window on (DISPLAY is not set)");
#ifndef _WIN32
    // The web engine's sandbox cannot run as root.
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    // Command-line arguments are not read: Qt sees the program name only.
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("velmora_upscaler"), nullptr};

    app::register_page_schemes();
    QCoreApplication::setOrganizationName(app::organization);
    QCoreApplication::setApplicationName(app::product_name);
    QCoreApplication::setApplicationVersion(app::version);
    QGuiApplication::setDesktopFileName(app::app_id);
    const QtMessageHandler qt_handler = qInstallMessageHandler(start_message_handler);
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(qt_handler);
    for (const QString& message : std::exchange(start_messages, {})) qWarning().noquote() << message;
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(QImage(":/velmora/icon-16.png"))));

    int status = 0;
    try {
        app::QtDialogs dialogs;
        app::Bridge bridge(engine::default_app_context(), &dialogs);
        const QByteArray script_bytes =
            resource(":/qtwebchannel/qwebchannel.js") + "\n" + resource(":/velmora/bridge.js");
        const QString script = app::qstring_from_utf8(std::string_view(script_bytes.constData(), script_bytes.size()));
        app::PageSchemeHandler scheme(resource(":/velmora/index.html"), page_scope());
        {
            app::MainWindow window(&bridge, &scheme, script);
            window.show_centred();
            status = QApplication::exec();
            dialogs.cancel_all();
        }
        // Jobs still running are told to stop and waited for: the engine ended, their temporary
        // folders removed. One that does not end in time is dropped with the program.
        if (!bridge.finish(std::chrono::seconds(10))) {
            std::fflush(nullptr);
            std::_Exit(status);
        }
    } catch (const std::exception& e) {
        fail_start(app::qstring_from_utf8(e.what()));
    }
    return status;
}
