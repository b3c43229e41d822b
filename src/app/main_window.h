#pragma once
// The one window: the embedded page in a web view, the bridge on its web channel, window drops
// handed to the page, and the page kept on its own origin.
#include <QStringList>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

namespace velmora::app {

class Bridge;
class PageSchemeHandler;

// Stays on the start page: other navigations (forms included) and new windows are refused.
class ShellPage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // `page_script` is injected into the page at document creation (the bridge object).
    MainWindow(Bridge* bridge, PageSchemeHandler* scheme, const QString& page_script);
    ~MainWindow() override;

    // Shows the window with its frame (title bar and borders) centred on its screen.
    void show_centred();

signals:
    // Local files dragged over the window, dragged away again, or dropped; the constructor passes
    // them on to the bridge's signals of the same names, which the page hears.
    void dragHovered();
    void dragCancelled();
    void filesDropped(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void centre();

    QWebEngineProfile* profile_;
    ShellPage* page_;
    QWebEngineView* view_;
    QWebChannel channel_;
};

}  // namespace velmora::app
