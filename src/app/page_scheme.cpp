#include "app/page_scheme.h"

#include <QBuffer>
#include <QIODevice>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app/app_description.h"
#include "app/page_policy.h"
#include "app/qt_path.h"

namespace velmora::app {
namespace {

void reply_bytes(QWebEngineUrlRequestJob* job, const QByteArray& type, QByteArray bytes) {
    auto* buffer = new QBuffer(job);
    buffer->setData(std::move(bytes));
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

// A scoped file handed to the web engine, which reads it on its own thread as it sends it, so
// neither the event thread nor a copy of the whole file is needed. Reads stop at the size the
// file had when it was opened; a file that shrank meanwhile ends the transfer with an error.
class FileDevice : public QIODevice {
public:
    FileDevice(platform::InputFile file, QObject* parent) : QIODevice(parent), file_(std::move(file)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return static_cast<qint64>(file_.size()); }
    // Reads go straight on: only the position already reached can be sought.
    bool seek(qint64 pos) override { return pos == this->pos() && QIODevice::seek(pos); }

protected:
    qint64 readData(char* data, qint64 max) override {
        auto got = file_.read({reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(max)});
        if (!got) {
            setErrorString(qstring_from_utf8(got.error()));
            return -1;
        }
        if (*got == 0 && max > 0 && pos() < size()) return -1;
        return static_cast<qint64>(*got);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    platform::InputFile file_;
};

QByteArray media_type(const QString& path) {
    const QString lower = path.toLower();
    if (lower.endsWith(".png")) return "image/png";
    if (lower.endsWith(".webp")) return "image/webp";
    if (lower.endsWith(".gif")) return "image/gif";
    if (lower.endsWith(".jpg") || lower.endsWith(".jpeg")) return "image/jpeg";
    return "application/octet-stream";
}

}  // namespace

void register_page_schemes() {
    // Secure (a secure context like https) and CORS-enabled (so the page's own requests work);
    // no flag that grants local access or lifts the page's policy.
    QWebEngineUrlScheme page(page_scheme);
    page.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    page.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(page);

    QWebEngineUrlScheme asset(asset_scheme);
    asset.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    asset.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(asset);
}

PageSchemeHandler::PageSchemeHandler(QByteArray page, FileScope scope, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), page_(with_security_policy(page)), scope_(std::move(scope)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (url.scheme() == asset_scheme) {
        reply_file(job, url.path(QUrl::FullyDecoded), false);
        return;
    }
    if (url.host() != page_host) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    const QString path = url.path();
    if (path == "/index.html" || path == "/") {
        reply_bytes(job, "text/html; charset=utf-8", page_);
        return;
    }
    if (path == file_route) {
        // Only the page itself may read files, never another origin or a navigation.
        const QUrl initiator = job->initiator();
        if (initiator.scheme() != page_scheme || initiator.host() != page_host) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        reply_file(job, QUrlQuery(url).queryItemValue("path", QUrl::FullyDecoded), true);
        return;
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

void PageSchemeHandler::reply_file(QWebEngineUrlRequestJob* job, const QString& path, bool errors_as_text) {
    auto file = scope_.open(utf8_from_qstring(path));
    if (!file) {
        if (errors_as_text) {
            reply_bytes(job, QByteArray(error_content_type) + "; charset=utf-8",
                        QByteArray::fromStdString(file.error()));
        } else {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
        }
        return;
    }
    job->reply(media_type(path), new FileDevice(std::move(*file), job));
}

}  // namespace velmora::app
