#include "app/main_window.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "app/app_description.h"
#include "app/bridge.h"
#include "app/clipboard_paste.h"
#include "app/desktop_session.h"
#include "app/page_scheme.h"

namespace velmora::app {
namespace {

bool is_start_page(const QUrl& url) {
    return url.scheme() == page_scheme && url.host() == page_host && (url.path() == "/index.html" || url.path() == "/");
}

QStringList local_files(const QMimeData* mime) {
    QStringList paths;
    if (!mime) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) paths << QDir::toNativeSeparators(url.toLocalFile());
    }
    return paths;
}

bool inside(const QObject* object, const QObject* ancestor) {
    for (; object; object = object->parent()) {
        if (object == ancestor) return true;
    }
    return false;
}

}  // namespace

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    // Only the start page by GET. A form could send a POST there, which the scheme handler
    // refuses, leaving an error page; form submissions are the page's only way to a POST.
    return is_main_frame && type != NavigationTypeFormSubmitted && is_start_page(url);
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) { return nullptr; }

MainWindow::MainWindow(Bridge* bridge, PageSchemeHandler* scheme, const QString& page_script) {
    setWindowTitle(window_title);
    setMinimumSize(window_min_width, window_min_height);
    resize(window_width, window_height);
    setAcceptDrops(true);

    // A named profile keeps the page's local storage (its language choice) between runs.
    profile_ = new QWebEngineProfile(QStringLiteral("velmora"), this);
    // The page comes from inside the program: nothing worth a disk cache or cookies.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);
    profile_->installUrlSchemeHandler(page_scheme, scheme);
    profile_->installUrlSchemeHandler(asset_scheme, scheme);

    QWebEngineScript bridge_script;
    bridge_script.setName(QStringLiteral("velmora-bridge"));
    bridge_script.setSourceCode(page_script);
    bridge_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge_script.setWorldId(QWebEngineScript::MainWorld);
    bridge_script.setRunsOnSubFrames(false);
    profile_->scripts()->insert(bridge_script);

    page_ = new ShellPage(profile_, this);
    page_->setBackgroundColor(QColor(0x06, 0x08, 0x10));
    auto* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    channel_.registerObject(QStringLiteral("core"), bridge);
    channel_.registerObject(QStringLiteral("desktop"), new ClipboardPaste(this));
    new DesktopSession(this, bridge);
    connect(this, &MainWindow::dragHovered, bridge, &Bridge::dragHovered);
    connect(this, &MainWindow::dragCancelled, bridge, &Bridge::dragCancelled);
    connect(this, &MainWindow::filesDropped, bridge, &Bridge::filesDropped);
    page_->setWebChannel(&channel_);

    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // Drops are the window's, wherever they land: seen before the web view's own handling.
    qApp->installEventFilter(this);
    view_->load(QUrl(page_url));
}

MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    // The page must go before its profile, or the profile cannot write its storage.
    delete view_;
    delete page_;
    delete profile_;
}

void MainWindow::centre() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize frame = frameGeometry().size();
    move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

void MainWindow::show_centred() {
    // The frame is known before showing where the system draws it itself (Windows); on X11 only
    // once the window manager has framed the window, so it is centred again then.
    centre();
    show();
    raise();
    activateWindow();
    if (frameGeometry().size() != size()) return;
    auto* wait = new QTimer(this);
    wait->setInterval(20);
    connect(wait, &QTimer::timeout, this, [this, wait, tries = 0]() mutable {
        if (frameGeometry().size() != size()) centre();
        if (frameGeometry().size() != size() || ++tries == 100) {
            wait->stop();
            wait->deleteLater();
        }
    });
    wait->start();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop: break;
        default: return QWidget::eventFilter(watched, event);
    }
    if (!inside(watched, this)) return false;
    switch (event->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            if (local_files(drag->mimeData()).isEmpty()) {
                drag->ignore();
                return true;
            }
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
            emit dragHovered();
            return true;
        }
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
            return true;
        }
        case QEvent::DragLeave: emit dragCancelled(); return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QStringList paths = local_files(drop->mimeData());
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            emit filesDropped(paths);
            return true;
        }
        default: return false;
    }
}

}  // namespace velmora::app
