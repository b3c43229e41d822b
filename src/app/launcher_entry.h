#pragma once
// The program's progress where the desktop shows its running programs: the launcher entry of
// the dock or task manager (a D-Bus signal on Linux desktops), the task-bar button on Windows.
#include <QString>

class QWidget;

namespace velmora::app {

class LauncherEntry {
public:
    explicit LauncherEntry(QWidget* window);
    ~LauncherEntry();
    LauncherEntry(const LauncherEntry&) = delete;
    LauncherEntry& operator=(const LauncherEntry&) = delete;

    // `percent` 0..100; sent only when it changed.
    void show_progress(int percent);
    // No progress shown any more; waits until the desktop has been told, as it may be the
    // program's last word.
    void clear();

private:
    void send(double progress, bool visible);

    QWidget* window_;
    int shown_ = -1;  // -1: nothing shown
};

}  // namespace velmora::app
