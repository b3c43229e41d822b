#pragma once
// The running jobs shown outside the page: the window title, the launcher entry, and a notice
// when a long job ends while the user looks elsewhere.
#include <QObject>
#include <chrono>

#include "app/job_board.h"
#include "app/launcher_entry.h"

class QWidget;

namespace velmora::app {

class Bridge;
class DesktopNotice;

// A job that ran at least this long gets a notice when it ends while the window is not active.
inline constexpr std::chrono::seconds notice_after{10};

class DesktopSession : public QObject {
    Q_OBJECT
public:
    DesktopSession(QWidget* window, Bridge* bridge);
    // Clears the launcher entry: the window is closing.
    ~DesktopSession() override;

private:
    void show_progress();

    QWidget* window_;
    JobBoard board_;
    LauncherEntry launcher_;
    DesktopNotice* notice_;
};

}  // namespace velmora::app
