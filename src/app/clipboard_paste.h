#pragma once
// The page's paste: what the clipboard holds, as files the page takes like dropped ones. Picture
// data is written as a PNG into the program's private temporary folder first.
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <memory>

class QMimeData;
class QTemporaryDir;

namespace velmora::app {

class ClipboardPaste : public QObject {
    Q_OBJECT
public:
    explicit ClipboardPaste(QObject* parent = nullptr);
    ~ClipboardPaste() override;

    // {paths: [...]} with the clipboard's files, or {error: text} when it holds nothing to load.
    Q_INVOKABLE QVariantMap paste();

    // The same for given clipboard contents.
    QVariantMap take(const QMimeData* mime);

private:
    QVariantMap write_picture(const QMimeData* mime);

    std::unique_ptr<QTemporaryDir> folder_;  // made at the first pasted picture, removed with us
    int pasted_ = 0;
};

}  // namespace velmora::app
