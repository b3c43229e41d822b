/*
 * Turns clipboard contents into local file paths, or into an error text for the page. Local file
 * URLs are passed on directly; failing those, picture data becomes a numbered PNG in a temporary
 * folder that is made on first use and shared by later pastes. Both outcomes travel in one map,
 * under paths or error.
 */
#include "app/clipboard_paste.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>

namespace velmora::app {
namespace {

QVariantMap refused(const QString& why) { return {{QStringLiteral("error"), why}}; }

}  // namespace

ClipboardPaste::ClipboardPaste(QObject* parent) : QObject(parent) {}
ClipboardPaste::~ClipboardPaste() = default;

QVariantMap ClipboardPaste::paste() { return take(QGuiApplication::clipboard()->mimeData()); }

QVariantMap ClipboardPaste::take(const QMimeData* mime) {
    if (!mime) return refused(QStringLiteral("die Zwischenablage ist leer"));
    // Files copied in a file manager come as a list of URLs; a picture copied from a browser may
    // bring its web address along, so only local files count here.
    if (mime->hasUrls()) {
        QStringList paths;
        for (const QUrl& url : mime->urls()) {
            if (url.isLocalFile()) paths << QDir::toNativeSeparators(url.toLocalFile());
        }
        // With only web addresses the list is empty and control falls through to the picture data,
        // so an image copied in a browser still loads.
        if (!paths.isEmpty()) return {{QStringLiteral("paths"), paths}};
    }
    if (mime->hasFormat(QStringLiteral("image/png")) || mime->hasImage()) return write_picture(mime);
    return refused(QStringLiteral("kein Bild und keine Datei in der Zwischenablage"));
}

QVariantMap ClipboardPaste::write_picture(const QMimeData* mime) {
    if (!folder_) {
        folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velmora-paste-XXXXXX"));
        if (!folder_->isValid()) {
            // The text is copied before reset() destroys the folder that supplies it; with folder_
            // null again, the next paste makes a fresh attempt.
            const QString why = folder_->errorString();
            folder_.reset();
            return refused(QStringLiteral("kein temporärer Ordner (%1)").arg(why));
        }
    }
    // PNG bytes are kept as they came; other picture data is encoded once.
    const QByteArray png = mime->data(QStringLiteral("image/png"));
    QImage image;
    if (png.isEmpty()) {
        image = qvariant_cast<QImage>(mime->imageData());
        if (image.isNull()) return refused(QStringLiteral("das Bild in der Zwischenablage ist nicht lesbar"));
    }
    const QString path = folder_->filePath(QStringLiteral("Eingefügt %1.png").arg(pasted_ + 1));
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        written = png.isEmpty() ? image.save(&file, "PNG") : file.write(png) == png.size();
        written = file.commit() && written;
    }
    if (!written) return refused(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    // Counted only after a successful write: the first picture is number 1, and a failed attempt
    // leaves its number to the next one.
    ++pasted_;
    return {{QStringLiteral("paths"), QStringList{QDir::toNativeSeparators(path)}}};
}

}  // namespace velmora::app
