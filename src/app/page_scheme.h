#pragma once
// Serves the page's own origin: the embedded page at "/index.html" with its security policy,
// and, at the file route, local files the page may read (its scope); the asset scheme serves the
// same files to images.
#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>

#include "app/file_scope.h"

namespace velmora::app {

// Registers the schemes; must run before the application object exists.
void register_page_schemes();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    PageSchemeHandler(QByteArray page, FileScope scope, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    void reply_file(QWebEngineUrlRequestJob* job, const QString& path, bool errors_as_text);

    QByteArray page_;  // with the policy in place
    FileScope scope_;
};

}  // namespace velmora::app
