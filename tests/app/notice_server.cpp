// A notification service for the window tests, on the session bus given to it: answers Notify
// with a fresh id and prints each call as one JSON line on standard output; a line
// "invoke ID ACTION" on standard input sends ActionInvoked as a click on that notice would.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <unistd.h>

// main() exports the public slots as bus methods, so their names and parameter types are the
// interface that callers see; changing one changes the D-Bus signature.
class NoticeServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    using QObject::QObject;

public slots:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
        // Counted up before use, so the first id is 1. A given replaces_id is only printed; the
        // notice gets a new id all the same.
        const uint id = ++last_;
        QJsonObject line{{"id", int(id)},
                         {"app_name", app_name},
                         {"replaces_id", int(replaces_id)},
                         {"app_icon", app_icon},
                         {"summary", summary},
                         {"body", body},
                         {"actions", QJsonValue::fromVariant(actions)},
                         {"hints", QJsonValue::fromVariant(hints)},
                         {"expire_timeout", expire_timeout}};
        std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        // Output to a pipe is held back in a buffer, and without the flush a test waiting for this
        // line would not see it.
        std::fflush(stdout);
        return id;
    }
    void CloseNotification(uint) {}
    QStringList GetCapabilities() { return {"actions", "body"}; }
    // The return value and the three reference parameters together form the reply: four strings,
    // in that order.
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
        vendor = "tests";
        version = "1";
        spec_version = "1.2";
        return "notice_server";
    }

private:
    uint last_ = 0;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    NoticeServer server;
    // The object comes before the name, so whoever sees the name on the bus also finds the object
    // behind it.
    if (!bus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "notice_server: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    // Printed only after both registrations succeeded, so a reader that waits for this line can
    // send notices at once.
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        // One byte stays free for the terminating zero set below.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        // Closed input ends the server, so it does not outlive the test that holds the other end.
        if (n <= 0) {
            app.quit();
            return;
        }
        buffer[n] = 0;
        // One read can bring several commands, so each line is handled separately; lines of
        // another form are skipped.
        for (const QString& line : QString::fromUtf8(buffer).split('\n', Qt::SkipEmptyParts)) {
            const QStringList words = line.split(' ');
            if (words.size() != 3 || words[0] != "invoke") continue;
            QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                             "org.freedesktop.Notifications", "ActionInvoked");
            // The id must go out as an unsigned number, not as text: "invoke 1 default" sends 1
            // and "default".
            signal << words[1].toUInt() << words[2];
            bus.send(signal);
        }
    });
    return app.exec();
}

#include "notice_server.moc"
